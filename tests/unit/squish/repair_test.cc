// The repair of a damaged base (-r) on every kind of damage the base
// builder makes: what the line says, which messages the repaired pair
// holds and in which order, the number and hash of each one's record, the
// header, the copies kept aside, and a check of the result.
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
using velmora::testing::list_dir;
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

// The message bytes (message header, control and text) of file frame `f`.
std::string message_of(const b::Base& base, size_t f) {
  const b::Placed& p = base.frames()[f];
  return bytes_of(base.data_bytes()).substr(p.offset + base.sz_sqhdr(), p.extent - base.sz_sqhdr());
}

// Writes over the bytes at `at` a frame header of a message frame
// `msg_length` long that the check's scan does not take (its next link
// leads out of any file), as a message that quotes one holds it: only the
// repair, which looks at every signature, sees it.
void put_quoted_frame(b::Base& base, size_t at, uint32_t msg_length) {
  base.poke_u32(at + sqhdr::id, kSqHdrId);
  base.poke_u32(at + sqhdr::next_frame, 0xFFFFFF00u);
  base.poke_u32(at + sqhdr::prev_frame, 0);
  base.poke_u32(at + sqhdr::frame_length, msg_length);
  base.poke_u32(at + sqhdr::msg_length, msg_length);
  base.poke_u32(at + sqhdr::control_length, 0);
  base.poke_u32(at + sqhdr::frame_type, kFrameTypeMessage);
}

// A message the repaired base must hold: a file frame of the sound base,
// and the UMSGID its record must have.
struct Want {
  size_t frame;
  uint32_t umsgid;
};

// The message frames of the sound base `base` but those of `out`, with the
// UMSGIDs the builder gave them (their chain positions), in ascending
// order of it.
std::vector<Want> by_umsgid(const b::Base& base, const std::set<size_t>& out = {}) {
  std::vector<Want> wants;
  for (size_t pos = 1; pos <= base.chain().size(); ++pos) {
    if (out.count(frame_at(base, pos)) == 0) wants.push_back({frame_at(base, pos), uint32_t(pos)});
  }
  return wants;
}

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

// The message API's hash of a message's To name, for its index record.
uint32_t to_hash_of(const std::string& message) {
  const auto* xmsg = reinterpret_cast<const uint8_t*>(message.data());
  return to_name_hash(xmsg + xmsg::to, get_u32le(xmsg + xmsg::attr));
}

SQBASE header_of(const std::string& data) {
  SQBASE header;
  std::memcpy(header.bytes, data.data(), kSqBaseSize);
  return header;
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
    for (const std::string& name : list_dir(dir.path())) {
      ASSERT_EQ(::remove(at(name).c_str()), 0) << name;
    }
  }

  // Runs a repair of the damaged base and holds it to what a repair must
  // leave: the line, the copies, the messages of `wants` (file frames of
  // the sound base, with the bytes they hold in the damaged one) in that
  // order with their bytes, each record with the
  // UMSGID wanted and the hash of the message's To name, the UMSGIDs
  // ascending, the header's uid `uid` (0: one above the last UMSGID), and a
  // base that checks sound. Returns the repaired data file.
  std::string expect_repair(const b::Base& damaged, const std::string& verdict,
                            const std::vector<Want>& wants, uint32_t left_out, uint32_t uid = 0) {
    const std::string path = put(damaged);
    const RunResult r = run_raw(path);
    char tail[64];
    std::snprintf(tail, sizeof tail, "repaired: %zu kept, %u left out\n", wants.size(), left_out);
    EXPECT_EQ(r.console, name_field("area") + verdict + tail);
    EXPECT_EQ(r.outcome, BaseOutcome::repaired);

    EXPECT_TRUE(read_file(path + ".damaged") == bytes_of(damaged.data_bytes()));
    if (damaged.has_index()) {
      EXPECT_TRUE(read_file(at("area.sqi.damaged")) == bytes_of(damaged.index_bytes()));
    } else {
      EXPECT_FALSE(file_exists(at("area.sqi.damaged")));
    }
    EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));

    const std::string data = read_file(path);
    const std::string index = read_file(at("area.sqi"));
    const std::vector<Kept> kept = packed_frames(data, kApiSqHdr);
    EXPECT_EQ(kept.size(), wants.size());
    EXPECT_EQ(index.size(), wants.size() * kSqIdxSize);
    const auto* records = reinterpret_cast<const uint8_t*>(index.data());
    for (size_t k = 0; k < std::min(kept.size(), wants.size()) && k * kSqIdxSize < index.size();
         ++k) {
      SCOPED_TRACE("message " + std::to_string(k + 1));
      // The message header (dates, UMSGID) and the body, byte for byte.
      EXPECT_TRUE(kept[k].message == message_of(damaged, wants[k].frame));
      const SQIDX record = SQIDX::decode(records, static_cast<uint32_t>(k));
      EXPECT_EQ(record.ofs, kept[k].offset);
      EXPECT_EQ(record.umsgid, wants[k].umsgid);
      EXPECT_EQ(record.hash, to_hash_of(kept[k].message));
      if (k > 0) {
        EXPECT_GT(record.umsgid, SQIDX::decode(records, uint32_t(k - 1)).umsgid);
      }
    }
    const SQBASE header = header_of(data);
    EXPECT_EQ(header.num_msg(), wants.size());
    const uint32_t last = wants.empty() ? 0 : SQIDX::decode(records, uint32_t(wants.size() - 1)).umsgid;
    EXPECT_EQ(header.uid(), uid != 0 ? uid : last + 1);

    options.check_only = true;
    const RunResult check = run(path);
    options.check_only = false;
    EXPECT_EQ(check.console, name_field("area") + count_field(uint32_t(wants.size())) + "ok   \n");
    return data;
  }

  static constexpr uint16_t kApiSqHdr = kSqHdrFieldsSize;
};

