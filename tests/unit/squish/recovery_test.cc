// Finishing an interrupted pack, driven through process_base: for each
// state a crash (or an older version's crash, or another program since)
// can leave beside a base, what a pack run and a check make of it, and
// what the files are afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::file_exists;
using velmora::testing::read_file;
using velmora::testing::write_file;

// A base with free frames (so a pack rewrites it) and the same base with
// one more message appended, as a tosser appends one.
b::BasePlan plan_of(size_t messages) {
  b::BasePlan plan = b::sound_plan(messages, 31);
  b::Frame gone;
  gone.kind = b::FrameKind::free;
  gone.msg = b::api_message(77, 500, 0);
  plan.frames.insert(plan.frames.begin() + 2, gone);
  return plan;
}

struct Pair {
  std::string data;
  std::string index;
};

class RecoveryTest : public EngineTest {
 protected:
  RecoveryTest() { options.quiet = true; }

  // The pair as the builder writes it, and as a pack leaves it.
  void make_pairs(size_t messages, Pair& old_pair, Pair& packed) {
    const b::Base base = b::layout(plan_of(messages));
    old_pair = {std::string(base.data_bytes().begin(), base.data_bytes().end()),
                std::string(base.index_bytes().begin(), base.index_bytes().end())};
    velmora::testing::TempDir scratch;
    write_file(scratch / "area.sqd", old_pair.data);
    write_file(scratch / "area.sqi", old_pair.index);
    options.check_only = false;
    (void)process(scratch / "area.sqd");
    packed = {read_file(scratch / "area.sqd"), read_file(scratch / "area.sqi")};
  }

  // Finishing a pack changes a base without packing it.
  RunResult process(const std::string& path) { return run_raw(path); }
};

TEST_F(RecoveryTest, LeftoversThatMakeAnExactPairAreFinishedAndOthersLeftForAPerson) {
  Pair old_pair, packed, grown_old, grown;
  make_pairs(6, old_pair, packed);
  make_pairs(7, grown_old, grown);  // `grown`: the packed data file after a tosser appended
  const std::string kName = name_field("area");
  const std::string count6 = count_field(6);

  struct Files {
    std::optional<std::string> data, index, data_temp, index_temp;
  };
  enum class Then { finished, packed, person, sync_error };
  struct Case {
    const char* what;
    Files files;
    Then then;
    std::string check_tail;  // what -t prints behind the name
  };
  const std::string person = "interrupted pack, needs a person\n";
  const std::string not_finished = "interrupted pack, not finished\n";
  std::string torn_temp = packed.data.substr(0, packed.data.size() - 10);
  std::string wrong_index = old_pair.index;
  wrong_index[0] = static_cast<char>(wrong_index[0] ^ 1);
  const std::vector<Case> cases = {
      {"killed between the renames", {packed.data, old_pair.index, {}, packed.index},
       Then::finished, count6 + not_finished},
      {"killed after the cut for a waiting writer", {"", old_pair.index, packed.data, packed.index},
       Then::finished, not_finished},
      // An older version rewrote the index in place and was killed before
      // its rename: the packed data file waits beside the old one.
      {"the window of an older version", {old_pair.data, packed.index, packed.data, {}},
       Then::finished, count6 + not_finished},
      {"a tosser appended since the crash", {grown.data, old_pair.index, {}, packed.index},
       Then::person, count_field(7) + person},
      {"leftovers that are not complete", {"", old_pair.index, torn_temp, packed.index},
       Then::person, person},
      // Both leftovers never replace a data file with messages in it.
      {"both leftovers beside a data file with messages",
       {old_pair.data, wrong_index, packed.data, packed.index}, Then::person,
       count6 + person},
      {"stale leftovers beside a matching pair",
       {old_pair.data, old_pair.index, "stale", "stale"}, Then::packed, count6 + "ok   \n"},
      {"no leftovers beside a pair out of step", {packed.data, old_pair.index, {}, {}},
       Then::sync_error, count6 + "sync error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"area.sqd", "area.sqi", "area.DqS", "area.IqS"}) {
      (void)::unlink(at(name).c_str());
    }
    auto put_file = [this](const char* name, const std::optional<std::string>& bytes) {
      if (bytes) write_file(at(name), *bytes);
    };
    put_file("area.sqd", c.files.data);
    put_file("area.sqi", c.files.index);
    put_file("area.DqS", c.files.data_temp);
    put_file("area.IqS", c.files.index_temp);
    auto state = [this] {
      std::string s;
      for (const char* name : {"area.sqd", "area.sqi", "area.DqS", "area.IqS"}) {
        s += file_exists(at(name)) ? read_file(at(name)) : "-";
        s += '|';
      }
      return s;
    };
    const std::string before = state();

    // A check writes nothing and says what a pack will do.
    options.check_only = true;
    RunResult r = process(at("area.sqd"));
    EXPECT_EQ(r.console, kName + c.check_tail);
    EXPECT_EQ(r.outcome, c.then == Then::packed ? BaseOutcome::unchanged : BaseOutcome::broken);
    EXPECT_EQ(state(), before);

    options.check_only = false;
    r = process(at("area.sqd"));
    switch (c.then) {
      case Then::finished:
        EXPECT_NE(r.console.find("interrupted pack finished, "), std::string::npos) << r.console;
        EXPECT_EQ(r.outcome, BaseOutcome::unchanged) << r.console;
        EXPECT_TRUE(read_file(at("area.sqd")) == packed.data);
        EXPECT_TRUE(read_file(at("area.sqi")) == packed.index);
        EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
        break;
      case Then::packed:
        EXPECT_EQ(r.outcome, BaseOutcome::packed) << r.console;
        EXPECT_TRUE(read_file(at("area.sqd")) == packed.data);
        EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
        break;
      case Then::person:
      case Then::sync_error:
        EXPECT_EQ(r.outcome, BaseOutcome::broken);
        EXPECT_EQ(r.console, kName + c.check_tail);
        EXPECT_EQ(state(), before);
        break;
    }
  }
}

TEST_F(RecoveryTest, SymbolicLinkUnderATemporaryNameIsNeverTakenForALeftover) {
  Pair old_pair, packed;
  make_pairs(6, old_pair, packed);
  write_file(at("area.sqd"), packed.data);
  write_file(at("area.sqi"), old_pair.index);
  write_file(at("elsewhere"), packed.index);
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("area.IqS").c_str()), 0);
  options.check_only = false;
  const RunResult r = process(at("area.sqd"));
  EXPECT_EQ(r.console, name_field("area") + count_field(6) + "sync error\n");
  EXPECT_TRUE(read_file(at("area.sqi")) == old_pair.index);
  EXPECT_TRUE(read_file(at("elsewhere")) == packed.index);
}

}  // namespace
}  // namespace velmora::enginetest
