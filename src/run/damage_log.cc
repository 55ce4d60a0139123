#include "run/damage_log.h"

#include <cstring>

namespace velmora {

namespace {

bool open_log(Host& host, DamagedBaseLog& log) {
  int handle = -1;
  if (host.open_file(log.log_path, FileAccess::read_write, FileCreate::create, FileKind::any,
                     &handle) != HostStatus::ok) {
    return false;
  }
  // Another process holding the log keeps it; only once it is ours is it
  // emptied.
  if (host.lock(handle, LockKind::exclusive, 0, 0) != HostStatus::ok) {
    host.close(handle);
    return false;
  }
  (void)host.set_length(handle, 0);
  log.log_file = handle;
  return true;
}

}  // namespace

void log_damaged_base(Host& host, DamagedBaseLog& log, const char* path) {
  if (log.log_file < 0) {
    if (log.log_path == nullptr) return;
    if (!open_log(host, log)) {
      console_print(host, "Can't write %s\n", log.log_path);
      log.log_path = nullptr;
      return;
    }
  }
  // A failed or short write is not reported: the run's verdicts stand on
  // the console and in the exit code.
  size_t put = 0;
  (void)host.write(log.log_file, path, std::strlen(path), &put);
  (void)host.write(log.log_file, "\r\n", 2, &put);
  (void)host.sync(log.log_file);
}

void close_damaged_base_log(Host& host, DamagedBaseLog& log) {
  if (log.log_file >= 0) {
    host.close(log.log_file);
    log.log_file = -1;
  }
}

}  // namespace velmora
