// The packed data file: a new header, then the kept frames in chain order,
// back to back, each cut to the bytes its message uses.
#pragma once

#include "squish/base_state.h"
#include "squish/engine_state.h"
#include "squish/pack_base.h"

namespace velmora {

// Writes the header and the kept frames of `base`, relinked and trimmed,
// into the temporary data file; leaves each kept row's new offset in its
// `new_offset` and the packed file's header in base.header. Tells the pack's
// progress of its start, every 16th frame copied and its end. Ending::none,
// or the failure (the temporary file is gone then).
Ending write_packed_data_file(Engine& engine, BaseState& base, PackState& state);

}  // namespace velmora
