// Reads the list of areas from the configuration file that the Linux
// tossers share (fidoconfig): its Squish areas, with the limits each area
// line, its group's defaults and the echo area defaults give it.
#pragma once

#include "config/area_sink.h"
#include "host/host.h"

namespace velmora {

// The file that -c reads: the name after the letter, else $FIDOCONFIG when
// it is set and not empty, else /etc/fido/config.
const char* fidoconfig_name(Host& host, const char* attached);

// Hands on every selected Squish area of the fidoconfig file `name` (and
// the files it includes) whose data file exists, with the area's max and
// days (skip is 0). `patterns` are the area-name pattern words (upper-cased
// in place; they must live as long as the run). An error in a file is said
// with the file and the line (ConfigStatus::failed; a line that does not
// fit a buffer, ConfigStatus::long_line). Each Squish area to pack is told
// to areas.area_named, selected or not. Reads through both of the buffers.
ConfigStatus read_fidoconfig_file(Host& host, const ConfigBuffers& buffers, AreaSink& areas,
                                  const char* name, char** patterns, int pattern_count);

}  // namespace velmora
