// The index records a pack makes for messages the index lacks, as the
// message API writes them: the hash of the To name reproduces every record
// of the bases the API wrote; the UMSGID a message header keeps is taken
// where it is sound, and the header's uid numbers the rest.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"

#ifndef VELMORA_FIXTURES
#define VELMORA_FIXTURES "tests/fixtures"
#endif

namespace velmora::enginetest {
namespace {

using velmora::testing::read_file;

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(MadeRecords, HashAndUmsgidOfTheMessageHeaderAreEveryRecordOfTheApiBases) {
  struct Fixture {
    const char* stem;
    uint32_t records;  // records that name a message of the chain
  };
  // crashed: 3 of its 43 messages have no record, which their writer died
  // before it wrote.
  const std::vector<Fixture> fixtures = {{"echo", 230},   {"empty", 3},     {"limits", 150},
                                         {"crashed", 40}, {"quoted", 60},   {"textfree", 10},
                                         {"loopfree", 20}};
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.stem);
    const std::string dir = std::string(VELMORA_FIXTURES) + "/message-api/";
    const std::string data = read_file(dir + f.stem + ".sqd");
    const std::string index = read_file(dir + f.stem + ".sqi");
    ASSERT_GE(data.size(), kSqBaseSize);
    const uint8_t* d = bytes_of(data);
    const uint32_t sz = get_u16le(d + sqbase::sz_sqhdr);
    const uint32_t held = static_cast<uint32_t>(index.size() / kSqIdxSize);
    uint32_t checked = 0;
    uint32_t position = 0;
    for (uint32_t at = get_u32le(d + sqbase::begin_frame); at != 0 && position < held;
         at = get_u32le(d + at + sqhdr::next_frame), ++position) {
      const SQIDX record = SQIDX::decode(bytes_of(index), position);
      if (record.ofs != at) continue;
      const XmsgIdentity identity = XmsgIdentity::decode(d + at + sz);
      EXPECT_EQ(identity.hash, record.hash) << "message " << position + 1;
      EXPECT_EQ(identity.umsgid, record.umsgid) << "message " << position + 1;
      ++checked;
    }
    EXPECT_EQ(checked, f.records);
  }
}

