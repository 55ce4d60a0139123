// Reads the list of areas from the configuration file that the Linux
// tossers share (fidoconfig): its Squish areas, with the limits each area
// line, its group's defaults and the echo area defaults give it.
#pragma once

#include "host/host.h"
#include "run/base_list.h"
#include "run/run_types.h"

namespace velmora {

// The file that -c reads: the name after the letter, else $FIDOCONFIG when
// it is set and not empty, else /etc/fido/config.
const char* fidoconfig_name(Host& host, const char* attached);

// Appends one node per selected Squish area of the fidoconfig file `name`
// (and the files it includes) whose data file exists, with the area's max
// and days (skip is 0). `patterns` are the area-name pattern words
// (upper-cased in place; they must live as long as the run). Returns 0, or
// the exit code the run must end with at once: 4 (a file cannot be opened
// or read, an error in the file, named by file and line, or no memory) or
// 99 (a line longer than the read buffer). Uses the read buffer and the
// first write buffer; nothing of the file remains in them.
int read_fidoconfig_file(Host& host, IoBuffers& buffers, BaseList& list, const char* name,
                         char** patterns, int pattern_count);

}  // namespace velmora
