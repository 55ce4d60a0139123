#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // F_OFD_SETLK, F_SETLEASE
#endif

#include "host/posix_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // rename
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "text/ascii.h"
#include "text/path.h"

namespace velmora {
namespace {

// Descriptors 0, 1 and 2 belong to the terminal; a file opened under one of
// them would receive the program's output.
constexpr int kFirstFileHandle = 3;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;
constexpr int kEscape = 27;
constexpr int kFunctionKey = 0;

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
    default:
      return HostStatus::error;
  }
}

// Runs a system call again as long as a signal interrupts it.
template <typename Call>
auto retry(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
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

// ---- Process-wide state that signal handlers and exit handlers reach -------

// The first stop signal that arrived, 0 before one has.
volatile sig_atomic_t g_stop_signal = 0;

// The terminal as the run uses it. Written only with the job-control
// signals blocked, so that the handler of a stop from the terminal never
// sees it half written.
struct KeyboardState {
  bool wanted = false;  // between begin_keyboard and end_keyboard
  bool taken = false;   // the run has set its mode; `saved` and `ours` hold
  bool exit_handler_registered = false;
  struct termios saved {};  // the mode the run found when it took the terminal
  struct termios ours {};   // the mode the run sets: keys at once, no echo
};
KeyboardState g_keyboard;

// Blocks the job-control signals while it lives. A terminal call made just
// as the run is sent to the background then goes ahead or fails (reads
// fail) instead of stopping the process, and a stop from the terminal waits
// until the keyboard state is whole.
class JobSignalsBlocked {
 public:
  JobSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : {SIGTTOU, SIGTTIN, SIGTSTP}) sigaddset(&set, number);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~JobSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  JobSignalsBlocked(const JobSignalsBlocked&) = delete;
  JobSignalsBlocked& operator=(const JobSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Whether the run is in the terminal's foreground process group: only
// then may it change the terminal or read keys. Safe in a signal handler
// (it may change errno).
bool in_foreground() {
  const pid_t group = ::tcgetpgrp(STDIN_FILENO);
  // ENOTTY: a terminal that is not the run's controlling terminal, which
  // knows no job control and stops no one.
  if (group == -1) return errno == ENOTTY;
  return group == ::getpgrp();
}

// Whether two terminal modes are the same. Safe in a signal handler.
bool same_mode(const struct termios& a, const struct termios& b) {
  if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
      a.c_lflag != b.c_lflag) {
    return false;
  }
  for (size_t i = 0; i < NCCS; ++i) {
    if (a.c_cc[i] != b.c_cc[i]) return false;
  }
  return true;
}

// Puts the run's mode on the terminal unless it is there already; the mode
// found is the one to put back. Called in the foreground only, with the
// job-control signals blocked.
void take_terminal() {
  struct termios now;
  if (::tcgetattr(STDIN_FILENO, &now) != 0) return;
  if (g_keyboard.taken && same_mode(now, g_keyboard.ours)) return;
  struct termios mode = now;
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  g_keyboard.saved = now;
  g_keyboard.ours = mode;
  if (retry([&] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &mode); }) == 0) {
    g_keyboard.taken = true;
  }
}

// Puts the mode found back, when the run is in the foreground and the
// terminal still has the run's mode (after a stop the shell may have set
// its own, which stays). Safe in a signal handler.
void release_terminal() {
  if (!g_keyboard.taken) return;
  JobSignalsBlocked blocked;
  if (!in_foreground()) return;
  struct termios now;
  if (::tcgetattr(STDIN_FILENO, &now) != 0 || !same_mode(now, g_keyboard.ours)) return;
  retry([] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &g_keyboard.saved); });
}

extern "C" void restore_terminal_at_exit() { release_terminal(); }

// Keeps the first stop signal; the others are blocked while it runs, so
// that a later one cannot take its place.
extern "C" void note_stop_signal(int number) {
  if (g_stop_signal == 0) g_stop_signal = number;
}

// A stop from the terminal (Ctrl-Z): put the terminal back for the shell,
// stop as the default action would, and come back with this handler in
// place. The next poll in the foreground takes the terminal again.
extern "C" void stop_from_terminal(int) {
  const int saved_errno = errno;
  release_terminal();
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction handler {};
  ::sigaction(SIGTSTP, &stop, &handler);
  sigset_t only_stop;
  sigemptyset(&only_stop);
  sigaddset(&only_stop, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &only_stop, nullptr);
  ::raise(SIGTSTP);  // the process stops here until it is continued
  ::sigprocmask(SIG_BLOCK, &only_stop, nullptr);
  ::sigaction(SIGTSTP, &handler, nullptr);
  errno = saved_errno;
}