TEST(MadeRecords, HashTakesBytesUnsignedFoldsOnlyAsciiAndEndsAtTheFieldsEnd) {
  struct Case {
    std::string to;
    uint32_t attr;
    uint32_t hash;
  };
  const std::vector<Case> cases = {
      {"All", 0, 0x682C},
      {"ALL", kAttrRead, 0x8000682C},
      {"J\xC3\xB6rg M\xC3\xBCller", 0, 0x1000BBD2},  // UTF-8
      {"\xC4\xD6\xDC \xE4\xF6\xFC", 0, 0x523EF4DC},  // Latin-1 capitals stay
      {"\xFF\xFE\x80", kAttrRead | kAttrUmsgidKept, 0x80010F60},
      {std::string(kXmsgNameSize, 'X'), 0, 0x7FFFFFF8},  // no zero byte: the field's end
      {"", 0, 0},
      {"", kAttrRead, 0x80000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    uint8_t field[kXmsgNameSize + 8];
    std::memset(field, 'Y', sizeof field);  // behind the field: not taken
    std::memset(field, 0, kXmsgNameSize);
    std::memcpy(field, c.to.data(), c.to.size());
    EXPECT_EQ(to_name_hash(field, c.attr), c.hash);
  }
}

// ---- The UMSGIDs of made records ---------------------------------------------------

class MadeRecordTest : public EngineTest {
 protected:
  MadeRecordTest() {
    options.check_only = false;
    limits_from_header = false;
  }
};

// Six messages whose headers keep UMSGIDs 1 to 6; the index holds the
// records of the first two, the header's uid is 100.
b::Base short_base(b::ChainOrder order = b::ChainOrder::file) {
  b::BasePlan plan = bare_plan(6);
  plan.order = order;
  plan.uid = 100;
  plan.index = b::IndexShape::short_;
  plan.index_param = 2;
  return b::layout(plan);
}

uint32_t xmsg_at(const b::Base& base, size_t position) {
  return base.chain_offset(position) + base.sz_sqhdr();
}

// A made record takes the UMSGID its message keeps where that is sound and
// above the record before it, else the next uid: the index ascends, as the
// message API's search needs, so a message numbered from uid numbers the
// ones behind it from uid too.
TEST_F(MadeRecordTest, KeptUmsgidIsTakenWhenSoundElseTheNextUid) {
  struct Case {
    const char* stem;
    std::function<void(b::Base&)> change;
    std::vector<uint32_t> umsgids;  // of the six records, in chain order
    uint32_t uid;                   // the header's after the pack
  };
  auto set_umsgid = [](size_t position, uint32_t v) {
    return [=](b::Base& base) { base.poke_u32(xmsg_at(base, position) + xmsg::umsgid, v); };
  };
  const std::vector<Case> cases = {
      {"sound", {}, {1, 2, 3, 4, 5, 6}, 100},
      {"zero", set_umsgid(3, 0), {1, 2, 100, 101, 102, 103}, 104},
      {"atuid", set_umsgid(4, 100), {1, 2, 3, 100, 101, 102}, 103},
      {"belowuid", set_umsgid(4, 99), {1, 2, 3, 99, 100, 101}, 102},
      {"abovetop", set_umsgid(4, 0xFFFFFFFF), {1, 2, 3, 100, 101, 102}, 103},
      {"notkept",
       [](b::Base& base) { base.poke_u32(xmsg_at(base, 5) + xmsg::attr, kAttrRead); },
       {1, 2, 3, 4, 100, 101}, 102},
      {"lastnotkept",
       [](b::Base& base) { base.poke_u32(xmsg_at(base, 6) + xmsg::attr, kAttrRead); },
       {1, 2, 3, 4, 5, 100}, 101},
      {"carried", set_umsgid(3, 2), {1, 2, 100, 101, 102, 103}, 104},
      {"carriedodd",  // a carried-over record keeps its stored value, 5
       [](b::Base& base) { base.poke_index_u32(1 * kSqIdxSize + sqidx::umsgid, 5); },
       {1, 5, 100, 101, 102, 103}, 104},
      {"carriedhigh",  // a carried-over record at or above uid: uid moves past it
       [](b::Base& base) { base.poke_index_u32(1 * kSqIdxSize + sqidx::umsgid, 500); },
       {1, 500, 501, 502, 503, 504}, 505},
      {"twice",
       [=](b::Base& base) {
         set_umsgid(4, 50)(base);
         set_umsgid(6, 50)(base);
         set_umsgid(5, 50)(base);
       },
       {1, 2, 3, 50, 100, 101}, 102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    b::Base base = short_base();
    if (c.change) c.change(base);
    const std::string path = put(base, c.stem);
    const RunResult r = run(path);
    ASSERT_EQ(r.outcome, BaseOutcome::packed) << r.console;
    EXPECT_NE(r.console.find("SQI add 4 - done: "), std::string::npos) << r.console;
    const std::string data = read_file(path);
    const std::string index = read_file(at(std::string(c.stem) + ".sqi"));
    ASSERT_EQ(index.size(), 6 * kSqIdxSize);
    std::vector<uint32_t> umsgids;
    for (uint32_t i = 0; i < 6; ++i) umsgids.push_back(SQIDX::decode(bytes_of(index), i).umsgid);
    EXPECT_EQ(umsgids, c.umsgids);
    EXPECT_EQ(get_u32le(bytes_of(data) + sqbase::uid), c.uid);
  }
}

TEST_F(MadeRecordTest, OfTwoMadeRecordsWithOneUmsgidTheFirstInChainOrderKeepsIt) {
  // Chain order runs against file order: the frame at chain position 3 is
  // the last in the file.
  b::Base base = short_base(b::ChainOrder::reverse);
  base.poke_u32(xmsg_at(base, 3) + xmsg::umsgid, 40);
  base.poke_u32(xmsg_at(base, 6) + xmsg::umsgid, 40);
  const RunResult r = run(put(base));
  ASSERT_EQ(r.outcome, BaseOutcome::packed) << r.console;
  const std::string index = read_file(at("area.sqi"));
  ASSERT_EQ(index.size(), 6 * kSqIdxSize);
  EXPECT_EQ(SQIDX::decode(bytes_of(index), 2).umsgid, 40u);
  // Positions 4 and 5 keep 4 and 5, which are not above 40: they and the
  // second 40 are numbered from uid.
  EXPECT_EQ(SQIDX::decode(bytes_of(index), 3).umsgid, 100u);
  EXPECT_EQ(SQIDX::decode(bytes_of(index), 5).umsgid, 102u);
}

TEST_F(MadeRecordTest, MessageShorterThanItsHeaderGetsTheNextUidAndNoHash) {
  // Position 4 holds 200 bytes of message: its stamps and To name, but not
  // the UMSGID of the header behind them, which is not its own.
  b::BasePlan plan = bare_plan(6);
  plan.uid = 100;
  plan.index = b::IndexShape::short_;
  plan.index_param = 2;
  plan.frames[3].msg_length = 200;
  plan.tail_gap = kXmsgSize;
  const b::Base base = b::layout(plan);
  const RunResult r = run(put(base));
  ASSERT_EQ(r.outcome, BaseOutcome::packed) << r.console;
  const std::string index = read_file(at("area.sqi"));
  ASSERT_EQ(index.size(), 6 * kSqIdxSize);
  const SQIDX made = SQIDX::decode(bytes_of(index), 3);
  EXPECT_EQ(made.umsgid, 100u);
  EXPECT_EQ(made.hash, 0u);
  EXPECT_EQ(SQIDX::decode(bytes_of(index), 4).umsgid, 101u);  // its 5 is not above 100
  EXPECT_EQ(SQIDX::decode(bytes_of(index), 4).hash, 0x682Cu);  // "All"

}

TEST_F(MadeRecordTest, AMadeRecordBetweenCarriedOnesTakesANumberBetweenThem) {
  // A data file in packed form beside an index of the unpacked file and a
  // leftover index whose fourth record names no frame: the pack that
  // rebuilds the index carries the leftover's other records over and makes
  // the fourth. Where the UMSGID its message keeps is another record's, it
  // takes the number above the record before it, below the one behind it.
  const b::Base base = b::layout(plan_with_free_frame(6, 43));
  const PackedPair pair = packed_pair(base);
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "its UMSGID taken" : "its own UMSGID");
    std::string data = pair.packed_data;
    std::string leftover = pair.packed_index;
    SQIDX fourth = SQIDX::decode(bytes_of(leftover), 3);
    const uint32_t ofs = fourth.ofs;
    fourth.ofs ^= 1;
    fourth.encode(reinterpret_cast<uint8_t*>(leftover.data()), 3);
    if (taken) {
      put_u32le(reinterpret_cast<uint8_t*>(data.data()) + ofs + kSqHdrFieldsSize + xmsg::umsgid,
                SQIDX::decode(bytes_of(leftover), 4).umsgid);
    }
    velmora::testing::write_file(at("area.sqd"), data);
    velmora::testing::write_file(at("area.sqi"), pair.index);
    velmora::testing::write_file(at("area.IqS"), leftover);
    const RunResult r = run_raw(at("area.sqd"));
    EXPECT_EQ(r.console, name_field("area") + count_field(6) + "interrupted pack finished, " +
                             count_field(6) + "ok   \n");
    const std::string index = read_file(at("area.sqi"));
    ASSERT_EQ(index.size(), 6 * kSqIdxSize);
    for (uint32_t i = 0; i < 6; ++i) {
      EXPECT_EQ(SQIDX::decode(bytes_of(index), i).umsgid,
                SQIDX::decode(bytes_of(pair.packed_index), i).umsgid)
          << i;
    }
  }
}

}  // namespace
}  // namespace velmora::enginetest
