// The damaged-base log (-b): one line per broken base, each committed to
// the disk before the run goes on.
#pragma once

#include "host/host.h"

namespace velmora {

struct DamagedBaseLog {
  const char* log_path = nullptr;  // null: no log, or it could not be made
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
// had or a record does not reach it whole.
void log_damaged_base(Host& host, DamagedBaseLog& log, const char* path);

// Closes the log when it is open.
void close_damaged_base_log(Host& host, DamagedBaseLog& log);

}  // namespace velmora
