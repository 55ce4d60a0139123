// Finishing an interrupted pack, driven through process_base: for each
// state a crash (or an older version's crash, or another program since)
// can leave beside a base, what a pack run and a check make of it, and
// what the files are afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// The record a pack makes for the message at `ofs` of the data file `data`:
// the UMSGID its message header keeps where that is sound, else the next
// number of *uid; the hash of its To name.
SQIDX made_record(const std::string& data, uint32_t ofs, uint32_t* uid) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const XmsgIdentity id = XmsgIdentity::decode(bytes + ofs + get_u16le(bytes + sqbase::sz_sqhdr));
  const uint32_t umsgid = id.umsgid != 0 && id.umsgid < *uid ? id.umsgid : (*uid)++;
  return SQIDX{ofs, umsgid, id.hash};
}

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
  RunResult process(const std::string& path, int32_t skip = 0, int32_t max = 0,
                    uint32_t days = 0) {
    return run_raw(path, skip, max, days);
  }
};

TEST_F(RecoveryTest, LeftoversThatMakeAnExactPairAreFinishedAndOthersJudgedByWhatTheyHold) {
  Pair old_pair, packed, grown_old, grown;
  make_pairs(6, old_pair, packed);
  make_pairs(7, grown_old, grown);  // `grown`: the packed data file after a tosser appended
  const std::string kName = name_field("area");
  const std::string count6 = count_field(6);

  struct Files {
    std::optional<std::string> data, index, data_temp, index_temp;
  };
  enum class Then { finished, mended, packed, kept, refused, sync_error, stale, dropped };
  struct Case {
    const char* what;
    Files files;
    Then then;
    std::string check_tail;  // what -t prints behind the name
    const char* refused = "";  // the leftover whose open is refused, as for another owner's
    std::string pack_tail = "";  // what a pack prints behind the name (Then::kept)
  };
  const std::string to_keep = "leftovers may hold mail, next pack keeps them aside, ";
  const std::string not_finished = "interrupted pack, not finished\n";
  const std::string denied = "access denied\n";
  std::string torn_temp = packed.data.substr(0, packed.data.size() - 10);
  std::string wrong_index = old_pair.index;
  wrong_index[0] = static_cast<char>(wrong_index[0] ^ 1);
  // The first four records of the packed index: in step, one per message
  // short of the base.
  const std::string short_packed_index = packed.index.substr(0, 4 * kSqIdxSize);
  const std::vector<Case> cases = {
      {"killed between the renames", {packed.data, old_pair.index, {}, packed.index},
       Then::finished, count6 + not_finished},
      // The old index passes the tests (it lacks records), but is not the
      // packed data file's pair.
      {"killed between the renames of a pack that made records",
       {packed.data, short_packed_index, {}, packed.index}, Then::finished,
       count6 + not_finished},
      {"killed after the cut for a waiting writer", {"", old_pair.index, packed.data, packed.index},
       Then::finished, not_finished},
      // The data file holds every message; the index is rebuilt from it.
      {"a tosser appended since the crash", {grown.data, old_pair.index, {}, packed.index},
       Then::mended, count_field(7) + not_finished},
      // Leftovers that make no pair beside an emptied data file hold its
      // only copy: kept aside as a base of their own, and the base goes on
      // as it stands.
      {"leftovers that are not complete", {"", old_pair.index, torn_temp, packed.index},
       Then::kept, to_keep + "read error\n", "",
       "leftovers kept as area.kept1.sqd and area.kept1.sqi, read error\n"},
      {"a leftover data file alone beside an emptied data file",
       {"", old_pair.index, packed.data, {}}, Then::kept, to_keep + "read error\n", "",
       "leftovers kept as area.kept1.sqd, read error\n"},
      // Both leftovers never replace a data file with messages in it; when
      // the data file holds every message of the leftover one, they go.
      {"both leftovers beside a data file with messages",
       {old_pair.data, wrong_index, packed.data, packed.index}, Then::dropped,
       count6 + "sync error\n"},
      {"leftovers holding a message the data file lacks, beside a failing index",
       {packed.data, wrong_index, grown.data, grown.index}, Then::kept,
       to_keep + count6 + "sync error\n", "",
       "leftovers kept as area.kept1.sqd and area.kept1.sqi, " + count6 + "sync error\n"},
      {"stale leftovers beside a matching pair",
       {old_pair.data, old_pair.index, "stale", "stale"}, Then::packed, count6 + "ok   \n"},
      {"no leftovers beside a pair out of step", {packed.data, old_pair.index, {}, {}},
       Then::sync_error, count6 + "sync error\n"},
      // A leftover data file alone beside a data file with messages holds
      // nothing that file lacks: the cut and the renames come only once
      // both leftovers are complete. An older version rewrote the index in
      // place and left its packed data file so; it is never put in place.
      {"the window of an older version", {old_pair.data, packed.index, packed.data, {}},
       Then::stale, count6 + "sync error\n"},
      {"a leftover data file alone beside an index out of step",
       {old_pair.data, wrong_index, packed.data, {}}, Then::stale, count6 + "sync error\n"},
      // An index holds no message: beside a data file that is not in
      // packed form a leftover one completes nothing and loses nothing.
      {"a leftover index beside an unpacked data file and an index out of step",
       {old_pair.data, wrong_index, {}, packed.index}, Then::stale, count6 + "sync error\n"},
      {"a leftover index the run may not open", {packed.data, old_pair.index, {}, packed.index},
       Then::refused, count6 + denied, ".IqS"},
      {"a leftover data file the run may not open",
       {"", old_pair.index, packed.data, packed.index}, Then::refused, denied, ".DqS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name :
         {"area.sqd", "area.sqi", "area.DqS", "area.IqS", "area.kept1.sqd", "area.kept1.sqi"}) {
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
    auto run_once = [&] {
      host.clear_faults();
      if (c.refused[0] != '\0') {
        host.fail_on_path(HostOp::open_file, c.refused, 1, HostStatus::denied);
      }
      const RunResult r = process(at("area.sqd"));
      host.clear_faults();
      return r;
    };
    const std::string before = state();

    // A check writes nothing and says what a pack will do.
    options.check_only = true;
    RunResult r = run_once();
    EXPECT_EQ(r.console, kName + c.check_tail);
    EXPECT_EQ(r.outcome, c.then == Then::packed ? BaseOutcome::unchanged : BaseOutcome::broken);
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(file_exists(at("area.kept1.sqd")));

    options.check_only = false;
    r = run_once();
    switch (c.then) {
      case Then::finished:
        EXPECT_NE(r.console.find("interrupted pack finished, "), std::string::npos) << r.console;
        EXPECT_EQ(r.outcome, BaseOutcome::unchanged) << r.console;
        EXPECT_TRUE(read_file(at("area.sqd")) == packed.data);
        EXPECT_TRUE(read_file(at("area.sqi")) == packed.index);
        EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
        break;
      case Then::mended: {
        // The leftover's records for the six messages it covers, and one
        // made for the seventh from the header's uid, which advances.
        EXPECT_EQ(r.console, kName + count_field(7) + "interrupted pack finished, " +
                                 count_field(7) + "ok   \n");
        EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
        const auto* grown_index = reinterpret_cast<const uint8_t*>(grown.index.data());
        const auto* grown_header = reinterpret_cast<const uint8_t*>(grown.data.data());
        uint32_t uid = get_u32le(grown_header + sqbase::uid);
        std::string made(kSqIdxSize, '\0');
        made_record(grown.data, SQIDX::decode(grown_index, 6).ofs, &uid)
            .encode(reinterpret_cast<uint8_t*>(made.data()), 0);
        std::string data = grown.data;
        put_u32le(reinterpret_cast<uint8_t*>(data.data()) + sqbase::uid, uid);
        EXPECT_TRUE(read_file(at("area.sqd")) == data);
        EXPECT_TRUE(read_file(at("area.sqi")) == packed.index + made);
        EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")) ||
                     file_exists(at("area.IqR")));
        break;
      }
      case Then::packed:
        EXPECT_EQ(r.outcome, BaseOutcome::packed) << r.console;
        EXPECT_TRUE(read_file(at("area.sqd")) == packed.data);
        EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
        break;
      case Then::stale:
      case Then::dropped:
        // The pack refuses the index as it would without the leftovers: a
        // leftover data file it deleted (with the leftover index beside it,
        // when the data file held its every message) or replaced with its
        // own, a leftover index it never came to.
        EXPECT_EQ(r.outcome, BaseOutcome::broken);
        EXPECT_TRUE(r.console.ends_with("SQI sync error\n")) << r.console;
        EXPECT_TRUE(read_file(at("area.sqd")) == *c.files.data);
        EXPECT_TRUE(read_file(at("area.sqi")) == *c.files.index);
        EXPECT_FALSE(file_exists(at("area.DqS")));
        EXPECT_EQ(file_exists(at("area.IqS")),
                  c.then == Then::stale && c.files.index_temp.has_value());
        break;
      case Then::kept:
        // Renamed as they were, as one pair; the base's own files as they
        // stood.
        EXPECT_EQ(r.outcome, BaseOutcome::broken);
        EXPECT_EQ(r.console, kName + c.pack_tail);
        EXPECT_TRUE(read_file(at("area.sqd")) == *c.files.data);
        EXPECT_TRUE(read_file(at("area.sqi")) == *c.files.index);
        EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
        EXPECT_TRUE(read_file(at("area.kept1.sqd")) == *c.files.data_temp);
        EXPECT_EQ(file_exists(at("area.kept1.sqi")), c.files.index_temp.has_value());
        if (c.files.index_temp) {
          EXPECT_TRUE(read_file(at("area.kept1.sqi")) == *c.files.index_temp);
        }
        break;
      case Then::refused:
      case Then::sync_error:
        EXPECT_EQ(r.outcome, BaseOutcome::broken);
        EXPECT_EQ(r.console, kName + c.check_tail);
        EXPECT_EQ(state(), before);
        break;
    }
  }
}

