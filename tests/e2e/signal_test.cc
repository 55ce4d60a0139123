// Signals: SIGINT, SIGTERM, SIGHUP, SIGQUIT and the user signals while a
// large base is being packed let that base finish, then stop the walk
// before the next base with the summary printed and the number of bases not
// reached; no temporary file stays, the terminal is put back, and TZ is
// restored (that last seen through a run inside the test process); then the
// run ends by the first signal that came, with no core file, so that its
// caller sees 128 + the signal. The signals that are ignored (a closed
// pipe, a lease notice, the file-size limit, and any the run was started
// with ignored) change nothing.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reliability_helpers.h"
#include "squish/byte_order.h"
#include "squish/layout.h"

namespace velmora {
namespace {

using reliability::as_text;
using reliability::status_line;
using testing::TempDir;

constexpr const char* kSmall[] = {"s1", "s2", "s3"};

// One large base ("big", about 65 MB, 12000 messages and 240 free frames)
// and three small ones behind it in name order, made once.
class BigBaseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new TempDir;
    big_ = new builder::Base(
        builder::layout(reliability::plan_with_free_frames(12000, 50, 77, 4000, 7000)));
    ASSERT_TRUE(big_->write_files(source_->path(), "big"));
    for (const char* name : kSmall) {
      builder::Base small = builder::layout(reliability::plan_with_free_frames(10, 2, name[1]));
      ASSERT_TRUE(small.write_files(source_->path(), name));
    }
  }
  static void TearDownTestSuite() {
    delete big_;
    delete source_;
  }

  // A fresh copy of every base in `dir`.
  static void copy_bases(const TempDir& dir) {
    for (const std::string& name : testing::list_dir(source_->path())) {
      testing::copy_file(*source_ / name, dir / name);
    }
  }

  // What the signalled run left: the big base packed and sound, the small
  // ones untouched, no temporary file.
  static void expect_big_finished_rest_untouched(const TempDir& dir, const std::string& output) {
    const std::string big_line = status_line(output, "big");
    EXPECT_NE(big_line.find("done: "), std::string::npos) << output;
    EXPECT_NE(big_line.find("K -> "), std::string::npos) << output;
    EXPECT_EQ(big_line.substr(big_line.size() - 3), "%)\n") << output;
    for (const char* name : kSmall) {
      EXPECT_EQ(output.find(std::string("[") + name), std::string::npos) << output;
      EXPECT_EQ(testing::read_file(dir / (std::string(name) + ".sqd")),
                testing::read_file(*source_ / (std::string(name) + ".sqd")));
    }
    EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
    const std::string packed = testing::read_file(dir / "big.sqd");
    ASSERT_GE(packed.size(), kSqBaseSize);
    EXPECT_LT(packed.size(), big_->data_bytes().size());
    EXPECT_EQ(get_u32le(reinterpret_cast<const uint8_t*>(packed.data()) + sqbase::free_frame), 0u);
    const auto check = reliability::run_in_process({"-t", dir / "big.sqd"});
    EXPECT_NE(status_line(check.console, "big").find("12000 - ok   \n"), std::string::npos)
        << check.console;
  }

  static TempDir* source_;
  static builder::Base* big_;
};

TempDir* BigBaseSuite::source_ = nullptr;
builder::Base* BigBaseSuite::big_ = nullptr;

class SignalDuringPack : public BigBaseSuite, public ::testing::WithParamInterface<int> {};

// How a run that was sent signals ended: its output, and its status as
// waitpid gives it (-1 when it did not end in time).
struct SignalledRun {
  std::string output;
  int status = -1;
};

// Starts the tool on the bases in `dir` as `setup` says (its directory is
// `dir`), waits until the big base's pack has begun, sends `signals` one
// right after the other, and returns the whole output and the status.
SignalledRun signals_during_pack(const TempDir& dir, const std::vector<int>& signals,
                                 testing::ChildSetup setup = {}) {
  SignalledRun result;
  setup.directory = dir.path();
  testing::Child child = testing::start_velmora({"*.sqd"}, setup);
  EXPECT_GT(child.pid, 0);
  if (child.pid <= 0) return result;
  // Output on a pipe is written a line at a time, so the packing of the big
  // base is seen by its temporary file, which stands from the start of the
  // packed file's writing to the rename.
  std::string output;
  bool started = false;
  struct stat st {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!started && std::chrono::steady_clock::now() < deadline) {
    started = stat((dir / "big.DqS").c_str(), &st) == 0;
    if (!started) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_TRUE(started) << "the pack of the big base never began";
  for (int number : signals) EXPECT_EQ(kill(child.pid, number), 0);
  testing::read_rest(child.out, output);
  close(child.out);
  result.output = output;
  // The output has ended: the process is at its end.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child.pid, &result.status, WNOHANG) != child.pid) {
    if (std::chrono::steady_clock::now() > end) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &result.status, 0);
      result.status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return result;
}

