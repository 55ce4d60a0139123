// Programs started by a test: the built velmora, the message API's
// stand-in, mkbases, a shell or a copying tool, with their output on a pipe
// or a pseudo-terminal, bounded waits for their end, and a function run in a
// forked child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {

// What a program printed (standard output and standard error together,
// unless its setup kept standard error apart) and how it ended: its exit
// status, 128 + the signal that ended it, or -1 when it had to be killed
// after the time allowed.
struct RunResult {
  std::string output;
  int exit_code = -1;
  std::string error;  // standard error, when it was kept apart
};

// Environment changes for a child: "NAME=value" sets, "NAME" removes.
using EnvChanges = std::vector<std::string>;

// How a child starts, beyond its program and arguments.
struct ChildSetup {
  std::string directory = "/";  // where it runs
  int stdin_fd = -1;            // its standard input; -1 for /dev/null
  EnvChanges env = {};
  int ignored_signal = 0;       // a signal ignored from the start, as nohup or
                                // a shell's background job leaves one
  int pipe_size = 0;            // the output pipe's capacity, when not 0
  bool non_blocking = false;    // the pipe's writing end set not to wait, as a
                                // parent program may leave it
  bool error_apart = false;     // standard error into a file of its own, read
                                // into RunResult::error at the end
  // Called in the child just before the program starts (a limit, another
  // user, a process group of its own); false ends the child with 125.
  std::function<bool()> prepare = nullptr;
};

// A started program: its process, the read end of its output pipe, and
// the file that takes its standard error when that is kept apart.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int error = -1;
};

// Starts `program` (a path, or a name looked up in PATH) with `args`,
// standard output and standard error on one pipe. A child that cannot go
// as far as its program ends with 126 (127 when the program cannot be
// started).
Child start_child(const std::string& program, const std::vector<std::string>& args,
                  const ChildSetup& setup = {});

// The built velmora, started the same way.
Child start_velmora(const std::vector<std::string>& args, const ChildSetup& setup);

// Reads what `fd` has within `wait_ms`; false at the end of the output.
bool read_some(int fd, std::string& into, int wait_ms);

// Reads the rest of the output (gives up after `limit`).
void read_rest(int fd, std::string& into, std::chrono::seconds limit = std::chrono::seconds(120));

// Waits for the child's end (kills it after `limit`); how it ended, as in
// RunResult.
int wait_child(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120));

// Reads the rest of a started program's output and waits for its end.
RunResult finish_child(Child child);

// Runs velmora with `args` in `directory` to its end, standard input from
// /dev/null; or as `setup` says.
RunResult run_velmora(const std::vector<std::string>& args, const std::string& directory,
                      const EnvChanges& env = {});
RunResult run_velmora(const std::vector<std::string>& args, const ChildSetup& setup);

// What a terminal in its usual mode echoes for typed keys: control bytes as
// "^" and a letter, others as they are.
std::string echo_of(const std::string& keys);

// Runs `program` with `args` on a pseudo-terminal in `directory`, with
// `keys` typed before it starts. The output is what the terminal showed
// (the echo of typed keys included), with "\r\n" turned into "\n".
RunResult run_on_terminal(const std::vector<std::string>& args, const std::string& program,
                          const std::string& directory, const std::string& keys);

// Runs `body` in a forked child, whose exit status is the value it
// returns; how the child ended, as in RunResult.
int run_in_child(const std::function<int()>& body);

}  // namespace velmora::testing