// A pack whose index rename fails after every message was purged leaves a
// data file without messages beside the old index, whose records the tests
// do not reach: the next run still finishes it.
TEST_F(RecoveryTest, IndexRenameFailureAfterEveryMessageWasPurgedIsFinishedByTheNextRun) {
  const std::string path = put(b::layout(plan_of(6)));
  const std::string old_index = read_file(at("area.sqi"));
  options.check_only = false;
  limits_from_header = false;
  host.fail(HostOp::rename, 2, HostStatus::error);
  RunResult r = process(path, 0, 0, 30);  // every message is older than 30 days
  host.clear_faults();
  ASSERT_TRUE(r.console.ends_with("rename error, next run finishes it\n")) << r.console;
  ASSERT_EQ(read_file(at("area.sqd")).size(), kSqBaseSize);
  ASSERT_TRUE(read_file(at("area.sqi")) == old_index);
  ASSERT_TRUE(file_exists(at("area.IqS")));

  options.check_only = true;
  r = process(path);
  EXPECT_EQ(r.console, name_field("area") + count_field(0) + "interrupted pack, not finished\n");
  EXPECT_EQ(r.outcome, BaseOutcome::broken);

  options.check_only = false;
  r = process(path);
  EXPECT_EQ(r.console, name_field("area") + count_field(0) + "interrupted pack finished, " +
                           count_field(0) + "ok   \n");
  EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
  EXPECT_EQ(read_file(at("area.sqi")), "");
  EXPECT_FALSE(file_exists(at("area.IqS")));
}

