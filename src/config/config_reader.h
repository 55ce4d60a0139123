// Reads the list of areas from a tosser's configuration file (squish.cfg
// dialect) or an area list (areas.bbs dialect, -f).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "config/area_patterns.h"
#include "config/area_sink.h"
#include "host/host.h"
#include "text/path.h"

namespace velmora {

// What the reading of one configuration file works with. The path buffers
// are taken once, here, and reused for every area line.
struct ConfigReader {
  ConfigReader(Host& h, AreaSink& a) : host(h), areas(a) {}

  Host& host;
  AreaSink& areas;  // where the selected areas go
  AreaPatterns patterns;
  const char* name = "";  // the file as the command line names it, for messages
  uint32_t line = 0;      // the lines read so far, for messages
  std::array<char, kPathCapacity> completed{};  // base path + ".SqD"
  std::array<char, kPathCapacity> first{};      // the spelling of the data file tried first
  std::array<char, kPathCapacity> second{};     // and the one tried next
  std::array<char, kPathCapacity> actual{};     // the name found on disk
};

// The one place where configuration readers hand on an area. Tests whether
// the data file of `base` (its path without extension) exists as a regular
// file, whatever the letter case of its name on disk, and hands the area
// on with that file's size, the name it stands under and `values`: as
// `base` itself or, with `completed_path`, as `base` with ".SqD". Without a
// data file, "%s not
// found\n" is printed, reader.areas is told, and the reading goes on.
// False only when reader.areas did not take the area (memory is short):
// the reading ends.
[[nodiscard]] bool add_config_base(ConfigReader& reader, const char* base, bool completed_path,
                                   const PurgeLimits& values);

// Hands on every selected Squish area of the file `name` whose data file
// exists, read in the squish.cfg dialect or, with `area_list_dialect`, in
// the area-list dialect. `patterns` are the area-name pattern words
// (upper-cased in place; they must live as long as the run). The file is
// read through buffers.text. A NUL byte anywhere in it, in a line or in the
// bytes behind the last line feed, fails the reading with "%s(%u): NUL byte
// in line\n" before the lines behind it are read.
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
