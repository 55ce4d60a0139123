// A data file with a case twin, driven through process_base: a packing run
// checks it as usual but packs nothing, finishes no interrupted pack and
// touches no file of the folder; a check is what it always is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "squish/status_text.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::read_file;
using velmora::testing::write_file;

// Every file of the scratch folder with its bytes.
std::map<std::string, std::string> folder_state(const velmora::testing::TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : velmora::testing::list_dir(dir.path())) {
    files[name] = read_file(dir / name);
  }
  return files;
}

class CaseTwinTest : public EngineTest {
 protected:
  CaseTwinTest() { options.quiet = true; }

  // A base of six messages with a free frame, so that a pack rewrites it,
  // as written and as a pack leaves it.
  void make_pairs() {
    const PackedPair p = packed_pair(b::layout(plan_with_free_frame(6, 41)));
    old_data = p.data;
    old_index = p.index;
    packed_data = p.packed_data;
    packed_index = p.packed_index;
  }

  std::string old_data, old_index, packed_data, packed_index;
};

TEST_F(CaseTwinTest, APackingRunChecksATwinButPacksFinishesAndTouchesNothing) {
  make_pairs();
  b::Base damaged = b::layout(b::sound_plan(4, 9));
  damaged.orphan(1);
  const std::string damaged_data(damaged.data_bytes().begin(), damaged.data_bytes().end());
  const std::string damaged_index(damaged.index_bytes().begin(), damaged.index_bytes().end());
  const std::string twin = std::string(kCaseTwinText);
  const std::string person = kInterruptedNeedsPersonText;

  struct Files {
    std::string data, index;
    std::optional<std::string> data_temp, index_temp;
  };
  struct Case {
    const char* what;
    Files files;
    int32_t max;
    std::string tail;  // what a packing run prints behind the name
  };
  const std::vector<Case> cases = {
      {"a base a pack would rewrite", {old_data, old_index, {}, {}}, 0, count_field(6) + twin},
      // The purge listing would come after the count: it is left out.
      {"a base a purge would shorten", {old_data, old_index, {}, {}}, 2, count_field(6) + twin},
      {"an index short of records", {packed_data, packed_index.substr(0, 24), {}, {}}, 0,
       count_field(6) + twin},
      {"an index out of step", {packed_data, old_index, {}, {}}, 0, count_field(6) + twin},
      // A pack would replace them: they may be the twin's.
      {"stale leftovers beside a sound base", {old_data, old_index, "stale", "stale"}, 0,
       count_field(6) + twin},
      // What a kill after the cut leaves, and a kill between the renames:
      // a pack of either twin may have left them.
      {"a pair left beside an emptied data file", {"", old_index, packed_data, packed_index}, 0,
       person},
      {"the index left beside a packed data file", {packed_data, old_index, {}, packed_index}, 0,
       count_field(6) + person},
      // Checked as usual: the verdicts of the check stay.
      {"a damaged chain", {damaged_data, damaged_index, {}, {}}, 0, "lost frames, use SQFIX\n"},
      {"a header cut short", {old_data.substr(0, 100), old_index, {}, {}}, 0, "read error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : velmora::testing::list_dir(dir.path())) {
      (void)::unlink(at(name).c_str());
    }
    write_file(at("area.sqd"), c.files.data);
    write_file(at("area.sqi"), c.files.index);
    if (c.files.data_temp) write_file(at("area.DqS"), *c.files.data_temp);
    if (c.files.index_temp) write_file(at("area.IqS"), *c.files.index_temp);
    const auto before = folder_state(dir);

    options.list_messages = c.max != 0;
    limits_from_header = false;
    options.check_only = false;
    case_twin = true;
    const int renames = host.calls(HostOp::rename);
    const int removes = host.calls(HostOp::remove);
    const int writes = host.calls(HostOp::write_at) + host.calls(HostOp::set_length);
    RunResult r = run_raw(at("area.sqd"), 0, c.max, 0);
    EXPECT_EQ(r.console, name_field("area") + c.tail);
    EXPECT_EQ(r.outcome, BaseOutcome::broken);
    EXPECT_TRUE(folder_state(dir) == before);
    EXPECT_EQ(host.calls(HostOp::rename), renames);
    EXPECT_EQ(host.calls(HostOp::remove), removes);
    EXPECT_EQ(host.calls(HostOp::write_at) + host.calls(HostOp::set_length), writes);

    // A check of a twin is a check of any base.
    options.check_only = true;
    const RunResult twin_check = run_raw(at("area.sqd"), 0, c.max, 0);
    case_twin = false;
    const RunResult check = run_raw(at("area.sqd"), 0, c.max, 0);
    EXPECT_EQ(twin_check.console, check.console);
    EXPECT_EQ(twin_check.outcome, check.outcome);
    EXPECT_TRUE(folder_state(dir) == before);
  }
}

}  // namespace
}  // namespace velmora::enginetest
