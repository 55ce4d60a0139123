// The POSIX host's files, locks and leases, names and directories, clock,
// environment and memory. The terminal, keys, signals and console are in
// posix_terminal.cc.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // F_OFD_SETLK, F_SETLEASE
#endif

#include "host/posix_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // rename
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/posix_calls.h"
#include "text/ascii.h"
#include "text/path.h"

namespace velmora {
namespace {

// Descriptors 0, 1 and 2 belong to the terminal; a file opened under one of
// them would receive the program's output.
constexpr int kFirstFileHandle = 3;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;

// ---- errno ------------------------------------------------------------------

HostStatus status_from_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return HostStatus::not_found;
    case ENOSPC:
    case EDQUOT:
      return HostStatus::no_space;
    case EACCES:
    case EPERM:   // an immutable or append-only file, among others
    case EROFS:
      return HostStatus::denied;
    case ENOMEM:
      return HostStatus::no_memory;
    case EMFILE:
    case ENFILE:
      return HostStatus::no_handles;
    case ENAMETOOLONG:
      return HostStatus::name_too_long;
    default:
      return HostStatus::error;
  }
}

void fill_info(const struct stat& st, FileInfo* info) {
  *info = FileInfo{};
  info->regular = S_ISREG(st.st_mode);
  info->directory = S_ISDIR(st.st_mode);
  info->char_device = S_ISCHR(st.st_mode);
  info->block_device = S_ISBLK(st.st_mode);
  info->size = static_cast<uint64_t>(st.st_size);
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
  info->links = static_cast<uint64_t>(st.st_nlink);
  info->owner = static_cast<uint64_t>(st.st_uid);
}

// Moves n bytes by repeated calls of `move(done)`, a read or write of the
// bytes from `done` on that returns what it moved or -1, until all are
// moved; *moved says how many were. A read that moves nothing has met the
// end of the file (ok, fewer bytes); a write that moves nothing has met
// the end of the disk.
template <typename Move>
HostStatus transfer(size_t n, bool writing, size_t* moved, Move move) {
  size_t done = 0;
  HostStatus status = HostStatus::ok;
  while (done < n) {
    const ssize_t step = retry([&] { return move(done); });
    if (step == -1) {
      status = status_from_errno(errno);
      break;
    }
    if (step == 0) {
      if (writing) status = HostStatus::no_space;
      break;
    }
    done += static_cast<size_t>(step);
  }
  *moved = done;
  return status;
}

// Whether a regular file stands under `path`. A name that stands but
// cannot be reached (no right to search its directory, a loop of links, a
// part too long) leaves its errno in *lasting_error.
bool is_regular_file(const char* path, int* lasting_error) {
  struct stat st;
  if (::stat(path, &st) == 0) return S_ISREG(st.st_mode);
  if (errno != ENOENT && errno != ENOTDIR) *lasting_error = errno;
  return false;
}

// Of the flags open_file sets, F_SETFL changes only O_NONBLOCK and
// O_APPEND: setting the latter alone again needs no F_GETFL first.
bool clear_nonblocking(int fd, int open_flags) {
  return retry([&] { return ::fcntl(fd, F_SETFL, open_flags & O_APPEND); }) != -1;
}

}  // namespace

// ---- Wildcards ------------------------------------------------------------------

