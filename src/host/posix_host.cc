#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // F_OFD_SETLK, F_SETLEASE
#endif

#include "host/posix_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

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

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void fill_info(const struct stat& st, FileInfo* info) {
  *info = FileInfo{};
  info->exists = true;
  info->regular = S_ISREG(st.st_mode);
  info->directory = S_ISDIR(st.st_mode);
  info->char_device = S_ISCHR(st.st_mode);
  info->size = static_cast<uint64_t>(st.st_size);
  info->mode = static_cast<uint32_t>(st.st_mode & kPermissionBits);
  info->owner = static_cast<uint32_t>(st.st_uid);
  info->group = static_cast<uint32_t>(st.st_gid);
  info->links = static_cast<uint64_t>(st.st_nlink);
}

bool is_regular_file(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Length of the directory part of `path`, its final "/" included.
size_t directory_length(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// Of the flags open_file sets, O_NONBLOCK is the only one F_SETFL changes,
// so no F_GETFL is needed first.
bool clear_nonblocking(int fd) {
  return retry([&] { return ::fcntl(fd, F_SETFL, 0); }) != -1;
}

// ---- Process-wide state that signal handlers and exit handlers reach -------

volatile sig_atomic_t g_stop_requested = 0;

struct KeyboardState {
  bool active = false;
  bool exit_handler_registered = false;
  struct termios saved {};
};
KeyboardState g_keyboard;

void restore_terminal() {
  if (!g_keyboard.active) return;
  retry([] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &g_keyboard.saved); });
  g_keyboard.active = false;
}

extern "C" void restore_terminal_at_exit() { restore_terminal(); }

extern "C" void note_stop_signal(int) { g_stop_requested = 1; }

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
    } else if (*p != '\0' && (*p == '?' || fold(*p) == fold(*n))) {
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
    case FileAccess::write: flags |= O_WRONLY; break;
    case FileAccess::read_write: flags |= O_RDWR; break;
  }
  switch (create) {
    case FileCreate::existing: break;
    case FileCreate::create: flags |= O_CREAT; break;
    case FileCreate::create_or_truncate: flags |= O_CREAT | O_TRUNC; break;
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
  if (!clear_nonblocking(fd)) {
    int error = errno;
    ::close(fd);
    return status_from_errno(error);
  }
  *handle = fd;
  return HostStatus::ok;
}

