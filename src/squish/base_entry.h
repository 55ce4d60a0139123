// The reading of a base: its display name, the opening of its data file
// and index with their locks and leases, the names of its files, and what
// is on disk: the header, the frames and chain, the index tests, the
// leftovers beside it, and what purge selection would do. What it finds is
// the base's survey (survey.h), which the decision reads.
#pragma once

#include <cstddef>

#include "host/host.h"
#include "squish/base_state.h"
#include "squish/workspace.h"
#include "squish/progress.h"
#include "text/purge_limits.h"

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

// Opens the data file base.files.path and its index as `claim` says, and
// makes every name of the base's files. Anything but Ending::none when
// another program holds either file or the data file cannot be opened:
// nothing is touched.
Ending open_base(Host& host, BaseState& base, Claim claim);

// What the reading is to look at beyond the base's own files, and the
// purge limits it counts with.
struct ReadingMode {
  bool check_only = false;
  bool dry_run = false;  // files are opened as a reader opens them
  bool repair = false;
  bool case_twin = false;
  // Leftovers are judged where they may put the base right (once a base:
  // not again after they were put in place).
  bool leftovers = true;
  PurgeLimits limits;
};

// Reads the open base into base.survey: its header, its frames and chain
// (telling `progress` of the frames found), its index, its leftovers and
// what purge selection would do. A failing header or a data file that
// does not load ends the reading there. The frame table holds the base's
// own frames afterwards, unless its leftovers are to be put in place.
void read_base(Workspace& work, BaseState& base, const ReadingMode& mode, Progress& progress);

// Reads and judges the header of the open data file `handle` into `header`
// and its size into *file_size (and its owner into *owner, when given).
Ending read_header(Host& host, int handle, SQBASE& header, uint32_t* file_size,
                   uint64_t* owner = nullptr);

// Reads and judges the header of the open data file `handle` into
// base.header and base.file_size, scans it into the frame table (telling
// `progress` of it) and follows its chain. Anything but Ending::none: the
// file is not a sound base, for that reason.
Ending load_data_file(Workspace& work, BaseState& base, int handle, Progress& progress);

}  // namespace velmora
