// A hard-linked snapshot (cp -al, rsnapshot) shares the old data file. At
// the question just before the first rename a waiting writer is never let
// cut that file: the run that finishes an interrupted pack from a leftover
// data file then gives way, renames nothing and keeps its leftovers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "squish/status_text.h"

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

TEST_F(SnapshotLinkTest, FinishingFromTheLeftoverDataFileGivesWayToAWriterWhenASnapshotSharesIt) {
  const PackedPair p = packed_pair(b::layout(plan_with_free_frame(8, 52)));
  const std::string finished = std::string(kInterruptedFinishedText) + count_field(8) + kOkText;

  struct Row {
    const char* what;
    LeaseWaiter waiting;
    bool snapshot;
    BaseOutcome outcome;
    std::string tail;  // behind the count
    bool cut;          // the old data file, as the snapshot or the writer sees it
  };
  const std::vector<Row> rows = {
      {"a writer waits, snapshot link", LeaseWaiter::writer, true, BaseOutcome::not_opened,
       kInUseText, false},
      {"a writer waits, one name", LeaseWaiter::writer, false, BaseOutcome::unchanged, finished,
       true},
      {"readers wait, snapshot link", LeaseWaiter::readers, true, BaseOutcome::unchanged,
       finished, false},
      {"nobody waits, snapshot link", LeaseWaiter::none, true, BaseOutcome::unchanged, finished,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const char* name : {"area.sqd", "area.sqi", "area.DqS", "area.IqS", "snapshot.sqd"}) {
      (void)::unlink(at(name).c_str());
    }
    // Killed between the renames of an older version: the packed index in
    // place, the packed data file beside the old one.
    write_file(at("area.sqd"), p.data);
    write_file(at("area.sqi"), p.packed_index);
    write_file(at("area.DqS"), p.packed_data);
    if (row.snapshot) {
      ASSERT_EQ(::link(at("area.sqd").c_str(), at("snapshot.sqd").c_str()), 0);
    }
    int held = -1;
    hold_data_file_at_question(host, "area.sqd", held);
    host.script_lease_waiter(".sqd", row.waiting);
    const int renames = host.calls(HostOp::rename);
    const RunResult r = run_raw(at("area.sqd"));
    host.observe(nullptr);
    host.clear_faults();
    EXPECT_EQ(r.console, name_field("area") + count_field(8) + row.tail);
    EXPECT_EQ(r.outcome, row.outcome);
    if (row.waiting != LeaseWaiter::none) {
      ASSERT_GE(held, 0);
      struct stat st;
      EXPECT_EQ(::fstat(held, &st), 0);
      EXPECT_EQ(st.st_size == 0, row.cut);
    }
    if (held >= 0) ::close(held);
    if (row.snapshot) {
      EXPECT_TRUE(read_file(at("snapshot.sqd")) == p.data);
    }
    if (row.outcome == BaseOutcome::not_opened) {
      // Nothing renamed, the leftover kept: the next run finishes it.
      EXPECT_EQ(host.calls(HostOp::rename), renames);
      EXPECT_TRUE(read_file(at("area.sqd")) == p.data);
      EXPECT_TRUE(read_file(at("area.sqi")) == p.packed_index);
      EXPECT_TRUE(read_file(at("area.DqS")) == p.packed_data);
      const RunResult next = run_raw(at("area.sqd"));
      EXPECT_EQ(next.console, name_field("area") + count_field(8) + finished);
    }
    EXPECT_TRUE(read_file(at("area.sqd")) == p.packed_data);
    EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
  }
}

}  // namespace
}  // namespace velmora::enginetest