HostStatus PosixHost::read(int handle, void* buffer, size_t n, size_t* got) {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t r = retry([&] { return ::read(handle, bytes + done, n - done); });
    if (r == -1) {
      *got = done;
      return status_from_errno(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *got = done;
  return HostStatus::ok;
}

HostStatus PosixHost::read_at(int handle, void* buffer, size_t n, uint64_t offset,
                              size_t* got) {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t r = retry([&] {
      return ::pread(handle, bytes + done, n - done, static_cast<off_t>(offset + done));
    });
    if (r == -1) {
      *got = done;
      return status_from_errno(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *got = done;
  return HostStatus::ok;
}

HostStatus PosixHost::write(int handle, const void* buffer, size_t n, size_t* put) {
  const auto* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t w = retry([&] { return ::write(handle, bytes + done, n - done); });
    if (w == -1) {
      *put = done;
      return status_from_errno(errno);
    }
    if (w == 0) {
      *put = done;
      return HostStatus::no_space;
    }
    done += static_cast<size_t>(w);
  }
  *put = done;
  return HostStatus::ok;
}

HostStatus PosixHost::write_at(int handle, const void* buffer, size_t n, uint64_t offset,
                               size_t* put) {
  const auto* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t w = retry([&] {
      return ::pwrite(handle, bytes + done, n - done, static_cast<off_t>(offset + done));
    });
    if (w == -1) {
      *put = done;
      return status_from_errno(errno);
    }
    if (w == 0) {
      *put = done;
      return HostStatus::no_space;
    }
    done += static_cast<size_t>(w);
  }
  *put = done;
  return HostStatus::ok;
}

HostStatus PosixHost::seek(int handle, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return HostStatus::error;
  if (::lseek(handle, static_cast<off_t>(offset), SEEK_SET) == -1) {
    return status_from_errno(errno);
  }
  return HostStatus::ok;
}

HostStatus PosixHost::position(int handle, uint64_t* offset) {
  off_t at = ::lseek(handle, 0, SEEK_CUR);
  if (at == -1) return status_from_errno(errno);
  *offset = static_cast<uint64_t>(at);
  return HostStatus::ok;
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
  if (::fsync(handle) != 0) return status_from_errno(errno);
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

HostStatus PosixHost::resolve_name(const char* wanted, const char* hint, char* actual) {
  size_t length = std::strlen(wanted);
  size_t prefix = directory_length(wanted);
  size_t file_length = length - prefix;
  if (file_length == 0) return HostStatus::not_found;

  if (is_regular_file(wanted)) {
    std::memcpy(actual, wanted, length + 1);
    return HostStatus::ok;
  }
  if (hint != nullptr && std::strlen(hint) == length && is_regular_file(hint)) {
    std::memcpy(actual, hint, length + 1);
    return HostStatus::ok;
  }
  std::memcpy(actual, wanted, length + 1);
  for (size_t i = prefix; i < length; ++i) actual[i] = fold(actual[i]);
  if (is_regular_file(actual)) return HostStatus::ok;
  for (size_t i = prefix; i < length; ++i) {
    char c = actual[i];
    if (c >= 'a' && c <= 'z') actual[i] = static_cast<char>(c - 'a' + 'A');
  }
  if (is_regular_file(actual)) return HostStatus::ok;

  // None of the likely spellings: read the directory once.
  actual[prefix] = '\0';
  DIR* dir = ::opendir(prefix == 0 ? "." : actual);
  if (dir == nullptr) {
    std::memcpy(actual, wanted, length + 1);
    return HostStatus::not_found;
  }
  const char* file_part = wanted + prefix;
  char best[NAME_MAX + 1];
  bool found = false;
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (std::strlen(name) != file_length) continue;
    if (found && std::strcmp(name, best) >= 0) continue;
    bool same = true;
    for (size_t i = 0; i < file_length && same; ++i) same = fold(name[i]) == fold(file_part[i]);
    if (!same) continue;
    std::memcpy(actual + prefix, name, file_length + 1);
    if (!is_regular_file(actual)) continue;
    std::memcpy(best, name, file_length + 1);
    found = true;
  }
  ::closedir(dir);
  if (!found) {
    std::memcpy(actual, wanted, length + 1);
    return HostStatus::not_found;
  }
  std::memcpy(actual + prefix, best, file_length + 1);
  return HostStatus::ok;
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
  if (dir == nullptr) return HostStatus::not_found;
  std::string path(where);
  if (path.back() != '/') path.push_back('/');
  size_t prefix = path.size();
  bool hidden_wanted = pattern[0] == '.';

  std::vector<std::pair<std::string, uint64_t>> matches;
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && !hidden_wanted) continue;
    if (!file_name_matches(pattern, name)) continue;
    path.resize(prefix);
    path.append(name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    matches.emplace_back(name, static_cast<uint64_t>(st.st_size));
  }
  ::closedir(dir);
  std::sort(matches.begin(), matches.end());
  for (const auto& match : matches) sink.found(match.first.c_str(), match.second);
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
  if (!stdin_terminal_ || g_keyboard.active) return;
  struct termios mode;
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  g_keyboard.saved = mode;
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  if (!g_keyboard.exit_handler_registered) {
    // Puts the terminal back even when the program leaves through exit().
    g_keyboard.exit_handler_registered = std::atexit(restore_terminal_at_exit) == 0;
  }
  if (retry([&] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &mode); }) == 0) {
    g_keyboard.active = true;
  }
}

void PosixHost::end_keyboard() { restore_terminal(); }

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
  // One key per poll, so that an Escape typed behind another key still
  // stops the run at the next poll.
  const int first = read_waiting_byte();
  if (first != kEscape) return first;
  const int second = read_waiting_byte();
  if (second < 0) return kEscape;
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
  struct sigaction deferred {};
  deferred.sa_handler = note_stop_signal;
  deferred.sa_flags = SA_RESTART;
  sigemptyset(&deferred.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &deferred, nullptr);

  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  for (int number : {SIGPIPE, SIGIO}) ::sigaction(number, &ignored, nullptr);
}

bool PosixHost::stop_requested() { return g_stop_requested != 0; }

void PosixHost::write_console(const char* text, size_t n) {
  if (console_used_ + n > kConsoleBufferSize) {
    flush_console();
    if (n > kConsoleBufferSize) {
      size_t put;
      (void)write(STDOUT_FILENO, text, n, &put);
      return;
    }
  }
  std::memcpy(console_buffer_ + console_used_, text, n);
  console_used_ += n;
  if (stdout_terminal_ || std::memchr(text, '\n', n) != nullptr) flush_console();
}

void PosixHost::flush_console() {
  if (console_used_ == 0) return;
  size_t put;
  // A closed pipe or a full disk under standard output loses the text;
  // there is nowhere else to report it.
  (void)write(STDOUT_FILENO, console_buffer_, console_used_, &put);
  console_used_ = 0;
}

// ---- Memory --------------------------------------------------------------------

void* PosixHost::allocate(size_t n) { return std::malloc(n == 0 ? 1 : n); }

void PosixHost::release(void* block) { std::free(block); }

}  // namespace velmora
