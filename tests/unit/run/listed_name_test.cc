// A base's data file is looked up once, when the run lists it, in every
// way of naming bases: the engine opens the name found then and looks for
// no other spelling, so a data file whose name changed case between the
// listing and its turn cannot be opened, like one that is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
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

// A fault host that does `before_walk` when the run first asks for a key,
// which it does before each base, once the list is made.
class WalkHost final : public FaultHost {
 public:
  using FaultHost::FaultHost;
  std::function<void()> before_walk;

  int poll_key() override {
    if (before_walk) {
      before_walk();
      before_walk = nullptr;
    }
    return FaultHost::poll_key();
  }
};

std::string checked(const std::string& name) {
  char text[64];
  std::snprintf(text, sizeof text, "[%-12s]     3 - ok   \n", name.c_str());
  return text;
}

std::string refused(const std::string& name) {
  char text[64];
  std::snprintf(text, sizeof text, "[%-12s] can't open\n", name.c_str());
  return text;
}

// One way of naming the bases one.sqd, TWO.SQD and Zed.sqd.
struct Naming {
  const char* what;
  // The command line behind the options; "@" stands for the bases' directory.
  std::vector<std::string> args;
  const char* file;  // a configuration file written in the directory, or null
  std::string text;  // its lines, "@" as above
  int lookups;       // the name look-ups the listing makes
  std::vector<std::string> shown;  // the names shown for one, two and zed
};

// What happens to two's data file between the listing and its turn.
enum class Change { none, renamed, removed };

// Runs the bases as `naming` names them, checking only or packing (there is
// nothing to pack in them), with two's data file changed as `change` says
// once the list is made.
void expect_listed_once(const Naming& naming, bool check, Change change) {
  testing::TempDir dir;
  const auto place = [&dir](const std::string& text) {
    std::string out;
    for (char ch : text) out += ch == '@' ? dir.path() : std::string(1, ch);
    return out;
  };
  const b::Base base = b::layout(b::sound_plan(3));
  ASSERT_TRUE(base.write_files_named(dir.path(), "one.sqd", "one.sqi"));
  ASSERT_TRUE(base.write_files_named(dir.path(), "TWO.SQD", "TWO.SQI"));
  ASSERT_TRUE(base.write_files_named(dir.path(), "Zed.sqd", "Zed.sqi"));
  if (naming.file != nullptr) testing::write_file(dir / naming.file, place(naming.text));

  PosixHost real;
  WalkHost host(real);
  host.capture_console(true);
  host.set_recording(false);
  host.fake_environment(true);
  int listed = -1;
  host.before_walk = [&] {
    listed = host.calls(HostOp::resolve_name);
    if (change == Change::renamed) {
      // Another letter case: no name the run tried when it listed it.
      ASSERT_EQ(::rename((dir / "TWO.SQD").c_str(), (dir / "Two.sqd").c_str()), 0);
    } else if (change == Change::removed) {
      ASSERT_EQ(::unlink((dir / "TWO.SQD").c_str()), 0);
    }
  };
  std::vector<std::string> words = {"velmora"};
  if (check) words.push_back("-t");
  for (const std::string& arg : naming.args) words.push_back(place(arg));
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  EXPECT_EQ(real_main(host, static_cast<int>(words.size()), argv.data()), 1);

  EXPECT_EQ(listed, naming.lookups);
  EXPECT_EQ(host.calls(HostOp::resolve_name), naming.lookups) << "looked up after the listing";
  const std::string two = change == Change::none ? checked(naming.shown[1]) : refused(naming.shown[1]);
  const std::string expected =
      "\n\n" + checked(naming.shown[0]) + two + checked(naming.shown[2]) + "\n";
  const std::string& console = host.console();
  ASSERT_GE(console.size(), expected.size()) << console;
  EXPECT_EQ(console.substr(console.size() - expected.size()), expected);
}

TEST(ListedNameTest, EachDataFileIsLookedUpOnceWhenListedAndOpenedAsFound) {
  const std::vector<Naming> namings = {
      {"data-file names", {"@/ONE", "@/two.sqd", "@/zed.SqD"}, nullptr, "", 3,
       {"one", "TWO", "Zed"}},
      {"a wildcard", {"@/*"}, nullptr, "", 0, {"one", "TWO", "Zed"}},
      {"squish.cfg",
       {"@/squish.cfg"},
       "squish.cfg",
       "EchoArea ONE @/One -$m5\nEchoArea TWO @/two -$m5\nEchoArea ZED @/ZED -$m5\n",
       3,
       {"One", "two", "ZED"}},
      {"an area list", {"-f", "@/areas.bbs"}, "areas.bbs", "$@/oNe ONE\n$@/Two\n$@/zed ZED\n", 3,
       {"oNe", "Two", "zed"}},
      {"fidoconfig",
       {"-c", "@/config"},
       "config",
       "EchoArea ONE @/one -b Squish\nEchoArea TWO @/TWO -b Squish\nEchoArea ZED @/zeD -b Squish\n",
       3,
       {"one", "TWO", "zeD"}},
  };
  for (const Naming& naming : namings) {
    for (const bool check : {true, false}) {
      for (const Change change : {Change::none, Change::renamed, Change::removed}) {
        SCOPED_TRACE(std::string(naming.what) + (check ? ", -t" : ", packing") +
                     (change == Change::renamed   ? ", two renamed"
                      : change == Change::removed ? ", two removed"
                                                  : ""));
        expect_listed_once(naming, check, change);
      }
    }
  }
}

}  // namespace
}  // namespace velmora
