/*
 * Both functions count the separator in, so the file name starts at the returned offset.
 */
#include "text/path.h"

#include <cstring>
#include <initializer_list>

namespace velmora {

size_t directory_length(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

size_t written_directory_length(const char* name) {
  // Priority beats position: "a\b/c" gives 2, though the slash stands later.
  for (char separator : {'\\', '/', ':'}) {
    const char* at = std::strrchr(name, separator);
    if (at != nullptr) return static_cast<size_t>(at - name) + 1;
  }
  return 0;
}

}  // namespace velmora
