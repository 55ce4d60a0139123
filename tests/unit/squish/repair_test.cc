// The repair of a damaged base (-r) on every kind of damage the base
// builder makes: what the line says, which messages the repaired pair
// holds and in which order, the index records it carries or makes, the
// copies kept aside, and a check of the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::file_exists;
using velmora::testing::read_file;
using velmora::testing::write_file;

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A sound base of 12 messages in a shuffled chain, with a free frame (file
// frame 2) and slack behind some messages.
b::Base sound_base() {
  b::BasePlan plan = plan_with_free_frame(12, 5);
  plan.order = b::ChainOrder::shuffled;
  plan.chain_seed = 9;
  for (size_t i = 0; i < plan.frames.size(); i += 4) plan.frames[i].slack = 40;
  return b::layout(plan);
}

// The file frame at chain position `pos` (from 1).
size_t frame_at(const b::Base& base, size_t pos) { return base.chain()[pos - 1]; }

// A message frame of the repaired data file: its offset and message bytes.
struct Kept {
  uint32_t offset;
  std::string message;
};

// The frames of a packed data file, back to back from its header.
std::vector<Kept> packed_frames(const std::string& data, uint16_t sz_sqhdr) {
  std::vector<Kept> frames;
  for (size_t at = kSqBaseSize; at + kSqHdrFieldsSize <= data.size();) {
    const SQHDR h = SQHDR::decode(reinterpret_cast<const uint8_t*>(data.data()) + at);
    if (at + sz_sqhdr + h.msg_length > data.size()) break;
    frames.push_back({static_cast<uint32_t>(at), data.substr(at + sz_sqhdr, h.msg_length)});
    at += sz_sqhdr + h.msg_length;
  }
  return frames;
}

class RepairTest : public EngineTest {
 protected:
  RepairTest() {
    options.check_only = false;
    options.repair = true;
    options.quiet = true;
  }

  // Empties the scratch directory for the next case.
  void clear_dir() {
    for (const std::string& name : velmora::testing::list_dir(dir.path())) {
      ASSERT_EQ(::remove(at(name).c_str()), 0) << name;
    }
  }

  // Runs a repair of the damaged base and holds it to what a repair must
  // leave: the line, the copies, the messages of `order` (file frames of
  // the sound base) in that order with their bodies, dates and UMSGIDs,
  // and a base that checks sound.
  void expect_repair(const b::Base& sound, const b::Base& damaged, const std::string& verdict,
                     const std::vector<size_t>& order, uint32_t left_out) {
    const std::string path = put(damaged);
    const RunResult r = run_raw(path);
    char tail[64];
    std::snprintf(tail, sizeof tail, "repaired: %zu kept, %u left out\n", order.size(), left_out);
    EXPECT_EQ(r.console, name_field("area") + verdict + tail);
    ASSERT_EQ(r.outcome, BaseOutcome::repaired);

    EXPECT_TRUE(read_file(path + ".damaged") == bytes_of(damaged.data_bytes()));
    if (damaged.has_index()) {
      EXPECT_TRUE(read_file(at("area.sqi.damaged")) == bytes_of(damaged.index_bytes()));
    } else {
      EXPECT_FALSE(file_exists(at("area.sqi.damaged")));
    }
    EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));

    const std::string data = read_file(path);
    const std::string index = read_file(at("area.sqi"));
    const std::vector<Kept> kept = packed_frames(data, sound.sz_sqhdr());
    ASSERT_EQ(kept.size(), order.size());
    ASSERT_EQ(index.size(), order.size() * kSqIdxSize);
    const std::string sound_data = bytes_of(sound.data_bytes());
    const auto* records = reinterpret_cast<const uint8_t*>(index.data());
    std::set<uint32_t> umsgids;
    for (size_t k = 0; k < order.size(); ++k) {
      SCOPED_TRACE("message " + std::to_string(k + 1));
      const b::Placed& p = sound.frames()[order[k]];
      // The message header (dates, UMSGID) and the body, byte for byte.
      EXPECT_TRUE(kept[k].message == sound_data.substr(p.offset + sound.sz_sqhdr(),
                                                       p.extent - sound.sz_sqhdr()));
      const SQIDX record = SQIDX::decode(records, static_cast<uint32_t>(k));
      EXPECT_EQ(record.ofs, kept[k].offset);
      // The builder numbers messages by chain position, in the message
      // header and in the index alike.
      EXPECT_EQ(record.umsgid, 1 + p.chain_pos - 1);
      umsgids.insert(record.umsgid);
    }
    EXPECT_EQ(umsgids.size(), order.size());
    SQBASE header;
    std::memcpy(header.bytes, data.data(), kSqBaseSize);
    EXPECT_EQ(header.num_msg(), order.size());
    if (!umsgids.empty()) {
      EXPECT_GT(header.uid(), *umsgids.rbegin());
    }

    options.check_only = true;
    const RunResult check = run(path);
    options.check_only = false;
    EXPECT_EQ(check.console, name_field("area") + count_field(order.size()) + "ok   \n");
  }
};

