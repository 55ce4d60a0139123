// Names in any letter case on disk. A name spelled exactly as given, ".SqD"
// added when it has no ending, is the one taken. Case twins, two data files
// in one folder whose names differ only in letter case, share their
// temporary names: a packing run checks them, packs neither, touches no
// file of theirs, and leaves what a stopped pack of one of them left for a
// person; a check is as always.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "reliability_helpers.h"

namespace velmora::e2e {
namespace {

using testing::read_file;
using testing::run_velmora;
using testing::TempDir;
using testing::write_file;

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// "%5u - case twin, not packed\n" behind the counters of `messages`.
std::string twin_tail(unsigned messages, bool quiet) {
  char count[32];
  std::snprintf(count, sizeof count, "%5u - ", messages);
  return (quiet ? std::string() : counters(messages)) + count + "case twin, not packed\n";
}

TEST(E2eNames, ANameWithoutItsEndingTakesTheDataFileSpelledExactlyWithTheUsualEndingAdded) {
  TempDir dir;
  // Beside echo.sqd stands echo.SqD, exactly the name that the ending
  // makes of "echo": it is the one meant.
  ASSERT_TRUE(small_base(5, 1).write_files_named(dir.path(), "echo.sqd", "echo.sqi"));
  ASSERT_TRUE(small_base(3, 2).write_files_named(dir.path(), "echo.SqD", "echo.SqI"));
  const std::string three = sound_line("echo", 3, true);
  write_file(dir / "squish.cfg", "EchoArea ECHO " + dir / "echo -$\n");
  // Built piece by piece: g++ 12 at -O3 warns falsely of an overlapping
  // copy in "$" + path.
  std::string area_list = "$";
  area_list += dir / "echo ECHO\n";
  write_file(dir / "areas.bbs", area_list);
  write_file(dir / "config", "EchoArea ECHO " + dir / "echo -b Squish\n");
  struct Case {
    std::vector<std::string> args;
    std::string body;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {{"echo"}, three, 1},
      {{dir / "echo"}, three, 1},
      {{"squish.cfg"}, three, 1},
      {{"-f", "areas.bbs"}, three, 1},
      {{"-cconfig"}, three, 1},
      // A name with its ending is taken as it is written. Its index is the
      // one spelled <stem>.SqI where two of that stem differ only in the
      // case of their ending: echo.SqI, which is not the index of this
      // data file of five messages.
      {{"echo.sqd"}, line("echo", "    5 - sync error\n"), 2},
      {{"echo.SqD"}, three, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"-t", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_velmora(args, dir.path());
    EXPECT_EQ(r.output, run_output(c.body, c.exit_code == 2 ? "1 broken base\n" : ""));
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST(E2eCaseTwins, TwinsAreCheckedLoggedAndLeftAloneWhileTheOtherBasesArePacked) {
  TempDir dir;
  // b.sqd and b.SQD differ in their ending, Echo.sqd and echo.sqd in their
  // stem; each has its own index. All of them would pack.
  const builder::Base b_lower = base_with_free_frame(20, 1);
  const builder::Base b_upper = base_with_free_frame(18, 2);
  const builder::Base echo_capital = base_with_free_frame(5, 3);
  const builder::Base echo_lower = base_with_free_frame(7, 4);
  const builder::Base one = base_with_free_frame(9, 5);
  ASSERT_TRUE(b_lower.write_files_named(dir.path(), "b.sqd", "b.sqi"));
  ASSERT_TRUE(b_upper.write_files_named(dir.path(), "b.SQD", "b.SQI"));
  ASSERT_TRUE(echo_capital.write_files_named(dir.path(), "Echo.sqd", "Echo.sqi"));
  ASSERT_TRUE(echo_lower.write_files_named(dir.path(), "echo.sqd", "echo.sqi"));
  ASSERT_TRUE(one.write_files(dir.path(), "one"));
  const Snapshot before = snapshot(dir.path());

  const std::string one_index = bytes_of(one.index_bytes());
  const Expected one_packed = expected_pack(bytes_of(one.data_bytes()), one_index, {});
  const RunResult r = run_velmora({"-bdamage.log", "*.sqd"}, dir.path());
  EXPECT_EQ(r.output, run_output(line("b", twin_tail(18, false)) + line("b", twin_tail(20, false)) +
                                     line("Echo", twin_tail(5, false)) +
                                     line("echo", twin_tail(7, false)) +
                                     packed_line("one", one_packed, false),
                                 summary({one_packed}) + "4 broken bases\n"));
  EXPECT_EQ(r.exit_code, 2);
  Snapshot after = snapshot(dir.path());
  const std::string log = after["damage.log"];
  after.erase("damage.log");
  for (const char* name : {"one.sqd", "one.sqi"}) {
    EXPECT_NE(after[name], before.at(name));
    after[name] = before.at(name);
  }
  EXPECT_TRUE(after == before) << "a twin's files changed, or a file was made";
  size_t at = 0;
  for (const char* logged : {"b.SQD", "b.sqd", "Echo.sqd", "echo.sqd"}) {
    at = log.find(logged, at);
    EXPECT_NE(at, std::string::npos) << logged << " is not logged: " << log;
  }

  // A check of the twins is a check of any base.
  const RunResult check = run_velmora({"-t", "-q", "b*", "*cho"}, dir.path());
  EXPECT_EQ(check.output, run_output(sound_line("b", 18, true) + sound_line("b", 20, true) +
                                         sound_line("Echo", 5, true) + sound_line("echo", 7, true)));
  EXPECT_EQ(check.exit_code, 1);
}

TEST(E2eCaseTwins, APackOfOneTwinStoppedAfterTheCutLosesNothingWhenTheOtherIsReachedFirst) {
  TempDir dir;
  TempDir packed;
  const builder::Base b_lower = base_with_free_frame(12, 7);
  const builder::Base b_upper = base_with_free_frame(6, 8);
  // What a pack of b.sqd leaves when it is killed just after it cut the
  // data file for a waiting writer: b.sqd empty, its mail in b.DqS and
  // b.IqS, complete and flushed.
  ASSERT_TRUE(b_lower.write_files(packed.path(), "b"));
  ASSERT_EQ(run_velmora({"-q", "b.sqd"}, packed.path()).exit_code, 0);
  ASSERT_TRUE(b_lower.write_files(dir.path(), "b"));
  write_file(dir / "b.sqd", "");
  write_file(dir / "b.DqS", read_file(packed / "b.sqd"));
  write_file(dir / "b.IqS", read_file(packed / "b.sqi"));
  ASSERT_TRUE(b_upper.write_files_named(dir.path(), "b.SQD", "b.SQI"));
  const Snapshot before = snapshot(dir.path());

  // b.SQD comes first; a pack of it would replace b.DqS and b.IqS.
  const RunResult r = run_velmora({"-q", "*.sqd"}, dir.path());
  EXPECT_EQ(r.output, run_output(line("b", twin_tail(6, true)) +
                                     line("b", "interrupted pack, needs a person\n"),
                                 "2 broken bases\n"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(snapshot(dir.path()) == before);

  // The way out a person takes: b.SQD and its index leave the folder under
  // a name of their own, and the next run finishes the pack of b.sqd.
  ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0755), 0);
  ASSERT_EQ(::rename((dir / "b.SQD").c_str(), (dir / "kept/b2.sqd").c_str()), 0);
  ASSERT_EQ(::rename((dir / "b.SQI").c_str(), (dir / "kept/b2.sqi").c_str()), 0);
  const RunResult next = run_velmora({"-q", "*.sqd"}, dir.path());
  EXPECT_EQ(next.output, run_output(line("b", "interrupted pack finished,    12 - ok   \n")));
  EXPECT_EQ(next.exit_code, 1);
  EXPECT_EQ(chain_messages(read_file(dir / "b.sqd")), chain_messages(bytes_of(b_lower.data_bytes())));
  EXPECT_EQ(read_file(dir / "b.sqd"), read_file(packed / "b.sqd"));
  EXPECT_EQ(read_file(dir / "b.sqi"), read_file(packed / "b.sqi"));
  EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
  EXPECT_EQ(read_file(dir / "kept/b2.sqd"), bytes_of(b_upper.data_bytes()));
  const RunResult check = run_velmora({"-t", "-q", "b", "kept/b2"}, dir.path());
  EXPECT_EQ(check.output, run_output(sound_line("b", 12, true) + sound_line("b2", 6, true)));
}

}  // namespace
}  // namespace velmora::e2e
