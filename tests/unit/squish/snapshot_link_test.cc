// A run that finishes an interrupted pack by rebuilding the index (a
// tosser appended to the packed data file after a pack stopped between its
// renames) asks who waits just before its first rename, as a pack does.
// When a writer waits and a hard-linked snapshot (`cp -al`, rsnapshot)
// shares the data file, it cuts nothing, renames nothing and keeps the
// leftover index for the next run; otherwise it finishes, and cuts the old
// data file only for a writer and only when no snapshot shares it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::file_exists;
using velmora::testing::read_file;
using velmora::testing::write_file;

class SnapshotLinkTest : public EngineTest {
 protected:
  SnapshotLinkTest() {
    options.quiet = true;
    options.check_only = false;
  }
};

TEST_F(SnapshotLinkTest, RebuildOfTheIndexGivesWayToAWriterWhenASnapshotSharesTheDataFile) {
  // Stopped between the renames of a pack of six messages (the packed data
  // file beside the old index, the packed index left as area.IqS), then a
  // tosser appended a seventh: the packed data file of seven.
  const PackedPair six = packed_pair(b::layout(plan_with_free_frame(6, 31)));
  const PackedPair seven = packed_pair(b::layout(plan_with_free_frame(7, 31)));
  const std::string kName = name_field("area");
  const std::string finished =
      kName + count_field(7) + "interrupted pack finished, " + count_field(7) + "ok   \n";
  // The files a snapshot of hard links shares with the base.
  const char* const kFiles[] = {"area.sqd", "area.sqi", "area.IqS"};
  auto put_state = [&] {
    for (const char* name : {"area.sqd", "area.sqi", "area.DqS", "area.IqS", "area.IqR"}) {
      (void)::unlink(at(name).c_str());
    }
    write_file(at("area.sqd"), seven.packed_data);
    write_file(at("area.sqi"), six.index);
    write_file(at("area.IqS"), six.packed_index);
  };

  // What the finishing run leaves with nobody waiting and no snapshot.
  put_state();
  ASSERT_EQ(run_raw(at("area.sqd")).console, finished);
  const std::string mended_data = read_file(at("area.sqd"));
  const std::string mended_index = read_file(at("area.sqi"));

  struct Case {
    const char* what;
    LeaseWaiter waiting;
    bool snapshot;  // a snapshot of hard links shares the base's files
    bool held;      // the run gives way: nothing cut, nothing renamed
    bool cut;       // else: the old data file was cut for the writer
  };
  const std::vector<Case> cases = {
      // The snapshot keeps its files whole, the writer writes into the
      // live base, and the leftover index waits for the next run.
      {"a writer waits, snapshot link", LeaseWaiter::writer, true, true, false},
      {"a writer waits, one link", LeaseWaiter::writer, false, false, true},
      {"readers wait, snapshot link", LeaseWaiter::readers, true, false, false},
      {"nobody waits, snapshot link", LeaseWaiter::none, true, false, false},
  };
  const std::string snap = at("snap");
  ASSERT_EQ(::mkdir(snap.c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_state();
    for (const char* name : kFiles) {
      const std::string copy = snap + "/" + name;
      (void)::unlink(copy.c_str());
      if (c.snapshot) {
        ASSERT_EQ(::link(at(name).c_str(), copy.c_str()), 0);
      }
    }
    std::vector<std::string> before;
    for (const char* name : kFiles) before.push_back(read_file(at(name)));
    auto snapshot_whole = [&] {
      for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_TRUE(read_file(snap + "/" + kFiles[i]) == before[i]) << "snapshot " << kFiles[i];
      }
    };

    host.script_lease_waiter(".sqd", c.waiting);
    int held = -1;
    hold_data_file_at_question(host, ".sqd", held);
    const int renames = host.calls(HostOp::rename);
    RunResult r = run_raw(at("area.sqd"));
    host.clear_faults();
    host.observe({});

    // The old data file as a program let in after the run finds it.
    ASSERT_GE(held, 0) << r.console;
    struct stat st;
    const int got = ::fstat(held, &st);
    ::close(held);
    ASSERT_EQ(got, 0);
    EXPECT_EQ(st.st_nlink, (c.snapshot ? 1u : 0u) + (c.held ? 1u : 0u));
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.cut ? 0 : seven.packed_data.size());
    EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqR")));
    if (c.snapshot) snapshot_whole();

    if (c.held) {
      EXPECT_EQ(r.console, kName + count_field(7) + "in use, next run packs it\n");
      EXPECT_EQ(r.outcome, BaseOutcome::not_opened);
      EXPECT_EQ(host.calls(HostOp::rename), renames);
      for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_TRUE(read_file(at(kFiles[i])) == before[i]) << kFiles[i];
      }
      // With nobody waiting, the next run finishes from the leftover.
      r = run_raw(at("area.sqd"));
      if (c.snapshot) snapshot_whole();
    }
    EXPECT_EQ(r.console, finished);
    EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
    EXPECT_TRUE(read_file(at("area.sqd")) == mended_data);
    EXPECT_TRUE(read_file(at("area.sqi")) == mended_index);
    EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")) ||
                 file_exists(at("area.IqR")));
    options.check_only = true;
    EXPECT_EQ(run(at("area.sqd")).console, kName + count_field(7) + "ok   \n");
    options.check_only = false;
  }
}

}  // namespace
}  // namespace velmora::enginetest