// Leftovers put in place over a data file a pack emptied, whose index
// rename fails: the data file's rename is made to last by the directory
// flush all the same (the second, after the one of the leftovers' names),
// and the next run finishes the index.
TEST_F(RecoveryTest, IndexRenameFailureWhileFinishingStillFlushesTheDataFilesRename) {
  Pair old_pair, packed;
  make_pairs(6, old_pair, packed);
  write_file(at("area.sqd"), "");
  write_file(at("area.sqi"), old_pair.index);
  write_file(at("area.DqS"), packed.data);
  write_file(at("area.IqS"), packed.index);
  options.check_only = false;
  host.fail(HostOp::rename, 2, HostStatus::error);
  const int flushes_before = host.calls(HostOp::sync_directory);
  RunResult r = process(at("area.sqd"));
  host.clear_faults();
  EXPECT_EQ(r.console, name_field("area") + "rename error, next run finishes it\n");
  EXPECT_EQ(r.outcome, BaseOutcome::broken);
  EXPECT_EQ(host.calls(HostOp::sync_directory) - flushes_before, 2);
  EXPECT_TRUE(read_file(at("area.sqd")) == packed.data);
  EXPECT_TRUE(file_exists(at("area.IqS")));

  r = process(at("area.sqd"));
  EXPECT_EQ(r.outcome, BaseOutcome::unchanged) << r.console;
  EXPECT_TRUE(read_file(at("area.sqi")) == packed.index);
  EXPECT_FALSE(file_exists(at("area.IqS")));
}

