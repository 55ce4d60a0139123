// Packing, driven through process_base: the packed data file and the
// rebuilt index are compared byte for byte with what an independent packer
// in this file makes of the same bytes, over a table of bases (free frames,
// drops at the head, middle and end, every message dropped, shuffled and
// reversed chains, frame header sizes, sector edges, index shapes); the
// whole status line; the index tests that stop a pack; the message-API
// bases; repacking; and the batching of output over one to four write
// buffers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"

#ifndef VELMORA_FIXTURES
#define VELMORA_FIXTURES "tests/fixtures"
#endif

namespace velmora::enginetest {
namespace {

using velmora::testing::file_exists;
using velmora::testing::list_dir;
using velmora::testing::read_file;

// ---- An independent packer ----------------------------------------------------

uint32_t u32_at(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

void put_u32_at(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string u32_text(uint32_t v) {
  std::string s(4, '\0');
  put_u32_at(s, 0, v);
  return s;
}

// The message API's hash of the To field `to` (36 bytes): the bytes up to
// the first zero byte, ASCII capitals made small; the top bit for a read
// message.
uint32_t api_to_hash(const std::string& to, uint32_t attr) {
  uint32_t h = 0;
  for (size_t i = 0; i < 36 && i < to.size() && to[i] != '\0'; ++i) {
    uint32_t c = static_cast<uint8_t>(to[i]);
    if (c >= 'A' && c <= 'Z') c += 32;
    h = (h << 4) + c;
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) {
      h |= g >> 24;
      h |= g;
    }
  }
  h &= 0x7FFFFFFFu;
  if (attr & 0x0004) h |= 0x80000000u;
  return h;
}

// What a pack must leave, worked out from the old bytes and the chain
// positions (from 1) to drop.
struct Packed {
  std::string data;
  std::string index;
  uint32_t count = 0;           // messages in the old chain
  std::vector<uint32_t> kept;   // old chain positions kept, in order
  uint32_t made = 0;            // index records made
  bool in_step = true;          // every kept message's record held its old offset
};

Packed reference_pack(const std::string& data, const std::string& index,
                      const std::set<uint32_t>& drops) {
  Packed p;
  const uint32_t sz = static_cast<uint8_t>(data[130]) | static_cast<uint8_t>(data[131]) << 8;
  std::vector<uint32_t> chain;  // old offsets in chain order
  for (uint32_t at = u32_at(data, 104); at != 0 && chain.size() <= data.size() / 4;
       at = u32_at(data, at + 4)) {
    chain.push_back(at);
  }
  p.count = static_cast<uint32_t>(chain.size());
  std::vector<uint32_t> fresh(chain.size(), 0);  // new offsets
  p.data = data.substr(0, 256);
  uint32_t previous = 0;
  for (uint32_t k = 0; k < p.count; ++k) {
    if (drops.count(k + 1) != 0) continue;
    const uint32_t length = u32_at(data, chain[k] + 16);
    std::string frame = data.substr(chain[k], sz + length);
    put_u32_at(frame, 12, length);
    put_u32_at(frame, 8, previous);
    fresh[k] = previous = static_cast<uint32_t>(p.data.size());
    p.data += frame;
    p.kept.push_back(k + 1);
  }
  for (size_t i = 0; i < p.kept.size(); ++i) {
    const uint32_t next = i + 1 < p.kept.size() ? fresh[p.kept[i + 1] - 1] : 0;
    put_u32_at(p.data, fresh[p.kept[i] - 1] + 4, next);
  }
  const auto kept = static_cast<uint32_t>(p.kept.size());
  put_u32_at(p.data, 4, kept);
  put_u32_at(p.data, 8, kept);
  put_u32_at(p.data, 104, kept != 0 ? 256 : 0);
  put_u32_at(p.data, 108, kept != 0 ? fresh[p.kept.back() - 1] : 0);
  put_u32_at(p.data, 112, 0);
  put_u32_at(p.data, 116, 0);
  put_u32_at(p.data, 120, static_cast<uint32_t>(p.data.size()));

  const size_t held = index.size() / 12;
  std::set<uint32_t> used;  // UMSGIDs of the records so far
  for (size_t i = 0; i < held && i < chain.size(); ++i) {
    if (drops.count(static_cast<uint32_t>(i + 1)) != 0) continue;
    std::string record = index.substr(i * 12, 12);
    if (u32_at(record, 0) != chain[i]) p.in_step = false;
    put_u32_at(record, 0, fresh[i]);
    used.insert(u32_at(record, 4));
    p.index += record;
  }
  // A made record takes the UMSGID the message header keeps (attribute
  // 0x00020000) when it is not 0, below the header's uid and not used yet;
  // else the next uid. Its hash is the To name's, from a message header
  // that lies whole in the frame.
  const uint32_t header_uid = u32_at(data, 20);
  uint32_t uid = header_uid;
  for (size_t k = held; k < chain.size(); ++k) {
    if (drops.count(static_cast<uint32_t>(k + 1)) != 0) continue;
    uint32_t umsgid = 0;
    uint32_t hash = 0;
    if (u32_at(data, chain[k] + 16) >= 238) {
      const uint32_t xmsg = chain[k] + sz;
      const uint32_t attr = u32_at(data, xmsg);
      if (attr & 0x00020000) umsgid = u32_at(data, xmsg + 214);
      hash = api_to_hash(data.substr(xmsg + 40, 36), attr);
    }
    if (umsgid == 0 || umsgid >= header_uid || used.count(umsgid) != 0) umsgid = uid++;
    used.insert(umsgid);
    p.index += u32_text(fresh[k]) + u32_text(umsgid) + u32_text(hash);
    ++p.made;
  }
  put_u32_at(p.data, 20, uid);
  return p;
}

// ---- The status line ------------------------------------------------------------

std::string format(const char* f, unsigned a) {
  char text[64];
  std::snprintf(text, sizeof text, f, a);
  return text;
}

// "%5u -> %5u" in place for kept frames 1, 17, 33 and on.
std::string pack_progress(const std::vector<uint32_t>& kept) {
  std::string out;
  for (size_t i = 0; i < kept.size(); i += 16) {
    char text[64];
    std::snprintf(text, sizeof text, "%5u -> %5u", kept[i], static_cast<unsigned>(i + 1));
    out += in_place(text);
  }
  return out;
}

// The line of a base that packs, from its display name to the line end.
std::string packed_line(const std::string& name, const Packed& p, uint64_t old_size,
                        bool quiet) {
  const uint64_t new_size = p.data.size() + p.index.size();
  char sizes[96];
  std::snprintf(sizes, sizeof sizes, "%4lluK -> %4lluK (%llu%%)\n",
                static_cast<unsigned long long>(old_size / 1024),
                static_cast<unsigned long long>(new_size / 1024),
                static_cast<unsigned long long>(new_size * 100 / old_size));
  return name_field(name) + (quiet ? "" : counters(p.count)) + count_field(p.count) +
         format("\b> %5u: SQD ", static_cast<unsigned>(p.kept.size())) +
         (quiet ? "" : pack_progress(p.kept)) + "done - SQI " +
         (p.made != 0 ? format("add %u - ", p.made) : "") + "done: " + sizes;
}

// ---- Bases ----------------------------------------------------------------------

const uint32_t kOld = b::dos_stamp(2020, 1, 1, 12, 0, 0);
const uint32_t kFresh = b::dos_stamp(2024, 6, 10, 12, 0, 0);
constexpr uint32_t kDays = 30;

// Dates the messages so that a days limit of kDays drops exactly the chain
// positions in `drops`, and lays the plan out.
b::Base dated(b::BasePlan plan, const std::set<uint32_t>& drops) {
  const b::Base first = b::layout(plan);
  for (size_t k = 0; k < first.chain().size(); ++k) {
    b::Message& m = plan.frames[first.chain()[k]].msg;
    m.date_written = drops.count(static_cast<uint32_t>(k + 1)) != 0 ? kOld : kFresh;
    m.date_arrived = 0;
  }
  return b::layout(plan);
}

b::Frame text_frame(size_t text, uint64_t seed) {
  b::Frame f;
  f.msg = bare_message();
  f.msg.text = b::text_body(text, seed);
  return f;
}

b::Frame free_frame(size_t text, uint64_t seed) {
  b::Frame f = text_frame(text, seed);
  f.kind = b::FrameKind::free;
  return f;
}

// Five messages between free frames, with slack, gaps and filler at the
// end, and every carried-over header stretch patterned.
b::BasePlan mixed_plan(uint16_t sz_sqhdr = kSqHdrFieldsSize) {
  b::BasePlan plan;
  plan.sz_sqhdr = sz_sqhdr;
  plan.carried_pattern = true;
  plan.word2 = 0x1234;
  plan.name = "mixed";
  plan.frames.push_back(text_frame(700, 1));
  plan.frames.push_back(free_frame(300, 2));
  plan.frames.push_back(text_frame(90, 3));
  plan.frames.back().slack = 77;
  plan.frames.back().word26 = 0xBEEF;
  plan.frames.push_back(text_frame(1500, 4));
  plan.frames.back().gap_before = 33;
  plan.frames.push_back(free_frame(10, 5));
  plan.frames.push_back(text_frame(0, 6));
  plan.frames.back().slack = 512;
  plan.frames.push_back(text_frame(2600, 7));
  plan.tail_gap = 100;
  return plan;
}

// A base whose last frame starts on a sector boundary, is a whole number of
// sectors long and ends the file: its read asks one sector more than the
// file holds.
b::BasePlan sector_end_plan() {
  b::BasePlan plan;
  plan.frames.push_back(free_frame(200, 4));
  plan.frames.push_back(text_frame(500, 1));
  plan.frames.push_back(text_frame(1000, 2));  // crosses several sectors
  plan.frames.push_back(text_frame(1024 - kSqHdrFieldsSize - kXmsgWrittenSize, 3));
  const b::Base probe = b::layout(plan);
  const uint32_t at = probe.frames()[3].offset;
  plan.frames[3].gap_before = (512 - at % 512) % 512;
  return plan;
}

struct PackCase {
  const char* stem;
  std::function<b::BasePlan()> plan;
  std::set<uint32_t> drops;
  std::function<void(b::Base&)> damage;  // may be empty
};

std::vector<PackCase> pack_cases() {
  auto with = [](b::BasePlan plan, auto change) {
    change(plan);
    return plan;
  };
  std::vector<PackCase> cases;
  cases.push_back({"freeonly", [] { return mixed_plan(); }, {}, {}});
  cases.push_back({"alldropped", [] { return mixed_plan(); }, {1, 2, 3, 4, 5}, {}});
  cases.push_back({"firstdrop", [] { return mixed_plan(); }, {1}, {}});
  cases.push_back({"lastdrops", [] { return mixed_plan(); }, {4, 5}, {}});
  cases.push_back({"thirdoffive", [] { return mixed_plan(); }, {3}, {}});
  cases.push_back({"shuffled",
                   [=] {
                     return with(mixed_plan(), [](b::BasePlan& p) {
                       p.order = b::ChainOrder::shuffled;
                       p.chain_seed = 7;
                     });
                   },
                   {2, 5},
                   {}});
  cases.push_back({"reverse",
                   [=] {
                     return with(mixed_plan(), [](b::BasePlan& p) {
                       p.order = b::ChainOrder::reverse;
                       p.free_reverse = true;
                     });
                   },
                   {1},
                   {}});
  cases.push_back({"given",
                   [=] {
                     return with(mixed_plan(), [](b::BasePlan& p) {
                       p.order = b::ChainOrder::given;
                       p.chain = {3, 0, 4, 2, 1};
                     });
                   },
                   {},
                   {}});
  cases.push_back({"sqhdr0", [] { return mixed_plan(0); }, {2}, {}});
  cases.push_back({"sqhdr64", [] { return mixed_plan(64); }, {5}, {}});
  cases.push_back({"sqhdr1024", [] { return mixed_plan(1024); }, {1, 3}, {}});
  cases.push_back({"sectorend", [] { return sector_end_plan(); }, {}, {}});
  cases.push_back({"sectordrop", [] { return sector_end_plan(); }, {1}, {}});
  // More messages than the frame table's first rows, and more index records
  // than the read buffer holds; the index lacks the last 5000.
  cases.push_back({"thirtythousand",
                   [=] {
                     return with(bare_plan(30000), [](b::BasePlan& p) {
                       p.frames.insert(p.frames.begin() + 20000, free_frame(300, 8));
                       p.index = b::IndexShape::short_;
                       p.index_param = 25000;
                     });
                   },
                   {1, 24999, 30000},
                   {}});
  cases.push_back({"shortindex",
                   [=] {
                     return with(mixed_plan(), [](b::BasePlan& p) {
                       p.index = b::IndexShape::short_;
                       p.index_param = 2;
                       p.uid = 1000;
                     });
                   },
                   {4},
                   {}});
  cases.push_back({"shortdrops",
                   [=] {
                     return with(mixed_plan(), [](b::BasePlan& p) {
                       p.index = b::IndexShape::short_;
                       p.index_param = 3;
                     });
                   },
                   {1, 2, 3},
                   {}});
  cases.push_back({"longindex",
                   [=] {
                     return with(mixed_plan(), [](b::BasePlan& p) {
                       p.index = b::IndexShape::long_;
                       p.index_param = 3;
                     });
                   },
                   {5},
                   {}});
  cases.push_back({"emptyindex",
                   [=] {
                     return with(mixed_plan(), [](b::BasePlan& p) {
                       p.index = b::IndexShape::empty;
                       p.uid = 0xFFFFFFFE;  // uid runs over its top
                     });
                   },
                   {2},
                   {}});
  cases.push_back({"droppedwrong",
                   [=] {
                     return with(mixed_plan(), [](b::BasePlan& p) {
                       p.index = b::IndexShape::out_of_step;
                       p.index_param = 2;  // the record of position 3
                     });
                   },
                   {3},
                   {}});
  // Indexes as long as the read buffer holds (21845 records), and longer:
  // all but five records surplus.
  struct LongIndex {
    const char* stem;
    size_t records;
  };
  for (const LongIndex& l : {LongIndex{"fillsbuffer", 21845}, LongIndex{"pastbuffer", 21846},
                             LongIndex{"megabyte", 87382}}) {
    const size_t surplus = l.records - 5;
    cases.push_back({l.stem,
                     [=] {
                       return with(mixed_plan(), [surplus](b::BasePlan& p) {
                         p.index = b::IndexShape::long_;
                         p.index_param = surplus;
                       });
                     },
                     {},
                     {}});
  }
  return cases;
}

class PackTest : public EngineTest {
 protected:
  PackTest() {
    options.check_only = false;
    limits_from_header = false;
  }

  // Packs `base` written under `stem` with the days limit and compares the
  // result with the reference packer.
  Packed pack_and_compare(const b::Base& base, const std::string& stem,
                          const std::set<uint32_t>& drops) {
    const std::string path = put(base, stem);
    const std::string data(base.data_bytes().begin(), base.data_bytes().end());
    const std::string index(base.index_bytes().begin(), base.index_bytes().end());
    const Packed want = reference_pack(data, index, drops);
    EXPECT_TRUE(want.in_step);
    const RunResult r = run(path, 0, 0, kDays);
    EXPECT_EQ(r.outcome, BaseOutcome::packed);
    EXPECT_EQ(r.console, packed_line(stem, want, data.size() + index.size(), options.quiet));
    EXPECT_TRUE(read_file(path) == want.data) << "data file";
    EXPECT_TRUE(read_file(at(stem + ".sqi")) == want.index) << "index";
    EXPECT_FALSE(file_exists(at(stem + ".DqS")));
    return want;
  }
};

TEST_F(PackTest, PackedPairIsTheReferencePackOverTableOfBases) {
  for (const PackCase& c : pack_cases()) {
    SCOPED_TRACE(c.stem);
    b::Base base = dated(c.plan(), c.drops);
    if (c.damage) c.damage(base);
    const Packed want = pack_and_compare(base, c.stem, c.drops);
    EXPECT_EQ(want.count - want.kept.size(), c.drops.size());
  }
  // Each base left exactly its two files.
  EXPECT_EQ(list_dir(dir.path()).size(), 2 * pack_cases().size());
}

// Guards the reference itself on the cases whose fields are easy to state.
TEST_F(PackTest, EveryMessageDroppedLeavesHeaderAloneAndEmptyIndex) {
  const b::Base base = dated(mixed_plan(), {1, 2, 3, 4, 5});
  const std::string path = put(base);
  const RunResult r = run(path, 0, 0, kDays);
  ASSERT_EQ(r.outcome, BaseOutcome::packed);
  const std::string data = read_file(path);
  ASSERT_EQ(data.size(), 256u);
  for (size_t field : {sqbase::num_msg, sqbase::high_msg, sqbase::begin_frame,
                       sqbase::last_frame, sqbase::free_frame, sqbase::last_free_frame}) {
    EXPECT_EQ(u32_at(data, field), 0u) << field;
  }
  EXPECT_EQ(u32_at(data, sqbase::end_frame), 256u);
  EXPECT_TRUE(read_file(at("area.sqi")).empty());
  EXPECT_NE(r.console.find("\b>     0: SQD done - SQI done: "), std::string::npos) << r.console;
  EXPECT_NE(r.console.find(" ->    0K ("), std::string::npos) << r.console;
}

// How often the header went out to the temporary data file.
int header_writes_of(const FaultHost& host) {
  int writes = 0;
  for (const HostCall& call : host.log) {
    if (call.op == HostOp::write_at && call.path.ends_with(".DqS") &&
        call.bytes == kSqBaseSize && call.offset == 0) {
      ++writes;
    }
  }
  return writes;
}

// Clears the attribute word of every message, so that no message header
// says it keeps its UMSGID.
void clear_attributes(b::Base& base) {
  for (const b::Placed& f : base.frames()) {
    if (f.kind == b::FrameKind::message) base.poke_u32(f.offset + base.sz_sqhdr() + xmsg::attr, 0);
  }
}

TEST_F(PackTest, ShortIndexGetsRecordsNumberedFromUidAndHeaderWrittenAgain) {
  b::BasePlan plan = mixed_plan();
  plan.index = b::IndexShape::short_;
  plan.index_param = 1;
  plan.uid = 500;
  b::Base base = dated(plan, {3});
  clear_attributes(base);
  const std::string path = put(base);
  host.set_recording(true);
  const RunResult r = run(path, 0, 0, kDays);
  ASSERT_EQ(r.outcome, BaseOutcome::packed);
  EXPECT_NE(r.console.find("SQI add 3 - done: "), std::string::npos) << r.console;
  const std::string data = read_file(path);
  const std::string index = read_file(at("area.sqi"));
  EXPECT_EQ(u32_at(data, sqbase::uid), 503u);
  ASSERT_EQ(index.size(), 4 * 12u);
  // Records 2 to 4 are made for positions 2, 4, 5: umsgid 500, 501, 502,
  // the hash of "All" (attribute 0: not read), ofs the frame's new offset.
  for (uint32_t i = 1; i < 4; ++i) {
    EXPECT_EQ(u32_at(index, i * 12 + 4), 499 + i);
    EXPECT_EQ(u32_at(index, i * 12 + 8), api_to_hash("All", 0));
    EXPECT_EQ(u32_at(data, u32_at(index, i * 12)), kSqHdrId);
  }
  // The header went out twice: at the start and again at offset 0 once
  // uid had moved.
  const int header_writes = header_writes_of(host);
  EXPECT_EQ(header_writes, 2);
}

TEST_F(PackTest, NoRecordsMadeWritesHeaderOnce) {
  const b::Base base = dated(mixed_plan(), {2});
  host.set_recording(true);
  const RunResult r = run(put(base), 0, 0, kDays);
  ASSERT_EQ(r.outcome, BaseOutcome::packed);
  const int header_writes = header_writes_of(host);
  EXPECT_EQ(header_writes, 1);
}

// An index that does not agree with the data file, or cannot be read, stops
// the pack before anything is written.
TEST_F(PackTest, IndexThatCannotBeUsedStopsThePackAndChangesNothing) {
  struct Case {
    const char* stem;
    std::function<void(b::Base&)> damage;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"keptwrong", [](b::Base& base) { base.poke_index_u32(3 * 12, 4); }, "sync error\n"},
      {"lastwrong",
       [](b::Base& base) { base.poke_index_u32(4 * 12, base.chain_offset(4)); },
       "sync error\n"},
      {"length13", [](b::Base& base) { base.cut_index(13); }, "read error\n"},
      {"len262144",
       [](b::Base& base) {
         std::vector<uint8_t> bytes = base.index_bytes();
         bytes.resize(262144, 0);
         base.set_index(bytes);
       },
       "read error\n"},
      {"missing", [](b::Base& base) { base.remove_index(); }, "open error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    b::Base base = dated(mixed_plan(), {2});
    c.damage(base);
    const std::string path = put(base, c.stem);
    const RunResult r = run(path, 0, 0, kDays);  // checks that nothing changed
    EXPECT_EQ(r.outcome, BaseOutcome::broken);
    const std::string tail = std::string("done - SQI ") + c.message;
    ASSERT_GE(r.console.size(), tail.size());
    EXPECT_EQ(r.console.substr(r.console.size() - tail.size()), tail);
    EXPECT_FALSE(file_exists(at(std::string(c.stem) + ".DqS")));
  }
}

// ---- The message-API bases ----------------------------------------------------------

std::string fixture_path(const std::string& name) {
  return std::string(VELMORA_FIXTURES) + "/message-api/" + name;
}

TEST_F(PackTest, MessageApiBasesPackAsTheReferenceDoes) {
  struct Case {
    const char* stem;
    bool base_values;
    int32_t max;
    std::set<uint32_t> drops;
  };
  std::set<uint32_t> first_fifty;
  for (uint32_t k = 1; k <= 50; ++k) first_fifty.insert(k);
  const std::vector<Case> cases = {
      {"echo", false, 0, {}},
      {"limits", true, 0, first_fifty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string path = at(std::string(c.stem) + ".sqd");
    const std::string data = read_file(fixture_path(std::string(c.stem) + ".sqd"));
    const std::string index = read_file(fixture_path(std::string(c.stem) + ".sqi"));
    velmora::testing::write_file(path, data);
    velmora::testing::write_file(at(std::string(c.stem) + ".sqi"), index);
    limits_from_header = c.base_values;
    const Packed want = reference_pack(data, index, c.drops);
    const RunResult r = run(path, 0, c.max, 0);
    EXPECT_EQ(r.outcome, BaseOutcome::packed);
    EXPECT_EQ(r.console, packed_line(c.stem, want, data.size() + index.size(), false));
    EXPECT_TRUE(read_file(path) == want.data);
    EXPECT_TRUE(read_file(at(std::string(c.stem) + ".sqi")) == want.index);
  }
}

TEST_F(PackTest, EchoKeepsEveryMessageByteForByte) {
  const std::string data = read_file(fixture_path("echo.sqd"));
  const std::string index = read_file(fixture_path("echo.sqi"));
  velmora::testing::write_file(at("echo.sqd"), data);
  velmora::testing::write_file(at("echo.sqi"), index);
  const RunResult r = run(at("echo.sqd"));
  ASSERT_EQ(r.outcome, BaseOutcome::packed);
  const std::string packed = read_file(at("echo.sqd"));
  // Walk both chains together: everything behind the links and the
  // frame length is the old message.
  uint32_t old_at = u32_at(data, 104);
  uint32_t new_at = u32_at(packed, 104);
  uint32_t n = 0;
  for (; old_at != 0 && new_at != 0 && n < 1000; ++n) {
    const uint32_t span = 28 + u32_at(data, old_at + 16);
    EXPECT_EQ(packed.substr(new_at, 4), data.substr(old_at, 4));
    EXPECT_TRUE(packed.substr(new_at + 16, span - 16) == data.substr(old_at + 16, span - 16));
    EXPECT_EQ(u32_at(packed, new_at + 12), span - 28);
    old_at = u32_at(data, old_at + 4);
    new_at = u32_at(packed, new_at + 4);
  }
  EXPECT_EQ(n, 230u);
  EXPECT_EQ(old_at, 0u);
  EXPECT_EQ(new_at, 0u);
  EXPECT_EQ(read_file(at("echo.sqi")).size(), 230 * 12u);
}

TEST_F(PackTest, CrashedBaseForcedToPackMakesTheRecordsItsWriterNeverWrote) {
  // The writer died before it wrote the records of messages 41 to 43: its
  // index ends in records at offset 0. -M40 keeps messages 4 to 43.
  velmora::testing::copy_file(fixture_path("crashed.sqd"), at("crashed.sqd"));
  velmora::testing::copy_file(fixture_path("crashed.sqi"), at("crashed.sqi"));
  const std::string old_index = read_file(at("crashed.sqi"));
  const RunResult r = run(at("crashed.sqd"), 0, 40, 0);
  EXPECT_EQ(r.outcome, BaseOutcome::packed);
  EXPECT_NE(r.console.find("done - SQI add 3 - done: "), std::string::npos) << r.console;
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"crashed.sqd", "crashed.sqi"}));
  const std::string index = read_file(at("crashed.sqi"));
  ASSERT_EQ(index.size(), 40 * kSqIdxSize);
  // The records carried over keep their UMSGIDs and hashes; the made ones
  // number on from them, as the writer had numbered its messages.
  for (uint32_t i = 0; i < 37; ++i) {
    EXPECT_EQ(index.substr(i * kSqIdxSize + 4, 8), old_index.substr((i + 3) * kSqIdxSize + 4, 8));
  }
  for (uint32_t i = 37; i < 40; ++i) {
    EXPECT_EQ(u32_at(index, i * kSqIdxSize + 4), u32_at(index, (i - 1) * kSqIdxSize + 4) + 1) << i;
  }
}

// ---- Repacking, check, progress, totals ----------------------------------------------

TEST_F(PackTest, PackedBaseRepacksAsOkAndPassesCheck) {
  for (const PackCase& c : pack_cases()) {
    SCOPED_TRACE(c.stem);
    b::Base base = dated(c.plan(), c.drops);
    if (c.damage) c.damage(base);
    const std::string path = put(base, c.stem);
    ASSERT_EQ(run(path, 0, 0, kDays).outcome, BaseOutcome::packed);
    const std::string data = read_file(path);
    const std::string index = read_file(at(std::string(c.stem) + ".sqi"));
    const uint32_t kept = u32_at(data, sqbase::num_msg);
    options.check_only = false;
    const RunResult again = run(path, 0, 0, kDays);  // checks the bytes stay
    EXPECT_EQ(again.outcome, BaseOutcome::unchanged);
    EXPECT_EQ(again.console, name_field(c.stem) + counters(kept) + count_field(kept) + "ok   \n");
    options.check_only = true;
    const RunResult check = run(path);
    EXPECT_EQ(check.console, name_field(c.stem) + counters(kept) + count_field(kept) + "ok   \n");
    options.check_only = false;
  }
}

TEST_F(PackTest, ProgressShowsEverySixteenthKeptFrameAndNoneWhenQuiet) {
  std::set<uint32_t> drops;
  for (uint32_t k = 1; k <= 45; k += 9) drops.insert(k);  // 1, 10, 19, 28, 37
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    options.quiet = quiet;
    const b::Base base = dated(bare_plan(45), drops);
    const Packed want = pack_and_compare(base, quiet ? "quiet" : "loud", drops);
    ASSERT_EQ(want.kept.size(), 40u);
    if (!quiet) {
      // Kept frames 1, 17 and 33 are old positions 2, 20 and 38.
      EXPECT_EQ(pack_progress(want.kept),
                std::string("    2 ->     1") + std::string(14, '\b') + "   20 ->    17" +
                    std::string(14, '\b') + "   38 ->    33" + std::string(14, '\b'));
    }
  }
}

