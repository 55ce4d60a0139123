// The start of a base: its display name, the opening of its data file and
// index with their locks and leases, and the loading of the data file (its
// header, frames and chain).
#pragma once

#include <cstddef>

#include "host/host.h"
#include "squish/base_state.h"
#include "squish/engine.h"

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

// Ends a base whose data file cannot be had, by the reason `status`, and
// prints the line's ending. A file that is gone, or that another program
// has open or locked right now, may well be had by the next run: "can't
// open", not counted. Every other reason lasts, and a batch job must hear
// of it: the base is broken.
BaseOutcome data_file_refused(Host& host, HostStatus status);

// Opens the data file base.path and its index as the run needs them, and
// works out the names a pack uses. False, after the line's ending and with
// the outcome in `refused`, when another program holds either file or the
// data file cannot be opened: nothing is touched.
bool open_base(Engine& engine, BaseState& base, BaseOutcome* refused);

// Reads and judges the header of the open data file `handle`, takes its
// size, scans it into the frame table and follows its chain. With
// `report` each piece of the status line is printed as it comes (progress
// counters, then the verdict or the message count); without, nothing is
// printed. Step::ended when the file is not a sound base.
Step load_data_file(Engine& engine, BaseState& base, int handle, bool report);

// The two halves of load_data_file. read_header reads and judges the
// header and takes the size into base.file_size; it returns the failure's
// text (nothing printed), or null. load_frames scans and follows the chain.
const char* read_header(Host& host, BaseState& base, int handle);
Step load_frames(Engine& engine, BaseState& base, int handle, bool report);

}  // namespace velmora