// The same with one signal (and `ignored` ignored from the start when it is
// not 0); the exit code as a shell gives it.
testing::RunResult signal_during_pack(const TempDir& dir, int signal_number, int ignored = 0) {
  const SignalledRun run =
      signals_during_pack(dir, {signal_number}, {.ignored_signal = ignored});
  testing::RunResult result;
  result.output = run.output;
  if (run.status != -1) {
    result.exit_code =
        WIFEXITED(run.status) ? WEXITSTATUS(run.status) : 128 + WTERMSIG(run.status);
  }
  return result;
}

// Signals whose default action leaves a core file, sent first, with another
// signal right behind, to a run whose core-file limit allows one: the run
// finishes the base, prints its summary, and ends by the first signal
// without a core file. (The second is a real-time signal: of two signals
// pending at once, the kernel hands over standard ones first, the lower
// number first, so only a later one of those keeps its place.)
TEST_F(SignalDuringPack, TheFirstSignalEndsTheRunAndLeavesNoCoreFile) {
  for (int number : {SIGQUIT, SIGXCPU}) {
    SCOPED_TRACE(sigabbrev_np(number));
    TempDir dir;
    copy_bases(dir);
    const SignalledRun r = signals_during_pack(
        dir, {number, SIGRTMIN}, {.prepare = [] {
          struct rlimit core {};
          if (getrlimit(RLIMIT_CORE, &core) != 0) return false;
          core.rlim_cur = core.rlim_max;
          return setrlimit(RLIMIT_CORE, &core) == 0;
        }});
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << "\n" << r.output;
    EXPECT_EQ(WTERMSIG(r.status), number) << r.output;
    EXPECT_FALSE(WCOREDUMP(r.status)) << r.output;
    EXPECT_TRUE(r.output.ends_with("\n3 bases not reached\n")) << r.output;
    expect_big_finished_rest_untouched(dir, r.output);
    for (const std::string& name : testing::list_dir(dir.path())) {
      EXPECT_EQ(name.rfind("core", 0), std::string::npos) << name;
    }
  }
}

TEST_P(SignalDuringPack, FinishesTheBaseThenStopsWithTheSummary) {
  TempDir dir;
  copy_bases(dir);
  const testing::RunResult r = signal_during_pack(dir, GetParam());
  EXPECT_EQ(r.exit_code, 128 + GetParam()) << r.output;
  EXPECT_NE(r.output.find("%)\n\n1 base packed, "), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.ends_with("\n3 bases not reached\n")) << r.output;
  expect_big_finished_rest_untouched(dir, r.output);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringPack,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// A signal that is ignored, sent while the big base is packed: every base
// is packed, and the run ends as if nothing had come.
struct IgnoredCase {
  const char* name;
  int signal_number;
  int ignored_from_start;  // 0, or a signal the run is started with ignored
};

class IgnoredSignalDuringPack : public BigBaseSuite,
                                public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredSignalDuringPack, EveryBaseIsPacked) {
  const IgnoredCase& c = GetParam();
  TempDir dir;
  copy_bases(dir);
  const testing::RunResult r = signal_during_pack(dir, c.signal_number, c.ignored_from_start);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("%)\n\n4 bases packed, "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("not reached"), std::string::npos) << r.output;
  for (const char* name : kSmall) {
    EXPECT_NE(status_line(r.output, name).find("K -> "), std::string::npos) << r.output;
  }
  EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, IgnoredSignalDuringPack,
    ::testing::Values(IgnoredCase{"PIPE", SIGPIPE, 0}, IgnoredCase{"IO", SIGIO, 0},
                      IgnoredCase{"XFSZ", SIGXFSZ, 0},
                      // nohup: a hang-up does not end the run.
                      IgnoredCase{"HUP_under_nohup", SIGHUP, SIGHUP},
                      // A background job of a shell without job control.
                      IgnoredCase{"INT_in_a_background_job", SIGINT, SIGINT}),
    [](const ::testing::TestParamInfo<IgnoredCase>& info) {
      return std::string(info.param.name);
    });

