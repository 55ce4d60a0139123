// The chain check: follows the frame chain from the header's begin_frame
// through the frame table and judges links, last frame, end of file and
// message count.
#pragma once

#include <cstdint>

#include "squish/frame_table.h"
#include "squish/layout.h"
#include "squish/progress.h"

namespace velmora {

// Follows the chain of the data file with the header `header`, `file_size`
// bytes long, whose frames `table` holds, and fills the table's chain
// order. Ending::none when the chain is sound and
// as long as the header counts; else the verdict: lost_frames (a link
// leads to no frame, or to one placed before), base_damaged (a back link,
// or last_frame, is wrong), overlapped_frames (the last frame runs past
// the end of the file) or wrong_count (sound, but num_msg counts
// otherwise).
Ending verify_chain(FrameTable& table, const SQBASE& header, uint32_t file_size);

}  // namespace velmora