bool file_name_matches(const char* pattern, const char* name) {
  // Two pointers with one backtrack point: the last "*" seen and the name
  // position it is currently taken to reach. A later mismatch lets that "*"
  // swallow one more character; earlier stars never need revisiting.
  const char* p = pattern;
  const char* n = name;
  const char* star = nullptr;
  const char* star_name = nullptr;
  while (*n != '\0') {
    if (*p == '*') {
      star = ++p;
      star_name = n;
    } else if (*p != '\0' && (*p == '?' || ascii_lower(*p) == ascii_lower(*n))) {
      ++p;
      ++n;
    } else if (star != nullptr) {
      p = star;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

// ---- Construction -----------------------------------------------------------------

PosixHost::PosixHost() {
  ::tzset();
  time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) != nullptr) zone_offset_ = local.tm_gmtoff;
  stdin_terminal_ = ::isatty(STDIN_FILENO) == 1;
  stdout_terminal_ = ::isatty(STDOUT_FILENO) == 1;
}

PosixHost::~PosixHost() {
  flush_console();
  end_keyboard();
}

// ---- Files ----------------------------------------------------------------------

HostStatus PosixHost::open_file(const char* path, FileAccess access, FileCreate create,
                                FileKind kind, int* handle) {
  *handle = -1;
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (access) {
    case FileAccess::read: flags |= O_RDONLY; break;
    case FileAccess::read_write: flags |= O_RDWR; break;
    case FileAccess::append: flags |= O_WRONLY | O_APPEND; break;
  }
  switch (create) {
    case FileCreate::existing: break;
    case FileCreate::create: flags |= O_CREAT; break;
    case FileCreate::create_new: flags |= O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  // O_NONBLOCK: a pipe or device under the name must not hold the open up.
  // It also makes an open that would break another process's lease fail
  // at once (EWOULDBLOCK) instead of waiting for it.
  int fd = retry([&] { return ::open(path, flags, kNewFileMode); });
  if (fd == -1) {
    int error = errno;
    if (error == EWOULDBLOCK) return HostStatus::busy;
    if (kind == FileKind::regular && (error == EISDIR || error == ENXIO || error == ENODEV)) {
      return HostStatus::not_found;
    }
    return status_from_errno(error);
  }
  if (fd < kFirstFileHandle) {
    int moved = retry([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFileHandle); });
    int error = errno;
    ::close(fd);
    if (moved == -1) return status_from_errno(error);
    fd = moved;
  }
  if (kind == FileKind::regular) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int error = errno;
      ::close(fd);
      return status_from_errno(error);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return HostStatus::not_found;
    }
  }
  if (!clear_nonblocking(fd, flags)) {
    int error = errno;
    ::close(fd);
    return status_from_errno(error);
  }
  *handle = fd;
  return HostStatus::ok;
}

HostStatus PosixHost::read_at(int handle, void* buffer, size_t n, uint64_t offset,
                              size_t* got) {
  auto* bytes = static_cast<char*>(buffer);
  return transfer(n, false, got, [&](size_t done) {
    return ::pread(handle, bytes + done, n - done, static_cast<off_t>(offset + done));
  });
}

HostStatus PosixHost::write_at(int handle, const void* buffer, size_t n, uint64_t offset,
                               size_t* put) {
  const auto* bytes = static_cast<const char*>(buffer);
  return transfer(n, true, put, [&](size_t done) {
    return ::pwrite(handle, bytes + done, n - done, static_cast<off_t>(offset + done));
  });
}

HostStatus PosixHost::append(int handle, const void* buffer, size_t n, size_t* put) {
  const auto* bytes = static_cast<const char*>(buffer);
  return transfer(n, true, put,
                  [&](size_t done) { return ::write(handle, bytes + done, n - done); });
}

HostStatus PosixHost::file_info(int handle, FileInfo* info) {
  struct stat st;
  if (::fstat(handle, &st) != 0) {
    *info = FileInfo{};
    return status_from_errno(errno);
  }
  fill_info(st, info);
  return HostStatus::ok;
}

HostStatus PosixHost::set_length(int handle, uint64_t length) {
  if (length > static_cast<uint64_t>(INT64_MAX)) return HostStatus::error;
  if (retry([&] { return ::ftruncate(handle, static_cast<off_t>(length)); }) == -1) {
    return status_from_errno(errno);
  }
  return HostStatus::ok;
}

HostStatus PosixHost::sync(int handle) {
  // Never repeated: after a failed fsync the kernel may have dropped the
  // unwritten pages, and a second one could report success.
  if (::fsync(handle) != 0) {
    // EINVAL: a pipe, a terminal or a device, which keeps nothing to flush.
    return errno == EINVAL ? HostStatus::unsupported : status_from_errno(errno);
  }
  return HostStatus::ok;
}

