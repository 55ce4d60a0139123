// Case twins: two data files in one folder whose whole names differ only
// in the case of ASCII letters (echo.sqd beside ECHO.SQD, or beside
// echo.SQD). They would share their temporary names, <stem>.DqS and
// <stem>.IqS, so a pack of one could replace or delete what a stopped
// pack of the other left, which may be the only copy of its mail. A data
// file with a twin is checked as usual but never packed.
#pragma once

#include "host/host.h"
#include "run/base_list.h"
#include "squish/io_buffers.h"

namespace velmora {

// Sets case_twin on every node of `list` whose data file has a twin in its
// folder. Each folder of the list is read once, however many of its bases
// are listed (a second time, for its hidden names, only when a hidden base
// of it is listed). When memory for the pass runs short it gives back write
// buffers one at a time (never the last) and tries again; when that cannot
// help it prints "low memory\n" and returns false.
bool mark_case_twins(Host& host, BaseList& list, IoBuffers& buffers);

}  // namespace velmora
