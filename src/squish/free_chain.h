// The free frames of a data file as the scan of a check saw their headers,
// and the free chain that begins at the header's free_frame: which free
// frames it reaches, and whether it keeps the rules by which the message
// API walks it when it looks for a frame to reuse. Nothing here reads the
// file: the scan sees every free frame's header on its way.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "squish/frame_table.h"
#include "squish/layout.h"

namespace velmora {

// Where the allotment of a frame at `offset` with `frame_length` and
// `msg_length` ends: sz_sqhdr and the larger of the two behind its first
// byte (a message may leave old bytes in the slack of a frame it reused).
// At most UINT32_MAX, past which no file offset lies.
inline uint32_t frame_reach(uint32_t offset, uint32_t sz_sqhdr, uint32_t frame_length,
                            uint32_t msg_length) {
  const uint64_t room = frame_length > msg_length ? frame_length : msg_length;
  const uint64_t end = uint64_t{offset} + sz_sqhdr + room;
  return end < UINT32_MAX ? static_cast<uint32_t>(end) : UINT32_MAX;
}

// Notes the frame header of the free type `header`, seen at `offset` behind
// every note before it, in the frame table (free_count grows, and the table
// with it when it is full). False when the table cannot grow.
[[nodiscard]] bool note_free_frame(Host& host, FrameTable& table, const SQHDR& header,
                                   uint32_t offset, uint32_t sz_sqhdr);

// Whether the free chain of the data file with the header `header`,
// `file_size` bytes long, keeps the message API's rules at every link: it
// leads to a frame header of the free type inside the file, whose
// prev_frame names the frame before (0 for the first) and whose next_frame
// does not name itself. A chain that breaks them (a loop among them) makes
// the API refuse every message it would write into a free frame.
bool free_chain_sound(const FrameTable& table, const SQBASE& header, uint32_t file_size);

// Puts the free frames the free chain reaches, through frame headers of the
// free type (a link out of the file, to anything else, or back into the
// chain ends it), into the table's umsgid_order as offset << 32 | reach,
// in ascending offset. Returns how many.
uint32_t reached_free_frames(FrameTable& table, const SQBASE& header, uint32_t file_size);

}  // namespace velmora
