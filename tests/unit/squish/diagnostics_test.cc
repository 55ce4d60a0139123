// What a base's line says when a file cannot be had, through the FaultHost:
// the index's failures named as the data file's are (access denied, a
// descriptor limit), a descriptor limit named wherever a file or a folder
// is opened, a name longer than the system takes named as such; and the
// owner rule: a packing run that cannot give the new files the base's
// owner checks the base but writes, renames and deletes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::file_exists;
using velmora::testing::read_file;
using velmora::testing::write_file;

class DiagnosticsTest : public EngineTest {
 protected:
  DiagnosticsTest() {
    options.quiet = true;
    host.fail_from(HostOp::sync_file_system, 1, HostStatus::ok);  // spares the real disk
  }

  // The line of a clean pack of `base`, cut after its piece `piece`.
  std::string clean_line_to(const b::Base& base, const std::string& piece) {
    velmora::testing::TempDir scratch;
    write_file(scratch / "area.sqd", std::string(base.data_bytes().begin(), base.data_bytes().end()));
    write_file(scratch / "area.sqi",
               std::string(base.index_bytes().begin(), base.index_bytes().end()));
    const bool was = options.check_only;
    options.check_only = false;
    const std::string line = run_raw(scratch / "area.sqd").console;
    options.check_only = was;
    const size_t at = line.find(piece);
    return at == std::string::npos ? "?" : line.substr(0, at + piece.size());
  }
};

TEST_F(DiagnosticsTest, EachFileThatCannotBeHadSaysWhy) {
  const b::Base base = b::layout(plan_with_free_frame(6, 5));
  const std::string name = name_field("area");
  const std::string count = count_field(6);
  const std::string to_data = clean_line_to(base, "SQD ");
  const std::string to_index = clean_line_to(base, "SQI ");
  const std::string to_renames = clean_line_to(base, "done: ");
  const std::string too_many = "too many open files\n";
  struct Row {
    const char* what;
    HostOp op;
    const char* suffix;
    int nth;
    HostStatus status;
    bool check_only;
    std::string line;
    bool packed = false;  // the pair is the packed one afterwards
  };
  const Row rows[] = {
      {"the data file, no descriptor left", HostOp::open_file, ".sqd", 1, HostStatus::no_handles,
       false, name + too_many},
      {"the data file, no descriptor left, checked", HostOp::open_file, ".sqd", 1,
       HostStatus::no_handles, true, name + too_many},
      {"the data file, a name too long", HostOp::open_file, ".sqd", 1, HostStatus::name_too_long,
       false, name + "name too long\n"},
      {"the data file, no permission", HostOp::open_file, ".sqd", 1, HostStatus::denied, false,
       name + "access denied\n"},
      // The index: as the data file, after the count, and before anything is
      // written.
      {"the index, no permission", HostOp::open_file, ".sqi", 1, HostStatus::denied, false,
       name + count + "access denied\n"},
      {"the index, no permission, checked", HostOp::open_file, ".sqi", 1, HostStatus::denied,
       true, name + count + "access denied\n"},
      {"the index, no descriptor left", HostOp::open_file, ".sqi", 1, HostStatus::no_handles,
       false, name + count + too_many},
      {"the index, another failure", HostOp::open_file, ".sqi", 1, HostStatus::error, true,
       name + count + "open error\n"},
      // The pack's own files and folder.
      {"the packed data file, no descriptor left", HostOp::open_file, ".DqS", 1,
       HostStatus::no_handles, false, to_data + too_many},
      {"the new index, no descriptor left", HostOp::open_file, ".IqS", 1,
       HostStatus::no_handles, false, to_index + too_many},
      {"the folder before the renames, no descriptor left", HostOp::sync_directory, "", 1,
       HostStatus::no_handles, false, to_renames + too_many},
      {"the folder before the renames, another failure", HostOp::sync_directory, "", 1,
       HostStatus::error, false, to_renames + "flush error\n"},
      // Both renames made; only their flush could not be tried: nothing for
      // the next run to finish, and the line does not say there is.
      {"the folder after the renames, no descriptor left", HostOp::sync_directory, "", 2,
       HostStatus::no_handles, false, to_renames + too_many, true},
  };
  const std::string packed_data = packed_pair(base).packed_data;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = put(base);
    options.check_only = r.check_only;
    host.fail_on_path(r.op, r.suffix, r.nth, r.status);
    const RunResult result = r.packed ? run_raw(path) : run(path);
    host.clear_faults();
    host.fail_from(HostOp::sync_file_system, 1, HostStatus::ok);
    EXPECT_EQ(result.console, r.line);
    EXPECT_EQ(result.outcome, BaseOutcome::broken);
    EXPECT_EQ(read_file(path) == packed_data, r.packed);
    EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
  }
}

