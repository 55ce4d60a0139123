#include "squish/index_rebuild.h"

#include "squish/index_check.h"
#include "squish/status_text.h"

namespace velmora {

// The rebuilt index is built where the old one was read, in the read
// buffer: no more records than the old one had, or one per message.
static_assert(size_t{MAX_FRAMES} * kSqIdxSize <= kBufferSize);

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
  uint8_t* records = e.buffers.read_buffer;
  const uint32_t held = b.index_length / kSqIdxSize;
  uint32_t carried = 0;
  for (uint32_t i = 0; i < held && i + 1 <= t.count; ++i) {
    const int32_t row = t.chain[i + 1];
    if (row == dropped) continue;
    SQIDX record = SQIDX::decode(records, i);
    record.ofs = t.prev[row];
    record.encode(records, carried);
    ++carried;
  }

  // Records for the kept messages beyond the index's end, numbered from
  // the header's uid.
  uint32_t made = 0;
  uint32_t uid = b.header.uid();
  for (uint32_t k = held + 1; k <= t.count; ++k) {
    const int32_t row = t.chain[k];
    if (row == dropped) continue;
    SQIDX{t.prev[row], uid++, 0}.encode(records, carried + made);
    ++made;
  }
  b.header.set_uid(uid);
  state.records_made = made;
  state.new_index_length = (carried + made) * static_cast<uint32_t>(kSqIdxSize);
  if (made != 0) console_print(host, "add %u - ", made);
  return Step::go_on;
}

}  // namespace velmora
