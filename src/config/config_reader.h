// Reads the list of areas from a tosser's configuration file (squish.cfg
// dialect) or an area list (areas.bbs dialect, -f).
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "config/area_patterns.h"
#include "host/host.h"
#include "run/base_list.h"
#include "run/run_types.h"

namespace velmora {

// Room for one path: as long as the system allows, with its terminator, and
// a few bytes to spare.
inline constexpr size_t kConfigPathRoom = PATH_MAX + 8;

// What the reading of one configuration file works with. The path buffers
// are taken once, here, and reused for every area line.
struct ConfigReader {
  ConfigReader(Host& h, IoBuffers& b, BaseList& l) : host(h), buffers(b), list(l) {}

  Host& host;
  IoBuffers& buffers;  // the read buffer holds the text; append_base may
                       // give write buffers back
  BaseList& list;      // where the selected areas are appended
  AreaPatterns patterns;
  std::array<char, kConfigPathRoom> completed{};  // base path + ".SqD"
  std::array<char, kConfigPathRoom> hint{};       // base path + ".sqd"
  std::array<char, kConfigPathRoom> actual{};     // the name found on disk
};

// The purge values a configuration line gives its base.
struct PurgeValues {
  uint32_t days = 0;
  int32_t max = 0;
  int32_t skip = 0;
};

// What became of an area handed to add_config_base.
enum class [[nodiscard]] AreaAdded {
  added,       // a node is at the end of reader.list
  not_found,   // no data file: "%s not found\n" is printed, reading goes on
  low_memory,  // append_base has printed "low memory\n"; the run must end
};

// The one place where configuration readers add to the run's list. Tests
// whether the data file of `base` (its path without extension) exists as a
// regular file, whatever the letter case of its name on disk, and appends a
// node with its size and `values`. The node's path is `base` itself or,
// with `completed_path`, `base` with ".SqD".
AreaAdded add_config_base(ConfigReader& reader, const char* base, bool completed_path,
                          const PurgeValues& values);

// Appends one node per selected Squish area of the file `name` whose data
// file exists. `patterns` are the area-name pattern words (upper-cased in
// place; they must live as long as the run). Returns 0, or the exit code
// the run must end with at once: 4 (the file cannot be opened or read, or
// no memory) or 99 (a line longer than the read buffer). Uses the read
// buffer; nothing of the file remains in it that later steps need.
int read_config_file(Host& host, const RunOptions& options, IoBuffers& buffers, BaseList& list,
                     const char* name, char** patterns, int pattern_count);

// Parses every line of `block` that ends with a line feed within `length`
// bytes, in order, in the squish.cfg dialect or, with `area_list_dialect`,
// in the area-list dialect, and appends the selected areas to reader.list.
// The lines are rewritten in place. Bytes behind the last line feed are
// left alone. Returns 0 when the block is done, 1 when a node could not be
// allocated (append_base has printed "low memory\n"); it stops there.
int parse_config_block(ConfigReader& reader, char* block, size_t length, bool area_list_dialect);

}  // namespace velmora