TEST_F(PackTest, SizesAddUpInTotalsAndGrowthGivesNegativeDisposal) {
  // A base that only loses one free frame: disposed by that frame.
  b::BasePlan plan = bare_plan(3);
  plan.frames.insert(plan.frames.begin() + 1, free_frame(1000, 9));
  const b::Base shrinks = b::layout(plan);
  const std::string p1 = put(shrinks, "shrinks");
  const uint64_t old1 = shrinks.data_bytes().size() + shrinks.index_bytes().size();
  ASSERT_EQ(run(p1).outcome, BaseOutcome::packed);
  const uint64_t new1 = read_file(p1).size() + read_file(at("shrinks.sqi")).size();
  EXPECT_EQ(old1 - new1, shrinks.frames()[1].physical);
  EXPECT_EQ(totals.old_bytes, static_cast<int64_t>(old1));
  EXPECT_EQ(totals.disposed_bytes, static_cast<int64_t>(old1 - new1));

  // An empty index for 40 messages grows by 480 bytes while the data file
  // loses a small free frame: above 100 percent, disposal negative.
  b::BasePlan grow = bare_plan(40);
  grow.frames.insert(grow.frames.begin(), free_frame(0, 3));
  grow.index = b::IndexShape::empty;
  const b::Base grows = b::layout(grow);
  const std::string p2 = put(grows, "grows");
  const uint64_t old2 = grows.data_bytes().size();
  const RunResult r = run(p2);
  ASSERT_EQ(r.outcome, BaseOutcome::packed);
  const uint64_t new2 = read_file(p2).size() + read_file(at("grows.sqi")).size();
  ASSERT_GT(new2, old2);
  EXPECT_NE(r.console.find(format("(%u%%)\n", static_cast<unsigned>(new2 * 100 / old2))),
            std::string::npos);
  EXPECT_GT(new2 * 100 / old2, 100u);
  EXPECT_EQ(totals.old_bytes, static_cast<int64_t>(old1 + old2));
  EXPECT_EQ(totals.disposed_bytes,
            static_cast<int64_t>(old1 - new1) - static_cast<int64_t>(new2 - old2));
}

