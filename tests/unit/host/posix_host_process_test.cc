// The Linux host against other processes: locks, leases, the terminal,
// signals and standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/posix_host.h"
#include "child_process.h"
#include "temp_dir.h"

namespace velmora {
namespace {

// A child process that does `setup` (true: done), reports it, and keeps what
// it holds until released.
class HeldByChild {
 public:
  // Returns only once the child has answered, so the test never races with the setup. One pipe
  // carries the answer back and the other keeps the child waiting.
  template <typename Setup>
  explicit HeldByChild(Setup setup) {
    int ready[2];
    int release[2];
    // Leaves pid_ and release_ at -1 and ready_ false, so the destructor has nothing to do.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    ::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Runs after the fork, so the locks, leases and descriptors it takes belong to the child and
      // count as another process's.
      char answer = setup() ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      // No byte is ever sent: the read ends when the parent closes its end of the pipe. The child
      // had to close its own copy of that end first, or it would wait forever.
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char answer = 'n';
    // If the child dies before answering, the read gives 0 instead of blocking, because the parent
    // has already closed its own write end.
    ready_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
  }
  // Closing must come before waiting, since the child exits only when the pipe closes. Once
  // waitpid returns, the child's locks and leases are gone, so the next step starts without them.
  ~HeldByChild() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  HeldByChild(const HeldByChild&) = delete;
  HeldByChild& operator=(const HeldByChild&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

// What the message API does before it changes a base: a classic POSIX lock
// on byte 0 of the data file.
bool classic_lock(const std::string& path, short type) {
  // A write lock needs a descriptor open for writing, while a read lock needs one open for
  // reading.
  int fd = ::open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
  if (fd < 0) return false;
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 1;
  // F_SETLK does not wait, so a conflicting lock gives false at once. The descriptor is left open
  // on success because closing it would drop the lock; it lasts until the process exits.
  return ::fcntl(fd, F_SETLK, &request) == 0;
}

// Keeps no record of the descriptor: the file stays open until the calling child exits.
bool open_and_hold(const std::string& path, int flags) {
  return ::open(path.c_str(), flags) >= 0;
}

// Gives each test a fresh six-byte file, made outside the host, since open_base opens only a file
// that exists.
class PosixHostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    path = scratch / "area.SqD";
    scratch.file("area.SqD", "squish");
  }
  // Opens through the host under test. A failed open is recorded as a test failure and returns
  // whatever handle the host left, -1 at the start.
  int open_base(FileAccess access) {
    int handle = -1;
    EXPECT_EQ(host.open_file(path.c_str(), access, FileCreate::existing, FileKind::regular,
                             &handle),
              HostStatus::ok);
    return handle;
  }

