// Concurrency: another process holding a base the way the message API
// does (a classic POSIX write lock on byte 0 of the data file, kept while
// the file is open), a reader that merely has it open, and two runs of the
// tool started at once over the same bases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "reliability_helpers.h"

namespace velmora {
namespace {

using reliability::as_text;
using reliability::status_line;
using testing::TempDir;

using Hold = e2e::FileHolder::Mode;

struct HeldCase {
  const char* name;
  Hold hold;
  bool check_only;
  bool expect_busy;  // the held base is "can't open"
};

class HeldBase : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldBase, HeldBaseIsCantOpenAndUntouchedWhileTheOthersAreDone) {
  const HeldCase& c = GetParam();
  TempDir dir;
  std::map<std::string, builder::Base> bases;
  for (const char* name : {"a", "b", "c"}) {
    bases.emplace(name, builder::layout(reliability::plan_with_free_frames(20, 4, name[0])));
    ASSERT_TRUE(bases.at(name).write_files(dir.path(), name));
  }
  e2e::FileHolder holder(dir / "b.sqd", c.hold);
  ASSERT_TRUE(holder.holding());

  std::vector<std::string> args;
  if (c.check_only) args.push_back("-t");
  args.push_back("*.sqd");
  const testing::RunResult run = testing::run_velmora(args, dir.path());
  // Still held while the files are read back: the holder let nothing in.
  const std::string b_data = testing::read_file(dir / "b.sqd");
  const std::string b_index = testing::read_file(dir / "b.sqi");
  holder.let_go();

  if (c.expect_busy) {
    EXPECT_EQ(status_line(run.output, "b"), "[b           ] can't open\n") << run.output;
  } else {
    const std::string line = status_line(run.output, "b");
    EXPECT_EQ(line.substr(line.size() - 14), "   20 - ok   \n") << run.output;
  }
  EXPECT_EQ(b_data, as_text(bases.at("b").data_bytes()));
  EXPECT_EQ(b_index, as_text(bases.at("b").index_bytes()));
  for (const char* name : {"a", "c"}) {
    const std::string line = status_line(run.output, name);
    if (c.check_only) {
      EXPECT_NE(line.find("ok   \n"), std::string::npos) << run.output;
    } else {
      EXPECT_NE(line.find("K -> "), std::string::npos) << run.output;
      EXPECT_LT(testing::read_file(dir / (std::string(name) + ".sqd")).size(),
                bases.at(name).data_bytes().size());
    }
  }
  // A base that could not be opened is neither packed nor broken.
  EXPECT_EQ(run.exit_code, c.check_only ? 1 : 0) << run.output;
  EXPECT_NE(run.output.find(c.check_only ? "\n" : "\n2 bases packed, "), std::string::npos);
  EXPECT_EQ(run.output.find("broken"), std::string::npos) << run.output;
  EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldBase,
    ::testing::Values(
        // A tosser or reader writing through the message API.
        HeldCase{"api_write_lock_pack", Hold::write_lock, false, true},
        HeldCase{"api_write_lock_check", Hold::write_lock, true, true},
        // A program that has the data file open for writing without a lock.
        HeldCase{"open_for_writing_check", Hold::open_for_writing, true, true},
        // A reader (the API's readers lock nothing) keeps a pack out, but
        // not a check.
        HeldCase{"open_for_reading_pack", Hold::open_for_reading, false, true},
        HeldCase{"open_for_reading_check", Hold::open_for_reading, true, false}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// What one run said about one base.
enum class Said { packed, ok, busy, other };

Said said_about(const std::string& output, const std::string& name) {
  const std::string line = status_line(output, name);
  if (line.find("K -> ") != std::string::npos) return Said::packed;
  if (line.size() >= 6 && line.compare(line.size() - 6, 6, "ok   \n") == 0) return Said::ok;
  if (line.size() >= 11 && line.compare(line.size() - 11, 11, "can't open\n") == 0) {
    return Said::busy;
  }
  return Said::other;
}

TEST(TwoRuns, SameFiftyBasesArePackedOnceEachOrLeftAloneAsBusy) {
  constexpr int kBases = 50;
  constexpr int kRounds = 4;
  std::vector<builder::Base> bases;
  std::vector<std::string> names;
  TempDir reference;
  for (int i = 0; i < kBases; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "b%02d", i);
    names.push_back(name);
    bases.push_back(builder::layout(reliability::plan_with_free_frames(40, 3, 1000 + uint64_t(i))));
    ASSERT_TRUE(bases.back().write_files(reference.path(), name));
  }
  // The reference: every base packed once, by a single run.
  const auto packed_once = reliability::run_in_process({reference / "*.sqd"});
  ASSERT_EQ(packed_once.exit_code, 0) << packed_once.console;

  int packed_by[2] = {0, 0};
  int busy_for_other = 0;
  int ok_for_other = 0;
  int busy_for_both = 0;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    for (int i = 0; i < kBases; ++i) ASSERT_TRUE(bases[size_t(i)].write_files(dir.path(), names[size_t(i)]));
    testing::Child runs[2] = {testing::start_velmora({"*.sqd"}, {.directory = dir.path()}),
                              testing::start_velmora({"*.sqd"}, {.directory = dir.path()})};
    std::string outputs[2];
    int codes[2];
    for (int r = 0; r < 2; ++r) {
      ASSERT_GT(runs[r].pid, 0);
    }
    // Both outputs are drained together so that neither run blocks on a
    // full pipe.
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
      for (int r = 0; r < 2; ++r) {
        if (open[r]) open[r] = testing::read_some(runs[r].out, outputs[r], 5);
      }
    }
    for (int r = 0; r < 2; ++r) {
      close(runs[r].out);
      codes[r] = testing::wait_child(runs[r].pid);
      EXPECT_TRUE(codes[r] == 0 || codes[r] == 1) << outputs[r];
      EXPECT_EQ(outputs[r].find("broken"), std::string::npos) << outputs[r];
    }