// The index rebuilt beside a packed data file that a tosser appended to
// after a pack stopped between its renames: the leftover index's records
// where their offsets are the messages', umsgid and hash as they stand;
// records made in chain order for the rest, as the message API writes them
// (numbers drawn from the header's uid, which the data file then carries
// advanced).
TEST_F(RecoveryTest, RebuiltIndexKeepsTheLeftoverRecordsInStepAndMakesTheRest) {
  Pair old_pair, packed, grown_old, grown;
  make_pairs(6, old_pair, packed);
  make_pairs(7, grown_old, grown);
  auto bytes = [](std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); };
  std::string leftover = packed.index;
  SQIDX marked = SQIDX::decode(bytes(leftover), 1);
  marked.hash = 0x12345678;
  marked.encode(bytes(leftover), 1);
  SQIDX wrong = SQIDX::decode(bytes(leftover), 3);
  wrong.ofs ^= 1;
  wrong.encode(bytes(leftover), 3);
  write_file(at("area.sqd"), grown.data);
  write_file(at("area.sqi"), old_pair.index);
  write_file(at("area.IqS"), leftover);

  options.check_only = false;
  const RunResult r = process(at("area.sqd"));
  EXPECT_EQ(r.console, name_field("area") + count_field(7) + "interrupted pack finished, " +
                           count_field(7) + "ok   \n");
  std::string data = grown.data;
  uint32_t uid = get_u32le(bytes(data) + sqbase::uid);
  std::string want = leftover.substr(0, 7 * kSqIdxSize) + std::string(kSqIdxSize, '\0');
  made_record(grown.data, SQIDX::decode(bytes(grown.index), 3).ofs, &uid).encode(bytes(want), 3);
  made_record(grown.data, SQIDX::decode(bytes(grown.index), 6).ofs, &uid).encode(bytes(want), 6);
  put_u32le(bytes(data) + sqbase::uid, uid);
  EXPECT_TRUE(read_file(at("area.sqd")) == data);
  EXPECT_TRUE(read_file(at("area.sqi")) == want);
  EXPECT_FALSE(file_exists(at("area.IqS")) || file_exists(at("area.IqR")) ||
               file_exists(at("area.DqS")));
}