TEST_F(RepairTest, EveryKindOfDamageKeepsEveryMessageWholeInAscendingUmsgid) {
  const b::Base sound = sound_base();
  const size_t n = sound.chain().size();
  // The message frame with the highest offset, and the free frame.
  const size_t last_in_file = sound.frames().size() - 1;
  const b::Placed& free_frame = sound.frames()[2];
  const uint32_t sz = sound.sz_sqhdr();
  struct Case {
    const char* name;
    std::function<void(b::Base&)> damage;
    std::string verdict;
    std::set<size_t> out;   // file frames left out
    uint32_t left_out;      // message frames the line counts as left out
  };
  const Case cases[] = {
      {"a next link into nowhere", [](b::Base& d) { d.break_next(5, 0xFFFFFF00u); },
       "lost frames, ", {}, 0},
      {"a next link into the middle of a frame",
       [&](b::Base& d) { d.break_next(5, sound.chain_offset(8) + 60); }, "lost frames, ", {}, 0},
      {"a wrong back link",
       [&](b::Base& d) { d.break_prev(7, sound.chain_offset(3)); }, "base damaged, ", {}, 0},
      {"a loop", [](b::Base& d) { d.make_loop(9, 2); }, "lost frames, ", {}, 0},
      {"a message no link reaches", [](b::Base& d) { d.orphan(6); }, "lost frames, ", {}, 0},
      {"a wrong count",
       [n](b::Base& d) {
         d.set_header_u32(sqbase::num_msg, static_cast<uint32_t>(n + 1));
         d.set_header_u32(sqbase::high_msg, static_cast<uint32_t>(n + 1));
       },
       "   12 - must be 13, ", {}, 0},
      {"a wrong last frame",
       [&](b::Base& d) { d.set_header_u32(sqbase::last_frame, sound.chain_offset(4)); },
       "base damaged, ", {}, 0},
      {"a message that runs into the next frame",
       [&](b::Base& d) { d.overlap_next(frame_at(sound, 4), 16); }, "overlapped frames, ",
       {frame_at(sound, 4)}, 1},
      {"a message that runs past the end of the file",
       [&](b::Base& d) { d.past_eof(last_in_file); }, "overlapped frames, ", {last_in_file}, 1},
      {"an overwritten frame header",
       [&](b::Base& d) {
         for (size_t i = 0; i < kSqHdrFieldsSize; i += 4) {
           d.poke_u32(sound.chain_offset(7) + i, 0x20202020u);
         }
       },
       "lost frames, ", {frame_at(sound, 7)}, 0},
      {"a file cut in the middle of its last frame",
       [&](b::Base& d) {
         const b::Placed& p = sound.frames()[last_in_file];
         d.cut(p.offset + sz + kXmsgSize + 30);
       },
       "overlapped frames, ", {last_in_file}, 1},
      {"a message header of zero bytes, as a writer that stopped leaves it",
       [&](b::Base& d) {
         for (size_t i = 0; i < kXmsgWrittenSize; ++i) d.poke_u8(sound.chain_offset(3) + sz + i, 0);
         d.orphan(3);
       },
       "lost frames, ", {frame_at(sound, 3)}, 1},
      {"a frame header quoted in a message kept",
       [&](b::Base& d) {
         put_quoted_frame(d, sound.chain_offset(4) + sz + kXmsgWrittenSize + 20, kXmsgWrittenSize);
         d.orphan(9);
       },
       "lost frames, ", {}, 0},
      {"a frame header quoted in a killed message",
       [&](b::Base& d) {
         put_quoted_frame(d, free_frame.offset + sz + kXmsgWrittenSize + 10, kXmsgWrittenSize + 2);
         d.orphan(9);
       },
       "lost frames, ", {}, 0},
      {"the same where no free chain reaches the killed message any more",
       [&](b::Base& d) {
         put_quoted_frame(d, free_frame.offset + sz + kXmsgWrittenSize + 10, kXmsgWrittenSize + 2);
         d.set_header_u32(sqbase::free_frame, 0);
         d.set_header_u16(sqbase::len, 0);
       },
       "bad header, ", {}, 0},
      {"wrong counts in the header",
       [](b::Base& d) { d.set_header_u32(sqbase::high_msg, 40); }, "bad header, ", {}, 0},
      {"an index out of step", [](b::Base& d) { d.poke_index_u32(3 * kSqIdxSize, 999); },
       "   12 - sync error, ", {}, 0},
      {"no index", [](b::Base& d) { d.remove_index(); }, "   12 - open error, ", {}, 0},
      {"an index of the wrong length", [](b::Base& d) { d.cut_index(12 * kSqIdxSize - 5); },
       "   12 - read error, ", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_dir();
    b::Base damaged = sound;
    c.damage(damaged);
    expect_repair(damaged, c.verdict, by_umsgid(sound, c.out), c.left_out);
  }
}

TEST_F(RepairTest, EveryCutOfTheLastFrameLeavesItOutOnceItsHeaderIsWhole) {
  // The file cut at every length from the last frame's signature to its
  // end: once its whole frame header stands, the frame is counted as left
  // out, however little of its message header stands with it.
  const b::Base sound = sound_base();
  const size_t last = sound.frames().size() - 1;
  const b::Placed& p = sound.frames()[last];
  std::map<uint32_t, int> counted;
  for (size_t cut = p.offset + 4; cut < p.offset + p.extent; ++cut) {
    SCOPED_TRACE(cut - p.offset);
    clear_dir();
    b::Base damaged = sound;
    damaged.cut(cut);
    // A check sees the frame only once its message header stands too.
    const std::string verdict = cut >= p.offset + sound.sz_sqhdr() + kXmsgWrittenSize
                                    ? "overlapped frames, "
                                    : "lost frames, ";
    const uint32_t left_out = cut >= p.offset + kSqHdrFieldsSize ? 1 : 0;
    expect_repair(damaged, verdict, by_umsgid(sound, {last}), left_out);
    ++counted[left_out];
  }
  EXPECT_EQ(counted[0], int(kSqHdrFieldsSize - 4));
}

TEST_F(RepairTest, TextInTheRoomAFrameKeptSetsAsideIsNoFrame) {
  // A message with room set aside behind it (a reused free frame) whose
  // old bytes hold a frame header: neither kept nor counted as left out.
  b::BasePlan plan = b::sound_plan(6, 21);
  plan.frames[2].slack = 600;
  b::Base sound = b::layout(plan);
  const b::Placed& p = sound.frames()[2];
  b::Base damaged = sound;
  put_quoted_frame(damaged, p.offset + p.extent + 100, kXmsgWrittenSize + 40);
  damaged.orphan(5);
  expect_repair(damaged, "lost frames, ", by_umsgid(sound), 0);
}

TEST_F(RepairTest, EachMessageKeepsTheUmsgidItWasWrittenWith) {
  const b::Base sound = sound_base();
  const uint32_t sz = sound.sz_sqhdr();
  // Where the UMSGID of the message at chain position `pos` stands in its
  // message header, and its attribute word.
  auto umsgid_at = [&](size_t pos) { return sound.chain_offset(pos) + sz + xmsg::umsgid; };
  auto attr_at = [&](size_t pos) { return sound.chain_offset(pos) + sz + xmsg::attr; };
  // The chain positions in the order their messages come out, each with
  // its UMSGID.
  auto wants = [&](std::vector<std::pair<size_t, uint32_t>> by_pos) {
    std::vector<Want> out;
    for (const auto& [pos, umsgid] : by_pos) out.push_back({frame_at(sound, pos), umsgid});
    return out;
  };
  auto plain = [&](std::set<size_t> moved) {
    std::vector<std::pair<size_t, uint32_t>> out;
    for (size_t pos = 1; pos <= 12; ++pos) {
      if (moved.count(pos) == 0) out.push_back({pos, uint32_t(pos)});
    }
    return out;
  };
  auto plus = [](std::vector<std::pair<size_t, uint32_t>> v,
                 std::vector<std::pair<size_t, uint32_t>> tail) {
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    const char* name;
    std::function<void(b::Base&)> damage;
    std::vector<std::pair<size_t, uint32_t>> order;
    uint32_t uid;  // 0: one above the last
  };
  const Case cases[] = {
      {"a header without its UMSGID takes its old record's",
       [&](b::Base& d) { d.poke_u32(attr_at(4), 0); }, plain({}), 0},
      {"an old record's UMSGID zeroed: the header's is taken",
       [&](b::Base& d) {
         for (uint32_t i = 0; i < 12; ++i) d.poke_index_u32(i * kSqIdxSize + sqidx::umsgid, 0);
       },
       plain({}), 0},
      {"last night's index: the headers' UMSGIDs are taken",
       [&](b::Base& d) {
         for (uint32_t i = 0; i < 12; ++i) {
           d.poke_index_u32(i * kSqIdxSize + sqidx::umsgid, 12 - i);
         }
       },
       plain({}), 0},
      {"neither header nor record keeps one: numbered after the highest",
       [&](b::Base& d) {
         d.poke_u32(attr_at(3), 0);
         d.remove_index();
       },
       plus(plain({3}), {{3, 13}}), 0},
      {"two messages with one UMSGID: the second takes its record's",
       [&](b::Base& d) { d.poke_u32(umsgid_at(8), 2); }, plain({}), 0},
      {"two messages with one UMSGID and no index: the second numbered after",
       [&](b::Base& d) {
         d.poke_u32(umsgid_at(8), 2);
         d.remove_index();
       },
       plus(plain({8}), {{8, 13}}), 0},
      {"0xFFFFFFFE would leave no uid: the record's is taken",
       [&](b::Base& d) { d.poke_u32(umsgid_at(5), 0xFFFFFFFEu); }, plain({}), 0},
      {"0xFFFFFFFE and no index: numbered after the highest",
       [&](b::Base& d) {
         d.poke_u32(umsgid_at(5), 0xFFFFFFFEu);
         d.remove_index();
       },
       plus(plain({5}), {{5, 13}}), 0},
      {"a high UMSGID that leaves room for the messages numbered after it",
       [&](b::Base& d) {
         d.poke_u32(umsgid_at(12), 0xFFFFFFFBu);
         d.poke_u32(attr_at(1), 0);
         d.remove_index();
       },
       plus(plus(plain({1, 12}), {{12, 0xFFFFFFFBu}}), {{1, 0xFFFFFFFCu}}), 0xFFFFFFFDu},
      {"one that leaves none is not taken",
       [&](b::Base& d) {
         d.poke_u32(umsgid_at(12), 0xFFFFFFFCu);
         d.poke_u32(attr_at(1), 0);
         d.poke_u32(attr_at(2), 0);
         d.remove_index();
       },
       plus(plain({1, 2, 12}), {{1, 12}, {2, 13}, {12, 14}}), 0},
      {"an old header's higher uid stays",
       [&](b::Base& d) { d.set_header_u32(sqbase::uid, 5000); }, plain({}), 5000},
      {"an old uid of 0xFFFFFFFF does not",
       [&](b::Base& d) { d.set_header_u32(sqbase::uid, 0xFFFFFFFFu); }, plain({}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_dir();
    b::Base damaged = sound;
    c.damage(damaged);
    damaged.orphan(10);  // the damage that makes it a repair
    expect_repair(damaged, "lost frames, ", wants(c.order), 0, c.uid);
  }
}

TEST_F(RepairTest, AHeaderThatFailsIsMendedOrMadeAnew) {
  b::BasePlan plan = plan_with_free_frame(12, 5);
  plan.skip_msg = 3;
  plan.max_msg = 200;
  plan.keep_days = 30;
  plan.name = "ECHO.AREA";
  plan.carried_pattern = true;
  const b::Base sound = b::layout(plan);
  const std::string sound_header = bytes_of(sound.data_bytes()).substr(0, kSqBaseSize);
  struct Case {
    const char* name;
    std::function<void(b::Base&)> damage;
    std::set<size_t> out;
    bool kept;  // the header's other bytes (purge limits, name) are kept
  };
  const Case cases[] = {
      {"num_msg and high_msg differ", [](b::Base& d) { d.set_header_u32(sqbase::num_msg, 2); },
       {}, true},
      {"a zeroed len", [](b::Base& d) { d.set_header_u16(sqbase::len, 0); }, {}, false},
      {"a frame header size no base has",
       [](b::Base& d) { d.set_header_u16(sqbase::sz_sqhdr, 1025); }, {}, false},
      {"a zeroed first block, which takes the first frame's header with it",
       [&](b::Base& d) {
         for (size_t i = 0; i < 512; ++i) d.poke_u8(i, 0);
       },
       {0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_dir();
    b::Base damaged = sound;
    c.damage(damaged);
    const std::string data = expect_repair(damaged, "bad header, ", by_umsgid(sound, c.out), 0);
    const SQBASE header = header_of(data);
    EXPECT_EQ(header.len(), kSqBaseSize);
    EXPECT_EQ(header.sz_sqhdr(), kSqHdrFieldsSize);
    EXPECT_EQ(header.high_msg(), header.num_msg());
    EXPECT_EQ(header.free_frame(), 0u);
    if (c.kept) {
      // Everything a pack carries over, the purge limits among it.
      SQBASE want = header_of(sound_header);
      EXPECT_EQ(header.skip_msg(), 3u);
      EXPECT_EQ(header.max_msg(), 200u);
      EXPECT_EQ(header.keep_days(), 30u);
      EXPECT_EQ(data.substr(sqbase::name, kSqBaseNameSize), sound_header.substr(sqbase::name, kSqBaseNameSize));
      EXPECT_EQ(data.substr(sqbase::sz_sqhdr, kSqBaseSize - sqbase::sz_sqhdr),
                sound_header.substr(sqbase::sz_sqhdr, kSqBaseSize - sqbase::sz_sqhdr));
      (void)want;
    } else {
      // As the message API makes a header: nothing but what the frames give.
      EXPECT_EQ(header.skip_msg(), 0u);
      EXPECT_EQ(header.max_msg(), 0u);
      EXPECT_EQ(header.keep_days(), 0u);
      EXPECT_EQ(data.substr(sqbase::name, kSqBaseNameSize), std::string(kSqBaseNameSize, '\0'));
    }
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
      {"a data file shorter than its header",
       [] {
         b::Base base = lost_base();
         base.cut(200);
         return base;
       },
       false, true, false, "read error\n"},
      {"a check", lost_base, true, true, false, "lost frames, use SQFIX\n"},
      {"a pack without -r", lost_base, false, false, false, "lost frames, use SQFIX\n"},
      {"a case twin", lost_base, false, true, true, "lost frames, use SQFIX\n"},
      {"a header that fails, checked",
       [] {
         b::Base base = lost_base();
         base.set_header_u16(sqbase::len, 0);
         return base;
       },
       true, true, false, "bad header\n"},
      {"a header that fails, a pack without -r",
       [] {
         b::Base base = lost_base();
         base.set_header_u32(sqbase::num_msg, 1);
         return base;
       },
       false, false, false, "bad header\n"},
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
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"area.sqd", "area.sqi"}));
  }
  options.check_only = false;
  options.repair = true;
  case_twin = false;

  // A file whose header is gone and that holds no message frame may be no
  // base at all: it is not made into an empty one.
  clear_dir();
  write_file(at("area.sqd"), std::string(4000, 'x'));
  write_file(at("area.sqi"), "");
  const RunResult none = run(at("area.sqd"));
  EXPECT_EQ(none.console, name_field("area") + "bad header, no message found\n");
  EXPECT_EQ(none.outcome, BaseOutcome::broken);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"area.sqd", "area.sqi"}));

  // An index of its own that cannot be opened can be neither copied aside
  // nor carried over, and is not replaced.
  clear_dir();
  host.fail_on_path(HostOp::open_file, ".sqi", 1, HostStatus::denied);
  const RunResult unopened = run(put(lost_base()));
  host.clear_faults();
  EXPECT_EQ(unopened.console, name_field("area") + "lost frames, open error\n");
  EXPECT_EQ(unopened.outcome, BaseOutcome::broken);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"area.sqd", "area.sqi"}));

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
  ASSERT_TRUE(file_exists(at("AREA.SQI")));
  write_file(at("AREA.SQD"), bytes_of(sound.data_bytes()));
  const RunResult r = run(path);
  EXPECT_EQ(r.console, name_field("area") + "lost frames, repaired: 12 kept, 0 left out\n");
  ASSERT_EQ(r.outcome, BaseOutcome::repaired);
  EXPECT_TRUE(read_file(at("AREA.SQI")) == bytes_of(sound.index_bytes()));
  EXPECT_FALSE(file_exists(at("AREA.SQI.damaged")));
}