// Whether `word` stands in the output of `stty -a` as a setting that is on
// (the word itself, not "-word").
bool stty_setting_on(const std::string& stty, const std::string& word) {
  std::string text = stty;
  for (char& ch : text) {
    if (ch == ';' || ch == '\r' || ch == '\n') ch = ' ';
  }
  std::istringstream in(text);
  for (std::string token; in >> token;) {
    if (token == word) return true;
  }
  return false;
}

TEST_F(SignalDuringPack, InterruptAndQuitKeysOnTerminalFinishBaseAndPutTheTerminalBack) {
  struct Key {
    char byte;
    const char* name;
    int signal_number;
  };
  for (const Key key : {Key{3, "Ctrl-C", SIGINT}, Key{28, "Ctrl-\\", SIGQUIT}}) {
    SCOPED_TRACE(key.name);
    TempDir dir;
    copy_bases(dir);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      // The shell outlives the key (a trap that does nothing) to show the
      // terminal mode the tool left behind.
      const std::string script = std::string("trap : INT QUIT; ") + VELMORA_BINARY +
                                 " '*.sqd'; echo \"exit=$?\"; stty -a";
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // On a terminal the status line appears as it is written.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (output.find("[big") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline &&
           testing::read_some(master, output, 50)) {
    }
    ASSERT_NE(output.find("[big"), std::string::npos) << output;
    ASSERT_EQ(write(master, &key.byte, 1), 1);
    testing::read_rest(master, output);
    close(master);
    EXPECT_EQ(testing::wait_child(pid), 0);

    EXPECT_NE(output.find("1 base packed, "), std::string::npos) << output;
    EXPECT_NE(output.find("3 bases not reached"), std::string::npos) << output;
    // The shell sees the run ended by the key's signal.
    const std::string ended = "exit=" + std::to_string(128 + key.signal_number);
    ASSERT_NE(output.find(ended), std::string::npos) << output;
    const std::string stty = output.substr(output.find(ended));
    EXPECT_TRUE(stty_setting_on(stty, "icanon")) << stty;
    EXPECT_TRUE(stty_setting_on(stty, "echo")) << stty;
    for (const char* name : kSmall) {
      EXPECT_EQ(output.find(std::string("[") + name), std::string::npos) << output;
    }
    EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
  }
}

// A stop that arrives at some call inside the first of three bases, each
// committed alone (the descriptor limit cannot be had, so there is no
// group): that base is packed to the end, the walk stops before the
// second, and the environment and the keyboard are put back.
struct StopCase {
  const char* name;
  HostOp op;
  int nth;
  const char* tz_before;  // null: TZ not set
};

class StopInsideBase : public ::testing::TestWithParam<StopCase> {};

// Bases a, b and c in `dir`, each with free frames; fewer when one cannot
// be written.
std::vector<builder::Base> write_three_bases(const TempDir& dir) {
  std::vector<builder::Base> bases;
  for (const char* name : {"a", "b", "c"}) {
    bases.push_back(builder::layout(reliability::plan_with_free_frames(20, 4, name[0])));
    if (!bases.back().write_files(dir.path(), name)) {
      bases.pop_back();
      break;
    }
  }
  return bases;
}

// The test's console, environment and clock for a run stopped inside it.
void set_up_stop_host(FaultHost& host) {
  host.capture_console(true);
  host.fake_environment(true);
  host.set_now(1700000000);
}