// A record made earlier in chain order never takes the UMSGID that a
// leftover record carried over behind it keeps: the message whose record
// is made keeps in its header the UMSGID of the message after it, and
// takes the number just above the record before it, so that the records
// still ascend.
TEST_F(RecoveryTest, AMadeRecordNeverTakesTheUmsgidOfARecordCarriedOverBehindIt) {
  Pair old_pair, packed, grown_old, grown;
  make_pairs(6, old_pair, packed);
  make_pairs(7, grown_old, grown);
  auto bytes = [](std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); };
  std::string leftover = packed.index;
  SQIDX wrong = SQIDX::decode(bytes(leftover), 3);
  wrong.ofs ^= 1;
  wrong.encode(bytes(leftover), 3);
  std::string data = grown.data;
  const uint32_t fourth = SQIDX::decode(bytes(grown.index), 3).ofs;
  const uint32_t carried = SQIDX::decode(bytes(leftover), 4).umsgid;
  put_u32le(bytes(data) + fourth + get_u16le(bytes(data) + sqbase::sz_sqhdr) + xmsg::umsgid,
            carried);
  write_file(at("area.sqd"), data);
  write_file(at("area.sqi"), old_pair.index);
  write_file(at("area.IqS"), leftover);

  options.check_only = false;
  const RunResult r = process(at("area.sqd"));
  EXPECT_EQ(r.console, name_field("area") + count_field(7) + "interrupted pack finished, " +
                           count_field(7) + "ok   \n");
  uint32_t uid = get_u32le(bytes(data) + sqbase::uid);
  ASSERT_GT(uid, carried);
  std::string want = leftover.substr(0, 6 * kSqIdxSize) + std::string(kSqIdxSize, '\0');
  // The hash as made; the UMSGID its header keeps is the carried record's.
  uint32_t unused = uid;
  SQIDX made = made_record(data, fourth, &unused);
  made.umsgid = SQIDX::decode(bytes(leftover), 2).umsgid + 1;
  ASSERT_LT(made.umsgid, carried);
  made.encode(bytes(want), 3);
  made_record(data, SQIDX::decode(bytes(grown.index), 6).ofs, &uid).encode(bytes(want), 6);
  put_u32le(bytes(data) + sqbase::uid, uid);
  std::string index = read_file(at("area.sqi"));
  ASSERT_EQ(index.size(), 7 * kSqIdxSize);
  std::vector<uint32_t> umsgids;
  for (uint32_t i = 0; i < 7; ++i) umsgids.push_back(SQIDX::decode(bytes(index), i).umsgid);
  std::vector<uint32_t> sorted = umsgids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end())
      << "two records share a UMSGID: " << ::testing::PrintToString(umsgids);
  EXPECT_TRUE(index == want);
  EXPECT_TRUE(read_file(at("area.sqd")) == data);
}

// Beside a sound base whose pair no stopped pack can have left, a check or
// a pack looks for the leftover data file alone, once (it may hold mail
// that the base lacks), and for no leftover index (which holds none).
TEST_F(RecoveryTest, BesideASoundBaseOnlyTheLeftoverDataFileIsLookedForOnce) {
  Pair old_pair, packed;
  make_pairs(6, old_pair, packed);
  struct Case {
    const char* what;
    Pair files;
  };
  const std::vector<Case> cases = {
      {"a packed pair", packed},
      {"an unpacked base with its whole index", old_pair},
      {"an unpacked base whose index lacks records",
       {old_pair.data, old_pair.index.substr(0, 3 * kSqIdxSize)}},
      {"an unpacked base whose index has records to spare",
       {old_pair.data, old_pair.index + old_pair.index.substr(0, kSqIdxSize)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool check_only : {true, false}) {
      write_file(at("area.sqd"), c.files.data);
      write_file(at("area.sqi"), c.files.index);
      options.check_only = check_only;
      host.log.clear();
      host.set_recording(true);
      const RunResult r = process(at("area.sqd"));
      host.set_recording(false);
      EXPECT_NE(r.outcome, BaseOutcome::broken) << r.console;
      int looks = 0;
      bool before_the_pack = true;
      for (const HostCall& call : host.log) {
        // The pack's own temporary files come once it has begun.
        if (call.op == HostOp::remove && call.path.ends_with(".DqS")) before_the_pack = false;
        if (!before_the_pack) continue;
        EXPECT_FALSE(call.path.ends_with(".IqS")) << host_op_name(call.op) << " " << call.path;
        if (!call.path.ends_with(".DqS")) continue;
        EXPECT_EQ(call.op, HostOp::path_info) << call.path;
        ++looks;
      }
      EXPECT_EQ(looks, 1) << (check_only ? "check" : "pack");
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
