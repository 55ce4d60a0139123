#include "squish/free_chain.h"

#include <algorithm>

#include "squish/byte_order.h"

namespace velmora {

namespace {

// A note of a free frame takes one slot of the room for records: its
// offset, next_frame and prev_frame.
constexpr size_t kNoteSize = 12;
static_assert(kNoteSize == kSqIdxSize, "a note takes the room of one index record");
constexpr size_t kNoteNext = 4;
constexpr size_t kNotePrev = 8;

struct FreeNote {
  uint32_t offset;
  uint32_t next;
  uint32_t prev;
  uint32_t reach;
};

const uint8_t* slot_of(const FrameTable& t, uint32_t i) { return t.records + size_t{i} * kNoteSize; }

FreeNote note_at(const FrameTable& t, uint32_t i) {
  const uint8_t* slot = slot_of(t, i);
  return FreeNote{get_u32le(slot), get_u32le(slot + kNoteNext), get_u32le(slot + kNotePrev),
                  t.made_umsgid[i]};
}

uint32_t offset_of(const FrameTable& t, uint32_t i) { return get_u32le(slot_of(t, i)); }

// The note of the free frame at `offset`, or -1; the notes are in
// ascending offset. The notes beside note `near` are tried first: the
// message API puts the frame it frees at the head of the chain, so that a
// chain mostly runs from a note to its neighbour.
int64_t find_note(const FrameTable& t, uint32_t offset, int64_t near) {
  for (const int64_t i : {near - 1, near + 1}) {
    if (i >= 0 && i < t.free_count && offset_of(t, static_cast<uint32_t>(i)) == offset) return i;
  }
  uint32_t low = 0;
  uint32_t high = t.free_count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (offset_of(t, middle) < offset) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < t.free_count && offset_of(t, low) == offset ? int64_t{low} : -1;
}

// Follows the free chain from free_frame through the notes and hands each
// free frame it reaches to `reached`, until a link is 0, leaves the file,
// leads to no frame header of the free type, names its own frame, or is
// one more than there are notes (the chain has come round again). Returns
// whether every link kept the message API's rules.
template <typename Reached>
bool walk_free_chain(const FrameTable& t, const SQBASE& h, uint32_t file_size, Reached reached) {
  bool sound = true;
  uint32_t previous = 0;
  uint32_t at = h.free_frame();
  int64_t i = -1;
  for (uint32_t links = 0; at != 0; ++links) {
    const bool in_file = at >= kSqBaseSize && at < file_size;
    i = in_file && links < t.free_count ? find_note(t, at, i) : -1;
    if (i < 0) return false;
    const FreeNote note = note_at(t, static_cast<uint32_t>(i));
    reached(note);
    if (note.prev != previous) sound = false;
    if (note.next == at) return false;
    previous = at;
    at = note.next;
  }
  return sound;
}

}  // namespace

bool note_free_frame(Host& host, FrameTable& t, const SQHDR& header, uint32_t offset,
                     uint32_t sz_sqhdr) {
  if (t.free_count == t.capacity && !reserve_frames(host, t, uint64_t{t.free_count} + 1)) {
    return false;
  }
  uint8_t* slot = t.records + size_t{t.free_count} * kNoteSize;
  put_u32le(slot, offset);
  put_u32le(slot + kNoteNext, header.next_frame);
  put_u32le(slot + kNotePrev, header.prev_frame);
  t.made_umsgid[t.free_count] =
      frame_reach(offset, sz_sqhdr, header.frame_length, header.msg_length);
  ++t.free_count;
  return true;
}

bool free_chain_sound(const FrameTable& t, const SQBASE& h, uint32_t file_size) {
  return walk_free_chain(t, h, file_size, [](const FreeNote&) {});
}

uint32_t reached_free_frames(FrameTable& t, const SQBASE& h, uint32_t file_size) {
  uint64_t* reached = t.umsgid_order;
  uint32_t n = 0;
  (void)walk_free_chain(t, h, file_size, [reached, &n](const FreeNote& note) {
    reached[n++] = uint64_t{note.offset} << 32 | note.reach;
  });
  std::sort(reached, reached + n);
  return n;
}

}  // namespace velmora
