// A leftover data file beside a sound base, judged by what it holds, over a
// table of what a stopped pack, a tosser since and other programs can leave
// under the name: when every message it holds stands in the data file with
// the same UMSGID and the same bytes (a pack's copy, one cut off anywhere,
// a file with no frame in it), a pack deletes it with the index beside it
// and packs the base as it would without them, and a check calls the base
// ok; anything else is kept aside under the kept names by a pack, and a
// check says so, never a plain "ok".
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

// The offset of the message header of the packed data file's message at
// chain position `pos` (from 0): its frames lie back to back from 256.
uint32_t message_at(const std::string& packed, size_t pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(packed.data());
  const uint32_t sz = get_u16le(bytes + sqbase::sz_sqhdr);
  uint32_t at = kSqBaseSize;
  for (size_t i = 0; i < pos; ++i) at += sz + get_u32le(bytes + at + sqhdr::frame_length);
  return at + sz;
}

class LeftoverContentTest : public EngineTest {
 protected:
  LeftoverContentTest() { options.quiet = true; }
};

TEST_F(LeftoverContentTest, ALeftoverIsDeletedOnlyWhenTheDataFileHoldsEveryMessageOfIt) {
  const b::Base base = b::layout(plan_with_free_frame(6, 31));
  const PackedPair p = packed_pair(base);
  // The same base with a seventh message, as a pack of it writes it: the
  // leftover of a pack made before a kill took that message out of the
  // data file.
  const std::string more = packed_pair(b::layout(plan_with_free_frame(7, 31))).packed_data;

  auto flipped = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x20);
    return s;
  };
  const uint32_t third = message_at(p.packed_data, 2);
  const uint32_t last = message_at(p.packed_data, 5);
  std::string signature(4, '\0');
  put_u32le(reinterpret_cast<uint8_t*>(signature.data()), kSqHdrId);
  struct Case {
    const char* what;
    std::string leftover;
    bool stale;
  };
  const Case cases[] = {
      {"the pack's copy", p.packed_data, true},
      {"cut off inside the last message's text", p.packed_data.substr(0, p.packed_data.size() - 9),
       true},
      {"cut off inside the last message header", p.packed_data.substr(0, last + 100), true},
      {"cut off inside the last frame header", p.packed_data.substr(0, last - 20), true},
      {"cut off inside its header", p.packed_data.substr(0, 100), true},
      {"empty", "", true},
      {"no frame in it at all", std::string(3000, 'j'), true},
      {"a text byte of a message changed", flipped(p.packed_data, third + kXmsgWrittenSize + 3),
       false},
      {"a message's UMSGID changed", flipped(p.packed_data, third + xmsg::umsgid), false},
      {"a message's To name changed", flipped(p.packed_data, third + xmsg::to), false},
      {"a message the data file lacks", more, false},
      {"a frame's signature in what does not read as frames",
       std::string(3000, 'j') + signature + std::string(100, 'j'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool check_only : {true, false}) {
      SCOPED_TRACE(check_only ? "checked" : "packed");
      for (const char* name : {"area.kept1.sqd", "area.kept1.sqi"}) (void)::unlink(at(name).c_str());
      const std::string path = put(base);
      write_file(at("area.DqS"), c.leftover);
      write_file(at("area.IqS"), p.packed_index);
      options.check_only = check_only;
      const RunResult r = run_raw(path);
      const std::string own = name_field("area") + count_field(6);
      if (check_only) {
        EXPECT_EQ(r.console, c.stale ? own + "ok   \n"
                                     : name_field("area") +
                                           "leftovers may hold mail, next pack keeps them aside, " +
                                           count_field(6) + "ok   \n");
        EXPECT_EQ(r.outcome, c.stale ? BaseOutcome::unchanged : BaseOutcome::broken);
        EXPECT_TRUE(read_file(at("area.DqS")) == c.leftover);
        continue;
      }
      // The base is packed as it would be without them, in either case.
      EXPECT_TRUE(read_file(path) == p.packed_data);
      EXPECT_TRUE(read_file(at("area.sqi")) == p.packed_index);
      EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
      EXPECT_EQ(file_exists(at("area.kept1.sqd")), !c.stale);
      if (c.stale) {
        EXPECT_EQ(r.outcome, BaseOutcome::packed);
        EXPECT_TRUE(r.console.starts_with(own + "\b>")) << r.console;
        continue;
      }
      EXPECT_EQ(r.outcome, BaseOutcome::broken);
      EXPECT_TRUE(r.console.starts_with(name_field("area") +
                                        "leftovers kept as area.kept1.sqd and area.kept1.sqi, " +
                                        count_field(6) + "\b>"))
          << r.console;
      EXPECT_TRUE(read_file(at("area.kept1.sqd")) == c.leftover);
      EXPECT_TRUE(read_file(at("area.kept1.sqi")) == p.packed_index);
    }
  }
}

// Kept pairs take the lowest number whose both names are free, and a name
// that shows a control character shows it as '?'.
TEST_F(LeftoverContentTest, KeptPairsTakeTheLowestFreeNumberAndShowTheirNamesSafely) {
  const b::Base base = b::layout(plan_with_free_frame(6, 31));
  options.check_only = false;
  const std::string stem = "a\x1b" "b";
  const std::string path = put(base, stem);
  write_file(at(stem + ".kept1.sqi"), "taken");
  write_file(at(stem + ".kept2.sqd"), "taken");
  write_file(at(stem + ".DqS"), std::string(300, 'j') + "SD\xAE\xAF");
  const RunResult r = run_raw(path);
  EXPECT_TRUE(r.console.starts_with(
      "[a?b         ] leftovers kept as a?b.kept3.sqd, " + count_field(6) + "\b>"))
      << r.console;
  EXPECT_EQ(read_file(at(stem + ".kept1.sqi")), "taken");
  EXPECT_EQ(read_file(at(stem + ".kept2.sqd")), "taken");
  EXPECT_TRUE(file_exists(at(stem + ".kept3.sqd")));
  EXPECT_FALSE(file_exists(at(stem + ".kept3.sqi")) || file_exists(at(stem + ".DqS")));
}

}  // namespace
}  // namespace velmora::enginetest