TEST_P(StopInsideBase, FirstBasePackedWalkStopsZoneAndKeyboardRestored) {
  const StopCase& c = GetParam();
  TempDir dir;
  const std::vector<builder::Base> bases = write_three_bases(dir);
  ASSERT_EQ(bases.size(), 3u);
  PosixHost real;
  FaultHost host(real);
  set_up_stop_host(host);
  if (c.tz_before != nullptr) {
    ASSERT_TRUE(host.set_env("TZ", c.tz_before));
  }
  host.fail(HostOp::open_file_limit, 1, HostStatus::error);
  host.request_stop_at(c.op, c.nth);
  std::string program = "velmora";
  std::string pattern = dir / "*.sqd";
  char* argv[] = {program.data(), pattern.data(), nullptr};
  const int code = real_main(host, 2, argv);

  // The counts' code, and then the end by the signal, with all put back.
  EXPECT_EQ(code, 0) << host.console();
  EXPECT_EQ(host.ended_by_signal(), SIGTERM);
  EXPECT_EQ(host.console_at_end(), host.console());
  EXPECT_FALSE(host.keyboard_active_at_end());
  EXPECT_EQ(host.tz_at_end(), c.tz_before != nullptr ? std::optional<std::string>(c.tz_before)
                                                     : std::nullopt);
  EXPECT_NE(status_line(host.console(), "a").find("K -> "), std::string::npos) << host.console();
  EXPECT_EQ(host.console().find("[b"), std::string::npos) << host.console();
  EXPECT_NE(host.console().find("%)\n\n1 base packed, "), std::string::npos) << host.console();
  EXPECT_EQ(testing::read_file(dir / "b.sqd"), as_text(bases[1].data_bytes()));
  EXPECT_EQ(testing::read_file(dir / "c.sqd"), as_text(bases[2].data_bytes()));
  EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
  EXPECT_EQ(host.open_handles(), 0u);
  EXPECT_TRUE(host.signals_deferred());
  EXPECT_FALSE(host.keyboard_active());
  const char* tz_after = host.get_env("TZ");
  if (c.tz_before == nullptr) {
    EXPECT_EQ(tz_after, nullptr);
  } else {
    ASSERT_NE(tz_after, nullptr);
    EXPECT_STREQ(tz_after, c.tz_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopInsideBase,
    ::testing::Values(StopCase{"during_scan_tz_unset", HostOp::read_at, 2, nullptr},
                      StopCase{"first_packed_write_tz_set", HostOp::write_at, 1, "Europe/Berlin"},
                      StopCase{"at_rename_tz_unset", HostOp::rename, 1, nullptr},
                      StopCase{"at_rename_tz_empty", HostOp::rename, 1, ""},
                      StopCase{"last_call_of_base_tz_set", HostOp::sync_directory, 1,
                               "EST5EDT"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A stop that arrives inside a group of bases whose commits are made
// together: the bases already begun are committed and packed to the end,
// the walk stops before the next, and nothing is left half done.
struct GroupStopCase {
  const char* name;
  HostOp op;
  const char* path;  // the calls counted: those on this path's files ("" all)
  int nth;
  int packed;  // the bases begun when the stop came, all packed
};

class StopInsideGroup : public ::testing::TestWithParam<GroupStopCase> {};

TEST_P(StopInsideGroup, BegunBasesArePackedWalkStopsAfterThem) {
  const GroupStopCase& c = GetParam();
  TempDir dir;
  const std::vector<builder::Base> bases = write_three_bases(dir);
  ASSERT_EQ(bases.size(), 3u);
  const char* const names[] = {"a", "b", "c"};
  PosixHost real;
  FaultHost host(real);
  set_up_stop_host(host);
  host.request_stop_on_path(c.op, c.path, c.nth);
  std::string program = "velmora";
  std::string pattern = dir / "*.sqd";
  char* argv[] = {program.data(), pattern.data(), nullptr};
  const int code = real_main(host, 2, argv);

  const std::string& out = host.console();
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(host.ended_by_signal(), SIGTERM);
  std::string summary = "%)\n\n" + std::to_string(c.packed) + " base" +
                        (c.packed == 1 ? "" : "s") + " packed, ";
  EXPECT_NE(out.find(summary), std::string::npos) << out;
  const int left = 3 - c.packed;
  if (left != 0) {
    const std::string not_reached =
        std::to_string(left) + " base" + (left == 1 ? "" : "s") + " not reached\n";
    EXPECT_NE(out.find(not_reached), std::string::npos) << out;
  }
  for (int i = 0; i < 3; ++i) {
    const std::string line = status_line(out, names[i]);
    if (i < c.packed) {
      EXPECT_NE(line.find("K -> "), std::string::npos) << out;
      EXPECT_NE(testing::read_file(dir / (std::string(names[i]) + ".sqd")),
                as_text(bases[i].data_bytes()));
    } else {
      EXPECT_EQ(out.find(std::string("[") + names[i]), std::string::npos) << out;
      EXPECT_EQ(testing::read_file(dir / (std::string(names[i]) + ".sqd")),
                as_text(bases[i].data_bytes()));
    }
  }
  EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
  EXPECT_EQ(host.open_handles(), 0u);
  EXPECT_EQ(host.console_at_end(), out);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopInsideGroup,
    ::testing::Values(GroupStopCase{"during_first_scan", HostOp::read_at, "", 2, 1},
                      GroupStopCase{"while_second_is_written", HostOp::write_at, "b.DqS", 1, 2},
                      GroupStopCase{"at_first_rename", HostOp::rename, "", 1, 3},
                      GroupStopCase{"at_directory_flush", HostOp::sync_directory, "", 1, 3}),
    [](const ::testing::TestParamInfo<GroupStopCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace velmora
