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
  if (!state.mending) console_write(host, kIndexStepText);

  // A pack that mends an interrupted one takes what it can of the records
  // it is given: an unreadable index gives none, and a record out of step
  // is made anew.
  const int source = state.mending ? state.records_from : b.index_handle();
  const IndexVerdict verdict = test_index(e, b, source);
  if (!state.mending && verdict != IndexVerdict::sound && verdict != IndexVerdict::short_index) {
    return give_up_pack(host, state, index_failure_text(verdict));
  }
  state.old_size = uint64_t{b.file_size} + b.index_length;

  // In chain order, the records of kept messages with their new offsets:
  // carried over where the index holds the message's record (the tests
  // made sure that a pack's own index holds only such), made for the rest,
  // numbered from the header's uid. Each goes to the front of the buffer
  // no later than where it was read.
  uint8_t* records = e.buffers.read_buffer;
  const uint32_t held = b.index_length / kSqIdxSize;
  uint32_t written = 0;
  uint32_t made = 0;
  uint32_t uid = b.header.uid();
  for (uint32_t k = 1; k <= t.count; ++k) {
    const int32_t row = t.chain[k];
    if (row == dropped) continue;
    SQIDX record{t.prev[row], 0, 0};
    if (k <= held && SQIDX::decode(records, k - 1).ofs == t.offset[row]) {
      const SQIDX held_record = SQIDX::decode(records, k - 1);
      record.umsgid = held_record.umsgid;
      record.hash = held_record.hash;
    } else {
      record.umsgid = uid++;
      ++made;
    }
    record.encode(records, written++);
  }
  b.header.set_uid(uid);
  state.records_made = made;
  state.new_index_length = written * static_cast<uint32_t>(kSqIdxSize);
  if (made != 0 && !state.mending) console_print(host, "add %u - ", made);
  return Step::go_on;
}

}  // namespace velmora
