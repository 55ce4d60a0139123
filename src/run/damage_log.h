// The damaged-base log (-b): one line per broken base, each committed to
// the disk before the run goes on.
#pragma once

#include "host/host.h"
#include "run/base_list.h"

namespace velmora {

struct DamagedBaseLog {
  const char* log_path = nullptr;  // null: no log, or it could not be made
  const BaseList* bases = nullptr; // the run's bases and the configuration
                                   // files they came from: never written
  int log_file = -1;               // open from the first broken base on
  bool through_output = false;     // the log is the run's standard output:
                                   // records go out with the status lines
};

// Writes `path` (each control character shown as '?') and "\n" to the
// log. The first call opens it, locked for writing, created when missing;
// it is emptied only when it is a regular file that is neither standard
// output nor standard error of the run, and appended to otherwise (when it
// is standard output, through standard output itself). Prints
// "Can't write %s\n" once, and logs nothing more, when the log cannot be
// had or a record does not reach it whole. A log that would write over a
// base is never opened for writing: one whose name ends in the ending of a
// base's file, a temporary file or a kept damaged file (".sqd", ".sqi",
// ".dqs", ".iqs", ".damaged", ".damaged.N", in any case; the name as given
// or the file its symbolic link leads to), or that is, when it would be
// opened, the data file or index of a base in log.bases or one of its
// configuration files.
void log_damaged_base(Host& host, DamagedBaseLog& log, const char* path);

// Closes the log when it is open.
void close_damaged_base_log(Host& host, DamagedBaseLog& log);

}  // namespace velmora
