// A writer descheduled inside its open, for the tests: preloaded into a
// program (LD_PRELOAD), it makes each open for writing of a path that ends
// with $VELMORA_DELAY_SUFFIX look the name up first (an O_PATH open, which
// no lease holds back), then wait $VELMORA_DELAY_MS milliseconds, then
// open what it found (through /proc/self/fd), as a tosser's open does that
// resolved the data file's name before a pack renamed over it and reaches
// the pack's lease only later. When $VELMORA_DELAY_MARK is set, the file it
// names is created once the name has been looked up, so that a test knows
// when. Every other open goes straight to the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

using OpenCall = int (*)(const char*, int, ...);

OpenCall real_open() {
  static OpenCall call = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, "open"));
  return call;
}

bool delayed(const char* path, int flags) {
  const char* suffix = getenv("VELMORA_DELAY_SUFFIX");
  if (suffix == nullptr || (flags & O_ACCMODE) == O_RDONLY) return false;
  const size_t length = strlen(path);
  const size_t suffix_length = strlen(suffix);
  return length >= suffix_length && strcmp(path + length - suffix_length, suffix) == 0;
}

void wait_a_while() {
  const char* text = getenv("VELMORA_DELAY_MS");
  const long ms = text == nullptr ? 0 : atol(text);
  timespec pause{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

void mark_looked_up() {
  const char* mark = getenv("VELMORA_DELAY_MARK");
  if (mark == nullptr) return;
  const int fd = real_open()(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

int open_found(const char* path, int flags, mode_t mode) {
  const int found = real_open()(path, O_PATH | O_CLOEXEC);
  if (found < 0) return real_open()(path, flags, mode);
  mark_looked_up();
  wait_a_while();
  char again[64];
  snprintf(again, sizeof again, "/proc/self/fd/%d", found);
  const int fd = real_open()(again, flags & ~(O_CREAT | O_EXCL), mode);
  close(found);
  return fd;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (delayed(path, flags)) return open_found(path, flags, mode);
  return real_open()(path, flags, mode);
}

// The same entry under the name that large-file builds call.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