TEST_F(DiagnosticsTest, ANameLongerThanTheSystemTakesIsNamedSo) {
  options.check_only = false;
  const std::string path = at(std::string(kPathCapacity, 'x') + ".sqd");
  const RunResult r = run_raw(path);
  EXPECT_TRUE(r.console.ends_with("] name too long\n")) << r.console;
  EXPECT_EQ(r.outcome, BaseOutcome::broken);
}

TEST_F(DiagnosticsTest, ALeftoverThatCannotBeOpenedForWantOfADescriptorSaysSo) {
  const std::string path = put(b::layout(plan_with_free_frame(6, 5)));
  write_file(at("area.DqS"), "a leftover");
  for (const bool check_only : {true, false}) {
    options.check_only = check_only;
    host.fail_on_path(HostOp::open_file, ".DqS", 1, HostStatus::no_handles);
    const RunResult r = run(path);
    host.clear_faults();
    EXPECT_EQ(r.console, name_field("area") + count_field(6) + "too many open files\n");
    EXPECT_EQ(r.outcome, BaseOutcome::broken);
    EXPECT_EQ(read_file(at("area.DqS")), "a leftover");
  }
}

// ---- The owner rule -------------------------------------------------------------

TEST_F(DiagnosticsTest, APackingRunThatCannotKeepTheOwnerChecksTheBaseAndWritesNothing) {
  b::Base lost = b::layout(b::sound_plan(8, 3));
  lost.orphan(5);
  const b::Base to_pack = b::layout(plan_with_free_frame(6, 5));
  b::BasePlan short_plan = b::sound_plan(6, 7);
  short_plan.index = b::IndexShape::short_;
  short_plan.index_param = 4;
  const std::string not_owner = "not the owner, not packed\n";
  struct Row {
    const char* what;
    b::Base base;
    bool check_only;
    bool repair;
    std::string tail;
    BaseOutcome outcome;
  };
  const Row rows[] = {
      {"a base to pack", to_pack, false, false, count_field(6) + not_owner, BaseOutcome::broken},
      {"an index that lacks records", b::layout(short_plan), false, false,
       count_field(6) + not_owner, BaseOutcome::broken},
      {"a sound base that needs nothing", b::layout(b::sound_plan(6, 7)), false, false,
       count_field(6) + "ok   \n", BaseOutcome::unchanged},
      {"a damaged base, repair asked", lost, false, true, "lost frames, " + not_owner,
       BaseOutcome::broken},
      // Under -t nothing changes: the question is not even asked.
      {"a base to pack, checked", to_pack, true, false, count_field(6) + "ok   \n",
       BaseOutcome::unchanged},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = put(r.base);
    options.check_only = r.check_only;
    options.repair = r.repair;
    const int asked = host.calls(HostOp::may_give_owner);
    const int made = host.calls(HostOp::copy_attributes);
    host.fail_from(HostOp::may_give_owner, 1, HostStatus::denied);
    const RunResult result = run(path);
    host.clear_faults();
    host.fail_from(HostOp::sync_file_system, 1, HostStatus::ok);
    EXPECT_EQ(result.console, name_field("area") + r.tail);
    EXPECT_EQ(result.outcome, r.outcome);
    EXPECT_EQ(host.calls(HostOp::may_give_owner) - asked, r.check_only ? 0 : 1);
    EXPECT_EQ(host.calls(HostOp::copy_attributes), made) << "a file was made";
    EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
  }
}

TEST_F(DiagnosticsTest, ALeftoverPairIsNotPutInPlaceByARunThatCannotKeepTheOwner) {
  const b::Base base = b::layout(plan_with_free_frame(6, 5));
  const PackedPair p = packed_pair(base);
  write_file(at("area.sqd"), "");
  write_file(at("area.sqi"), p.index);
  write_file(at("area.DqS"), p.packed_data);
  write_file(at("area.IqS"), p.packed_index);
  options.check_only = false;
  host.fail_from(HostOp::may_give_owner, 1, HostStatus::denied);
  const RunResult r = run(at("area.sqd"));
  EXPECT_EQ(r.console, name_field("area") + "not the owner, not packed\n");
  EXPECT_EQ(r.outcome, BaseOutcome::broken);
  EXPECT_TRUE(read_file(at("area.DqS")) == p.packed_data);
  EXPECT_TRUE(read_file(at("area.IqS")) == p.packed_index);
}

}  // namespace
}  // namespace velmora::enginetest
