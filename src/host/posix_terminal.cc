// The POSIX host's terminal, keys, signals and console: the terminal in
// non-canonical mode while the run polls for Escape, signals that only ask
// the run to stop, and the console gathered and written to standard
// output. The files are in posix_host.cc.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/posix_calls.h"
#include "host/posix_host.h"

namespace velmora {
namespace {

constexpr int kEscape = 27;
constexpr int kFunctionKey = 0;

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

// Writes all n bytes to the descriptor `fd` (standard output or standard
// error). Output that would block (a full pipe set not to wait) is waited
// for; a closed pipe or a full disk loses the text, since there is nowhere
// else to report it.
void write_standard_stream(int fd, const char* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, bytes + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd ready {};
      ready.fd = fd;
      ready.events = POLLOUT;
      if (retry([&] { return ::poll(&ready, 1, -1); }) < 0) return;
    } else {
      return;
    }
  }
}
}  // namespace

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
      write_standard_stream(STDOUT_FILENO, text, n);
      return;
    }
  }
  std::memcpy(console_buffer_ + console_used_, text, n);
  console_used_ += n;
  if (stdout_terminal_ || std::memchr(text, '\n', n) != nullptr) flush_console();
}

void PosixHost::flush_console() {
  if (console_used_ == 0) return;
  write_standard_stream(STDOUT_FILENO, console_buffer_, console_used_);
  console_used_ = 0;
}

void PosixHost::write_error(const char* text, size_t n) {
  flush_console();
  write_standard_stream(STDERR_FILENO, text, n);
}
}  // namespace velmora
