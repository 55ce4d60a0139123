#include "run/damage_log.h"

#include <cstring>

#include "host/file_owner.h"
#include "text/ascii.h"
#include "text/base_names.h"
#include "text/path.h"

namespace velmora {

namespace {

// A record goes to the file in one write when it fits this buffer, so that
// records of runs appending to one file side by side stay whole.
constexpr size_t kRecordBuffer = 1024;
// A line feed alone: a script that reads the log line by line gets each
// path as it stands, with no carriage return behind it.
constexpr char kRecordEnd[] = "\n";
constexpr size_t kRecordEndLength = 1;

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Endings of a base's files, its temporary files and the kept copies of a
// damaged one, in any case; a kept copy may carry a number behind a dot.
constexpr const char* kBaseFileEndings[] = {kDataExtensionHint,        kIndexExtensionHint,
                                            kTempExtension,            kIndexTempExtension,
                                            kMendedIndexTempExtension, ".damaged"};
constexpr const char kKeptDamaged[] = ".damaged.";

// Whether the name ends like a file of a base.
bool names_base_file(const char* name) {
  for (const char* ending : kBaseFileEndings) {
    if (ends_with_ignoring_case(name, ending)) return true;
  }
  // ".damaged." and one or more digits.
  const size_t length = std::strlen(name);
  size_t digits = length;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  const size_t mark = sizeof kKeptDamaged - 1;
  return digits < length && digits >= mark &&
         equal_ignoring_case(name + digits - mark, kKeptDamaged, mark);
}

bool same_identity(const FileInfo& info, const FileIdentity& file) {
  return info.device == file.device && info.inode == file.inode;
}

// Whether the file `wanted` names in any letter case (tried first as
// `hint`, when not null) is `log`.
bool resolves_to(Host& host, const char* wanted, const char* hint, const FileInfo& log) {
  char found[kPathCapacity];
  FileInfo info;
  return host.resolve_name(wanted, hint, found) == HostStatus::ok &&
         host.path_info(found, &info) == HostStatus::ok && same_file(info, log);
}

// Whether `log` is the data file or the index of the base at `path` (with
// or without its ending), found as the run's list finds them.
bool is_file_of_base(Host& host, const char* path, const FileInfo& log) {
  const size_t length = std::strlen(path);
  const size_t stem =
      ends_with_ignoring_case(path, kDataExtensionHint) ? length - kExtensionLength : length;
  if (stem + kExtensionLength + 1 > kPathCapacity) return false;
  char wanted[kPathCapacity];
  char second[kPathCapacity];
  data_file_spellings(path, stem, wanted, second);
  char data[kPathCapacity];
  FileInfo info;
  if (host.resolve_name(wanted, second, data) == HostStatus::ok) {
    if (host.path_info(data, &info) == HostStatus::ok && same_file(info, log)) return true;
    // The index goes by the stem as the data file spells it.
    std::memcpy(wanted, data, stem);
  }
  char hint[kPathCapacity];
  std::memcpy(hint, wanted, stem);
  std::memcpy(hint + stem, kIndexExtension, kExtensionLength + 1);
  std::memcpy(wanted + stem, kIndexExtensionHint, kExtensionLength + 1);
  return resolves_to(host, wanted, hint, log);
}

// Whether `log` is a file the log must never write over: a file of a
// listed base or a configuration file the list was read from. A table of
// configuration files that memory could not hold whole counts every file.
bool is_guarded(Host& host, const BaseList& bases, const FileInfo& log) {
  const ReadFiles& read = bases.read_files;
  if (read.incomplete) return true;
  for (uint32_t i = 0; i < read.count; ++i) {
    if (same_identity(log, read[i])) return true;
  }
  for (const BaseNode* node = bases.head; node != nullptr; node = node->next) {
    if (is_file_of_base(host, node->path, log)) return true;
  }
  return false;
}

// Whether the log may be opened for writing, as its name and what stands
// under it now say. *standing tells whether a file stands there, and *found
// is it.
bool may_open_log(Host& host, const DamagedBaseLog& log, bool* standing, FileInfo* found) {
  if (names_base_file(log.log_path)) return false;
  char target[kPathCapacity];
  if (host.link_target(log.log_path, target, sizeof target) == HostStatus::ok &&
      names_base_file(target)) {
    return false;
  }
  *standing = host.path_info(log.log_path, found) == HostStatus::ok;
  return !*standing || log.bases == nullptr || !is_guarded(host, *log.bases, *found);
}

// What the log file is to the run.
enum class LogTarget {
  own_file,    // a regular file of its own: emptied, then written
  run_output,  // the run's standard output: records go out with the lines
  appended,    // standard error, a terminal, a pipe or a character device:
               // appended to, never emptied
  refused,     // a disk or a partition: a record would overwrite its start
};

// Only a regular file that is neither the run's standard output nor its
// standard error may be emptied. A log named /dev/stderr beside ">>log 2>&1"
// is the run's own output, with every earlier night's lines in it; its
// records go out through standard output itself, so that they stand among
// the status lines and are not overwritten by them when standard output was
// opened without appending.
LogTarget log_target(Host& host, int handle) {
  FileInfo log;
  if (host.file_info(handle, &log) != HostStatus::ok) return LogTarget::appended;
  if (log.block_device) return LogTarget::refused;
  FileInfo output;
  if (host.file_info(kStandardOutput, &output) == HostStatus::ok && same_file(output, log)) {
    return LogTarget::run_output;
  }
  FileInfo errors;
  if (!log.regular ||
      (host.file_info(kStandardError, &errors) == HostStatus::ok && same_file(errors, log))) {
    return LogTarget::appended;
  }
  return LogTarget::own_file;
}

bool open_log(Host& host, DamagedBaseLog& log) {
  bool standing = false;
  FileInfo found;
  if (!may_open_log(host, log, &standing, &found)) return false;
  int handle = -1;
  // Every write goes to the end of the file: appended to, a file that is
  // not emptied keeps what stands in it.
  if (host.open_file(log.log_path, FileAccess::append, FileCreate::create, FileKind::any,
                     &handle) != HostStatus::ok) {
    return false;
  }
  // Closed on every way out until the log takes it.
  FileHandle file(host);
  file.reset(handle, false);
  // A file put under the name since it was looked at is looked at again.
  if (FileInfo opened; log.bases != nullptr &&
                       host.file_info(handle, &opened) == HostStatus::ok &&
                       !(standing && same_file(opened, found)) &&
                       is_guarded(host, *log.bases, opened)) {
    return false;
  }
  // Another process holding the log keeps it; only once it is ours is it
  // emptied.
  const LogTarget target = log_target(host, handle);
  if (target == LogTarget::refused ||
      host.lock(handle, LockKind::exclusive, 0, 0) != HostStatus::ok ||
      (target == LogTarget::own_file && host.set_length(handle, 0) != HostStatus::ok)) {
    return false;
  }
  log.log_file = file.release();
  log.through_output = target == LogTarget::run_output;
  return true;
}

// Writes what `buffer` holds; false when not all of it goes.
bool write_out(Host& host, int handle, const char* buffer, size_t n) {
  size_t put = 0;
  return n == 0 || (host.append(handle, buffer, n, &put) == HostStatus::ok && put == n);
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
  console_print_names(host, "Can't write %s\n", log.log_path);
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
  if (log.through_output) {
    console_write_name(host, path, std::strlen(path));
    host.write_console(kRecordEnd, kRecordEndLength);
    host.flush_console();
  }
  // A record that does not reach the file whole (a full disk, /dev/full,
  // a closed pipe) is said once; a later job would otherwise take the log
  // for complete. A pipe, a terminal or a device has nothing to flush.
  const bool written = log.through_output || write_record(host, log.log_file, path);
  const HostStatus synced = written ? host.sync(log.log_file) : HostStatus::error;
  if (synced != HostStatus::ok && synced != HostStatus::unsupported) give_up_log(host, log);
}

void close_damaged_base_log(Host& host, DamagedBaseLog& log) {
  if (log.log_file >= 0) {
    host.close(log.log_file);
    log.log_file = -1;
  }
  log.through_output = false;
}

}  // namespace velmora
