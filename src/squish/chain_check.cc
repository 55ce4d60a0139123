#include "squish/chain_check.h"

#include <algorithm>
#include <cstring>

#include "squish/frame_scan.h"
#include "squish/free_chain.h"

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

// How the walk along the chain ended.
struct Walk {
  Ending ending = Ending::none;  // lost_frames or base_damaged where a link failed
  uint32_t placed = 0;           // chain positions filled, from 1
  uint32_t previous = 0;         // the offset of the frame placed last
};

// Follows the chain from begin_frame through the rows and fills chain
// positions from 1 until every row is placed or a link fails: it leads to
// no row, or to one placed before (lost_frames), or to a row whose back
// link does not name the frame before (base_damaged).
Walk walk_chain(FrameTable& t, const SQBASE& h) {
  Walk walk;
  const uint32_t count = t.count;
  if (count == 0) return walk;
  std::memset(t.placed, 0, count * sizeof t.placed[0]);
  uint32_t expected = h.begin_frame();
  const uint32_t* const offset = t.offset;
  // Places `row` at the next position; false when its back link is wrong.
  auto place = [&t, &walk, &expected](int64_t row) {
    if (t.prev[row] != walk.previous) {
      walk.ending = Ending::base_damaged;
      return false;
    }
    t.chain[++walk.placed] = static_cast<int32_t>(row);
    t.placed[row] = true;
    walk.previous = expected;
    expected = t.next[row];
    return true;
  };
  // Most chains run in file order: while each link leads to the row after
  // the last one, that row is the one, and not placed yet (the rows
  // placed are those before it).
  int64_t row = -1;
  while (walk.placed < count && row + 1 < count && offset[row + 1] == expected) {
    if (!place(++row)) return walk;
  }
  if (walk.placed < count) {
    // Out of file order: the rest looks rows up by offset, the row after
    // the last one still first.
    const RowLookup rows(t);
    while (walk.placed < count) {
      row = row + 1 < count && offset[row + 1] == expected ? row + 1 : rows.find(t, expected);
      if (row < 0 || t.placed[row]) {
        walk.ending = Ending::lost_frames;
        return walk;
      }
      if (!place(row)) return walk;
    }
  }
  return walk;
}

// Moves row `from` of the columns the check reads to row `to`.
void move_row(FrameTable& t, uint32_t from, uint32_t to) {
  t.offset[to] = t.offset[from];
  t.next[to] = t.next[from];
  t.prev[to] = t.prev[from];
  t.length[to] = t.length[from];
  t.time[to] = t.time[from];
  t.placed[to] = t.placed[from];
}

// Takes out of the table the rows the walk left unplaced that are text:
// that begin inside a frame the chain placed, or inside a free frame the
// free chain reaches, each frame as far as its allotment reaches. The
// other rows keep file order, and the `placed` chain positions follow
// their rows.
void set_text_aside(FrameTable& t, const SQBASE& h, uint32_t file_size, uint32_t placed) {
  const uint32_t free_frames = reached_free_frames(t, h, file_size);
  const uint64_t* free = t.umsgid_order;
  uint32_t next_free = 0;
  uint32_t chain_reach = 0;
  uint32_t free_reach = 0;
  uint32_t kept = 0;
  // The room for the row lookup holds each kept row's new number.
  uint32_t* renumbered = t.row_of_offset;
  for (uint32_t row = 0; row < t.count; ++row) {
    const uint32_t at = t.offset[row];
    for (; next_free < free_frames && free[next_free] >> 32 < at; ++next_free) {
      free_reach = std::max(free_reach, static_cast<uint32_t>(free[next_free]));
    }
    if (t.placed[row]) {
      chain_reach =
          std::max(chain_reach, frame_reach(at, h.sz_sqhdr(), t.new_offset[row], t.length[row]));
    } else if (at < chain_reach || at < free_reach) {
      continue;
    }
    renumbered[row] = kept;
    move_row(t, row, kept++);
  }
  for (uint32_t k = 1; k <= placed; ++k) t.chain[k] = static_cast<int32_t>(renumbered[t.chain[k]]);
  t.count = kept;
}

// Whether a row begins before the end of the message of the row before it.
bool rows_overlap(const FrameTable& t, uint32_t sz_sqhdr) {
  for (uint32_t row = 1; row < t.count; ++row) {
    if (t.offset[row] < uint64_t{t.offset[row - 1]} + sz_sqhdr + t.length[row - 1]) return true;
  }
  return false;
}

}  // namespace

Ending verify_chain(FrameTable& t, const SQBASE& h, uint32_t file_size, bool may_overlap) {
  const Walk walk = walk_chain(t, h);
  if (walk.placed < t.count) set_text_aside(t, h, file_size, walk.placed);
  // The overlap comes first, as the scan that stopped at it once found it.
  // Rows that did not overlap their neighbours do not once rows between
  // them are set aside.
  if (may_overlap && rows_overlap(t, h.sz_sqhdr())) return Ending::overlapped_frames;
  // Rows left that are no text: the link that failed is the verdict.
  if (walk.placed < t.count) return walk.ending;
  if (walk.previous != h.last_frame()) return Ending::base_damaged;
  if (t.count > 0) {
    const uint32_t last = t.count - 1;
    if (uint64_t{t.offset[last]} + h.sz_sqhdr() + t.length[last] > file_size) {
      return Ending::overlapped_frames;
    }
  }
  return t.count == h.num_msg() ? Ending::none : Ending::wrong_count;
}

Ending load_frames(Workspace& w, const SQBASE& header, uint32_t file_size, int handle,
                   Progress& progress) {
  uint32_t shown = 0;
  if (const Ending failure = scan_frames(w, header, file_size, handle, progress, &shown);
      failure != Ending::none) {
    return failure;
  }
  const uint32_t candidates = w.frames.count;
  const Ending verdict = verify_chain(w.frames, header, file_size, shown < candidates);
  // The counter held back since a candidate began inside the one before it
  // is told now, unless the base is overlapped: its line then reads as
  // when the scan stopped at that candidate.
  if (verdict != Ending::overlapped_frames) {
    for (uint32_t n = (shown / 16 + 1) * 16; n <= candidates; n += 16) progress.frames_found(n);
  }
  return verdict;
}

}  // namespace velmora
