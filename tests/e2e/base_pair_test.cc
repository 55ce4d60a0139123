// The data file and its index as a pair, run through the built binary:
// a hard-linked snapshot of the spool keeps a pair that matches, a stale
// copy in another letter case is never packed against the live base's
// index, and a check says of every base what a pack would do with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "reliability_helpers.h"

namespace velmora::e2e {
namespace {

using testing::read_file;
using testing::run_velmora;
using testing::TempDir;

TEST(E2ePair, HardLinkedSnapshotStillChecksSoundAfterAPack) {
  TempDir spool;
  TempDir snap;
  copy_fixture_bases(spool.path(), {"echo", "limits"});
  ASSERT_TRUE(base_with_free_frame(20, 7).write_files(spool.path(), "local"));
  // A snapshot made of hard links, as `cp -al` and rsnapshot make them.
  for (const std::string& name : testing::list_dir(spool.path())) {
    ASSERT_EQ(::link((spool / name).c_str(), (snap / name).c_str()), 0) << name;
  }
  const Snapshot before = snapshot(snap.path());

  RunResult r = run_velmora({"-q", "*"}, spool.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("\n3 bases packed, "), std::string::npos) << r.output;

  // The snapshot keeps the old pairs, byte for byte, and they check sound.
  EXPECT_EQ(snapshot(snap.path()), before);
  r = run_velmora({"-t", "-q", "*"}, snap.path());
  EXPECT_EQ(r.output, run_output(sound_line("echo", 230, true) + sound_line("limits", 150, true) +
                                 sound_line("local", 20, true)));
  EXPECT_EQ(r.exit_code, 1);
  // And the spool's new pairs check sound too.
  r = run_velmora({"-t", "-q", "*"}, spool.path());
  EXPECT_EQ(r.output, run_output(sound_line("echo", 230, true) + sound_line("limits", 100, true) +
                                 sound_line("local", 20, true)));
}

TEST(E2ePair, StaleCopyInAnotherCaseIsNeverPackedAgainstTheLiveIndex) {
  TempDir dir;
  // The live base and a stale copy of an older state of it, which has a
  // free frame and so would be packed if it had an index.
  copy_fixture_bases(dir.path(), {"echo"});
  testing::copy_file(fixture("echo.sqd"), dir / "ECHO.SQD");
  ASSERT_TRUE(base_with_free_frame(5, 3).write_files(dir.path(), "older"));
  ASSERT_EQ(::rename((dir / "older.sqd").c_str(), (dir / "ECHO.SQD").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "older.sqi").c_str()), 0);
  const std::string stale = read_file(dir / "ECHO.SQD");

  // A check calls the stale copy what a pack finds: no index of its own.
  RunResult r = run_velmora({"-t", "-q", "*"}, dir.path());
  EXPECT_EQ(r.output, run_output(line("ECHO", "    5 - open error\n") +
                                     sound_line("echo", 230, true),
                                 "1 broken base\n"));
  EXPECT_EQ(r.exit_code, 2);

  // The two are case twins, which would share their temporary files: a
  // pack leaves both alone.
  const Snapshot before = snapshot(dir.path());
  r = run_velmora({"-q", "*"}, dir.path());
  EXPECT_EQ(r.output, run_output(line("ECHO", "    5 - case twin, not packed\n") +
                                     line("echo", "  230 - case twin, not packed\n"),
                                 "2 broken bases\n"));
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_EQ(read_file(dir / "ECHO.SQD"), stale);
  EXPECT_TRUE(snapshot(dir.path()) == before);
  // The live base's index still matches its own data file.
  r = run_velmora({"-t", "-q", "echo"}, dir.path());
  EXPECT_EQ(r.output, run_output(sound_line("echo", 230, true)));
  EXPECT_EQ(r.exit_code, 1);
}

TEST(E2ePair, CheckSaysWhatAPackWouldDo) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& dir);  // applied to a copy of a sound base
    const char* check_tail;                 // after "%5u - " in a check
    bool pack_packs;                        // a pack rewrites the base
    const char* pack_tail;                  // the end of the pack's line
  };
  const Case cases[] = {
      {"sound", [](const std::string&) {}, "ok   \n", false, "ok   \n"},
      {"index missing", [](const std::string& d) { ::unlink((d + "/base.sqi").c_str()); },
       "open error\n", false, "open error\n"},
      {"index not whole records",
       [](const std::string& d) { testing::write_file(d + "/base.sqi", std::string(13, '\0')); },
       "read error\n", false, "read error\n"},
      {"index out of step",
       [](const std::string& d) {
         std::string index = testing::read_file(d + "/base.sqi");
         index[12] = static_cast<char>(index[12] ^ 1);
         testing::write_file(d + "/base.sqi", index);
       },
       "sync error\n", false, "sync error\n"},
      // Records a crashed tosser never wrote: a check calls it sound, since
      // a pack mends it by making them.
      {"index short",
       [](const std::string& d) {
         std::string index = testing::read_file(d + "/base.sqi");
         testing::write_file(d + "/base.sqi", index.substr(0, 2 * 12));
       },
       "ok   \n", true, "SQI add 2 - done: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(small_base(4, 9).write_files(dir.path(), "base"));
    c.spoil(dir.path());
    const Snapshot before = snapshot(dir.path());
    RunResult r = run_velmora({"-t", "-q", "base"}, dir.path());
    EXPECT_EQ(reliability::status_line(r.output, "base"), line("base", std::string("    4 - ") + c.check_tail));
    EXPECT_EQ(snapshot(dir.path()), before);
    r = run_velmora({"-q", "base"}, dir.path());
    const std::string packed = reliability::status_line(r.output, "base");
    if (c.pack_packs) {
      EXPECT_NE(packed.find(c.pack_tail), std::string::npos) << packed;
      EXPECT_EQ(r.exit_code, 0);
      r = run_velmora({"-t", "-q", "base"}, dir.path());
      EXPECT_EQ(r.output, run_output(sound_line("base", 4, true)));
    } else {
      EXPECT_EQ(packed, line("base", std::string("    4 - ") + c.pack_tail));
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
}

}  // namespace
}  // namespace velmora::e2e
