// The repair of a damaged base: the message frames that are sound in
// themselves, found by their signature, written by the pair writer into a
// packed pair that takes the base's place through the same commit as a
// pack, after the damaged data file and index have been copied aside byte
// for byte.
#pragma once

#include <cstdint>

#include "squish/base_state.h"
#include "squish/layout.h"
#include "squish/progress.h"
#include "squish/survey.h"
#include "squish/workspace.h"

namespace velmora {

// What a repair kept: the messages, the message frames left out, and the
// number its copies were kept aside under (0: "<name>.damaged").
struct RepairCounts {
  uint32_t kept = 0;
  uint32_t left_out = 0;
  unsigned copies = 0;
};

// What a repair makes of the header `header`, which fails as "bad header":
// counts when only num_msg and high_msg differ, rebuilt when its len or
// its frame header size is wrong.
HeaderRepair header_repair_of(const SQBASE& header);

// Repairs the base, whose header is read and sound or one a repair mends
// (base.survey.header_repair; a header that fails altogether is made anew:
// frame header size 28, no purge limits). Scans the data file for every
// message frame and keeps the sound ones that are no text inside a frame
// kept and overlap no frame kept: those on the chain from begin_frame
// first, as far as each back link names the frame before, then the others
// in file order. Numbers them (repair_numbering.h), copies the data file
// and the index aside under one number, then writes and commits the
// packed pair as a pack does, with no purge. Ending::none with `counts`,
// or the failure; on a failure before the renames the copies go too and
// the base is as it was.
Ending repair_base(Workspace& work, BaseState& base, RepairCounts* counts);

// What repair_base would keep and leave out, with nothing copied or
// written. Ending::none with `counts`, or why it would fail before writing.
Ending preview_repair(Workspace& work, BaseState& base, RepairCounts* counts);

}  // namespace velmora