namespace {

// Whether the running kernel's syncfs reports the failures to write back
// files since the handle was opened (from Linux 5.8; before, it returned 0
// whatever happened, and only fsync could tell).
bool syncfs_reports_failures() {
  struct utsname names;
  if (::uname(&names) != 0) return false;
  const char* at = names.release;
  unsigned major = 0;
  unsigned minor = 0;
  while (*at >= '0' && *at <= '9') major = major * 10 + static_cast<unsigned>(*at++ - '0');
  if (*at++ != '.') return false;
  while (*at >= '0' && *at <= '9') minor = minor * 10 + static_cast<unsigned>(*at++ - '0');
  return major > 5 || (major == 5 && minor >= 8);
}

// Whether one syncfs makes every file of the file system as durable as an
// fsync of each would: true of the local journalling and copy-on-write
// file systems named here. Network and user-space file systems may write
// back to a server that still holds the data in its own cache, which only
// a file's own fsync asks it to flush.
bool syncfs_flushes_files(int handle) {
  struct statfs fs;
  if (::fstatfs(handle, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

HostStatus PosixHost::sync_file_system(int handle) {
  static const bool reports = syncfs_reports_failures();
  if (!reports || !syncfs_flushes_files(handle)) return HostStatus::unsupported;
  // Never repeated, as sync.
  if (::syncfs(handle) != 0) return status_from_errno(errno);
  return HostStatus::ok;
}

HostStatus PosixHost::start_writeback(int handle, uint64_t offset, uint64_t length) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
    return HostStatus::error;
  }
  if (retry([&] {
        return ::sync_file_range(handle, static_cast<off_t>(offset), static_cast<off_t>(length),
                                 SYNC_FILE_RANGE_WRITE);
      }) == -1) {
    return status_from_errno(errno);
  }
  return HostStatus::ok;
}

HostStatus PosixHost::copy_attributes(int from, int to) {
  struct stat st;
  if (::fstat(from, &st) != 0) return status_from_errno(errno);
  // Owner first: a change of owner or group may clear the set-user and
  // set-group bits, which the mode then puts back.
  // A process that may not give the file away may still be able to set
  // its group (one of its own groups): try that alone.
  if (retry([&] { return ::fchown(to, st.st_uid, st.st_gid); }) == -1) {
    if (errno != EPERM) return status_from_errno(errno);
    if (retry([&] { return ::fchown(to, static_cast<uid_t>(-1), st.st_gid); }) == -1 &&
        errno != EPERM) {
      return status_from_errno(errno);
    }
  }
  if (retry([&] { return ::fchmod(to, st.st_mode & kPermissionBits); }) == -1) {
    return status_from_errno(errno);
  }
  return HostStatus::ok;
}

namespace {

// Whether the process may give files away: CAP_CHOWN in its effective set
// (root has it, unless it was dropped).
bool may_change_owners() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_CHOWN / 32].effective & (1u << (CAP_CHOWN % 32))) != 0;
}

}  // namespace

HostStatus PosixHost::may_give_owner(uint64_t owner) {
  if (owners_ == Owners::unknown) {
    user_ = static_cast<uint64_t>(::geteuid());
    owners_ = may_change_owners() ? Owners::any : Owners::own_only;
  }
  return owners_ == Owners::any || owner == user_ ? HostStatus::ok : HostStatus::denied;
}

void PosixHost::close(int handle) {
  // Not repeated on EINTR: on Linux the descriptor is gone either way.
  ::close(handle);
}

HostStatus PosixHost::remove(const char* path) {
  if (retry([&] { return ::unlink(path); }) == -1) return status_from_errno(errno);
  return HostStatus::ok;
}

HostStatus PosixHost::rename(const char* from, const char* to) {
  if (retry([&] { return ::rename(from, to); }) == -1) return status_from_errno(errno);
  return HostStatus::ok;
}

