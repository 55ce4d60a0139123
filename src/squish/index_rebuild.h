// The index rebuild: reads the index, tests it against the old frame
// offsets, and builds the index of the packed base in the frame table's
// room for records.
#pragma once

#include "squish/base_state.h"
#include "squish/engine_state.h"
#include "squish/pack_base.h"

namespace velmora {

// Reads the index, tests it against the old offsets and builds the rebuilt
// index in the frame table's room for records (nothing is written; the old
// index is only read): the records of kept messages with their new
// offsets, in order, then records made for kept messages the index lacked,
// as the message API wrote them: the UMSGID the message keeps in its header
// when that is not 0, below the header's uid and used by no other record,
// else the next number from the header's uid (which it advances); the hash
// of the message's To name. Tells the pack's progress of its start and of
// the records it makes. Ending::none, or the failure (the temporary file is
// gone then).
Ending rebuild_index(Engine& engine, BaseState& base, PackState& state);

}  // namespace velmora
