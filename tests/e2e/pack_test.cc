// Packing runs of the built binary: whole status lines and the summary for
// the message-API bases, repacking and checking a packed base, a forced
// pack that the index test stops, and what the replacement does to the
// files around it: permission bits, a file left under the temporary name,
// a link planted under it, a data file that is a link, and names in any
// letter case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace velmora::e2e {
namespace {

using testing::file_exists;
using testing::list_dir;
using testing::read_file;
using testing::run_velmora;
using testing::TempDir;
using testing::write_file;

// How many names in `dir` end in ".DqS", in any case.
size_t temp_names(const std::string& dir) {
  size_t n = 0;
  for (const std::string& name : list_dir(dir)) {
    if (name.size() >= 4 && builder::to_lower_ascii(name.substr(name.size() - 4)) == ".dqs") ++n;
  }
  return n;
}

std::string fixture_bytes(const std::string& name) { return read_file(fixture(name)); }

TEST(E2ePack, MessageApiBasesPackWithWholeLinesThenRepackAsOk) {
  TempDir dir;
  const std::vector<std::string> stems = {"crashed", "echo",   "empty",   "limits",
                                          "loopfree", "quoted", "textfree"};
  copy_fixture_bases(dir.path(), stems);
  std::set<unsigned> first_fifty;
  for (unsigned k = 1; k <= 50; ++k) first_fifty.insert(k);
  auto pack_of = [](const std::string& stem, const std::set<unsigned>& drops = {}) {
    return expected_pack(fixture_bytes(stem + ".sqd"), fixture_bytes(stem + ".sqi"), drops);
  };
  const Expected crashed = pack_of("crashed");
  const Expected echo = pack_of("echo");
  const Expected limits = pack_of("limits", first_fifty);
  const Expected loopfree = pack_of("loopfree");
  const Expected textfree = pack_of("textfree");
  ASSERT_EQ(crashed.made, 3u);
  ASSERT_EQ(echo.kept.size(), 230u);
  ASSERT_EQ(limits.kept.size(), 100u);
  ASSERT_EQ(loopfree.kept.size(), 20u);
  ASSERT_EQ(textfree.kept.size(), 10u);
  // The counter counts the 15 frame headers in quoted's message texts too.
  const std::string quoted = line("quoted", counters(75) + sound_tail(60));
  std::map<std::string, std::vector<std::string>> messages;
  for (const std::string& stem : stems) messages[stem] = chain_messages(fixture_bytes(stem + ".sqd"));

  RunResult r = run_velmora({"*.sqd"}, dir.path());
  EXPECT_EQ(r.output,
            run_output(packed_line("crashed", crashed, false) + packed_line("echo", echo, false) +
                           sound_line("empty", 3, false) + packed_line("limits", limits, false) +
                           packed_line("loopfree", loopfree, false) + quoted +
                           packed_line("textfree", textfree, false),
                       summary({crashed, echo, limits, loopfree, textfree})));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(temp_names(dir.path()), 0u);
  for (const std::string stem : {"crashed", "echo", "loopfree", "quoted", "textfree"}) {
    EXPECT_EQ(chain_messages(read_file(dir / (stem + ".sqd"))), messages[stem]) << stem;
  }

  // Packed bases are sound and pack to nothing more.
  const Snapshot packed = snapshot(dir.path());
  const std::string sound = sound_line("crashed", 43, false) + sound_line("echo", 230, false) +
                            sound_line("empty", 3, false) + sound_line("limits", 100, false) +
                            sound_line("loopfree", 20, false) + quoted +
                            sound_line("textfree", 10, false);
  r = run_velmora({"*.sqd"}, dir.path());
  EXPECT_EQ(r.output, run_output(sound));
  EXPECT_EQ(r.exit_code, 1);
  r = run_velmora({"-t", "*.sqd"}, dir.path());
  EXPECT_EQ(r.output, run_output(sound));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(snapshot(dir.path()), packed);
}

TEST(E2ePack, QuietLineHasNoCountersAndSummaryCountsOneBase) {
  TempDir dir;
  copy_fixture_bases(dir.path(), {"echo"});
  const Expected echo = expected_pack(fixture_bytes("echo.sqd"), fixture_bytes("echo.sqi"), {});
  const RunResult r = run_velmora({"-q", "echo"}, dir.path());
  EXPECT_EQ(r.output, run_output(packed_line("echo", echo, true), summary({echo})));
  EXPECT_EQ(r.exit_code, 0);
}

TEST(E2ePack, ForcedPackOfCrashedBaseMakesTheRecordsItsWriterNeverWrote) {
  TempDir dir;
  copy_fixture_bases(dir.path(), {"crashed"});
  // -M40 keeps positions 4 to 43: the last three are the messages whose
  // records the crashed writer never wrote.
  const Expected e =
      expected_pack(fixture_bytes("crashed.sqd"), fixture_bytes("crashed.sqi"), {1, 2, 3});
  ASSERT_EQ(e.made, 3u);
  const RunResult r = run_velmora({"-M40", "crashed"}, dir.path());
  EXPECT_EQ(r.output, run_output(packed_line("crashed", e, false), summary({e})));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(dir / "crashed.sqi").size(), 40 * kSqIdxSize);
}

// ---- The files around a replacement ---------------------------------------------------