HostStatus PosixHost::sync_directory(const char* path) {
  char directory[PATH_MAX];
  size_t length = directory_length(path);
  if (length == 0) {
    std::strcpy(directory, ".");
  } else {
    if (length >= sizeof directory) return HostStatus::error;
    std::memcpy(directory, path, length);
    directory[length] = '\0';
  }
  int fd = retry([&] { return ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd == -1) return status_from_errno(errno);
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  // EINVAL: the file system keeps no directory data that could be flushed.
  if (result != 0 && error != EINVAL) return status_from_errno(error);
  return HostStatus::ok;
}

// ---- Locks and leases -----------------------------------------------------------

HostStatus PosixHost::lock(int handle, LockKind kind, uint64_t start, uint64_t length) {
  if (start > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
    return HostStatus::error;
  }
  struct flock request {};
  request.l_type = kind == LockKind::shared ? F_RDLCK : F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(start);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;  // required for locks of the open file description
  if (retry([&] { return ::fcntl(handle, F_OFD_SETLK, &request); }) == -1) {
    if (errno == EAGAIN || errno == EACCES) return HostStatus::busy;
    return status_from_errno(errno);
  }
  return HostStatus::ok;
}

HostStatus PosixHost::lease(int handle, LockKind kind) {
  int type = kind == LockKind::shared ? F_RDLCK : F_WRLCK;
  if (retry([&] { return ::fcntl(handle, F_SETLEASE, type); }) == -1) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return HostStatus::busy;
    if (errno == EBADF) return HostStatus::error;
    return HostStatus::unsupported;
  }
  return HostStatus::ok;
}

LeaseWaiter PosixHost::lease_waiter(int handle) {
  // While a lease break is pending the kernel reports the type the lease
  // must come down to: a read lease when only readers wait, none when
  // someone waits to write.
  switch (retry([&] { return ::fcntl(handle, F_GETLEASE); })) {
    case F_WRLCK: return LeaseWaiter::none;
    case F_RDLCK: return LeaseWaiter::readers;
    default: return LeaseWaiter::writer;
  }
}

// ---- Names and directories ----------------------------------------------------

HostStatus PosixHost::path_info(const char* path, FileInfo* info) {
  // The name itself first: only a symbolic link needs a second look, at
  // what it leads to.
  struct stat st;
  if (::lstat(path, &st) != 0) {
    int error = errno;
    *info = FileInfo{};
    return status_from_errno(error);
  }
  if (!S_ISLNK(st.st_mode)) {
    fill_info(st, info);
    return HostStatus::ok;
  }
  if (::stat(path, &st) != 0) {
    int error = errno;
    *info = FileInfo{};
    info->symlink = true;
    return status_from_errno(error);
  }
  fill_info(st, info);
  info->symlink = true;
  return HostStatus::ok;
}

namespace {

// Reads the directory `dir` (its path `actual`, `prefix` bytes long, the
// room of `actual` behind it free) for a regular file named `wanted` but
// for the case of ASCII letters, the lowest in byte order when there are
// several. On true its name stands behind the prefix of `actual`. A name
// that stands but cannot be reached leaves its errno in *lasting_error.
bool search_directory(DIR* dir, const char* wanted, size_t length, char* actual, size_t prefix,
                      int* lasting_error) {
  const char* file_part = wanted + prefix;
  const size_t file_length = length - prefix;
  char best[NAME_MAX + 1];
  bool found = false;
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (std::strlen(name) != file_length) continue;
    if (found && std::strcmp(name, best) >= 0) continue;
    if (!equal_ignoring_case(name, file_part, file_length)) continue;
    std::memcpy(actual + prefix, name, file_length + 1);
    if (!is_regular_file(actual, lasting_error)) continue;
    std::memcpy(best, name, file_length + 1);
    found = true;
  }
  if (found) std::memcpy(actual + prefix, best, file_length + 1);
  return found;
}

}  // namespace