// ---- Write buffers ----------------------------------------------------------------------

// The calls of the packing copy, in order: the frame reads of the data file
// and the writes of the temporary data file, from the temporary file's
// making up to the making of the index's.
std::vector<HostCall> copy_calls(const FaultHost& host) {
  std::vector<HostCall> out;
  bool copying = false;
  for (const HostCall& call : host.log) {
    if (call.op == HostOp::open_file && call.path.ends_with(".DqS")) copying = true;
    if (call.op == HostOp::open_file && call.path.ends_with(".IqS")) break;
    if (!copying) continue;
    if ((call.op == HostOp::read_at && call.path.ends_with(".sqd")) ||
        (call.op == HostOp::write_at && call.path.ends_with(".DqS"))) {
      out.push_back(call);
    }
  }
  return out;
}

// The byte counts of the writes among `calls`.
std::vector<uint64_t> write_bytes(const std::vector<HostCall>& calls) {
  std::vector<uint64_t> out;
  for (const HostCall& call : calls) {
    if (call.op == HostOp::write_at) out.push_back(call.bytes);
  }
  return out;
}

// A read's file offset and byte count.
struct FrameRead {
  uint64_t offset;
  uint64_t bytes;
};
std::vector<FrameRead> frame_reads(const std::vector<HostCall>& calls) {
  std::vector<FrameRead> out;
  for (const HostCall& call : calls) {
    if (call.op == HostOp::read_at) out.push_back({call.offset, call.bytes});
  }
  return out;
}

