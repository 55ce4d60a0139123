#include "squish/index_rebuild.h"

#include <algorithm>

#include "squish/index_check.h"
#include "squish/status_text.h"

namespace velmora {

namespace {

// Leaves in stored_umsgid, for the kept messages beyond the index's end
// (positions from held + 1), only the UMSGIDs their made records may take:
// not 0, below the header's uid (every number from there on is handed out
// by the counter), and used neither by a carried-over record nor by a
// record made before it in chain order. The others become 0, and their
// records are numbered from uid. The UMSGIDs in use are sorted, carried-over
// ones before made ones of the same value and made ones in chain order, so
// that the first of each value is the one that keeps it.
void settle_stored_umsgids(FrameTable& t, const uint8_t* records, uint32_t carried,
                           uint32_t held, uint32_t uid) {
  uint64_t* order = t.umsgid_order;
  uint32_t n = 0;
  for (uint32_t i = 0; i < carried; ++i) {
    const uint32_t umsgid = SQIDX::decode(records, i).umsgid;
    if (umsgid < uid) order[n++] = uint64_t{umsgid} << 32;  // position 0: carried over
  }
  for (uint32_t k = held + 1; k <= t.count; ++k) {
    const int32_t row = t.chain[k];
    if (row == dropped) continue;
    uint32_t& umsgid = t.stored_umsgid[row];
    if (umsgid == 0 || umsgid >= uid) {
      umsgid = 0;
      continue;
    }
    order[n++] = uint64_t{umsgid} << 32 | k;
  }
  std::sort(order, order + n);
  for (uint32_t i = 0; i < n; ++i) {
    const bool first = i == 0 || order[i] >> 32 != order[i - 1] >> 32;
    const auto k = static_cast<uint32_t>(order[i]);
    if (!first && k != 0) t.stored_umsgid[t.chain[k]] = 0;
  }
}

}  // namespace

Step rebuild_index(Engine& e, BaseState& b, PackState& state) {
  Host& host = e.host;
  FrameTable& t = *e.frames;
  console_write(host, kIndexStepText);

  const IndexVerdict verdict = test_index(e, b, b.index_handle());
  if (verdict != IndexVerdict::sound && verdict != IndexVerdict::short_index) {
    return give_up_pack(host, state, index_failure_text(verdict));
  }
  state.old_size = uint64_t{b.file_size} + b.index_length;

  // Records of kept messages move to the front, with their new offsets.
  // The rebuilt index is built where the records were read, in the frame
  // table's room for one record per row: it holds at most one per message.
  // Records behind the last message are left behind.
  uint8_t* records = t.records;
  const uint64_t records_held = b.index_length / kSqIdxSize;
  const uint32_t held = records_held < t.count ? static_cast<uint32_t>(records_held) : t.count;
  uint32_t carried = 0;
  for (uint32_t i = 0; i < held; ++i) {
    const int32_t row = t.chain[i + 1];
    if (row == dropped) continue;
    SQIDX record = SQIDX::decode(records, i);
    record.ofs = t.prev[row];
    record.encode(records, carried);
    ++carried;
  }

  // Records for the kept messages beyond the index's end, as the message
  // API wrote them: the UMSGID each message keeps in its header where that
  // is sound, else the next number from the header's uid; the hash of its
  // To name.
  uint32_t made = 0;
  uint32_t uid = b.header.uid();
  if (held < t.count) settle_stored_umsgids(t, records, carried, held, uid);
  for (uint32_t k = held + 1; k <= t.count; ++k) {
    const int32_t row = t.chain[k];
    if (row == dropped) continue;
    const uint32_t umsgid = t.stored_umsgid[row] != 0 ? t.stored_umsgid[row] : uid++;
    SQIDX{t.prev[row], umsgid, t.to_hash[row]}.encode(records, carried + made);
    ++made;
  }
  b.header.set_uid(uid);
  state.records_made = made;
  state.new_index_length = uint64_t{carried + made} * kSqIdxSize;
  if (made != 0) console_print(host, "add %u - ", made);
  return Step::go_on;
}

}  // namespace velmora