TEST_F(RepairTest, TheCopiesOfOneRepairShareOneNumberAndAreNeverWrittenOver) {
  const b::Base damaged = lost_base();
  const std::string data = bytes_of(damaged.data_bytes());
  const std::string index = bytes_of(damaged.index_bytes());
  struct Case {
    const char* name;
    std::vector<std::string> standing;  // files that stand beside the base
    bool indexed;
    std::string copies;  // the ending both copies take
    std::string line_end;
  };
  const Case cases[] = {
      {"none yet", {}, true, ".damaged", "\n"},
      {"an older pair", {"area.sqd.damaged", "area.sqi.damaged"}, true, ".damaged.1",
       ", copies .damaged.1\n"},
      // The number is free for the data file's copy but not the index's,
      // and the other way round: the copies take the next number free for
      // both.
      {"numbers taken apart",
       {"area.sqd.damaged", "area.sqd.damaged.1", "area.sqi.damaged", "area.sqi.damaged.3"}, true,
       ".damaged.2", ", copies .damaged.2\n"},
      {"only the index's copy stands", {"area.sqi.damaged"}, true, ".damaged.1",
       ", copies .damaged.1\n"},
      // Without an index only the data file is copied, under a number free
      // for the index's copy too: no older index copy can be mistaken for
      // this repair's.
      {"no index, beside an older index copy", {"area.sqi.damaged"}, false, ".damaged.1",
       ", copies .damaged.1\n"},
      // A copy that a crash cut short, under the name a copy is written
      // under until it is whole.
      {"a partial copy", {"area.sqd.damaged.0", "area.sqi.damaged.0"}, true, ".damaged", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_dir();
    b::Base base = damaged;
    if (!c.indexed) base.remove_index();
    const std::string path = put(base);
    for (const std::string& name : c.standing) write_file(at(name), "older " + name);
    const RunResult r = run_raw(path);
    EXPECT_EQ(r.console, name_field("area") + "lost frames, repaired: 12 kept, 0 left out" + c.line_end);
    ASSERT_EQ(r.outcome, BaseOutcome::repaired) << r.console;
    for (const std::string& name : c.standing) {
      if (!name.ends_with(".damaged.0")) {
        EXPECT_EQ(read_file(at(name)), "older " + name);
      }
    }
    EXPECT_TRUE(read_file(at("area.sqd" + c.copies)) == data);
    if (c.indexed) {
      EXPECT_TRUE(read_file(at("area.sqi" + c.copies)) == index);
    } else {
      EXPECT_FALSE(file_exists(at("area.sqi" + c.copies)));
    }
    EXPECT_FALSE(file_exists(at("area.sqd.damaged.0")) || file_exists(at("area.sqi.damaged.0")));
  }
}

TEST_F(RepairTest, ANameTooLongForItsCopiesSaysSo) {
  // A file name of 255 bytes is the longest a name may be; the copies need
  // 8 more (".damaged"), and 10 while they are written (".damaged.0").
  struct Case {
    size_t stem;  // bytes of the stem, behind which ".sqd" ends the name
    bool fits;
  };
  for (const Case c : {Case{241, true}, Case{242, false}, Case{251, false}}) {
    SCOPED_TRACE(c.stem);
    clear_dir();
    const std::string stem(c.stem, 'a');
    b::Base base = lost_base();
    ASSERT_TRUE(base.write_files(dir.path(), stem));
    const RunResult r = run_raw(at(stem + ".sqd"));
    const std::string shown = name_field(stem) + "lost frames, ";
    if (c.fits) {
      EXPECT_EQ(r.console, shown + "repaired: 12 kept, 0 left out\n");
    } else {
      EXPECT_EQ(r.console, shown + "name too long for its copies\n");
      EXPECT_EQ(r.outcome, BaseOutcome::broken);
      EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{stem + ".sqd", stem + ".sqi"}));
    }
  }
}

