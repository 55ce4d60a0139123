// Which frames a repair keeps: a frame header that a message quotes in its
// text is part of that message, never a message of its own nor a frame
// left out, wherever the message that holds it was taken from.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::read_file;

class RepairChoiceTest : public EngineTest {
 protected:
  RepairChoiceTest() {
    options.check_only = false;
    options.repair = true;
    options.quiet = true;
  }
};

// The message bytes (message header, control information and text) of
// each frame of a packed data file, back to back from its header.
std::vector<std::string> packed_messages(const std::string& data, uint16_t sz_sqhdr) {
  std::vector<std::string> messages;
  for (size_t at = kSqBaseSize; at + kSqHdrFieldsSize <= data.size();) {
    const SQHDR h = SQHDR::decode(reinterpret_cast<const uint8_t*>(data.data()) + at);
    if (at + sz_sqhdr + h.msg_length > data.size()) break;
    messages.push_back(data.substr(at + sz_sqhdr, h.msg_length));
    at += sz_sqhdr + h.msg_length;
  }
  return messages;
}

// Eight messages in file order; the fourth quotes, 300 bytes into its
// text, the header of a frame of 300 bytes that its text holds whole. Its
// next link leads out of the file, so that no check takes it for a frame;
// a repair, which trusts no link, finds it among the frames it may keep.
constexpr size_t kHolder = 3;
b::BasePlan quoting_plan() {
  b::BasePlan plan = b::sound_plan(8, 17);
  std::vector<uint8_t>& text = plan.frames[kHolder].msg.text;
  text = b::text_body(1200, 3);
  b::put_plausible_frame_header(text, 300, 300);
  for (size_t i = 0; i < 4; ++i) text[300 + sqhdr::next_frame + i] = 0xFF;
  return plan;
}

TEST_F(RepairChoiceTest, AFrameThatBeginsInsideAKeptFrameBeforeItIsLeftOut) {
  const b::Base sound = b::layout(quoting_plan());
  struct Case {
    const char* what;
    std::function<void(b::Base&)> damage;
    std::string verdict;
    std::vector<size_t> kept;  // file frames, in the order the repair keeps them
  };
  const Case cases[] = {
      // The message that holds it is kept in chain order.
      {"an index out of step", [](b::Base& d) { d.poke_index_u32(5 * kSqIdxSize, 999); },
       count_field(8) + "sync error, ", {0, 1, 2, 3, 4, 5, 6, 7}},
      // It is found behind the chain, and placed back by its UMSGID.
      {"the holder lost from the chain", [](b::Base& d) { d.orphan(kHolder + 1); },
       "lost frames, ", {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  const std::string sound_data(sound.data_bytes().begin(), sound.data_bytes().end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : velmora::testing::list_dir(dir.path())) {
      ASSERT_EQ(::remove(at(name).c_str()), 0) << name;
    }
    b::Base damaged = sound;
    c.damage(damaged);
    const std::string path = put(damaged);
    const RunResult r = run_raw(path);
    char tail[64];
    std::snprintf(tail, sizeof tail, "repaired: %zu kept, 0 left out\n", c.kept.size());
    EXPECT_EQ(r.console, name_field("area") + c.verdict + tail);
    ASSERT_EQ(r.outcome, BaseOutcome::repaired);

    std::vector<std::string> want;
    for (const size_t f : c.kept) {
      const b::Placed& p = sound.frames()[f];
      want.push_back(sound_data.substr(p.offset + sound.sz_sqhdr(), p.extent - sound.sz_sqhdr()));
    }
    EXPECT_TRUE(packed_messages(read_file(path), sound.sz_sqhdr()) == want)
        << "the repaired data file holds other messages";
    EXPECT_EQ(read_file(at("area.sqi")).size(), c.kept.size() * kSqIdxSize);
  }
}

}  // namespace
}  // namespace velmora::enginetest
