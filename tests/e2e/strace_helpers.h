// Running programs under strace for the kill tests: whether strace can
// trace here, and the system calls of a run as its log names them.
#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace velmora::reliability {

// Starts `argv` (a program found on PATH, and its arguments) in `dir`.
inline testing::Child start_program(const std::vector<std::string>& argv, const std::string& dir) {
  testing::ChildSetup setup;
  setup.directory = dir;
  // In a sanitized build the leak check cannot run in a traced process and
  // would fail every run that ends: it is left to the untraced runs.
  const char* asan = getenv("ASAN_OPTIONS");
  setup.env = {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"};
  return testing::start_child(argv.front(), {argv.begin() + 1, argv.end()}, setup);
}

// Runs `argv` to its end: the exit code, 128 + the signal that ended it,
// or -1.
inline int run_program(const std::vector<std::string>& argv, const std::string& dir) {
  return testing::finish_child(start_program(argv, dir)).exit_code;
}

// Why strace cannot kill the runs here, or "" when it can.
inline std::string strace_unusable() {
#ifdef VELMORA_ADDRESS_SANITIZER
  // The sanitizer's runtime reads /proc/self/maps in pieces whose number
  // follows where the system placed the program, so the n-th call of a kind
  // is not the same call from run to run; the plain build covers the test.
  return "the sanitizer's runtime makes calls of its own, a different number in every run";
#endif
  testing::TempDir dir;
  const int rc = run_program({"strace", "-f", "-o", "/dev/null", "true"}, dir.path());
  if (rc == 127) return "strace is not installed";
  if (rc != 0) return "strace cannot trace here (is ptrace permitted?)";
  return "";
}

// The names of the system calls in a log of strace -f, in order.
inline std::vector<std::string> traced_calls(const std::string& log) {
  std::vector<std::string> calls;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // "1234  openat(AT_FDCWD, ..." (the number padded); "1234  +++ exited with 0 +++"
    const size_t name_at = line.find_first_not_of(' ', line.find_first_not_of("0123456789"));
    const size_t paren = line.find('(');
    if (name_at == std::string::npos || paren == std::string::npos || paren < name_at) continue;
    const std::string name = line.substr(name_at, paren - name_at);
    if (!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") ==
                             std::string::npos) {
      calls.push_back(name);
    }
  }
  return calls;
}

// One kill point: a system call of a traced run, by its name and its
// number among the calls of that name, and where it stands, for messages.
struct KillPoint {
  std::string name;
  std::string nth;
  std::string where;
};

// The kill points of the run whose calls are `calls`: every call but the
// exec that starts the binary, which is made before strace may stop it.
inline std::vector<KillPoint> kill_points(const std::vector<std::string>& calls) {
  std::vector<KillPoint> points;
  std::map<std::string, int> made;  // calls of each name so far
  const size_t first = !calls.empty() && calls.front() == "execve" ? 1 : 0;
  for (size_t i = first; i < calls.size(); ++i) {
    const std::string& name = calls[i];
    const std::string nth = std::to_string(++made[name]);
    points.push_back(
        {name, nth, "before call " + std::to_string(i + 1) + " (" + name + " #" + nth + ")"});
  }
  return points;
}

// Runs `command` in `dir` under strace, killed with SIGKILL as the point's
// call is entered; its exit code (128 + SIGKILL when it was killed there).
inline int run_killed_at(const KillPoint& point, const std::vector<std::string>& command,
                         const std::string& dir) {
  std::vector<std::string> argv{"strace", "-f", "-o", "/dev/null", "-e", "trace=" + point.name,
                                "-e", "inject=" + point.name + ":signal=SIGKILL:when=" + point.nth};
  argv.insert(argv.end(), command.begin(), command.end());
  return run_program(argv, dir);
}

}  // namespace velmora::reliability