    for (int i = 0; i < kBases; ++i) {
      const std::string& name = names[size_t(i)];
      const Said a = said_about(outputs[0], name);
      const Said b = said_about(outputs[1], name);
      const std::string data = testing::read_file(dir / (name + ".sqd"));
      const std::string index = testing::read_file(dir / (name + ".sqi"));
      ASSERT_NE(a, Said::other) << status_line(outputs[0], name);
      ASSERT_NE(b, Said::other) << status_line(outputs[1], name);
      ASSERT_FALSE(a == Said::packed && b == Said::packed) << name << " packed by both runs";
      if (a == Said::packed || b == Said::packed) {
        const Said other = a == Said::packed ? b : a;
        ++packed_by[a == Said::packed ? 0 : 1];
        other == Said::busy ? ++busy_for_other : ++ok_for_other;
        EXPECT_EQ(data, testing::read_file(reference / (name + ".sqd"))) << name;
        EXPECT_EQ(index, testing::read_file(reference / (name + ".sqi"))) << name;
      } else {
        // Neither run packed it: both found it busy (each saw the other's
        // open at the moment it asked for its lease), and it is as it was.
        EXPECT_TRUE(a == Said::busy && b == Said::busy) << name;
        ++busy_for_both;
        EXPECT_EQ(data, as_text(bases[size_t(i)].data_bytes())) << name;
        EXPECT_EQ(index, as_text(bases[size_t(i)].index_bytes())) << name;
      }
    }
    EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
    // Every base is sound afterwards.
    const testing::RunResult check = testing::run_velmora({"-t", "*.sqd"}, dir.path());
    for (const std::string& name : names) {
      EXPECT_EQ(said_about(check.output, name), Said::ok) << status_line(check.output, name);
    }
  }
  std::printf(
      "[concurrency] %d rounds x %d bases: packed by run 1 %d, by run 2 %d; the other run said "
      "busy %d, ok %d; busy for both runs (left unpacked) %d\n",
      kRounds, kBases, packed_by[0], packed_by[1], busy_for_other, ok_for_other, busy_for_both);
}

}  // namespace
}  // namespace velmora
