#include "squish/chain_check.h"

#include <cstring>

namespace velmora {

namespace {

// Finds the row whose frame starts at an offset, in O(1): it puts the rows
// into an open addressing table by offset, in the room the frame table
// keeps for it, and looks there. Rows have distinct offsets, so the
// unplaced row at an offset is the row at that offset when it is not
// placed yet.
class RowLookup {
 public:
  explicit RowLookup(const FrameTable& t) { fill(t); }

  // The row whose frame starts at `offset`, or -1.
  int64_t find(const FrameTable& t, uint32_t offset) const {
    for (uint32_t i = slot_of(offset);; i = (i + 1) & mask_) {
      const uint32_t held = t.row_of_offset[i];
      if (held == 0) return -1;
      if (t.offset[held - 1] == offset) return held - 1;
    }
  }

 private:
  // Fibonacci hashing: the top bits of the offset times 2^32 / phi.
  uint32_t slot_of(uint32_t offset) const {
    return static_cast<uint32_t>((uint64_t{offset * 0x9E3779B1u} << bits_) >> 32);
  }

  // Enters every row, in as few slots as hold twice the rows (at least one
  // slot stays empty, so that a look-up always ends).
  [[gnu::noinline]] void fill(const FrameTable& t) {
    uint64_t slots = 2;
    unsigned bits = 1;
    while (slots < 2 * uint64_t{t.count} && slots < t.row_slots) {
      slots *= 2;
      ++bits;
    }
    mask_ = static_cast<uint32_t>(slots - 1);
    bits_ = bits;
    uint32_t* const slot = t.row_of_offset;
    const uint32_t* const offset = t.offset;
    std::memset(slot, 0, static_cast<size_t>(slots) * sizeof(uint32_t));
    for (uint32_t row = 0; row < t.count; ++row) {
      uint32_t i = slot_of(offset[row]);
      while (slot[i] != 0) i = (i + 1) & mask_;
      slot[i] = row + 1;
    }
  }

  uint32_t mask_ = 0;  // slots - 1
  unsigned bits_ = 0;  // log2 of the slots
};

}  // namespace

Ending verify_chain(FrameTable& t, const SQBASE& h, uint32_t file_size) {
  uint32_t previous = 0;
  if (t.count > 0) {
    std::memset(t.placed, 0, t.count * sizeof t.placed[0]);
    uint32_t expected = h.begin_frame();
    const uint32_t* const offset = t.offset;
    const uint32_t count = t.count;
    // Places `row` at `position`; false when its back link is wrong.
    auto place = [&t, &previous, &expected](int64_t row, uint32_t position) {
      if (t.prev[row] != previous) return false;
      t.chain[position] = static_cast<int32_t>(row);
      t.placed[row] = true;
      previous = expected;
      expected = t.next[row];
      return true;
    };
    // Most chains run in file order: while each link leads to the row after
    // the last one, that row is the one, and not placed yet (the rows
    // placed are those before it).
    uint32_t position = 1;
    int64_t row = -1;
    for (; position <= count && row + 1 < count && offset[row + 1] == expected; ++position) {
      if (!place(++row, position)) return Ending::base_damaged;
    }
    if (position <= count) {
      // Out of file order: the rest looks rows up by offset, the row after
      // the last one still first.
      const RowLookup rows(t);
      for (; position <= count; ++position) {
        row = row + 1 < count && offset[row + 1] == expected ? row + 1 : rows.find(t, expected);
        if (row < 0 || t.placed[row]) return Ending::lost_frames;
        if (!place(row, position)) return Ending::base_damaged;
      }
    }
  }
  if (previous != h.last_frame()) return Ending::base_damaged;
  if (t.count > 0) {
    const uint32_t last = t.count - 1;
    if (uint64_t{t.offset[last]} + h.sz_sqhdr() + t.length[last] > file_size) {
      return Ending::overlapped_frames;
    }
  }
  return t.count == h.num_msg() ? Ending::none : Ending::wrong_count;
}

}  // namespace velmora
