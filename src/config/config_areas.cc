#include "config/config_areas.h"

#include <cstdint>
#include <cstring>

#include "text/base_names.h"

namespace velmora {

namespace {

// Tests whether the data file of `base` (its path without extension) exists
// as a regular file, whatever the letter case of its name on disk. The node
// path is `base`, or with `completed_path` the completed path in
// hand_off.completed (the base path with ".SqD"); its spellings are tried
// in the order every base's are. On true, hand_off.actual holds the name
// the data file stands under and *size its size. Otherwise prints "%s not
// found\n" with the completed path.
bool find_data_file(AreaHandOff& hand_off, const char* base, bool completed_path,
                    int64_t* size) {
  size_t length = std::strlen(base);
  if (length + kExtensionLength >= PATH_MAX) {
    // Longer than any name the system can stand under.
    console_print_names(hand_off.host, "%s%s not found\n", base, kDataExtension);
    return false;
  }
  std::memcpy(hand_off.completed.data(), base, length);
  std::memcpy(hand_off.completed.data() + length, kDataExtension, kExtensionLength + 1);
  data_file_spellings(completed_path ? hand_off.completed.data() : base, length,
                      hand_off.first.data(), hand_off.second.data());
  // resolve_name finds regular files only; the second look gives the size
  // (and finds no regular file if the name has changed in between).
  FileInfo info;
  bool found = hand_off.host.resolve_name(hand_off.first.data(), hand_off.second.data(),
                                          hand_off.actual.data()) == HostStatus::ok &&
               hand_off.host.path_info(hand_off.actual.data(), &info) == HostStatus::ok &&
               info.regular;
  if (!found) {
    console_print_names(hand_off.host, "%s not found\n", hand_off.completed.data());
    return false;
  }
  *size = static_cast<int64_t>(info.size);
  return true;
}

}  // namespace

bool add_config_base(AreaHandOff& hand_off, const char* base, bool completed_path,
                     const PurgeLimits& values) {
  int64_t size = 0;
  if (!find_data_file(hand_off, base, completed_path, &size)) {
    hand_off.areas.area_missing();  // said so; read on
    return true;
  }
  return hand_off.areas.add_area(completed_path ? hand_off.completed.data() : base,
                                 hand_off.actual.data(), size, values);
}

}  // namespace velmora
