// Pieces the crash, concurrency, signal and scale tests share: bases that
// need packing, the built binary started as a child with its output on a
// pipe, bounded waits for it, and whole runs of the tool inside the test
// process on a host whose console is captured.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base_builder.h"
#include "fault_host.h"
#include "host/posix_host.h"
#include "run/run.h"
#include "run_binary.h"

#ifndef VELMORA_BINARY
#define VELMORA_BINARY "velmora"
#endif

namespace velmora::reliability {

// A base of `count` messages as the message API writes them, with a free
// frame (a killed message's old bytes) behind every `free_every`-th one, so
// that a pack has something to drop. Bodies are text_min..text_max bytes.
inline builder::BasePlan plan_with_free_frames(size_t count, size_t free_every, uint64_t seed,
                                               uint32_t text_min = 200, uint32_t text_max = 2000) {
  builder::BasePlan plan;
  builder::Rng rng(seed);
  const uint32_t start = builder::seconds_from_dos_stamp(builder::dos_stamp(2024, 1, 1, 12));
  for (size_t i = 0; i < count; ++i) {
    builder::Frame frame;
    frame.msg = builder::api_message(rng.next(), rng.between(text_min, text_max),
                                     builder::dos_stamp_from_seconds(start + uint32_t(i) * 3600));
    plan.frames.push_back(frame);
    if (free_every != 0 && i % free_every == free_every - 1) {
      builder::Frame gone;
      gone.kind = builder::FrameKind::free;
      gone.msg = builder::api_message(rng.next(), rng.between(text_min, text_max), 0);
      plan.frames.push_back(gone);
    }
  }
  return plan;
}

inline std::string as_text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Names of temporary files (".DqS" and ".IqS", any case) in a directory.
inline std::vector<std::string> temp_files_in(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : testing::list_dir(dir)) {
    if (name.size() >= 4) {
      std::string end = builder::to_lower_ascii(name.substr(name.size() - 4));
      if (end == ".dqs" || end == ".iqs") found.push_back(name);
    }
  }
  return found;
}

// A program started in `dir` with stdin from /dev/null and standard output
// and error on one pipe; with `ignored` (not 0) that signal ignored from the
// start, as nohup or a shell's background job leaves a signal.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the output pipe
};

// `program` is a path, or a name looked up in PATH.
inline Child spawn_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& dir, int ignored = 0) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> copies = args;
  std::string name = program;
  std::vector<char*> argv;
  argv.push_back(name.data());
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0 ||
        chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    if (ignored != 0) signal(ignored, SIG_IGN);
    execvp(name.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {};
  }
  return Child{pid, fds[0]};
}

// The built binary, started the same way.
inline Child spawn_velmora(const std::vector<std::string>& args, const std::string& dir,
                           int ignored = 0) {
  return spawn_program(VELMORA_BINARY, args, dir, ignored);
}

// Reads what is available on `fd` within `wait_ms`; false at the end of
// the output.
inline bool read_some(int fd, std::string& into, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  const int ready = poll(&p, 1, wait_ms);
  if (ready <= 0) return true;
  char chunk[65536];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) {
    into.append(chunk, size_t(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

// Reads the rest of the output (bounded: gives up after `limit`).
inline void read_rest(int fd, std::string& into,
                      std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && read_some(fd, into, 100)) {
  }
}

// Waits for the child (bounded: killed after `limit`). The exit code, or
// 128 + the signal that ended it, or -1 when it had to be killed.
inline int wait_child(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads the rest of a started program's output and waits for its end.
inline testing::RunResult finish_child(Child child) {
  testing::RunResult result;
  if (child.pid < 0) return result;
  read_rest(child.out, result.output);
  close(child.out);
  result.exit_code = wait_child(child.pid);
  return result;
}

// Runs the built binary to its end; output and exit code.
inline testing::RunResult run_to_end(const std::vector<std::string>& args, const std::string& dir) {
  return finish_child(spawn_velmora(args, dir));
}

// A whole run inside this process: the real file system, the console
// captured, the environment and the keyboard the host's own.
struct InProcessRun {
  int exit_code = -1;
  std::string console;
  size_t handles_left = 0;
  int blocks_left = 0;
};

// `setup` may add faults, scripted lease waiters or an observer first.
inline InProcessRun run_in_process(const std::vector<std::string>& args,
                                   const std::function<void(FaultHost&)>& setup = nullptr) {
  PosixHost real;
  FaultHost host(real);
  host.capture_console(true);
  host.fake_environment(true);
  host.set_recording(false);
  if (setup) setup(host);
  std::vector<std::string> copies = args;
  std::string program = "velmora";
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  InProcessRun run;
  run.exit_code = real_main(host, int(argv.size() - 1), argv.data());
  run.console = host.console();
  run.handles_left = host.open_handles();
  run.blocks_left = host.live_blocks();
  return run;
}

// The status line of base `name` (at most 12 characters) in a run's
// output ("" when there is none): from "[name        ]" to the end of its
// line.
inline std::string status_line(const std::string& output, const std::string& name) {
  std::string start = "[" + name;
  start.resize(13, ' ');
  start += "]";
  size_t at = output.find(start);
  if (at == std::string::npos) return "";
  size_t end = output.find('\n', at);
  return output.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

// A status line as it reads on a terminal once the progress counters have
// been overwritten: without backspaces and the line end. (The counters'
// digits stay.)
inline std::string shown(const std::string& line) {
  std::string out;
  for (char ch : line) {
    if (ch != '\b' && ch != '\n') out += ch;
  }
  return out;
}

}  // namespace velmora::reliability
