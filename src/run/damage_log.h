// The damaged-base log (-b): one line per broken base, each committed to
// the disk before the run goes on.
#pragma once

#include "host/host.h"

namespace velmora {

struct DamagedBaseLog {
  const char* log_path = nullptr;  // null: no log, or it could not be made
  int log_file = -1;               // open from the first broken base on
};

// Writes `path` and "\r\n" to the log, creating or emptying it at the
// first call. Prints "Can't write %s\n" once when the log cannot be had.
void log_damaged_base(Host& host, DamagedBaseLog& log, const char* path);

// Closes the log when it is open.
void close_damaged_base_log(Host& host, DamagedBaseLog& log);

}  // namespace velmora