TEST_F(RepairTest, LeftoversBesideADamagedBase) {
  // The base damaged in its chain, in its header, in its index alone, and
  // without an index; for each, what a pack without -r says beside the
  // pair a stopped repair left, and what a repair says.
  struct Damage {
    const char* name;
    std::function<void(b::Base&)> apply;
    std::string count;     // the count a sound data file's line begins with
    std::string unasked;   // the line of a pack without -r beside a stopped repair
    std::string repaired;  // the line of a repair
  };
  const std::string count = count_field(12);
  const std::string waiting = "interrupted pack, not finished\n";
  const Damage damages[] = {
      {"a lost message", [](b::Base& d) { d.orphan(6); }, "", waiting,
       "lost frames, repaired: 12 kept, 0 left out\n"},
      {"a header whose counts differ", [](b::Base& d) { d.set_header_u32(sqbase::num_msg, 3); },
       "", waiting, "bad header, repaired: 12 kept, 0 left out\n"},
      {"an index out of step", [](b::Base& d) { d.poke_index_u32(3 * kSqIdxSize, 999); }, count,
       count + waiting, count + "sync error, repaired: 12 kept, 0 left out\n"},
      {"no index", [](b::Base& d) { d.remove_index(); }, count, count + waiting,
       count + "open error, repaired: 12 kept, 0 left out\n"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    b::Base damaged = sound_base();
    damage.apply(damaged);
    const std::string damaged_data = bytes_of(damaged.data_bytes());
    const std::string damaged_index = bytes_of(damaged.index_bytes());
    // What a repair of the base writes, made in a scratch folder.
    clear_dir();
    const RunResult made = run_raw(put(damaged));
    ASSERT_EQ(made.console, name_field("area") + damage.repaired);
    const std::string repaired_data = read_file(at("area.sqd"));
    const std::string repaired_index = read_file(at("area.sqi"));
    // A repair stopped before its renames: the pair written, the copies
    // kept; with copies that are not the base's files, a pair that no
    // repair of it left; stale leftovers.
    struct Case {
      const char* name;
      std::string data_copy;   // "" for none
      std::string index_copy;  // "" for none
      std::string data_temp, index_temp;
      bool repair, check_only;
      std::string line;  // "": a pair no repair of the base left
      bool ends_repaired;  // the repaired pair stands afterwards
    };
    const std::string finished =
        damage.count + "interrupted pack finished, " + count + "ok   \n";
    const Case cases[] = {
        {"stopped repair, -r", damaged_data, damaged_index, repaired_data, repaired_index, true,
         false, finished, true},
        {"stopped repair, a pack without -r", damaged_data, damaged_index, repaired_data,
         repaired_index, false, false, damage.unasked, false},
        {"stopped repair, a check", damaged_data, damaged_index, repaired_data, repaired_index,
         true, true, damage.count + waiting, false},
        {"a pair beside another data file's copy", damaged_data.substr(1), damaged_index,
         repaired_data, repaired_index, true, false, "", false},
        {"a pair beside another index's copy", damaged_data, damaged_index + "x", repaired_data,
         repaired_index, true, false, "", false},
        {"stale leftovers, -r", "", "", "not a data file", "", true, false, damage.repaired, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      clear_dir();
      const std::string path = put(damaged);
      if (!c.data_copy.empty()) write_file(path + ".damaged", c.data_copy);
      if (!c.index_copy.empty() && damaged.has_index()) {
        write_file(at("area.sqi.damaged"), c.index_copy);
      }
      write_file(at("area.DqS"), c.data_temp);
      if (!c.index_temp.empty()) write_file(at("area.IqS"), c.index_temp);
      options.repair = c.repair;
      options.check_only = c.check_only;
      const RunResult r = run_raw(path);
      options.repair = true;
      options.check_only = false;
      if (c.line.empty()) {
        // Not the stopped repair's: never put in place as one. (Beside a
        // base without an index the other index copy is no copy of it.)
        if (damaged.has_index() || c.data_copy != damaged_data) {
          EXPECT_EQ(r.console.find("interrupted pack finished"), std::string::npos) << r.console;
        }
        continue;
      }
      EXPECT_EQ(r.console, name_field("area") + c.line);
      if (c.ends_repaired) {
        EXPECT_TRUE(read_file(path) == repaired_data);
        EXPECT_TRUE(read_file(at("area.sqi")) == repaired_index);
        EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
      } else {
        EXPECT_EQ(r.outcome, BaseOutcome::broken);
        EXPECT_TRUE(read_file(path) == damaged_data);
        EXPECT_TRUE(read_file(at("area.DqS")) == c.data_temp);
      }
    }
  }
}

// Leftovers beside a damaged base that no repair of it left are judged by
// what they hold: gone when the damaged data file holds every message of
// them, else kept aside as a base of their own before the repair; a check
// says so and touches nothing.
TEST_F(RepairTest, LeftoversNoRepairLeftAreJudgedByWhatTheyHold) {
  const b::Base damaged = lost_base();
  const std::string damaged_data = bytes_of(damaged.data_bytes());
  const std::string damaged_index = bytes_of(damaged.index_bytes());
  std::string repaired_data;
  std::string repaired_index;
  {
    const RunResult r = run_raw(put(damaged));
    ASSERT_EQ(r.outcome, BaseOutcome::repaired);
    repaired_data = read_file(at("area.sqd"));
    repaired_index = read_file(at("area.sqi"));
  }
  std::string other_mail = repaired_data;
  other_mail[other_mail.size() - 1] ^= 1;  // a byte of the last message's text
  enum class After { repaired, untouched, dropped, kept };
  struct Case {
    const char* name;
    std::string copy;  // "" for none
    std::string data_temp;
    bool repair, check_only;
    std::string line;
    After after;
  };
  const std::string repaired_line = "lost frames, repaired: 12 kept, 0 left out\n";
  const Case cases[] = {
      {"a pair beside another copy, -r", damaged_data.substr(1), repaired_data, true, false,
       "lost frames, repaired: 12 kept, 0 left out, copies .damaged.1\n", After::repaired},
      {"a pair and no copy, -r", "", repaired_data, true, false, repaired_line, After::repaired},
      {"a pair and no copy, a pack without -r", "", repaired_data, false, false,
       "lost frames, use SQFIX\n", After::dropped},
      {"a pair and no copy, a check", "", repaired_data, true, true, "lost frames, use SQFIX\n",
       After::untouched},
      {"a pair holding mail the base lacks, -r", "", other_mail, true, false,
       "leftovers kept as area.kept1.sqd and area.kept1.sqi, " + repaired_line, After::kept},
      {"a pair holding mail the base lacks, a check", "", other_mail, true, true,
       "leftovers may hold mail, next pack keeps them aside, lost frames, use SQFIX\n",
       After::untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_dir();
    const std::string path = put(damaged);
    if (!c.copy.empty()) write_file(path + ".damaged", c.copy);
    write_file(at("area.DqS"), c.data_temp);
    write_file(at("area.IqS"), repaired_index);
    options.repair = c.repair;
    options.check_only = c.check_only;
    const RunResult r = run_raw(path);
    options.repair = true;
    options.check_only = false;
    EXPECT_EQ(r.console, name_field("area") + c.line);
    const bool repaired = c.after == After::repaired || c.after == After::kept;
    EXPECT_EQ(r.outcome, c.after == After::repaired ? BaseOutcome::repaired : BaseOutcome::broken);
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
      EXPECT_TRUE(read_file(at("area.kept1.sqi")) == repaired_index);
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
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"area.sqd", "area.sqd.damaged", "area.sqi"}));
}

}  // namespace
}  // namespace velmora::enginetest
