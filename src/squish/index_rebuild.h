// The index rebuild: reads the whole index, tests it against the old frame
// offsets, and builds the index of the packed base in the read buffer.
#pragma once

#include "squish/base_state.h"
#include "squish/engine.h"
#include "squish/pack_base.h"

namespace velmora {

// Reads the index, tests it against the old offsets and builds the rebuilt
// index in the read buffer (nothing is written; the old index is only
// read): the records of kept
// messages with their new offsets, in order, then records made for kept
// messages the index lacked, numbered from the header's uid, which it
// advances.
Step rebuild_index(Engine& engine, BaseState& base, PackState& state);

}  // namespace velmora