HostStatus PosixHost::resolve_name(const char* wanted, const char* hint, char* actual) {
  size_t length = std::strlen(wanted);
  size_t prefix = directory_length(wanted);
  size_t file_length = length - prefix;
  if (file_length == 0) return HostStatus::not_found;

  // When no spelling is found, a spelling that stands but cannot be
  // reached is reported as what it is, not as a missing file.
  int lasting_error = 0;
  if (is_regular_file(wanted, &lasting_error)) {
    std::memcpy(actual, wanted, length + 1);
    return HostStatus::ok;
  }
  // A spelling that was tried already is not looked up again.
  const bool hint_differs =
      hint != nullptr && std::strlen(hint) == length && std::strcmp(hint, wanted) != 0;
  if (hint_differs && is_regular_file(hint, &lasting_error)) {
    std::memcpy(actual, hint, length + 1);
    return HostStatus::ok;
  }
  auto tried = [&](const char* spelling) {
    return std::strcmp(spelling, wanted) == 0 || (hint_differs && std::strcmp(spelling, hint) == 0);
  };
  std::memcpy(actual, wanted, length + 1);
  lower_in_place(actual + prefix, file_length);
  if (!tried(actual) && is_regular_file(actual, &lasting_error)) return HostStatus::ok;
  upper_in_place(actual + prefix, file_length);
  if (!tried(actual) && is_regular_file(actual, &lasting_error)) return HostStatus::ok;

  // None of the likely spellings: read the directory once.
  actual[prefix] = '\0';
  DIR* dir = ::opendir(prefix == 0 ? "." : actual);
  if (dir == nullptr) {
    // A directory that cannot be listed holds no other spelling that the
    // run could find; only a want of memory or descriptors is a failure.
    const int error = errno;
    std::memcpy(actual, wanted, length + 1);
    if (lasting_error != 0) return status_from_errno(lasting_error);
    if (error == ENOENT || error == ENOTDIR || error == EACCES) return HostStatus::not_found;
    return status_from_errno(error);
  }
  const bool found = search_directory(dir, wanted, length, actual, prefix, &lasting_error);
  ::closedir(dir);
  if (found) return HostStatus::ok;
  std::memcpy(actual, wanted, length + 1);
  return lasting_error != 0 ? status_from_errno(lasting_error) : HostStatus::not_found;
}

HostStatus PosixHost::link_target(const char* path, char* target, size_t capacity) {
  struct stat link;
  if (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) == nullptr) return status_from_errno(errno);
    size_t length = std::strlen(resolved);
    if (length + 1 > capacity) return HostStatus::not_found;
    std::memcpy(target, resolved, length + 1);
    return HostStatus::ok;
  }
  size_t length = std::strlen(path);
  if (length + 1 > capacity) return HostStatus::not_found;
  std::memcpy(target, path, length + 1);
  return HostStatus::ok;
}

HostStatus PosixHost::find_files(const char* directory, const char* pattern,
                                 FoundFileSink& sink) {
  const char* where = directory[0] == '\0' ? "." : directory;
  DIR* dir = ::opendir(where);
  if (dir == nullptr) {
    return errno == ENOMEM ? HostStatus::no_memory : HostStatus::not_found;
  }
  const bool hidden_wanted = pattern[0] == '.';
  // Each match is looked at relative to the open directory, so that no
  // path is built and nothing is kept: the caller keeps what it needs.
  const int dir_fd = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && !hidden_wanted) continue;
    if (!file_name_matches(pattern, name)) continue;
    struct stat st;
    if (::fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    sink.found(name, static_cast<uint64_t>(st.st_size));
  }
  ::closedir(dir);
  return HostStatus::ok;
}

// ---- Clock and environment --------------------------------------------------

int64_t PosixHost::now_local_seconds() {
  return static_cast<int64_t>(::time(nullptr)) + zone_offset_;
}

const char* PosixHost::get_env(const char* name) { return ::getenv(name); }

bool PosixHost::set_env(const char* name, const char* value) {
  return ::setenv(name, value, 1) == 0;
}

void PosixHost::unset_env(const char* name) { ::unsetenv(name); }

void PosixHost::reread_time_zone() { ::tzset(); }

// ---- Memory --------------------------------------------------------------------

void* PosixHost::allocate(size_t n) { return std::malloc(n == 0 ? 1 : n); }

HostStatus PosixHost::open_file_limit(uint64_t* limit) {
  *limit = 0;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return status_from_errno(errno);
  *limit = files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(files.rlim_cur);
  // The descriptors open now, the listing's own among them.
  if (DIR* dir = ::opendir("/proc/self/fd"); dir != nullptr) {
    uint64_t open = 0;
    while (const struct dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(dir);
    *limit = open < *limit ? *limit - open : 0;
  }
  return HostStatus::ok;
}

void PosixHost::release(void* block) { std::free(block); }

}  // namespace velmora
