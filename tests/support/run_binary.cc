/*
 * Forks a child that turns into the program under test, gathers what it prints through a pipe or a
 * pseudo-terminal, and turns its end into an exit code. Both runners read the output to its end
 * before they wait for the child: in the other order, a child that prints more than the pipe holds
 * would block while the parent waits for it. The helpers after them make a scratch directory and
 * read, write, copy and list files, mostly reporting failure as an empty result.
 */
#include "run_binary.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef VELMORA_BINARY
// execv does not search PATH and runs after the chdir, so this bare name is looked up in the run's
// own directory.
#define VELMORA_BINARY "velmora"
#endif

namespace velmora::testing {

namespace {

// Splits at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets it empty. Called in the child,
// which leaves the test's own environment alone.
void apply_env(const EnvChanges& env) {
  for (const std::string& change : env) {
    size_t eq = change.find('=');
    if (eq == std::string::npos) {
      unsetenv(change.c_str());
    } else {
      setenv(change.substr(0, eq).c_str(), change.substr(eq + 1).c_str(), 1);
    }
  }
}

// Leaves through _exit, so that the child neither runs the test program's exit handlers nor
// flushes its copied stdio buffers. Code 126 means the directory could not be entered, 127 that
// the program could not be started.
[[noreturn]] void exec_velmora(const std::vector<std::string>& args, const std::string& directory) {
  if (chdir(directory.c_str()) != 0) _exit(126);
  std::vector<char*> argv;
  std::string program = VELMORA_BINARY;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

std::string drain(int fd) {
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end, or EIO once the terminal's other side is closed
    }
  }
  return out;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult run_velmora(const std::vector<std::string>& args, const std::string& directory,
                      const EnvChanges& env) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    apply_env(env);
    exec_velmora(args, directory);
  }
  // While the parent holds a write end open, drain would never see the end of the output.
  close(pipe_fds[1]);
  RunResult result;
  result.output = drain(pipe_fds[0]);
  close(pipe_fds[0]);
  result.exit_code = wait_exit(pid);
  return result;
}

RunResult run_velmora_on_terminal(const std::vector<std::string>& args,
                                  const std::string& directory, const std::string& keys) {
  int master = -1;
  // The keys wait in the terminal's input before the program starts.
  int gate[2];
  if (pipe(gate) != 0) return {};
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(gate[1]);
    char go;
    // Holds the child back until the parent has written the keys and the gate byte.
    while (read(gate[0], &go, 1) < 0 && errno == EINTR) {
    }
    close(gate[0]);
    // Let the typed keys settle into the input queue.
    usleep(50000);
    exec_velmora(args, directory);
  }
  close(gate[0]);
  if (!keys.empty()) {
    ssize_t n = write(master, keys.data(), keys.size());
    (void)n;
  }
  ssize_t n = write(gate[1], "g", 1);
  (void)n;
  close(gate[1]);
  RunResult result;
  std::string shown = drain(master);
  close(master);
  result.exit_code = wait_exit(pid);
  // The terminal echoes typed keys before the program turns echo off, and
  // turns "\n" into "\r\n".
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n') continue;
    out += shown[i];
  }
  result.output = out;
  return result;
}

TempDir::TempDir() {
  char templ[] = "/tmp/velmora-test-XXXXXX";
  const char* made = mkdtemp(templ);
  // The fallback is the shared directory itself, which the destructor recognises and must not
  // delete.
  path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
  if (path_ == "/tmp") return;
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // keeps the walk from following links out of the tree.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void copy_file(const std::string& from, const std::string& to) {
  write_file(to, read_file(from));
  chmod(to.c_str(), 0644);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order, so sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmora::testing
