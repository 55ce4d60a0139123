// The chain check: follows the frame chain from the header's begin_frame
// through the frame table and judges links, last frame, end of file and
// message count.
#pragma once

#include "squish/base_state.h"
#include "squish/engine_state.h"
#include "squish/progress.h"

namespace velmora {

// Follows the chain of `base`, whose frames the frame table holds, and
// fills the table's chain order. Ending::none when the chain is sound and
// as long as the header counts; else the verdict: lost_frames (a link
// leads to no frame, or to one placed before), base_damaged (a back link,
// or last_frame, is wrong), overlapped_frames (the last frame runs past
// the end of the file) or wrong_count (sound, but num_msg counts
// otherwise).
Ending verify_chain(Engine& engine, const BaseState& base);

}  // namespace velmora
