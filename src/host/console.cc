#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "text/ascii.h"

namespace velmora {

void console_print(Host& host, const char* format, ...) {
  // Every text the tool prints is short: a status piece, a path or a
  // summary line. A path may be long, so fall back to a second pass.
  char text[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof text) {
    host.write_console(text, static_cast<size_t>(n));
    return;
  }
  size_t size = static_cast<size_t>(n) + 1;
  auto* big = static_cast<char*>(host.allocate(size));
  if (big == nullptr) {
    host.write_console(text, sizeof text - 1);
    return;
  }
  va_start(args, format);
  std::vsnprintf(big, size, format, args);
  va_end(args);
  host.write_console(big, static_cast<size_t>(n));
  host.release(big);
}

void console_write(Host& host, const char* text) { host.write_console(text, std::strlen(text)); }

void console_write_name(Host& host, const char* name, size_t n) {
  char shown[256];
  while (n > 0) {
    const size_t piece = n < sizeof shown ? n : sizeof shown;
    show_control_characters(name, piece, shown);
    host.write_console(shown, piece);
    name += piece;
    n -= piece;
  }
}

}  // namespace velmora