// What the batching must give for frames of the given sizes with `count`
// buffers: the header, then a burst of `count` full writes whenever a byte
// beyond a multiple of count x 262144 must go in, then the rest.
std::vector<uint64_t> expected_writes(const std::vector<uint32_t>& spans, int count) {
  std::vector<uint64_t> out{kSqBaseSize};
  const uint64_t burst = uint64_t{kBufferSize} * static_cast<uint64_t>(count);
  uint64_t total = 0;
  uint64_t written = 0;
  for (uint32_t s : spans) {
    const uint64_t after = total + s;
    // Every burst boundary X with total <= X < after is passed while this
    // frame's bytes go in.
    while (written + burst < after) {
      for (int i = 0; i < count; ++i) out.push_back(kBufferSize);
      written += burst;
    }
    total = after;
  }
  for (; total - written >= kBufferSize; written += kBufferSize) out.push_back(kBufferSize);
  if (total != written) out.push_back(total - written);
  return out;
}

std::vector<uint32_t> kept_spans(const b::Base& base, const Packed& p) {
  std::vector<uint32_t> spans;
  for (uint32_t k : p.kept) {
    spans.push_back(base.sz_sqhdr() +
                    base.frame_u32(base.chain()[k - 1], sqhdr::msg_length));
  }
  return spans;
}

