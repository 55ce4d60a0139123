#include "squish/progress.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace velmora {

void print_progress(Host& host, const char* format, ...) {
  // Room for two counts of any 32-bit value with their backspaces.
  char text[128];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text / 2, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text / 2) return;
  std::memset(text + n, '\b', static_cast<size_t>(n));
  host.write_console(text, 2 * static_cast<size_t>(n));
}

}  // namespace velmora