// Signals whose default action ends the process and that a person or a
// program sends to ask for an end (or, for the CPU limit, that a limit
// sends): each only sets the stop flag, so that the base at hand is
// finished first. Faults of the program itself (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGSYS, SIGTRAP) keep their default.
constexpr int kEndingSignals[] = {
    SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
    SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Signals that are ignored so that the call that met them fails instead:
// a write past the file-size limit, a write to a closed pipe, and the
// kernel's notice to a lease holder that someone else opens the file.
constexpr int kIgnoredSignals[] = {SIGXFSZ, SIGPIPE, SIGIO};

// Whether `number` was ignored when the program started (nohup, or a
// shell's background job): it then stays ignored.
bool ignored_from_start(int number) {
  struct sigaction current {};
  return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Sets the handler of `number`, with every signal blocked while it runs
// when `block_others`.
void set_handler(int number, void (*handler)(int), bool block_others = false) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  if (block_others) {
    sigfillset(&action.sa_mask);
  } else {
    sigemptyset(&action.sa_mask);
  }
  ::sigaction(number, &action, nullptr);
}

// Writes all n bytes to standard output. Output that would block (a full
// pipe set not to wait) is waited for; a closed pipe or a full disk loses
// the text, since there is nowhere else to report it.
void write_standard_output(const char* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(STDOUT_FILENO, bytes + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd ready {};
      ready.fd = STDOUT_FILENO;
      ready.events = POLLOUT;
      if (retry([&] { return ::poll(&ready, 1, -1); }) < 0) return;
    } else {
      return;
    }
  }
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
  if (hint != nullptr && std::strlen(hint) == length && is_regular_file(hint, &lasting_error)) {
    std::memcpy(actual, hint, length + 1);
    return HostStatus::ok;
  }
  std::memcpy(actual, wanted, length + 1);
  lower_in_place(actual + prefix, file_length);
  if (is_regular_file(actual, &lasting_error)) return HostStatus::ok;
  upper_in_place(actual + prefix, file_length);
  if (is_regular_file(actual, &lasting_error)) return HostStatus::ok;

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

// ---- Keyboard, signals, console -----------------------------------------------

void PosixHost::begin_keyboard() {
  if (!stdin_terminal_) return;
  JobSignalsBlocked blocked;
  g_keyboard.wanted = true;
  if (!g_keyboard.exit_handler_registered) {
    // Puts the terminal back even when the program leaves through exit().
    g_keyboard.exit_handler_registered = std::atexit(restore_terminal_at_exit) == 0;
  }
  // In the background the terminal is left alone; the first poll in the
  // foreground takes it.
  if (in_foreground()) take_terminal();
}

void PosixHost::end_keyboard() {
  if (!stdin_terminal_) return;
  {
    JobSignalsBlocked blocked;
    g_keyboard.wanted = false;
  }
  release_terminal();
}

namespace {

// One byte that is waiting at standard input, or -1 without waiting.
int read_waiting_byte() {
  struct pollfd waiting {};
  waiting.fd = STDIN_FILENO;
  waiting.events = POLLIN;
  if (retry([&] { return ::poll(&waiting, 1, 0); }) != 1) return -1;
  if ((waiting.revents & POLLIN) == 0) return -1;
  unsigned char byte = 0;
  if (retry([&] { return ::read(STDIN_FILENO, &byte, 1); }) != 1) return -1;
  return byte;
}

}  // namespace

int PosixHost::poll_key() {
  if (!stdin_terminal_) return -1;
  JobSignalsBlocked blocked;
  if (!in_foreground()) return -1;
  // Back in the foreground after a stop, or started in the background:
  // the terminal may have another mode now.
  if (g_keyboard.wanted) take_terminal();
  // One key per poll, so that an Escape typed behind another key still
  // stops the run at the next poll.
  const int first = read_waiting_byte();
  if (first != kEscape) return first;
  const int second = read_waiting_byte();
  // A lone Escape; or two presses that waited together for this poll: no
  // key sequence holds a second Escape byte.
  if (second < 0 || second == kEscape) return kEscape;
  if (second == '[' || second == 'O') {
    // A cursor or function key: parameter bytes up to a final byte.
    for (;;) {
      const int c = read_waiting_byte();
      if (c < 0 || (c >= 0x40 && c <= 0x7E)) break;
    }
  }
  return kFunctionKey;
}

void PosixHost::defer_signals() {
  for (int number : kEndingSignals) {
    if (!ignored_from_start(number)) set_handler(number, note_stop_signal, true);
  }
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
    if (!ignored_from_start(number)) set_handler(number, note_stop_signal, true);
  }
  for (int number : kIgnoredSignals) set_handler(number, SIG_IGN);
  if (!ignored_from_start(SIGTSTP)) set_handler(SIGTSTP, stop_from_terminal);
}

bool PosixHost::stop_requested() { return g_stop_signal != 0; }

int PosixHost::stop_signal() { return g_stop_signal; }

void PosixHost::end_by_signal(int number) {
  flush_console();
  // SIGQUIT and SIGXCPU would leave a core of a run that ended cleanly.
  struct rlimit core {};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
  }
  set_handler(number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
}

void PosixHost::write_console(const char* text, size_t n) {
  if (console_used_ + n > kConsoleBufferSize) {
    flush_console();
    if (n > kConsoleBufferSize) {
      write_standard_output(text, n);
      return;
    }
  }
  std::memcpy(console_buffer_ + console_used_, text, n);
  console_used_ += n;
  if (stdout_terminal_ || std::memchr(text, '\n', n) != nullptr) flush_console();
}

void PosixHost::flush_console() {
  if (console_used_ == 0) return;
  write_standard_output(console_buffer_, console_used_);
  console_used_ = 0;
}

// ---- Memory --------------------------------------------------------------------

void* PosixHost::allocate(size_t n) { return std::malloc(n == 0 ? 1 : n); }

void PosixHost::release(void* block) { std::free(block); }

}  // namespace velmora
