#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "text/ascii.h"

namespace velmora {

namespace {

void print_to(Host& host, ConsoleOut& out, const char* format, va_list args) {
  // Every text the tool prints is short: a status piece, a path or a
  // summary line. A path may be long, so fall back to a second pass.
  char text[512];
  va_list again;
  // The first vsnprintf uses up `args`, and the second pass has to read them from the start.
  va_copy(again, args);
  int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // The length returned leaves out the zero byte: 511 still fits here, while 512 needs a block of
  // 513.
  if (static_cast<size_t>(n) < sizeof text) {
    out.write(text, static_cast<size_t>(n));
    va_end(again);
    return;
  }
  size_t size = static_cast<size_t>(n) + 1;
  auto* big = static_cast<char*>(host.allocate(size));
  if (big == nullptr) {
    // Without memory for the whole text, its first 511 characters are still printed.
    out.write(text, sizeof text - 1);
    va_end(again);
    return;
  }
  std::vsnprintf(big, size, format, again);
  va_end(again);
  out.write(big, static_cast<size_t>(n));
  host.release(big);
}

// Writes each text to `out` as a name, but for a final line feed.
class ShownNames final : public ConsoleOut {
 public:
  explicit ShownNames(ConsoleOut& out) : out_(out) {}
  void write(const char* text, size_t n) override {
    const size_t shown = n > 0 && text[n - 1] == '\n' ? n - 1 : n;
    console_write_name(out_, text, shown);
    if (shown < n) out_.write(text + shown, n - shown);
  }

 private:
  ConsoleOut& out_;
};

}  // namespace

void console_print_names(Host& host, const char* format, ...) {
  DirectConsole console(host);
  ShownNames out(console);
  va_list args;
  va_start(args, format);
  print_to(host, out, format, args);
  va_end(args);
}

void console_print(Host& host, const char* format, ...) {
  DirectConsole out(host);
  va_list args;
  va_start(args, format);
  print_to(host, out, format, args);
  va_end(args);
}

void console_print(Host& host, ConsoleOut& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_to(host, out, format, args);
  va_end(args);
}

void console_write(Host& host, const char* text) { host.write_console(text, std::strlen(text)); }

void console_write_name(Host& host, const char* name, size_t n) {
  DirectConsole out(host);
  console_write_name(out, name, n);
}

void console_write_name(ConsoleOut& out, const char* name, size_t n) {
  char shown[256];
  while (n > 0) {
    // A name of 600 bytes goes out in pieces of 256, 256 and 88, so no memory is taken.
    const size_t piece = n < sizeof shown ? n : sizeof shown;
    show_control_characters(name, piece, shown);
    out.write(shown, piece);
    name += piece;
    n -= piece;
  }
}

}  // namespace velmora