TEST_F(PackTest, OneToFourWriteBuffersGiveSameBytesAndBatchAsDescribed) {
  // About 1.2 MB: 800 messages of 200 to 2000 bytes of text, free frames
  // between some, a shuffled chain and some drops.
  b::BasePlan plan = b::sound_plan(800, 5);
  for (size_t i = 650; i > 0; i -= 50) {
    plan.frames.insert(plan.frames.begin() + static_cast<long>(i), free_frame(900, i));
  }
  plan.order = b::ChainOrder::shuffled;
  std::set<uint32_t> drops{1, 2, 100, 350, 799, 800};
  const b::Base base = dated(plan, drops);
  ASSERT_GT(base.data_bytes().size(), 1100000u);
  std::string first;
  for (int count = 1; count <= kMaxWriteBuffers; ++count) {
    SCOPED_TRACE(count);
    buffers.write_buffer_count = count;
    host.set_recording(true);
    host.log.clear();
    const std::string stem = "buffers" + std::to_string(count);
    const Packed want = pack_and_compare(base, stem, drops);
    ASSERT_GT(want.data.size(), 4 * kBufferSize);  // every buffer count bursts
    EXPECT_EQ(write_bytes(copy_calls(host)), expected_writes(kept_spans(base, want), count));
    if (count == 1) {
      first = read_file(at(stem + ".sqd"));
    } else {
      EXPECT_TRUE(read_file(at(stem + ".sqd")) == first);
    }
  }
}

