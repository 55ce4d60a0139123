// Crash consistency: a pack run is ended by SIGKILL right before, and in a
// second pass right after, each call it makes on the host, one kill point
// per child process. Whatever a kill leaves, a check must say what a pack
// would do with it, and the next pack must end with exactly the packed
// pair and no temporary file: the original pair is packed, the packed pair
// is left alone, and a replacement that was cut short between its renames
// (or after the old data file was emptied for a waiting writer) is
// finished. No kill point may leave a base that needs a person.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "reliability_helpers.h"

namespace velmora {
namespace {

using reliability::as_text;
using reliability::run_in_process;
using reliability::shown;
using reliability::status_line;
using testing::TempDir;

enum class KillWhen { before, after };

struct CrashCase {
  const char* name;
  builder::BasePlan plan;
  std::vector<std::string> options;  // before the base's path
  bool writer_waits;                 // a writer waits for the data file's lease
};

std::vector<CrashCase> crash_cases() {
  std::vector<CrashCase> cases;
  {
    // Free frames and an index that lacks the last 3 records: the pack
    // makes records, advances uid and rewrites the temporary header.
    builder::BasePlan plan = reliability::plan_with_free_frames(12, 3, 11, 100, 600);
    plan.index = builder::IndexShape::short_;
    plan.index_param = 9;
    cases.push_back({"free_frames_short_index", plan, {}, false});
  }
  {
    // Free frames, full index: the header is written once.
    builder::BasePlan plan = reliability::plan_with_free_frames(12, 3, 12, 100, 600);
    cases.push_back({"free_frames_full_index", plan, {}, false});
  }
  {
    // No free frames; -M8 drops 4 messages, so the index gets shorter.
    builder::BasePlan plan = reliability::plan_with_free_frames(12, 0, 13, 100, 600);
    cases.push_back({"purge_shrinks_index", plan, {"-M8"}, false});
  }
  {
    // A writer waits: the old data file is emptied before the renames.
    builder::BasePlan plan = reliability::plan_with_free_frames(12, 3, 14, 100, 600);
    cases.push_back({"writer_waits", plan, {}, true});
  }
  return cases;
}

// What the base's files are after a kill, for the tally.
std::string describe(const std::string& dir, const std::string& d0, const std::string& i0,
                     const std::string& d1, const std::string& i1) {
  const std::string d = testing::read_file(dir + "/area.sqd");
  const std::string i = testing::read_file(dir + "/area.sqi");
  std::string what;
  if (d == d0 && i == i0) {
    what = "original pair";
  } else if (d == d1 && i == i1) {
    what = "packed pair";
  } else {
    what = std::string(d == d0 ? "old" : d == d1 ? "packed" : d.empty() ? "empty" : "other") +
           " data file, " + (i == i0 ? "old" : i == i1 ? "packed" : "other") + " index";
  }
  for (const std::string& t : reliability::temp_files_in(dir)) what += ", " + t;
  return what;
}

class CrashConsistency : public ::testing::TestWithParam<int> {};

TEST_P(CrashConsistency, EveryKillPointIsFinishedByTheNextRun) {
  const CrashCase c = crash_cases()[size_t(GetParam())];
  const builder::Base base = builder::layout(c.plan);
  const std::string d0 = as_text(base.data_bytes());
  const std::string i0 = as_text(base.index_bytes());
  auto script = [&c](FaultHost& host) {
    if (c.writer_waits) host.script_lease_waiter(".sqd", LeaseWaiter::writer);
  };

  // The reference: a clean pack of a copy, counting its calls.
  TempDir ref;
  ASSERT_TRUE(base.write_files(ref.path(), "area"));
  std::vector<std::string> args = c.options;
  args.push_back(ref / "area.sqd");
  std::vector<std::string> calls;
  const auto clean = run_in_process(args, [&](FaultHost& host) {
    script(host);
    host.observe([&calls](const HostCall& call) {
      if (!call.done) calls.push_back(std::string(host_op_name(call.op)) + " " + call.path);
    });
  });
  ASSERT_EQ(clean.exit_code, 0) << clean.console;
  const std::string d1 = testing::read_file(ref / "area.sqd");
  const std::string i1 = testing::read_file(ref / "area.sqi");
  ASSERT_NE(d1, d0);
  ASSERT_TRUE(reliability::temp_files_in(ref.path()).empty());
  const int total = int(calls.size());

  std::map<std::string, int> states;
  std::map<std::string, int> verdicts;
  int needs_person = 0;
  for (KillWhen when : {KillWhen::before, KillWhen::after}) {
    for (int k = 1; k <= total; ++k) {
      TempDir dir;
      ASSERT_TRUE(base.write_files(dir.path(), "area"));
      std::vector<std::string> run_args = c.options;
      run_args.push_back(dir / "area.sqd");
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int seen = 0;
        (void)run_in_process(run_args, [&](FaultHost& host) {
          script(host);
          host.observe([&seen, k, when](const HostCall& call) {
            if (!call.done) ++seen;
            if (seen == k && call.done == (when == KillWhen::after)) kill(getpid(), SIGKILL);
          });
        });
        _exit(100);  // the kill point was never reached
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      const std::string where = std::string(when == KillWhen::before ? "before " : "after ") +
                                std::to_string(k) + " (" + calls[size_t(k - 1)] + ")";
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;
      const std::string state = describe(dir.path(), d0, i0, d1, i1);
      ++states[state];

      // A check changes nothing and says what a pack will do.
      const std::string before_check = describe(dir.path(), d0, i0, d1, i1);
      const auto check = run_in_process({"-t", "-q", dir / "area.sqd"});
      const std::string checked = shown(status_line(check.console, "area"));
      EXPECT_EQ(describe(dir.path(), d0, i0, d1, i1), before_check) << where;
      if (state == "original pair" || state == "packed pair" ||
          state.rfind("original pair, ", 0) == 0) {
        EXPECT_NE(checked.find(" - ok"), std::string::npos) << where << ": " << checked;
      } else {
        EXPECT_NE(checked.find("interrupted pack, not finished"), std::string::npos)
            << where << ": " << state << ": " << checked;
      }

      // The next pack ends with the packed pair, nothing left over.
      const auto next = run_in_process(run_args, script);
      const std::string packed = shown(status_line(next.console, "area"));
      if (packed.find("needs a person") != std::string::npos) ++needs_person;
      EXPECT_EQ(testing::read_file(dir / "area.sqd"), d1) << where << ": " << state << ": " << packed;
      EXPECT_EQ(testing::read_file(dir / "area.sqi"), i1) << where << ": " << state << ": " << packed;
      EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty()) << where << ": " << packed;
      EXPECT_EQ(next.handles_left, 0u);
      if (state != "original pair" && state != "packed pair" &&
          state.rfind("original pair, ", 0) != 0) {
        ++verdicts[state + " -> " + checked + " | " + packed];
      }
    }
  }

  std::printf("[crash] %s: %d calls, %d kill points:\n", c.name, total, 2 * total);
  for (const auto& [state, n] : states) std::printf("[crash]   %3d  %s\n", n, state.c_str());
  for (const auto& [what, n] : verdicts) {
    std::printf("[crash]   finished (%d): %s\n", n, what.c_str());
  }
  RecordProperty("kill_points", 2 * total);
  EXPECT_EQ(needs_person, 0);
}

INSTANTIATE_TEST_SUITE_P(Bases, CrashConsistency, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(crash_cases()[size_t(info.param)].name);
                         });

}  // namespace
}  // namespace velmora
