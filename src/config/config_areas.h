// The hand-off that both configuration readers give their areas to: the
// area-name patterns that select them, the look for each area's data file,
// and the sink that takes the area when its data file stands.
#pragma once

#include <array>

#include "config/area_patterns.h"
#include "config/area_sink.h"
#include "host/host.h"
#include "text/path.h"
#include "text/purge_limits.h"

namespace velmora {

// What the hand-off works with for one reading. The path buffers are taken
// once, here, and reused for every area.
struct AreaHandOff {
  AreaHandOff(Host& h, AreaSink& a) : host(h), areas(a) {}

  Host& host;
  AreaSink& areas;  // where the selected areas go
  AreaPatterns patterns;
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
// data file, "%s not found\n" is printed, hand_off.areas is told, and the
// reading goes on. False only when hand_off.areas did not take the area
// (memory is short): the reading ends.
[[nodiscard]] bool add_config_base(AreaHandOff& hand_off, const char* base, bool completed_path,
                                   const PurgeLimits& values);

}  // namespace velmora
