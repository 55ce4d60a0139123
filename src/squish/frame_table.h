// The frame table: the message frames of the base being processed, one row
// per frame, in columns that grow when a base needs more rows than they
// have. What the table takes is kept for the rest of the run: it is never
// given back between bases.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

namespace velmora {

// Rows the table has from the start of the run.
inline constexpr uint32_t kInitialFrames = 16384;

// Mark of a chain position whose message is purged.
inline constexpr int32_t dropped = -1;

// The message frames of the base being processed, rows in ascending file
// offset. One exists for the run and is refilled for each base; every
// column has room for `capacity` rows.
struct FrameTable {
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint32_t* offset = nullptr;  // first byte of the frame
  uint32_t* next = nullptr;    // next_frame as stored
  uint32_t* prev = nullptr;    // prev_frame as stored
  uint32_t* length = nullptr;  // msg_length
  uint32_t* time = nullptr;    // the later of the two stamps, in seconds
  // Where a pack writes the frame in the packed file (kept rows only). A
  // repair keeps each row's frame_length here while it scans and chooses
  // the frames, then each kept row's chain position (from 1) while it lays
  // out the old index's records, before the pack writes the offsets. From
  // the scan of a check until its chain walk is done, the frame's
  // frame_length.
  uint32_t* new_offset = nullptr;
  // Chain order: positions 1..count hold rows, or `dropped`.
  int32_t* chain = nullptr;
  // Whether the chain walk has placed a row yet.
  bool* placed = nullptr;
  // Room for the chain walk to find the row at an offset: an open
  // addressing table of row + 1 (0 when empty) by offset, with up to
  // `row_slots` slots, a power of two of at least twice the rows when it can
  // be. The walk fills it for a base whose chain leaves file order.
  uint32_t* row_of_offset = nullptr;
  uint64_t row_slots = 0;
  // What the message header of a kept message holds, noted as the pack
  // copies the frame (a repair, as it scans): the UMSGID kept there (0 when
  // none) and the hash of its To name.
  uint32_t* stored_umsgid = nullptr;
  uint32_t* to_hash = nullptr;
  // The UMSGID the index rebuild gives the record it makes for a kept
  // message: its stored one where that is free, else 0 (the next number
  // from the header's uid).
  uint32_t* made_umsgid = nullptr;
  // Room for the index rebuild to sort the UMSGIDs in use, and for the
  // chain check to sort the free frames the free chain reaches.
  uint64_t* umsgid_order = nullptr;
  // Room for one index record per row: the index as the index tests read
  // it (up to the number of messages), or as a repair lays out its
  // records; then the rebuilt index, which the rebuild writes over them.
  uint8_t* records = nullptr;
  // The free frames whose headers the scan of a check saw, in file order:
  // `free_count` notes (free_chain.h) in the room for records, each with
  // where its allotment ends in made_umsgid. They stand until the index
  // tests read the index into that room.
  uint32_t free_count = 0;
  // What the allocation returned, to give back.
  void* block = nullptr;
};

// Gives the table room for at least `rows` rows, through the host's
// allocation; a table that grows takes at least twice its rows when it can
// have them, else an eighth more. The first `count` rows of the columns the
// frame scans fill (offset, next, prev, length, time, new_offset, and the
// repair's stored_umsgid and to_hash) and the `free_count` notes of free
// frames are kept; the other columns, and the room for the row lookup, are
// undefined afterwards. Returns false when the memory
// cannot be had: the table is then as it was.
[[nodiscard]] bool reserve_frames(Host& host, FrameTable& table, uint64_t rows);

// Gives back what the table took and empties it.
void release_frame_table(Host& host, FrameTable& table);

}  // namespace velmora
