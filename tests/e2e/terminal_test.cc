// The keyboard: Escape typed on a terminal stops the run before its first
// base and the run says how many bases it did not reach, other keys are
// swallowed, the terminal's mode is put back, and a batch job's standard
// input is never read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace velmora::e2e {
namespace {

using testing::TempDir;

// Two sound bases and one with a free frame, which a run without -t packs.
void make_bases(const std::string& dir) {
  ASSERT_TRUE(small_base(3, 1).write_files(dir, "alpha"));
  ASSERT_TRUE(base_with_free_frame(4, 2).write_files(dir, "beta"));
  ASSERT_TRUE(small_base(5, 3).write_files(dir, "gamma"));
}

const std::string kAllChecked = sound_line("alpha", 3, true) + sound_line("beta", 4, true) +
                                sound_line("gamma", 5, true);

TEST(E2eTerminal, EscapeTypedBeforeTheRunStopsItBeforeTheFirstBase) {
  TempDir dir;
  make_bases(dir.path());
  const Snapshot before = snapshot(dir.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"*"}, std::vector<std::string>{"-t", "-q", "*"}}) {
    RunResult r = run_on_terminal(args, VELMORA_BINARY, dir.path(), "\x1b");
    EXPECT_EQ(r.output, echo_of("\x1b") + run_output("", "3 bases not reached\n"))
        << args.size();
    EXPECT_EQ(r.exit_code, 1) << args.size();
    EXPECT_EQ(snapshot(dir.path()), before) << args.size();
  }
}

TEST(E2eTerminal, OtherKeysAndWholeCursorKeySequencesAreSwallowed) {
  TempDir dir;
  make_bases(dir.path());
  const Snapshot before = snapshot(dir.path());
  for (const std::string keys : {"x", "\x1b[A", "\x1bOP", "q"}) {
    RunResult r = run_on_terminal({"-t", "-q", "*"}, VELMORA_BINARY, dir.path(), keys);
    EXPECT_EQ(r.output, echo_of(keys) + run_output(kAllChecked)) << echo_of(keys);
    EXPECT_EQ(r.exit_code, 1) << echo_of(keys);
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(E2eTerminal, EachPollTakesOneKeySoAnEscapeBehindAnotherKeyStopsTheNextBase) {
  // Keys waiting together: the poll before the first base takes the first
  // key (or cursor key sequence) and drops it; the Escape behind it is
  // found by the poll before the second base.
  TempDir dir;
  make_bases(dir.path());
  const Snapshot before = snapshot(dir.path());
  for (const std::string keys : {"x\x1b", "\x1b[A\x1b"}) {
    RunResult r = run_on_terminal({"-t", "-q", "*"}, VELMORA_BINARY, dir.path(), keys);
    EXPECT_EQ(r.output,
              echo_of(keys) + run_output(sound_line("alpha", 3, true), "2 bases not reached\n"))
        << echo_of(keys);
    EXPECT_EQ(r.exit_code, 1) << echo_of(keys);
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(E2eTerminal, TheTerminalModeIsTheSameAfterTheRunAsBefore) {
  TempDir dir;
  make_bases(dir.path());
  struct Case {
    std::string keys;
    std::vector<std::string> args;
    std::string run;
    int code;
  };
  const std::vector<Case> cases = {
      {"", {"-t", "-q", "*"}, run_output(kAllChecked), 1},
      {"x", {"-t", "-q", "*"}, run_output(kAllChecked), 1},
      {"\x1b", {"-t", "-q", "*"}, run_output("", "3 bases not reached\n"), 1},
      {"", {"-t", "nothing"}, run_output("nothing.SqD not found\n"), 3},
      // The note on standard error reaches the terminal after the line.
      {"",
       {"-x"},
       kBanner + "Illegal key\nvelmora: unknown key 'x' in -x; velmora --help lists the keys\n",
       3},
  };
  for (const Case& c : cases) {
    // The shell prints the mode, runs the tool, prints the mode again.
    std::vector<std::string> args = {"-c", "stty -g; \"$0\" \"$@\"; echo \"rc=$?\"; stty -g",
                                     VELMORA_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_on_terminal(args, "/bin/sh", dir.path(), c.keys);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string echo = echo_of(c.keys);
    ASSERT_EQ(r.output.substr(0, echo.size()), echo);
    const size_t end_of_mode = r.output.find('\n', echo.size());
    ASSERT_NE(end_of_mode, std::string::npos);
    const std::string mode = r.output.substr(echo.size(), end_of_mode + 1 - echo.size());
    const std::string rc = "rc=" + std::to_string(c.code) + "\n";
    EXPECT_EQ(r.output, echo + mode + c.run + rc + mode) << echo;
  }
}

// The tool's run with standard input from a pipe that holds `keys`; the
// bytes still in the pipe afterwards are returned in `left`.
RunResult run_with_piped_input(const std::vector<std::string>& args, const std::string& dir,
                               const std::string& keys, std::string& left) {
  int in[2];
  RunResult r;
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  ssize_t n = ::write(in[1], keys.data(), keys.size());
  (void)n;
  ::close(in[1]);
  Child child = start_velmora(args, {.directory = dir, .stdin_fd = in[0]});
  read_rest(child.out, r.output);
  ::close(child.out);
  r.exit_code = wait_child(child.pid);
  read_rest(in[0], left);
  ::close(in[0]);
  return r;
}

TEST(E2eTerminal, ABatchJobsStandardInputIsNeverRead) {
  TempDir dir;
  make_bases(dir.path());
  std::string left;
  RunResult r = run_with_piped_input({"-t", "-q", "*"}, dir.path(), "\x1b\x1b", left);
  EXPECT_EQ(r.output, run_output(kAllChecked));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(left, "\x1b\x1b");

  // From /dev/null every base is processed, the one that needs it packed.
  r = testing::run_velmora({"-q", "*"}, dir.path());
  EXPECT_EQ(r.output.substr(0, kBanner.size() + 2 + sound_line("alpha", 3, true).size()),
            kBanner + "\n\n" + sound_line("alpha", 3, true));
  EXPECT_NE(r.output.find(line("beta", "    4 - \b>     4: SQD ")), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(sound_line("gamma", 5, true) + "\n1 base packed, "), std::string::npos)
      << r.output;
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
}  // namespace velmora::e2e