// Writes a base that a run packs, as <stem>.sqd and .sqi in `dir`.
builder::Base put_base(const std::string& dir, const std::string& stem = "area") {
  builder::Base base = base_with_free_frame(30, 3);
  EXPECT_TRUE(base.write_files(dir, stem));
  return base;
}

// The pair a pack of put_base's base leaves, from a run in a clean
// directory.
struct PackedPair {
  std::string data, index, output;
};
PackedPair clean_pack() {
  TempDir dir;
  put_base(dir.path());
  PackedPair p;
  p.output = run_velmora({"area"}, dir.path()).output;
  p.data = read_file(dir / "area.sqd");
  p.index = read_file(dir / "area.sqi");
  return p;
}

uint32_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFF;
}

TEST(E2ePack, PackedDataFileKeepsPermissionBits) {
  const mode_t old_umask = ::umask(022);
  for (mode_t mode : {0660u, 0600u, 0604u}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    put_base(dir.path());
    ASSERT_EQ(::chmod((dir / "area.sqd").c_str(), mode), 0);
    ASSERT_EQ(::chmod((dir / "area.sqi").c_str(), mode), 0);
    const RunResult r = run_velmora({"area"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(mode_of(dir / "area.sqd"), mode);
    EXPECT_EQ(mode_of(dir / "area.sqi"), mode);
  }
  ::umask(old_umask);
}

TEST(E2ePack, LeftoverOrPlantedTemporaryNameIsReplacedSilently) {
  const PackedPair clean = clean_pack();
  ASSERT_NE(clean.output.find("1 base packed"), std::string::npos) << clean.output;
  struct Case {
    const char* name;
    int plant;  // 0: a file of junk, 1: a link to a victim, 2: a dangling link
  };
  for (const Case& c : {Case{"leftover file", 0}, Case{"link", 1}, Case{"dangling link", 2}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put_base(dir.path());
    const std::string victim = dir / "victim.txt";
    write_file(victim, "not a base");
    if (c.plant == 0) write_file(dir / "area.DqS", std::string(300000, 'j'));
    if (c.plant != 0) {
      const char* to = c.plant == 1 ? "victim.txt" : "nowhere.txt";
      ASSERT_EQ(::symlink(to, (dir / "area.DqS").c_str()), 0);
    }
    const RunResult r = run_velmora({"area"}, dir.path());
    EXPECT_EQ(r.output, clean.output);
    EXPECT_EQ(read_file(dir / "area.sqd"), clean.data);
    EXPECT_EQ(read_file(dir / "area.sqi"), clean.index);
    EXPECT_EQ(read_file(victim), "not a base");
    EXPECT_EQ(list_dir(dir.path()),
              (std::vector<std::string>{"area.sqd", "area.sqi", "victim.txt"}));
  }
}

TEST(E2ePack, DataFileThatIsLinkHasItsTargetReplacedAndLinkKept) {
  const PackedPair clean = clean_pack();
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "store").c_str(), 0755), 0);
  put_base(dir / "store");
  ASSERT_EQ(::symlink("store/area.sqd", (dir / "area.sqd").c_str()), 0);
  ASSERT_EQ(::symlink("store/area.sqi", (dir / "area.sqi").c_str()), 0);
  const RunResult r = run_velmora({"area"}, dir.path());
  EXPECT_EQ(r.output, clean.output);
  char target[256] = {};
  ASSERT_GT(::readlink((dir / "area.sqd").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "store/area.sqd");
  EXPECT_EQ(read_file(dir / "store/area.sqd"), clean.data);
  EXPECT_EQ(read_file(dir / "store/area.sqi"), clean.index);
  EXPECT_EQ(list_dir(dir / "store"), (std::vector<std::string>{"area.sqd", "area.sqi"}));
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"area.sqd", "area.sqi", "store"}));
}

TEST(E2ePack, NamesKeepTheirLetterCase) {
  const PackedPair clean = clean_pack();
  struct Case {
    const char* data;
    const char* index;
    const char* argument;
  };
  const std::vector<Case> cases = {
      {"area.sqd", "area.sqi", "area"},
      {"AREA.SQD", "AREA.SQI", "AREA"},
      {"AREA.SQD", "area.sqi", "area.sqd"},
      {"Area.Sqd", "area.SQI", "*.sqd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    TempDir dir;
    const builder::Base base = base_with_free_frame(30, 3);
    ASSERT_TRUE(base.write_files_named(dir.path(), c.data, c.index));
    const RunResult r = run_velmora({c.argument}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{c.data, c.index}));
    EXPECT_EQ(read_file(dir / c.data), clean.data);
    EXPECT_EQ(read_file(dir / c.index), clean.index);
  }
}

// A second name for the data file: after the rename the old file still has
// that name, so it must not be cut.
TEST(E2ePack, OldDataFileWithAnotherNameIsNotCut) {
  TempDir dir;
  const builder::Base base = put_base(dir.path());
  ASSERT_EQ(::link((dir / "area.sqd").c_str(), (dir / "backup.bin").c_str()), 0);
  const RunResult r = run_velmora({"area"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(read_file(dir / "backup.bin"), std::string(base.data_bytes().begin(),
                                                       base.data_bytes().end()));
}

}  // namespace
}  // namespace velmora::e2e
