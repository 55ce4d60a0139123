// The walk stopped early, by Escape or a stop request, says after its
// summary how many bases it did not reach; after Escape the exit code is the
// counts', after a signal the run ends by the first signal that came, once
// all its output is out.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "base_builder.h"
#include "fault_host.h"
#include "host/posix_host.h"
#include "run/run.h"
#include "temp_dir.h"

namespace velmora {
namespace {

namespace b = velmora::builder;

TEST(RunWalkTest, AnEarlyStopSaysHowManyBasesWereNotReached) {
  struct Case {
    const char* what;
    std::vector<int> keys;  // what the polls before the bases find (-1: nothing)
    // Signals, each arriving at the first call of an operation not yet
    // spent by an earlier one.
    std::vector<std::pair<HostOp, int>> signals;
    int exit_code;
    std::string tail;       // the output behind the banner
  };
  const std::string one = "[one         ]     3 - ok   \n";
  const std::string two = "[two         ]     3 - ok   \n";
  const std::string bad = "[zed         ] lost frames, use SQFIX\n";
  const std::vector<Case> cases = {
      {"no stop", {}, {}, 2, one + two + bad + "\n1 broken base\n"},
      {"Escape before the first base", {27}, {}, 1, "\n3 bases not reached\n"},
      {"Escape before the last base", {-1, -1, 27}, {}, 1, one + two + "\n1 base not reached\n"},
      {"another key is no stop", {'x', 'q'}, {}, 2, one + two + bad + "\n1 broken base\n"},
      {"a signal during the first base", {}, {{HostOp::open_file, SIGTERM}}, 1,
       one + "\n2 bases not reached\n"},
      {"two signals: the first counts", {}, {{HostOp::open_file, SIGUSR1}, {HostOp::lock, SIGTERM}},
       1, one + "\n2 bases not reached\n"},
      {"a signal while the list is made", {}, {{HostOp::find_files, SIGHUP}}, 1,
       "\n3 bases not reached\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    for (const char* stem : {"one", "two"}) {
      ASSERT_TRUE(b::layout(b::sound_plan(3)).write_files(dir.path(), stem, b::NameCase::lower));
    }
    b::Base broken = b::layout(b::sound_plan(3, 9));
    broken.orphan(1);
    ASSERT_TRUE(broken.write_files(dir.path(), "zed", b::NameCase::lower));
    PosixHost real;
    FaultHost host(real);
    host.capture_console(true);
    host.set_recording(false);
    host.fake_environment(true);
    for (int key : c.keys) host.push_key(key);
    for (const auto& [op, number] : c.signals) host.request_stop_at(op, 1, number);
    std::string program = "velmora";
    std::string check = "-t";
    std::string names = dir / "*";
    char* argv[] = {program.data(), check.data(), names.data(), nullptr};
    EXPECT_EQ(real_main(host, 3, argv), c.exit_code);
    const std::string& console = host.console();
    const std::string expected = "\n\n" + c.tail;
    ASSERT_GE(console.size(), expected.size());
    EXPECT_EQ(console.substr(console.size() - expected.size()), expected);
    // The end comes after everything was printed.
    EXPECT_EQ(host.ended_by_signal(), c.signals.empty() ? 0 : c.signals[0].second);
    if (!c.signals.empty()) {
      EXPECT_EQ(host.console_at_end(), console);
    }
    EXPECT_FALSE(host.keyboard_active());
  }
}

}  // namespace
}  // namespace velmora