// The message frames of `base` in its chain order (as damaged) up to
// position `through`, then every other message frame in file order but
// those of `out`.
std::vector<size_t> chain_then_file(const b::Base& base, size_t through,
                                    const std::set<size_t>& out = {}) {
  std::vector<size_t> order;
  for (size_t pos = 1; pos <= through; ++pos) order.push_back(frame_at(base, pos));
  for (size_t f = 0; f < base.frames().size(); ++f) {
    if (base.frames()[f].kind != b::FrameKind::message || out.count(f) != 0) continue;
    if (std::find(order.begin(), order.end(), f) == order.end()) order.push_back(f);
  }
  return order;
}

TEST_F(RepairTest, EveryKindOfDamageKeepsTheSoundMessagesInChainOrderAsFarAsTheChainRuns) {
  const b::Base sound = sound_base();
  const size_t n = sound.chain().size();
  // The message frame with the highest offset.
  const size_t last_in_file = sound.frames().size() - 1;
  struct Case {
    const char* name;
    std::function<void(b::Base&)> damage;
    std::string verdict;
    size_t chain_through;   // chain positions kept in chain order
    std::set<size_t> out;   // file frames left out
    uint32_t left_out;      // message frames the line counts as left out
  };
  const Case cases[] = {
      {"a next link into nowhere", [](b::Base& d) { d.break_next(5, 0xFFFFFF00u); },
       "lost frames, ", 5, {}, 0},
      {"a next link into the middle of a frame",
       [&](b::Base& d) { d.break_next(5, sound.chain_offset(8) + 60); }, "lost frames, ", 5, {}, 0},
      {"a wrong back link",
       [&](b::Base& d) { d.break_prev(7, sound.chain_offset(3)); }, "base damaged, ", 6, {}, 0},
      {"a loop", [](b::Base& d) { d.make_loop(9, 2); }, "lost frames, ", 9, {}, 0},
      {"a message no link reaches", [](b::Base& d) { d.orphan(6); }, "lost frames, ", n - 1, {},
       0},
      {"a wrong count",
       [n](b::Base& d) {
         d.set_header_u32(sqbase::num_msg, static_cast<uint32_t>(n + 1));
         d.set_header_u32(sqbase::high_msg, static_cast<uint32_t>(n + 1));
       },
       "   12 - must be 13, ", n, {}, 0},
      {"a wrong last frame",
       [&](b::Base& d) { d.set_header_u32(sqbase::last_frame, sound.chain_offset(4)); },
       "base damaged, ", n, {}, 0},
      {"a message that runs into the next frame",
       [&](b::Base& d) { d.overlap_next(frame_at(sound, 4), 16); }, "overlapped frames, ", 3,
       {frame_at(sound, 4)}, 1},
      {"a message that runs past the end of the file",
       [&](b::Base& d) { d.past_eof(last_in_file); }, "overlapped frames, ",
       static_cast<size_t>(sound.frames()[last_in_file].chain_pos - 1), {last_in_file}, 1},
      {"an overwritten frame header",
       [&](b::Base& d) {
         for (size_t i = 0; i < kSqHdrFieldsSize; i += 4) {
           d.poke_u32(sound.chain_offset(7) + i, 0x20202020u);
         }
       },
       "lost frames, ", 6, {frame_at(sound, 7)}, 0},
      {"a file cut in the middle of its last frame",
       [&](b::Base& d) {
         const b::Placed& p = sound.frames()[last_in_file];
         d.cut(p.offset + sound.sz_sqhdr() + kXmsgSize + 30);
       },
       "overlapped frames, ",
       static_cast<size_t>(sound.frames()[last_in_file].chain_pos - 1), {last_in_file}, 1},
      {"an index out of step", [](b::Base& d) { d.poke_index_u32(3 * kSqIdxSize, 999); },
       "   12 - sync error, ", n, {}, 0},
      {"no index", [](b::Base& d) { d.remove_index(); }, "   12 - open error, ", n, {}, 0},
      {"an index of the wrong length", [](b::Base& d) { d.cut_index(12 * kSqIdxSize - 5); },
       "   12 - read error, ", n, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_dir();
    b::Base damaged = sound;
    c.damage(damaged);
    expect_repair(sound, damaged, c.verdict, chain_then_file(damaged, c.chain_through, c.out),
                  c.left_out);
  }
}

// A base with a lost message, as the tests below damage it.
b::Base lost_base() {
  b::Base base = sound_base();
  base.orphan(6);
  return base;
}

TEST_F(RepairTest, WhatARepairLeavesAlone) {
  struct Case {
    const char* name;
    std::function<b::Base()> make;
    bool check_only;
    bool repair;
    bool twin;
    std::string line;
  };
  const Case cases[] = {
      {"a bad header",
       [] {
         b::Base base = lost_base();
         base.set_header_u16(sqbase::sz_sqhdr, 1025);
         return base;
       },
       false, true, false, "bad header\n"},
      {"a check", lost_base, true, true, false, "lost frames, use SQFIX\n"},
      {"a pack without -r", lost_base, false, false, false, "lost frames, use SQFIX\n"},
      {"a case twin", lost_base, false, true, true, "lost frames, use SQFIX\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_dir();
    options.check_only = c.check_only;
    options.repair = c.repair;
    case_twin = c.twin;
    const RunResult r = run(put(c.make()));
    EXPECT_EQ(r.console, name_field("area") + c.line);
    EXPECT_EQ(r.outcome, BaseOutcome::broken);
    EXPECT_EQ(velmora::testing::list_dir(dir.path()),
              (std::vector<std::string>{"area.sqd", "area.sqi"}));
  }
  options.check_only = false;
  options.repair = true;
  case_twin = false;

  // An index of its own that cannot be opened can be neither copied aside
  // nor carried over, and is not replaced.
  clear_dir();
  host.fail_on_path(HostOp::open_file, ".sqi", 1, HostStatus::denied);
  const RunResult unopened = run(put(lost_base()));
  host.clear_faults();
  EXPECT_EQ(unopened.console, name_field("area") + "lost frames, open error\n");
  EXPECT_EQ(unopened.outcome, BaseOutcome::broken);
  EXPECT_EQ(velmora::testing::list_dir(dir.path()),
            (std::vector<std::string>{"area.sqd", "area.sqi"}));

  // The only index beside the data file has another stem's letter case,
  // and a data file of that stem stands beside it: it is no index to carry
  // or to copy, and the repair leaves it.
  clear_dir();
  b::Base sound = sound_base();
  ASSERT_TRUE(sound.write_files(dir.path(), "AREA", b::NameCase::upper));
  ASSERT_EQ(::remove(at("AREA.SQD").c_str()), 0);
  b::Base damaged = lost_base();
  damaged.remove_index();
  const std::string path = put(damaged);
  ASSERT_TRUE(velmora::testing::file_exists(at("AREA.SQI")));
  velmora::testing::write_file(at("AREA.SQD"), bytes_of(sound.data_bytes()));
  const RunResult r = run(path);
  EXPECT_EQ(r.console, name_field("area") + "lost frames, repaired: 12 kept, 0 left out\n");
  ASSERT_EQ(r.outcome, BaseOutcome::repaired);
  EXPECT_TRUE(read_file(at("AREA.SQI")) == bytes_of(sound.index_bytes()));
  EXPECT_FALSE(file_exists(at("AREA.SQI.damaged")));
}

TEST_F(RepairTest, ACopyKeptAsideIsNeverWrittenOverAndAlwaysWhole) {
  const b::Base damaged = lost_base();
  const std::string path = put(damaged);
  write_file(path + ".damaged", "an older copy");
  write_file(path + ".damaged.1", "another");
  write_file(at("area.sqi.damaged"), "an older index");
  // A copy that a crash cut short, under the name a copy is written under
  // until it is whole.
  write_file(path + ".damaged.0", "half a copy");
  const RunResult r = run_raw(path);
  ASSERT_EQ(r.outcome, BaseOutcome::repaired) << r.console;
  EXPECT_EQ(read_file(path + ".damaged"), "an older copy");
  EXPECT_EQ(read_file(path + ".damaged.1"), "another");
  EXPECT_TRUE(read_file(path + ".damaged.2") == bytes_of(damaged.data_bytes()));
  EXPECT_EQ(read_file(at("area.sqi.damaged")), "an older index");
  EXPECT_TRUE(read_file(at("area.sqi.damaged.1")) == bytes_of(damaged.index_bytes()));
  EXPECT_FALSE(file_exists(path + ".damaged.0") || file_exists(at("area.sqi.damaged.0")));
}

TEST_F(RepairTest, LeftoversBesideADamagedBase) {
  const b::Base damaged = lost_base();
  const std::string damaged_data = bytes_of(damaged.data_bytes());
  const std::string damaged_index = bytes_of(damaged.index_bytes());
  // What a repair of the base writes, made in a scratch folder.
  std::string repaired_data;
  std::string repaired_index;
  {
    const RunResult r = run_raw(put(damaged));
    ASSERT_EQ(r.outcome, BaseOutcome::repaired);
    repaired_data = read_file(at("area.sqd"));
    repaired_index = read_file(at("area.sqi"));
  }
  // A repair stopped before its renames: the pair written, the copies
  // kept; with a copy that is not the data file's bytes, a pair that no
  // repair of it left, judged by what it holds: gone when the damaged data
  // file holds every message of it, else kept aside; stale leftovers.
  std::string other_mail = repaired_data;
  other_mail[other_mail.size() - 1] ^= 1;  // a byte of the last message's text
  enum class After { finished, repaired, untouched, dropped, kept };
  struct Case {
    const char* name;
    std::string copy;  // "" for none
    std::string data_temp, index_temp;
    bool repair, check_only;
    std::string line;
    After after;
  };
  const std::string stale = "not a data file";
  const std::string repaired_line = "lost frames, repaired: 12 kept, 0 left out\n";
  const Case cases[] = {
      {"stopped repair, -r", damaged_data, repaired_data, repaired_index, true, false,
       "interrupted pack finished,    12 - ok   \n", After::finished},
      {"stopped repair, a pack without -r", damaged_data, repaired_data, repaired_index, false,
       false, "interrupted pack, not finished\n", After::untouched},
      {"stopped repair, a check", damaged_data, repaired_data, repaired_index, true, true,
       "interrupted pack, not finished\n", After::untouched},
      {"a pair beside another copy, -r", damaged_data.substr(1), repaired_data, repaired_index,
       true, false, repaired_line, After::repaired},
      {"a pair and no copy, -r", "", repaired_data, repaired_index, true, false, repaired_line,
       After::repaired},
      {"a pair and no copy, a pack without -r", "", repaired_data, repaired_index, false, false,
       "lost frames, use SQFIX\n", After::dropped},
      {"a pair and no copy, a check", "", repaired_data, repaired_index, true, true,
       "lost frames, use SQFIX\n", After::untouched},
      {"a pair holding mail the base lacks, -r", "", other_mail, repaired_index, true, false,
       "leftovers kept as area.kept1.sqd and area.kept1.sqi, " + repaired_line, After::kept},
      {"a pair holding mail the base lacks, a check", "", other_mail, repaired_index, true, true,
       "leftovers may hold mail, next pack keeps them aside, lost frames, use SQFIX\n",
       After::untouched},
      {"stale leftovers, -r", "", stale, "", true, false, repaired_line, After::repaired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_dir();
    const std::string path = put(damaged);
    if (!c.copy.empty()) write_file(path + ".damaged", c.copy);
    write_file(at("area.DqS"), c.data_temp);
    if (!c.index_temp.empty()) write_file(at("area.IqS"), c.index_temp);
    options.repair = c.repair;
    options.check_only = c.check_only;
    const RunResult r = run_raw(path);
    EXPECT_EQ(r.console, name_field("area") + c.line);
    const bool repaired =
        c.after == After::finished || c.after == After::repaired || c.after == After::kept;
    EXPECT_EQ(r.outcome, c.after == After::finished   ? BaseOutcome::unchanged
                         : c.after == After::repaired ? BaseOutcome::repaired
                                                      : BaseOutcome::broken);
    EXPECT_TRUE(read_file(path) == (repaired ? repaired_data : damaged_data));
    EXPECT_TRUE(read_file(at("area.sqi")) == (repaired ? repaired_index : damaged_index));
    if (c.after == After::untouched) {
      EXPECT_TRUE(read_file(at("area.DqS")) == c.data_temp);
    } else {
      EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
    }
    EXPECT_EQ(file_exists(at("area.kept1.sqd")), c.after == After::kept);
    if (c.after == After::kept) {
      EXPECT_TRUE(read_file(at("area.kept1.sqd")) == c.data_temp);
      EXPECT_TRUE(read_file(at("area.kept1.sqi")) == c.index_temp);
    }
  }
}

TEST_F(RepairTest, ARepairOfABaseWithoutAnIndexStoppedBetweenItsRenamesIsFinished) {
  // What the renames leave: the repaired data file in place, its index
  // beside it under the temporary name, no index of its own.
  b::Base base = sound_base();
  const PackedPair packed = packed_pair(base);
  write_file(at("area.sqd"), packed.packed_data);
  write_file(at("area.IqS"), packed.packed_index);
  write_file(at("area.sqd.damaged"), "the damaged data file");
  const RunResult r = run_raw(at("area.sqd"));
  EXPECT_EQ(r.console,
            name_field("area") + count_field(12) + "interrupted pack finished, " + count_field(12) +
                "ok   \n");
  EXPECT_TRUE(read_file(at("area.sqd")) == packed.packed_data);
  EXPECT_TRUE(read_file(at("area.sqi")) == packed.packed_index);
  EXPECT_EQ(velmora::testing::list_dir(dir.path()),
            (std::vector<std::string>{"area.sqd", "area.sqd.damaged", "area.sqi"}));
}

}  // namespace
}  // namespace velmora::enginetest
