// A pack must not turn a base that checks sound into one that does not: the
// packed file is scanned as a check would before the index is touched, and
// a frame header quoted in a message's text is text there too.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

class PackVerifyTest : public EngineTest {
 protected:
  PackVerifyTest() { options.check_only = false; }

  // Packs, expecting the verify failure; the base must be left as it was
  // (checked by run()) and no temporary file may remain.
  void expect_refused(const b::Base& base) {
    const RunResult r = run_base(base);
    EXPECT_EQ(r.outcome, BaseOutcome::broken) << r.console;
    const std::string ending = "verify error\n";
    ASSERT_GE(r.console.size(), ending.size());
    EXPECT_EQ(r.console.substr(r.console.size() - ending.size()), ending) << r.console;
    EXPECT_FALSE(velmora::testing::file_exists(at("area.DqS")));
  }

  // Packs, expecting the packed base to check sound with its `count`
  // messages and to hold the quote's four bytes once, in a message's text.
  void expect_packed(const b::Base& base, uint32_t count) {
    const RunResult r = run_base(base);
    EXPECT_EQ(r.outcome, BaseOutcome::packed) << r.console;
    const std::string packed = velmora::testing::read_file(at("area.sqd"));
    const std::string quote = "\x53\x44\xAE\xAF";
    const size_t found = packed.find(quote, kSqBaseSize + 1);
    EXPECT_NE(found, std::string::npos);
    options.check_only = true;
    EXPECT_EQ(run(at("area.sqd")).console, name_field("area") + count_field(count) + "ok   \n");
    options.check_only = false;
  }
};

TEST_F(PackVerifyTest, AMessageShorterThanItsHeaderThatWouldEndThePackedFile) {
  // The first frame's msg_length is 10: the scan accepts it in the middle of
  // the file, where the next frame's bytes stand in for its message header,
  // but not as the last frame of the packed file, which the reversed chain
  // makes it.
  b::BasePlan plan = bare_plan(3);
  plan.frames[0].msg_length = 10;
  plan.order = b::ChainOrder::reverse;
  b::Base base = b::layout(plan);
  base.set_header_u32(sqbase::free_frame, 256);  // forces a rewrite
  expect_refused(base);
}

TEST_F(PackVerifyTest, AQuotedFrameHeaderThatMovesIntoView) {
  // The last message of the file quotes a frame header the scan accepts,
  // too close to the end to be examined there; the chain runs backwards, so
  // packing puts that message first, where the scan sees the quote inside
  // the message and takes it for text.
  b::BasePlan plan = bare_plan(2);
  plan.frames.insert(plan.frames.begin(), b::Frame{});
  plan.frames[0].kind = b::FrameKind::free;
  plan.frames[0].msg = bare_message();
  plan.frames[0].msg.text = b::text_body(4000, 3);
  plan.frames[1].msg.text = b::text_body(400, 4);
  plan.frames[2].msg.text = b::text_body(400, 5);
  plan.order = b::ChainOrder::reverse;
  b::Base base = b::layout(plan);
  // The quote starts 200 bytes before the end of the file, inside the
  // last message's text.
  const size_t file_at = base.data_bytes().size() - 200;
  const uint8_t quoted[28] = {0x53, 0x44, 0xAE, 0xAF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < sizeof quoted; ++i) base.poke_u8(file_at + i, quoted[i]);
  // Sound as it stands: the quote is too near the end to be examined.
  options.check_only = true;
  const RunResult check = run_base(base);
  ASSERT_EQ(check.console.substr(check.console.size() - 6), "ok   \n") << check.console;
  options.check_only = false;
  expect_packed(base, 2);
}

TEST_F(PackVerifyTest, AQuotedFrameHeaderAcrossTwoWriteBuffers) {
  // The same quote near the end of the file, but the chain puts its
  // message second in the packed file, behind one large message, so that
  // the quote lies across the end of the first write buffer: split 1+3,
  // 2+2 or 3+1, or whole on either side of it. The packed bytes are
  // scanned there as they pass through the buffers, with one buffer (used
  // again for the next bytes) and with two: the quote is text wherever it
  // lies, and the frame behind it is found.
  const uint32_t boundary = kSqBaseSize + kBufferSize;  // packed offset where buffer 0 ends
  const size_t quoted_text = 2000;
  const uint32_t quoted_extent = kSqHdrFieldsSize + kXmsgWrittenSize + quoted_text;
  const uint32_t quote_in_frame = quoted_extent - 200;
  for (int write_buffers : {1, 2}) {
    for (uint32_t before : {0u, 1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(::testing::Message() << write_buffers << " write buffers, " << before
                                        << " bytes of the quote before the buffer end");
      buffers.write_buffer_count = write_buffers;
      // The packed offset of the quote is 256 + the first frame + quote_in_frame.
      const uint32_t first_extent = boundary - before - kSqBaseSize - quote_in_frame;
      b::BasePlan plan = bare_plan(3);
      plan.frames[0].msg.text = b::text_body(first_extent - kSqHdrFieldsSize - kXmsgWrittenSize, 1);
      plan.frames[1].msg.text = b::text_body(4000, 2);
      plan.frames[2].msg.text = b::text_body(quoted_text, 3);
      plan.order = b::ChainOrder::given;
      plan.chain = {0, 2, 1};
      b::Base base = b::layout(plan);
      ASSERT_EQ(base.frames()[0].extent, first_extent);
      ASSERT_EQ(base.frames()[2].extent, quoted_extent);
      ASSERT_EQ(base.frames()[2].offset + quoted_extent, base.data_bytes().size());
      const size_t file_at = base.frames()[2].offset + quote_in_frame;
      const uint8_t quoted[28] = {0x53, 0x44, 0xAE, 0xAF};
      for (size_t i = 0; i < sizeof quoted; ++i) base.poke_u8(file_at + i, quoted[i]);
      base.set_header_u32(sqbase::free_frame, 256);  // forces a rewrite
      ASSERT_EQ(kSqBaseSize + first_extent + quote_in_frame + before, boundary);
      expect_packed(base, 3);
    }
  }
}

TEST_F(PackVerifyTest, SoundBasesPassTheVerifyUnchanged) {
  b::BasePlan plan = bare_plan(40);
  for (size_t i = 0; i < plan.frames.size(); ++i) plan.frames[i].msg.text = b::text_body(300 + i * 37, i);
  plan.frames[7].slack = 120;
  plan.order = b::ChainOrder::shuffled;
  b::Base base = b::layout(plan);
  base.set_header_u32(sqbase::free_frame, 256);
  const RunResult r = run_base(base);
  EXPECT_EQ(r.outcome, BaseOutcome::packed) << r.console;
}

}  // namespace
}  // namespace velmora::enginetest
