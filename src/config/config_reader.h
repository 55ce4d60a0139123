// Reads the list of areas from a tosser's configuration file (squish.cfg
// dialect) or an area list (areas.bbs dialect, -f).
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/area_sink.h"
#include "config/config_areas.h"
#include "host/host.h"

namespace velmora {

// What the reading of one configuration file works with.
struct ConfigReader {
  ConfigReader(Host& h, AreaSink& a) : host(h), hand_off(h, a) {}

  Host& host;
  AreaHandOff hand_off;   // the patterns, and where the selected areas go
  const char* name = "";  // the file as the command line names it, for messages
  uint32_t line = 0;      // the lines read so far, for messages
};

// Hands on every selected Squish area of the file `name` whose data file
// exists, read in the squish.cfg dialect or, with `area_list_dialect`, in
// the area-list dialect. `patterns` are the area-name pattern words
// (upper-cased in place; they must live as long as the run). The file is
// read through buffers.text. A NUL byte anywhere in it, in a line or in the
// bytes behind the last line feed, fails the reading with "%s(%u): NUL byte
// in line\n" before the lines behind it are read, and so does a UTF-8 byte
// order mark at its start, with "%s(1): byte order mark\n". A line that
// does not fit the buffer ends it with "%s(%u): line too long\n"
// (ConfigStatus::long_line). Each area the dialect takes is told to
// areas.area_named, selected or not.
ConfigStatus read_config_file(Host& host, const ConfigBuffers& buffers, AreaSink& areas,
                              const char* name, bool area_list_dialect, char** patterns,
                              int pattern_count);

// Parses every line of `block` that ends with a line feed within `length`
// bytes, in order, in the squish.cfg dialect or, with `area_list_dialect`,
// in the area-list dialect, counts it in reader.line and hands the selected
// areas on. The lines are rewritten in place. Bytes behind the last line
// feed are left alone. A line that holds a NUL byte, or a purge value that
// is not a whole number in range in a selected area's line, is said and
// fails the reading; an area the sink refuses is low memory. It stops at
// the first such line.
ConfigStatus parse_config_block(ConfigReader& reader, char* block, size_t length,
                                bool area_list_dialect);

}  // namespace velmora
