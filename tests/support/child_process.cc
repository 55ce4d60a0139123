/*
 * Starts programs in forked children, collects what they print and turns the way they end into one
 * number. start_child hands back a Child that holds the process and the open descriptors;
 * finish_child takes it over, drains the output, waits for the end and closes them, so a caller
 * that goes without finish_child owes those steps itself. run_velmora joins the two, while
 * run_on_terminal puts a pseudo-terminal in the pipe's place and shares read_rest and wait_child.
 * Output is read before the wait, since a child blocked on a full pipe would not end.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifndef VELMORA_BINARY
#define VELMORA_BINARY "velmora"
#endif

namespace velmora::testing {

namespace {

// The program's name and its arguments, as execvp takes them; the strings
// are `words`, which must outlive the pointers.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // The null pointer tells execvp where the arguments end.
  argv.push_back(nullptr);
  return argv;
}

std::vector<std::string> words_of(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

void apply_env(const EnvChanges& env) {
  for (const std::string& change : env) {
    const size_t eq = change.find('=');
    if (eq == std::string::npos) {
      ::unsetenv(change.c_str());
    } else {
      ::setenv(change.substr(0, eq).c_str(), change.substr(eq + 1).c_str(), 1);
    }
  }
}

}  // namespace

Child start_child(const std::string& program, const std::vector<std::string>& args,
                  const ChildSetup& setup) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program, while the copies that dup2
  // makes lack the flag and stay open. The parent closes its writing end after the fork, or the
  // reader would not see the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  if (setup.pipe_size > 0) (void)::fcntl(fds[1], F_SETPIPE_SZ, setup.pipe_size);
  // The flag belongs to the open pipe end rather than to a descriptor number, so the child's
  // copies carry it too; the reading end is not touched.
  if (setup.non_blocking) (void)::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // A file in memory needs no reader, so the child does not block on standard error while only the
  // pipe is being drained.
  const int error = setup.error_apart ? ::memfd_create("stderr", MFD_CLOEXEC) : -1;
  if (setup.error_apart && error < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  std::vector<std::string> words = words_of(program, args);
  std::vector<char*> argv = argv_of(words);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = setup.stdin_fd >= 0 ? setup.stdin_fd : ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(fds[1], 1) < 0 ||
        ::dup2(error >= 0 ? error : fds[1], 2) < 0 || ::chdir(setup.directory.c_str()) != 0) {
      _exit(126);
    }
    // Only a descriptor opened here is closed, and not when it landed on 0 to 2, where it is a
    // standard stream itself.
    if (setup.stdin_fd < 0 && in > 2) ::close(in);
    // An ignored signal stays ignored across execvp, where a handler would be reset.
    if (setup.ignored_signal != 0) ::signal(setup.ignored_signal, SIG_IGN);
    // The changes come before execvp, so a changed PATH already decides where the program is
    // looked up.
    apply_env(setup.env);
    if (setup.prepare && !setup.prepare()) _exit(125);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    if (error >= 0) ::close(error);
    return {};
  }
  return Child{pid, fds[0], error};
}

Child start_velmora(const std::vector<std::string>& args, const ChildSetup& setup) {
  return start_child(VELMORA_BINARY, args, setup);
}

bool read_some(int fd, std::string& into, int wait_ms) {
  struct pollfd ready {fd, POLLIN, 0};
  // A timeout returns true as well: the output has not ended, and the caller may ask again.
  if (::poll(&ready, 1, wait_ms) <= 0) return true;
  char chunk[65536];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    into.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // The end, or EIO once a terminal's other side is closed.
  return n < 0 && errno == EINTR;
}

void read_rest(int fd, std::string& into, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each turn waits 100 ms at most, so a silent child cannot hold the loop far past the deadline.
  while (std::chrono::steady_clock::now() < deadline && read_some(fd, into, 100)) {
  }
}

int wait_child(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // waitpid has no time limit of its own; with WNOHANG it returns 0 while the child runs, which
    // lets the loop watch the deadline.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

RunResult finish_child(Child child) {
  RunResult result;
  if (child.pid < 0) return result;
  read_rest(child.out, result.output);
  ::close(child.out);
  result.exit_code = wait_child(child.pid);
  if (child.error >= 0) {
    char chunk[4096];
    ssize_t n;
    // The child's writes moved the file offset that this descriptor shares with it, so pread names
    // its own positions, from 0.
    for (off_t at = 0; (n = ::pread(child.error, chunk, sizeof chunk, at)) > 0; at += n) {
      result.error.append(chunk, static_cast<size_t>(n));
    }
    ::close(child.error);
  }
  return result;
}

RunResult run_velmora(const std::vector<std::string>& args, const std::string& directory,
                      const EnvChanges& env) {
  ChildSetup setup;
  setup.directory = directory;
  setup.env = env;
  return run_velmora(args, setup);
}

RunResult run_velmora(const std::vector<std::string>& args, const ChildSetup& setup) {
  return finish_child(start_velmora(args, setup));
}

// What a terminal in its usual mode echoes for typed keys: control bytes as
// "^" and a letter, others as they are.
std::string echo_of(const std::string& keys) {
  std::string out;
  for (unsigned char c : keys) {
    // Ctrl-C is byte 3, and 3 + 64 = 67 is "C", so it comes out as "^C".
    if (c < 32 && c != '\n' && c != '\t') {
      out += '^';
      out += static_cast<char>(c + 64);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

RunResult run_on_terminal(const std::vector<std::string>& args, const std::string& program,
                          const std::string& directory, const std::string& keys) {
  // The child waits on this pipe before it starts the program, so the keys are in the terminal's
  // queue by then.
  int gate[2];
  if (::pipe(gate) != 0) return {};
  std::vector<std::string> words = words_of(program, args);
  std::vector<char*> argv = argv_of(words);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::close(gate[1]);
    char go;
    while (::read(gate[0], &go, 1) < 0 && errno == EINTR) {
    }
    ::close(gate[0]);
    if (::chdir(directory.c_str()) != 0) _exit(126);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(gate[0]);
  if (!keys.empty()) {
    const ssize_t n = ::write(master, keys.data(), keys.size());
    (void)n;
  }
  // The terminal echoes keys once they stand in its input queue: the child
  // goes on only when the whole echo has come back.
  std::string shown;
  const std::string echo = echo_of(keys);
  while (shown.size() < echo.size()) {
    struct pollfd ready {master, POLLIN, 0};
    // When the echo stays away for 10 seconds the wait is given up and the child is let go all the
    // same.
    if (::poll(&ready, 1, 10000) != 1) break;
    char chunk[256];
    const ssize_t got = ::read(master, chunk, std::min(sizeof chunk, echo.size() - shown.size()));
    if (got <= 0) break;
    shown.append(chunk, static_cast<size_t>(got));
  }
  const ssize_t n = ::write(gate[1], "g", 1);
  (void)n;
  ::close(gate[1]);
  RunResult result;
  read_rest(master, shown);
  ::close(master);
  result.exit_code = wait_child(pid);
  for (size_t i = 0; i < shown.size(); ++i) {
    // Only a "\r" right before a "\n" is dropped: "a\r\nb\rc" becomes "a\nb\rc".
    if (shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n') continue;
    result.output += shown[i];
  }
  return result;
}

int run_in_child(const std::function<int()>& body) {
  // Text still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // _exit skips the exit handlers inherited from the test. Only the low 8 bits of the value reach
  // the parent, so 256 arrives as 0.
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace velmora::testing
