// The packed data file: a new header, then the kept frames in chain order,
// back to back, each cut to the bytes its message uses.
#pragma once

#include "host/file_owner.h"
#include "squish/base_state.h"
#include "squish/workspace.h"
#include "squish/progress.h"

namespace velmora {

// Writes the header and the kept frames of `base`, relinked and trimmed,
// into `data_temp`, made afresh under the base's temporary data name;
// leaves each kept row's new offset in its `new_offset` and the packed
// file's header in base.header. Tells `progress` of its start, every 16th
// frame copied and its end. Ending::none, or the failure.
Ending write_packed_data_file(Workspace& work, BaseState& base, TempFile& data_temp,
                              Progress& progress);

// What write_packed_data_file leaves in memory, without a file: the
// packed file's header in base.header and each kept row's new offset
// (the message headers are not read: no stored UMSGID or hash is noted),
// telling `progress` of its start and of every 16th frame as the copy
// would.
void place_packed_frames(FrameTable& table, BaseState& base, Progress& progress);

}  // namespace velmora
