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

#include "crash_helpers.h"

namespace velmora {
namespace {

using reliability::CrashCase;
using reliability::crash_cases;
using reliability::pair_state;
using reliability::PackReference;
using reliability::reference_pack;
using reliability::run_in_process;
using reliability::script_case;
using reliability::shown;
using reliability::status_line;
using testing::TempDir;

enum class KillWhen { before, after };

class CrashConsistency : public ::testing::TestWithParam<int> {};

TEST_P(CrashConsistency, EveryKillPointIsFinishedByTheNextRun) {
  const CrashCase c = crash_cases()[size_t(GetParam())];
  const builder::Base base = builder::layout(c.plan);
  const PackReference ref = reference_pack(c, base);
  ASSERT_EQ(ref.failure, "");
  const std::vector<std::string>& calls = ref.calls;
  const std::string& d1 = ref.d1;
  const std::string& i1 = ref.i1;
  auto script = [&c](FaultHost& host) { script_case(c, host); };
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
      const int ended = testing::run_in_child([&] {
        int seen = 0;
        (void)run_in_process(run_args, [&](FaultHost& host) {
          script(host);
          host.observe([&seen, k, when](const HostCall& call) {
            if (!call.done) ++seen;
            if (seen == k && call.done == (when == KillWhen::after)) kill(getpid(), SIGKILL);
          });
        });
        return 100;  // the kill point was never reached
      });
      const std::string where = std::string(when == KillWhen::before ? "before " : "after ") +
                                std::to_string(k) + " (" + calls[size_t(k - 1)] + ")";
      ASSERT_EQ(ended, 128 + SIGKILL) << where;
      const std::string state = pair_state(dir.path(), ref);
      ++states[state];

      // A check changes nothing and says what a pack will do.
      const std::string before_check = pair_state(dir.path(), ref);
      const auto check = run_in_process({"-t", "-q", dir / "area.sqd"});
      const std::string checked = shown(status_line(check.console, "area"));
      EXPECT_EQ(pair_state(dir.path(), ref), before_check) << where;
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
