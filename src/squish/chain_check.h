// The chain check: follows the frame chain from the header's begin_frame
// through the frame table and judges links, last frame, end of file and
// message count.
#pragma once

#include "squish/base_state.h"
#include "squish/engine.h"

namespace velmora {

// Follows the chain of `base`, whose frames the frame table holds, and
// fills the table's chain order; prints (with `report`) the verdict and
// ends the base as broken, or the message count.
Step verify_chain(Engine& engine, const BaseState& base, bool report);

}  // namespace velmora
