// Another program holding a base: the message API's lock on byte 0 of the
// data file, or the file merely open, makes that base "can't open" while
// the run goes on with the others and nothing of the held base changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace velmora::e2e {
namespace {

using testing::run_velmora;
using testing::TempDir;

struct HoldCase {
  const char* what;
  FileHolder::Mode mode;
  bool check_only;
  bool refused;      // whether the held base is "can't open"
  bool needs_lease;  // the refusal comes from the lease alone
};

TEST(E2eLock, AHeldDataFileIsNotOpenedAndTheRunGoesOn) {
  using Mode = FileHolder::Mode;
  const std::vector<HoldCase> cases = {
      {"write lock, check", Mode::write_lock, true, true, false},
      {"write lock, pack", Mode::write_lock, false, true, false},
      {"read lock, check", Mode::read_lock, true, false, false},
      {"read lock, pack", Mode::read_lock, false, true, false},
      {"open for writing, check", Mode::open_for_writing, true, true, true},
      {"open for writing, pack", Mode::open_for_writing, false, true, true},
      {"open for reading, check", Mode::open_for_reading, true, false, false},
      {"open for reading, pack", Mode::open_for_reading, false, true, true},
  };
  for (const HoldCase& c : cases) {
    TempDir dir;
    // Where the file system grants no leases the tool goes on with the
    // lock alone, and a file merely held open does not stop it.
    if (c.needs_lease && !leases_work(dir.path())) continue;
    ASSERT_TRUE(small_base(3, 1).write_files(dir.path(), "alpha"));
    // Beta has a free frame: a pack run that got hold of it would pack it.
    ASSERT_TRUE(base_with_free_frame(4, 2).write_files(dir.path(), "beta"));
    ASSERT_TRUE(small_base(5, 3).write_files(dir.path(), "gamma"));
    const Snapshot before = snapshot(dir.path());

    std::vector<std::string> args = {"-q", "*"};
    if (c.check_only) args.insert(args.begin(), "-t");
    RunResult r;
    {
      FileHolder holder(dir / "beta.sqd", c.mode);
      ASSERT_TRUE(holder.holding()) << c.what;
      r = run_velmora(args, dir.path());
    }
    const std::string beta = c.refused ? line("beta", "can't open\n") : sound_line("beta", 4, true);
    EXPECT_EQ(r.output, run_output(sound_line("alpha", 3, true) + beta +
                                   sound_line("gamma", 5, true)))
        << c.what;
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(snapshot(dir.path()), before) << c.what;

    if (!c.check_only) {
      // Once the other program lets go, the same run packs the base.
      r = run_velmora(args, dir.path());
      EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.output;
      EXPECT_NE(r.output.find("\n1 base packed, "), std::string::npos) << c.what;
    }
  }
}

TEST(E2eLock, ALockOnAnotherByteOfTheBaseDoesNotStopACheck) {
  TempDir dir;
  ASSERT_TRUE(small_base(3, 1).write_files(dir.path(), "alpha"));
  const Snapshot before = snapshot(dir.path());
  {
    // Read locks on byte 1 of the data file and of the index: neither is
    // the lock the tool takes.
    FileHolder data(dir / "alpha.sqd", FileHolder::Mode::read_lock, 1, 1);
    FileHolder index(dir / "alpha.sqi", FileHolder::Mode::read_lock, 1, 1);
    ASSERT_TRUE(data.holding());
    ASSERT_TRUE(index.holding());
    RunResult r = run_velmora({"-t", "-q", "alpha"}, dir.path());
    EXPECT_EQ(r.output, run_output(sound_line("alpha", 3, true)));
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(E2eLock, AHeldIndexHoldsTheBaseLikeItsDataFile) {
  using Mode = FileHolder::Mode;
  const std::vector<HoldCase> cases = {
      {"write lock, check", Mode::write_lock, true, true, false},
      {"write lock, pack", Mode::write_lock, false, true, false},
      {"read lock, check", Mode::read_lock, true, false, false},
      {"open for writing, check", Mode::open_for_writing, true, true, true},
      {"open for reading, pack", Mode::open_for_reading, false, true, true},
  };
  for (const HoldCase& c : cases) {
    TempDir dir;
    if (c.needs_lease && !leases_work(dir.path())) continue;
    ASSERT_TRUE(base_with_free_frame(4, 2).write_files(dir.path(), "beta"));
    const Snapshot before = snapshot(dir.path());
    std::vector<std::string> args = {"-q", "beta"};
    if (c.check_only) args.insert(args.begin(), "-t");
    RunResult r;
    {
      FileHolder holder(dir / "beta.sqi", c.mode);
      ASSERT_TRUE(holder.holding()) << c.what;
      r = run_velmora(args, dir.path());
    }
    EXPECT_EQ(r.output, run_output(c.refused ? line("beta", "can't open\n") : sound_line("beta", 4, true)))
        << c.what;
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(snapshot(dir.path()), before) << c.what;
  }
}

TEST(E2eLock, AHeldBaseLeavesTheOtherVerdictsAndTheExitCodeAsTheyAre) {
  TempDir dir;
  builder::Base lost = small_base(6, 4);
  lost.orphan(3);
  ASSERT_TRUE(lost.write_files(dir.path(), "damaged"));
  ASSERT_TRUE(small_base(3, 1).write_files(dir.path(), "held"));
  const Snapshot before = snapshot(dir.path());
  FileHolder holder(dir / "held.sqd", FileHolder::Mode::write_lock);
  ASSERT_TRUE(holder.holding());
  RunResult r = run_velmora({"-t", "-q", "-blog", "*"}, dir.path());
  EXPECT_EQ(r.output, run_output(line("damaged", "lost frames, use SQFIX\n") +
                                     line("held", "can't open\n"),
                                 "1 broken base\n"));
  EXPECT_EQ(r.exit_code, 2);
  // Only the broken base is logged; the held one is neither counted nor
  // logged.
  EXPECT_EQ(testing::read_file(dir / "log"), "damaged.sqd\n");
  Snapshot after = snapshot(dir.path());
  after.erase("log");
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velmora::e2e
