#include "run/damage_log.h"

#include <cstring>
#include <initializer_list>

namespace velmora {

namespace {

// A record goes to the file in one write when it fits this buffer, so that
// records of runs appending to one file side by side stay whole.
constexpr size_t kRecordBuffer = 1024;
constexpr char kRecordEnd[] = "\r\n";
constexpr size_t kRecordEndLength = 2;

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Whether the log may be emptied: only a regular file that is neither the
// run's standard output nor its standard error. A log named /dev/stderr
// beside ">>log 2>&1" is the run's own output, with every earlier night's
// lines in it; a terminal, a pipe or a device is nothing to empty.
bool may_empty(Host& host, int handle) {
  FileInfo log;
  if (host.file_info(handle, &log) != HostStatus::ok || !log.regular) return false;
  for (int stream : {kStandardOutput, kStandardError}) {
    FileInfo info;
    if (host.file_info(stream, &info) == HostStatus::ok && same_file(info, log)) return false;
  }
  return true;
}

bool open_log(Host& host, DamagedBaseLog& log) {
  int handle = -1;
  // Every write goes to the end of the file: appended to, a file that is
  // not emptied keeps what stands in it, and a device is written nowhere
  // but at its end.
  if (host.open_file(log.log_path, FileAccess::append, FileCreate::create, FileKind::any,
                     &handle) != HostStatus::ok) {
    return false;
  }
  // Another process holding the log keeps it; only once it is ours is it
  // emptied.
  if (host.lock(handle, LockKind::exclusive, 0, 0) != HostStatus::ok ||
      (may_empty(host, handle) && host.set_length(handle, 0) != HostStatus::ok)) {
    host.close(handle);
    return false;
  }
  log.log_file = handle;
  return true;
}

// Writes what `buffer` holds; false when not all of it goes.
bool write_out(Host& host, int handle, const char* buffer, size_t n) {
  size_t put = 0;
  return n == 0 || (host.write(handle, buffer, n, &put) == HostStatus::ok && put == n);
}

// Writes `path` with each control character shown as '?', so that one
// record stays one line, then the record's end.
bool write_record(Host& host, int handle, const char* path) {
  char buffer[kRecordBuffer];
  size_t used = 0;
  for (size_t left = std::strlen(path); left > 0;) {
    if (used == sizeof buffer) {
      if (!write_out(host, handle, buffer, used)) return false;
      used = 0;
    }
    const size_t piece = left < sizeof buffer - used ? left : sizeof buffer - used;
    show_control_characters(path, piece, buffer + used);
    used += piece;
    path += piece;
    left -= piece;
  }
  if (used + kRecordEndLength > sizeof buffer) {
    if (!write_out(host, handle, buffer, used)) return false;
    used = 0;
  }
  std::memcpy(buffer + used, kRecordEnd, kRecordEndLength);
  return write_out(host, handle, buffer, used + kRecordEndLength);
}

// Prints "Can't write" once and turns the log off for the rest of the run.
void give_up_log(Host& host, DamagedBaseLog& log) {
  console_print(host, "Can't write %s\n", log.log_path);
  log.log_path = nullptr;
  close_damaged_base_log(host, log);
}

}  // namespace

void log_damaged_base(Host& host, DamagedBaseLog& log, const char* path) {
  if (log.log_path == nullptr) return;
  if (log.log_file < 0 && !open_log(host, log)) {
    give_up_log(host, log);
    return;
  }
  // A record that does not reach the file whole (a full disk, /dev/full,
  // a closed pipe) is said once; a later job would otherwise take the log
  // for complete. A pipe, a terminal or a device has nothing to flush.
  const bool written = write_record(host, log.log_file, path);
  const HostStatus synced = written ? host.sync(log.log_file) : HostStatus::error;
  if (synced != HostStatus::ok && synced != HostStatus::unsupported) give_up_log(host, log);
}

void close_damaged_base_log(Host& host, DamagedBaseLog& log) {
  if (log.log_file >= 0) {
    host.close(log.log_file);
    log.log_file = -1;
  }
}

}  // namespace velmora
