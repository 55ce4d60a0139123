// The start of a base: its display name, the opening of its data file and
// index with their locks and leases, and the loading of the data file (its
// header, frames and chain).
#pragma once

#include <cstddef>

#include "host/host.h"
#include "squish/base_state.h"
#include "squish/engine_state.h"
#include "squish/progress.h"

namespace velmora {

// The display name of a path: behind its last separator, without a ".sqd"
// ending in any case. Returns where the ending to replace begins (the end of
// the path when there is none) and the name's start and length.
struct DisplayName {
  size_t name_at;
  size_t name_length;
  size_t extension_at;
};
DisplayName display_name_of(const char* path);

// Opens the data file base.path and its index as the run needs them, and
// works out the names a pack uses. Anything but Ending::none when another
// program holds either file or the data file cannot be opened: nothing is
// touched.
Ending open_base(Engine& engine, BaseState& base);

// Reads and judges the header of the open data file `handle`, takes its
// size, scans it into the frame table (telling `progress` of it) and
// follows its chain. Anything but Ending::none: the file is not a sound
// base, for that reason.
Ending load_data_file(Engine& engine, BaseState& base, int handle, Progress& progress);

// The two halves of load_data_file. read_header reads and judges the
// header and takes the size into base.file_size. load_frames scans and
// follows the chain.
Ending read_header(Host& host, BaseState& base, int handle);
Ending load_frames(Engine& engine, BaseState& base, int handle, Progress& progress);

}  // namespace velmora