TEST_F(PackTest, FullBufferWaitsForTheNextByteAndFramesSplitAcrossBuffers) {
  // 2048-byte frames: 128 of them fill one buffer exactly, so the first
  // buffer stays unwritten until frame 129 is read. 1500-byte frames do not
  // divide 262144, so one of them is split between two buffers.
  struct Case {
    const char* stem;
    size_t text;     // frame size less header and message header
    size_t frames;
    int buffers;
  };
  const std::vector<Case> cases = {
      {"exact1", 2048 - 28 - 238, 300, 1},
      {"exact2", 2048 - 28 - 238, 300, 2},
      {"exactend", 2048 - 28 - 238, 256, 2},  // both buffers full at the end
      {"split1", 1500 - 28 - 238, 400, 1},
      {"split3", 1500 - 28 - 238, 600, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    b::BasePlan plan;
    for (size_t i = 0; i < c.frames; ++i) plan.frames.push_back(text_frame(c.text, i));
    // A free frame at the start makes the base worth packing.
    plan.frames.insert(plan.frames.begin(), free_frame(10, 99));
    const b::Base base = dated(plan, {});
    buffers.write_buffer_count = c.buffers;
    host.set_recording(true);
    host.log.clear();
    const Packed want = pack_and_compare(base, c.stem, {});
    const std::vector<HostCall> calls = copy_calls(host);
    EXPECT_EQ(write_bytes(calls), expected_writes(kept_spans(base, want), c.buffers));
    if (std::string(c.stem) == "exact1") {
      // The header, then the first full buffer only once the 129th message
      // (the free frame is row 0) has been read.
      const b::Placed& m129 = base.frames()[129];
      const auto first_full = std::find_if(calls.begin(), calls.end(), [](const HostCall& call) {
        return call.op == HostOp::write_at && call.bytes == kBufferSize;
      });
      ASSERT_NE(first_full, calls.end());
      bool read_before = false;
      for (const FrameRead& r : frame_reads({calls.begin(), first_full})) {
        read_before = read_before || (r.offset <= m129.offset &&
                                      m129.offset + m129.extent <= r.offset + r.bytes);
      }
      EXPECT_TRUE(read_before);
    }
  }
}

TEST_F(PackTest, FramesAreReadInRunsInFileOrderAndOneByOneOtherwise) {
  // About 1.2 MB of 200 to 2000-byte messages with free frames between
  // some: a chain in file order is read a buffer's worth at a time; a
  // reversed one a frame at a time, each read no larger than the sectors
  // its frame touches; a shuffled one hardly ever more than a frame at a
  // time. Every read starts at a sector and asks for whole sectors, never
  // more than the read buffer holds.
  struct Case {
    const char* stem;
    b::ChainOrder order;
  };
  const Case cases[] = {{"filed", b::ChainOrder::file},
                        {"shuffled", b::ChainOrder::shuffled},
                        {"reversed", b::ChainOrder::reverse}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    b::BasePlan plan = b::sound_plan(800, 5);
    for (size_t i = 650; i > 0; i -= 50) {
      plan.frames.insert(plan.frames.begin() + static_cast<long>(i), free_frame(900, i));
    }
    plan.order = c.order;
    const std::set<uint32_t> drops{1, 2, 100, 350, 799, 800};
    const b::Base base = dated(plan, drops);
    host.set_recording(true);
    host.log.clear();
    const Packed want = pack_and_compare(base, c.stem, drops);
    const std::vector<FrameRead> reads = frame_reads(copy_calls(host));
    // What reading each kept frame on its own takes.
    uint32_t largest = 0;
    uint64_t alone = 0;
    std::vector<FrameRead> one_by_one;
    for (uint32_t k : want.kept) {
      const b::Placed& p = base.frames()[base.chain()[k - 1]];
      largest = std::max(largest, p.extent);
      one_by_one.push_back({p.offset - p.offset % 512, (p.offset % 512 + p.extent + 511) / 512 * 512});
      alone += one_by_one.back().bytes;
    }
    uint64_t total = 0;
    for (const FrameRead& r : reads) {
      EXPECT_EQ(r.offset % 512, 0u);
      EXPECT_EQ(r.bytes % 512, 0u);
      EXPECT_LE(r.bytes, kBufferSize);
      total += r.bytes;
    }
    switch (c.order) {
      case b::ChainOrder::file:
        // Each read but the last covers a buffer less the largest frame and
        // a sector.
        EXPECT_LE(reads.size(), base.data_bytes().size() / (kBufferSize - largest - 512) + 1);
        break;
      case b::ChainOrder::reverse:
        ASSERT_EQ(reads.size(), one_by_one.size());
        for (size_t i = 0; i < reads.size(); ++i) {
          EXPECT_EQ(reads[i].offset, one_by_one[i].offset) << i;
          EXPECT_EQ(reads[i].bytes, one_by_one[i].bytes) << i;
        }
        break;
      default:
        EXPECT_LE(reads.size(), one_by_one.size());
        EXPECT_LE(total, alone + alone / 10);
        break;
    }
  }
}

// ---- The old data file after the rename -------------------------------------------------

// The old data file, nameless once renamed over, is cut unless only
// readers wait for it: an open that found its name before the rename gets
// an empty file. A snapshot's link keeps it whole unless a writer waits.
TEST_F(PackTest, OldDataFileIsCutUnlessOnlyReadersWaitOrASnapshotSharesIt) {
  struct Case {
    const char* what;
    LeaseWaiter waiting;
    bool second_name;  // a hard link of a snapshot
    bool cut;
    bool packed;  // else the pack gives way: nothing renamed, nothing cut
  };
  const Case cases[] = {
      {"nobody waits", LeaseWaiter::none, false, true, true},
      {"a reader waits: it gets the whole file", LeaseWaiter::readers, false, false, true},
      {"a writer waits: it must fail loudly", LeaseWaiter::writer, false, true, true},
      {"nobody waits, snapshot link", LeaseWaiter::none, true, false, true},
      {"a reader waits, snapshot link", LeaseWaiter::readers, true, false, true},
      // The snapshot keeps its pair, and the writer writes into the live
      // base, which the next run packs.
      {"a writer waits, snapshot link", LeaseWaiter::writer, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHost holding(real);
    holding.capture_console(true);
    holding.set_recording(false);
    holding.script_lease_waiter(".sqd", c.waiting);
    int held = -1;
    hold_data_file_at_question(holding, ".sqd", held);
    Engine* own = make_engine(holding, options, buffers, totals);
    ASSERT_NE(own, nullptr);
    const b::Base base = dated(mixed_plan(), {2});
    const std::string path = put(base, "base");
    ::unlink(at("backup.bin").c_str());
    if (c.second_name) {
      ASSERT_EQ(::link(path.c_str(), at("backup.bin").c_str()), 0);
    }
    std::string text = path;
    text.resize(path.size() + kPathCapacity, '\0');
    const int renames = holding.calls(HostOp::rename);
    EXPECT_EQ(process_base(*own, BaseName{text.data(), text.data()},
                           PurgeLimits{0, 0, static_cast<int32_t>(kDays), limits_from_header}, false),
              c.packed ? BaseOutcome::packed : BaseOutcome::not_opened);
    EXPECT_EQ(holding.open_handles(), 0u);
    ASSERT_GE(held, 0);
    struct stat st;
    const int got = ::fstat(held, &st);
    ::close(held);
    ASSERT_EQ(got, 0);
    EXPECT_EQ(st.st_nlink, (c.second_name ? 1u : 0u) + (c.packed ? 0u : 1u));
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.cut ? 0 : base.data_bytes().size());
    if (!c.packed) {
      const std::string& line = holding.console();
      EXPECT_TRUE(line.ends_with("done - SQI done: in use, next run packs it\n")) << line;
      EXPECT_EQ(holding.calls(HostOp::rename), renames);
      EXPECT_TRUE(read_file(path) == std::string(base.data_bytes().begin(), base.data_bytes().end()));
      EXPECT_TRUE(read_file(at("base.sqi")) ==
                  std::string(base.index_bytes().begin(), base.index_bytes().end()));
      EXPECT_FALSE(file_exists(at("base.DqS")) || file_exists(at("base.IqS")));
    }
    destroy_engine(holding, own);
  }
}

}  // namespace
}  // namespace velmora::enginetest
