// The walk stopped early, by Escape or a stop request, says after its
// summary how many bases it did not reach; the exit code is the counts'.
#include <gtest/gtest.h>

#include <string>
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
    bool stop_before_second;
    int exit_code;
    std::string tail;       // the output behind the banner
  };
  const std::string one = "[one         ]     3 - ok   \n";
  const std::string two = "[two         ]     3 - ok   \n";
  const std::string bad = "[zed         ] lost frames, use SQFIX\n";
  const std::vector<Case> cases = {
      {"no stop", {}, false, 2, one + two + bad + "\n1 broken base\n"},
      {"Escape before the first base", {27}, false, 1, "\n3 bases not reached\n"},
      {"Escape before the last base", {-1, -1, 27}, false, 1, one + two + "\n1 base not reached\n"},
      {"another key is no stop", {'x', 'q'}, false, 2, one + two + bad + "\n1 broken base\n"},
      {"a signal during the first base", {}, true, 1, one + "\n2 bases not reached\n"},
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
    if (c.stop_before_second) host.request_stop_at(HostOp::open_file, 1);
    std::string program = "velmora";
    std::string check = "-t";
    std::string names = dir / "*";
    char* argv[] = {program.data(), check.data(), names.data(), nullptr};
    EXPECT_EQ(real_main(host, 3, argv), c.exit_code);
    const std::string& console = host.console();
    const std::string expected = "\n\n" + c.tail;
    ASSERT_GE(console.size(), expected.size());
    EXPECT_EQ(console.substr(console.size() - expected.size()), expected);
  }
}

}  // namespace
}  // namespace velmora