  testing::TempDir scratch;
  PosixHost host;
  std::string path;
};

// ---- Locks --------------------------------------------------------------------

TEST_F(PosixHostProcessTest, ClassicWriteLockElsewhereMakesEveryLockBusy) {
  HeldByChild other([&] { return classic_lock(path, F_WRLCK); });
  ASSERT_TRUE(other.ready());
  int handle = open_base(FileAccess::read_write);
  EXPECT_EQ(host.lock(handle, LockKind::exclusive, 0, 1), HostStatus::busy);
  EXPECT_EQ(host.lock(handle, LockKind::shared, 0, 1), HostStatus::busy);
  // Length 0 reaches to the end of the file, so the range includes the locked byte 0.
  EXPECT_EQ(host.lock(handle, LockKind::exclusive, 0, 0), HostStatus::busy);  // whole file
  // Bytes 1 to 10 miss byte 0. They also run past the six bytes of content, which a lock may do.
  EXPECT_EQ(host.lock(handle, LockKind::exclusive, 1, 10), HostStatus::ok);   // other bytes
  host.close(handle);
}

TEST_F(PosixHostProcessTest, SharedLocksLetEachOtherIn) {
  HeldByChild other([&] { return classic_lock(path, F_RDLCK); });
  ASSERT_TRUE(other.ready());
  int handle = open_base(FileAccess::read_write);
  EXPECT_EQ(host.lock(handle, LockKind::exclusive, 0, 1), HostStatus::busy);
  EXPECT_EQ(host.lock(handle, LockKind::shared, 0, 1), HostStatus::ok);
  host.close(handle);
}

TEST_F(PosixHostProcessTest, LockSurvivesClosingAnotherHandleOfTheFile) {
  int locked = open_base(FileAccess::read_write);
  int other = open_base(FileAccess::read);
  ASSERT_EQ(host.lock(locked, LockKind::exclusive, 0, 1), HostStatus::ok);
  host.close(other);  // would drop a classic POSIX lock of this process
  {
    // Even a read lock must be refused here, which shows that the exclusive lock is still held.
    // The block ends this child before the lock is given up.
    HeldByChild child([&] { return classic_lock(path, F_RDLCK); });
    EXPECT_FALSE(child.ready());
  }
  host.close(locked);
  // With the handle closed, another process can take the strongest lock, so the lock went with its
  // own handle.
  HeldByChild after([&] { return classic_lock(path, F_WRLCK); });
  EXPECT_TRUE(after.ready());
}

// ---- Leases -------------------------------------------------------------------

TEST_F(PosixHostProcessTest, LeaseIsBusyWhileAnotherProcessHasTheFileOpen) {
  {
    int handle = open_base(FileAccess::read_write);
    // A trial with nobody else on the file: if this is unsupported, the cases below could say
    // nothing about conflicts.
    HostStatus alone = host.lease(handle, LockKind::exclusive);
    host.close(handle);
    if (alone == HostStatus::unsupported) GTEST_SKIP() << "no leases on this file system";
    ASSERT_EQ(alone, HostStatus::ok);
  }
  struct Case {
    const char* label;
    int other_flags;
    FileAccess access;
    LockKind kind;
    HostStatus expected;
  };
  // A write lease needs the file open nowhere else; a read lease only needs it open nowhere for
  // writing. The second case is the one that must succeed.
  const Case cases[] = {
      {"write lease, other reads", O_RDONLY, FileAccess::read_write, LockKind::exclusive,
       HostStatus::busy},
      {"read lease, other reads", O_RDONLY, FileAccess::read, LockKind::shared, HostStatus::ok},
      {"read lease, other writes", O_WRONLY, FileAccess::read, LockKind::shared,
       HostStatus::busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new child for each case, ended at the close of the turn, so its open file cannot disturb
    // the next case.
    HeldByChild other([&] { return open_and_hold(path, c.other_flags); });
    ASSERT_TRUE(other.ready());
    int handle = open_base(c.access);
    EXPECT_EQ(host.lease(handle, c.kind), c.expected);
    host.close(handle);
  }
}

TEST_F(PosixHostProcessTest, OpenAgainstAnotherProcessLeaseIsBusyAtOnce) {
  // The kernel sends SIGIO to a lease holder when an open conflicts. Its default action would end
  // the child and free the lease, so the child ignores it.
  HeldByChild other([&] {
    ::signal(SIGIO, SIG_IGN);
    // A read lease is granted only on a descriptor opened read-only.
    int fd = ::open(path.c_str(), O_RDONLY);
    return fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  });
  if (!other.ready()) GTEST_SKIP() << "no leases on this file system";
  int reader = open_base(FileAccess::read);  // a read lease lets readers in
  // Descriptors 0 to 2 are taken by the standard streams, so a real new handle is at least 3.
  EXPECT_GE(reader, 3);
  host.close(reader);
  int writer = -1;
  // Opening for writing conflicts with the read lease. An ordinary blocking open would wait for
  // the holder to give way; the host must report busy instead.
  EXPECT_EQ(host.open_file(path.c_str(), FileAccess::read_write, FileCreate::existing,
                           FileKind::regular, &writer),
            HostStatus::busy);
}

// ---- Terminal ---------------------------------------------------------------

TEST(PosixHostKeyboard, KeysFromATerminal) {
  // Runs in a child because it replaces standard input. Results from 20 up mean the terminal could
  // not be set up; lower ones name the check that failed.
  int result = testing::run_in_child([] {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 20;
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) return 21;
    int terminal = ::open(name, O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::dup2(terminal, STDIN_FILENO) != STDIN_FILENO) return 22;
    // Writing to the master side acts as typing. This works only after begin_keyboard: in line
    // mode the terminal would not report input without a newline, and the endless poll would hang.
    auto type = [&](const char* keys) {
      (void)!::write(master, keys, std::strlen(keys));
      struct pollfd waiting = {STDIN_FILENO, POLLIN, 0};
      ::poll(&waiting, 1, -1);  // until the terminal has them
    };
    PosixHost host;
    host.begin_keyboard();
    struct termios mode;
    ::tcgetattr(STDIN_FILENO, &mode);
    if ((mode.c_lflag & (ICANON | ECHO)) != 0) return 1;
    if (host.poll_key() != -1) return 2;
    type("\x1b");
    if (host.poll_key() != 27) return 3;
    type("\x1b[A");  // cursor up: dropped whole
    // 0 means that input was taken but gave no key, while -1 means nothing was waiting. The -1
    // that follows shows no part of the sequence was left behind.
    if (host.poll_key() != 0) return 4;
    if (host.poll_key() != -1) return 5;
    type("q");
    if (host.poll_key() != 'q') return 6;
    // Two Escape presses that waited together: no key sequence holds a
    // second Escape; both are taken.
    type("\x1b\x1b");
    // The pair is reported as a single 27, and the next call finds nothing left.
    if (host.poll_key() != 27) return 9;
    if (host.poll_key() != -1) return 10;
    host.end_keyboard();
    // A second call must do no harm; the mode check after it covers both calls.
    host.end_keyboard();
    ::tcgetattr(STDIN_FILENO, &mode);
    if ((mode.c_lflag & (ICANON | ECHO)) != (ICANON | ECHO)) return 7;

    // Leaving through exit() without end_keyboard still puts it back.
    host.begin_keyboard();
    // The mode belongs to the terminal, not to a process, so what the child restores on its way
    // through exit() is visible here in the parent.
    pid_t pid = ::fork();
    if (pid == 0) ::exit(0);
    ::waitpid(pid, nullptr, 0);
    ::tcgetattr(STDIN_FILENO, &mode);
    if ((mode.c_lflag & (ICANON | ECHO)) != (ICANON | ECHO)) return 8;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

TEST(PosixHostKeyboard, StandardInputThatIsNoTerminalIsNeverRead) {
  int result = testing::run_in_child([] {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return 20;
    (void)!::write(pipe_ends[1], "\x1b", 1);
    ::dup2(pipe_ends[0], STDIN_FILENO);
    PosixHost host;
    host.begin_keyboard();
    // An Escape is waiting in the pipe, yet the host must answer as if there were no key.
    if (host.poll_key() != -1) return 1;
    host.end_keyboard();
    char byte = 0;
    // Reads the byte directly to prove the host left it for whoever owns the input.
    if (::read(STDIN_FILENO, &byte, 1) != 1 || byte != '\x1b') return 2;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// ---- Signals ------------------------------------------------------------------

TEST(PosixHostSignals, SignalsThatAskForAnEndOnlySetTheFlag) {
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                     SIGPROF, SIGXCPU, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(number);
    // Each signal gets its own child, so the flag starts clear, and a signal that is not caught
    // ends only that child.
    int result = testing::run_in_child([number] {
      PosixHost host;
      host.defer_signals();
      // Ignored: the call that met them fails instead.
      ::raise(SIGPIPE);
      ::raise(SIGIO);
      ::raise(SIGXFSZ);
      if (host.stop_requested()) return 1;
      ::raise(number);
      // raise returns only after the handler has run, so the flag can be checked without waiting.
      return host.stop_requested() ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
  }
}

TEST(PosixHostSignals, TheFirstStopSignalIsKeptAndEndsTheProcessWhenAsked) {
  // The signals are raised in the listed order, and `first` is the one that must be remembered
  // whatever follows it.
  struct Case {
    std::vector<int> raised;
    int first;
  };
  const Case cases[] = {
      {{SIGTERM}, SIGTERM},
      {{SIGUSR1, SIGTERM, SIGINT}, SIGUSR1},
      {{SIGHUP, SIGHUP}, SIGHUP},
      {{SIGRTMAX, SIGQUIT}, SIGRTMAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const int ended = testing::run_in_child([&c] {
      PosixHost host;
      host.defer_signals();
      // 0 stands for no stop signal so far.
      if (host.stop_signal() != 0) return 1;
      for (int number : c.raised) ::raise(number);
      if (host.stop_signal() != c.first || !host.stop_requested()) return 2;
      host.end_by_signal(host.stop_signal());
      return 3;  // not reached: the signal ends the process
    });
    // A child ended by a signal is expected as 128 plus its number: SIGTERM is 15, giving 143.
    // This cannot be mistaken for the returns 1 to 3.
    EXPECT_EQ(ended, 128 + c.first);
  }
}

TEST(PosixHostSignals, ASignalIgnoredFromTheStartStaysIgnored) {
  // nohup, or a background job of a shell without job control.
  for (int number : {SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(number);
    int result = testing::run_in_child([number] {
      ::signal(number, SIG_IGN);
      PosixHost host;
      host.defer_signals();
      ::raise(number);
      if (host.stop_requested()) return 1;
      // With a null new action, sigaction only reports the current one, so this shows that
      // defer_signals left the signal ignored.
      struct sigaction now {};
      ::sigaction(number, nullptr, &now);
      return now.sa_handler == SIG_IGN ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
  }
}

// ---- Console ------------------------------------------------------------------

TEST(PosixHostConsole, OutputIsGatheredUntilTheEndOfALine) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // The parent reads the pipe only after the child has ended, so the whole output has to fit in
  // the pipe. A little over 10000 bytes is well below the usual 65536 on Linux.
  const std::string big(10000, 'z');
  int result = testing::run_in_child([&] {
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    // Writes straight to the descriptor, past the host's buffer, so each bar shows how much the
    // host had really sent by then.
    auto mark = [] { (void)!::write(STDOUT_FILENO, "|", 1); };
    {
      PosixHost host;
      host.write_console("ab", 2);
      mark();
      // The newline sends everything gathered, including the "d" after it: the bar comes after
      // "abc\nd", not before the "d".
      host.write_console("c\nd", 3);
      mark();
      host.write_console("tail", 4);
      // The waiting "tail" must go out first, or the text would be out of order.
      host.write_console(big.data(), big.size());  // more than the buffer holds
      mark();
      host.write_console("end", 3);
      mark();
      host.flush_console();
      // Never flushed by hand: the "!" appears before the last bar because the host sends what is
      // left when the scope ends.
      host.write_console("!", 1);
    }
    mark();
    return 0;
  });
  ::close(pipe_ends[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  ::close(pipe_ends[0]);
  ASSERT_EQ(result, 0);
  // The two bars together show that "end" was still held when the second was written, until
  // flush_console sent it.
  EXPECT_EQ(output, "|abc\nd|tail" + big + "||end!|");
}

}  // namespace
}  // namespace velmora
