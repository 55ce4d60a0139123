// The repair of a damaged base: the message frames that are sound in
// themselves, found by their signature, written by the pair writer into a
// packed pair that takes the base's place through the same commit as a
// pack, after the damaged data file and index have been copied aside byte
// for byte.
#pragma once

#include <cstdint>

#include "squish/base_state.h"
#include "squish/workspace.h"
#include "squish/progress.h"

namespace velmora {

// What a repair kept: the messages, and the message frames left out.
struct RepairCounts {
  uint32_t kept = 0;
  uint32_t left_out = 0;
};

// Repairs the base, whose header is read and judged sound: scans the data
// file for every message frame, keeps the sound ones that overlap no frame
// kept before them (those on the chain from begin_frame first, as far as
// it runs soundly, then the others in file order), copies the data file and
// the index aside, then writes and commits the packed pair as a pack does,
// with no purge: index records carried over where an old record's offset
// is a kept frame's, made for the rest; the header's uid above every
// UMSGID kept. Ending::none with `counts`, or the failure; on a failure
// before the renames the copies go too and the base is as it was.
Ending repair_base(Workspace& work, BaseState& base, RepairCounts* counts);

// What repair_base would keep and leave out, with nothing copied or
// written. Ending::none with `counts`, or why it would fail before writing.
Ending preview_repair(Workspace& work, BaseState& base, RepairCounts* counts);

}  // namespace velmora
