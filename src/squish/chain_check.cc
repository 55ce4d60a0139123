#include "squish/chain_check.h"

#include <cstring>

namespace velmora {

namespace {

// The row whose frame starts at `offset`, or -1. Rows are in ascending
// offset, and no two share one, so the unplaced row at an offset is the
// row at that offset when it is not placed yet. Most chains run in file
// order, so the row after `guess` is tried first; otherwise a binary
// search without branches on the comparisons finds it.
int64_t row_at(const FrameTable& t, uint32_t offset, int64_t guess) {
  const uint32_t count = t.count;
  if (guess + 1 < count && t.offset[guess + 1] == offset) return guess + 1;
  const uint32_t* base = t.offset;
  uint32_t n = count;
  while (n > 1) {
    const uint32_t half = n / 2;
    base = base[half] < offset ? base + half : base;
    n -= half;
  }
  if (count == 0) return -1;
  if (*base < offset) ++base;
  if (base == t.offset + count || *base != offset) return -1;
  return base - t.offset;
}

}  // namespace

Ending verify_chain(Engine& e, const BaseState& b) {
  FrameTable& t = *e.frames;
  const SQBASE& h = b.header;
  uint32_t previous = 0;
  if (t.count > 0) {
    std::memset(t.placed, 0, t.count * sizeof t.placed[0]);
    uint32_t expected = h.begin_frame();
    int64_t row = -1;
    for (uint32_t position = 1; position <= t.count; ++position) {
      row = row_at(t, expected, row);
      if (row < 0 || t.placed[row]) return Ending::lost_frames;
      if (t.prev[row] != previous) return Ending::base_damaged;
      t.chain[position] = static_cast<int32_t>(row);
      t.placed[row] = true;
      previous = expected;
      expected = t.next[row];
    }
  }
  if (previous != h.last_frame()) return Ending::base_damaged;
  if (t.count > 0) {
    const uint32_t last = t.count - 1;
    if (uint64_t{t.offset[last]} + h.sz_sqhdr() + t.length[last] > b.file_size) {
      return Ending::overlapped_frames;
    }
  }
  return t.count == h.num_msg() ? Ending::none : Ending::wrong_count;
}

}  // namespace velmora
