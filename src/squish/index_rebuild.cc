#include "squish/index_rebuild.h"

#include <algorithm>

#include "squish/index_check.h"

namespace velmora {

namespace {

// Whether the kept message at chain position k (row `row`) carries its
// record over: the index holds a record for it at its message's offset.
bool carries(const FrameTable& t, const uint8_t* records, uint32_t held, uint32_t k,
             int32_t row) {
  return k <= held && SQIDX::decode(records, k - 1).ofs == t.offset[row];
}

// Sets made_umsgid, for the kept messages whose records are made, to the
// UMSGID their header keeps where the made record may take it: not 0,
// below the header's uid (every number from there on is handed out by the
// counter), and used neither by a carried-over record nor by a record made
// before it in chain order. The others get 0, and their records are
// numbered from uid. The UMSGIDs in use are sorted, carried-over ones
// before made ones of the same value and made ones in chain order, so that
// the first of each value is the one that keeps it.
void settle_made_umsgids(FrameTable& t, const uint8_t* records, uint32_t held, uint32_t uid) {
  uint64_t* order = t.umsgid_order;
  uint32_t n = 0;
  for (uint32_t k = 1; k <= t.count; ++k) {
    const int32_t row = t.chain[k];
    if (row == dropped) continue;
    if (carries(t, records, held, k, row)) {
      const uint32_t umsgid = SQIDX::decode(records, k - 1).umsgid;
      if (umsgid < uid) order[n++] = uint64_t{umsgid} << 32;  // position 0: carried over
      continue;
    }
    uint32_t& umsgid = t.made_umsgid[row];
    umsgid = t.stored_umsgid[row];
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
    if (!first && k != 0) t.made_umsgid[t.chain[k]] = 0;
  }
}

// The UMSGID of the first record carried over behind a chain position, 0
// when none is; asked for positions in ascending order, it reads each
// record once.
class NextCarried {
 public:
  uint32_t behind(const FrameTable& t, const uint8_t* records, uint32_t held, uint32_t k) {
    if (at_ > k) return umsgid_;
    umsgid_ = 0;
    for (at_ = k + 1; at_ <= t.count; ++at_) {
      const int32_t row = t.chain[at_];
      if (row != dropped && carries(t, records, held, at_, row)) {
        umsgid_ = SQIDX::decode(records, at_ - 1).umsgid;
        break;
      }
    }
    return umsgid_;
  }

 private:
  uint32_t at_ = 0;
  uint32_t umsgid_ = 0;
};

// The UMSGID of a made record between the records whose UMSGIDs are `last`
// and `next` (0: none behind it), so that the index ascends as the message
// API's search needs: the one settled for it where it fits between them;
// else, before a record carried over, the number above `last` where that
// one fits; else the next number from *uid, which first moves past `last`.
uint32_t made_umsgid(uint32_t settled, uint32_t last, uint32_t next, uint32_t* uid) {
  if (settled > last && (next == 0 || settled < next)) return settled;
  if (next != 0 && uint64_t{last} + 1 < next) return last + 1;
  if (*uid <= last && last != UINT32_MAX) *uid = last + 1;
  return (*uid)++;
}

// Writes the records of the rebuilt index at the front of the room for
// records, each no later than where it was read: in chain order, the kept
// messages' records carried over with their new offsets, or made
// (made_umsgid). Returns the records written.
uint32_t lay_out_rebuilt(FrameTable& t, uint8_t* records, uint32_t held, uint32_t* uid) {
  uint32_t written = 0;
  uint32_t last = 0;
  NextCarried next;
  for (uint32_t k = 1; k <= t.count; ++k) {
    const int32_t row = t.chain[k];
    if (row == dropped) continue;
    if (carries(t, records, held, k, row)) {
      SQIDX record = SQIDX::decode(records, k - 1);
      record.ofs = t.new_offset[row];
      record.encode(records, written++);
      last = record.umsgid;
      continue;
    }
    const uint32_t umsgid =
        made_umsgid(t.made_umsgid[row], last, next.behind(t, records, held, k), uid);
    SQIDX{t.new_offset[row], umsgid, t.to_hash[row]}.encode(records, written++);
    last = umsgid;
  }
  return written;
}

}  // namespace

namespace {

// Reads the records the plan names into the frame table's room for
// records and sets base.index_length. A pack's own index must pass its
// tests; a leftover index gives what records it can (an unreadable one
// none, a record out of step is made anew); a repair's are laid out
// already. Ending::none, or the own index's failure.
Ending read_records(Workspace& w, BaseState& b, const PairPlan& plan) {
  switch (plan.records) {
    case IndexRecords::laid_out: return Ending::none;
    case IndexRecords::leftover:
      (void)test_index(w.host, w.frames, plan.records_from, &b.index_length);
      return Ending::none;
    case IndexRecords::own: break;
  }
  const IndexVerdict verdict = test_index(w.host, w.frames, b.index_handle(), &b.index_length);
  if (verdict != IndexVerdict::sound && verdict != IndexVerdict::short_index) {
    return index_failure(verdict);
  }
  return Ending::none;
}

}  // namespace

Ending rebuild_index(Workspace& w, BaseState& b, const PairPlan& plan, RebuiltIndex* rebuilt,
                     Progress& progress) {
  FrameTable& t = w.frames;
  progress.index_begins();
  if (const Ending failure = read_records(w, b, plan); failure != Ending::none) return failure;
  rebuilt->old_size = uint64_t{b.file_size} + b.index_length;

  // In chain order, the records of kept messages with their new offsets:
  // carried over where the index holds the message's record (the tests
  // made sure that a pack's own index holds only such), made for the rest
  // as the message API wrote them: the UMSGID each message keeps in its
  // header where that is sound, else the next number from the header's
  // uid; the hash of its To name. The rebuilt index is built where the
  // records were read, in the frame table's room for one record per row,
  // each record no later than where it was read. Records behind the last
  // message are left behind.
  uint8_t* records = t.records;
  const uint64_t records_held = b.index_length / kSqIdxSize;
  const uint32_t held = records_held < t.count ? static_cast<uint32_t>(records_held) : t.count;
  uint32_t to_make = 0;
  for (uint32_t k = 1; k <= t.count; ++k) {
    const int32_t row = t.chain[k];
    if (row != dropped && !carries(t, records, held, k, row)) ++to_make;
  }
  uint32_t uid = b.header.uid();
  if (to_make != 0) settle_made_umsgids(t, records, held, uid);
  const uint32_t written = lay_out_rebuilt(t, records, held, &uid);
  b.header.set_uid(uid);
  rebuilt->made = to_make;
  rebuilt->bytes = records;
  rebuilt->length = uint64_t{written} * kSqIdxSize;
  if (to_make != 0) progress.records_made(to_make);
  return Ending::none;
}

}  // namespace velmora
