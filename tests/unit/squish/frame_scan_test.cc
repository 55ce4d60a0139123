// The frame scan, driven through process_base: chunk boundaries and the
// carry of candidates, the last frame of a file, the acceptance tests, the
// frame limit, the overlap verdict, the progress counter and the stamps.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "squish/stamp.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::copy_file;

const std::string kArea = name_field("area");
const std::string kSound1 = kArea + count_field(1) + "ok   \n";
const std::string kLost = kArea + "lost frames, use SQFIX\n";
const std::string kOverlapped = kArea + "overlapped frames, use SQFIX\n";

// One bare message whose first byte lies at file offset `at`.
b::BasePlan one_frame_at(uint32_t at, uint16_t sz_sqhdr = kSqHdrFieldsSize) {
  b::BasePlan plan = bare_plan(1, sz_sqhdr);
  plan.frames[0].gap_before = at - kSqBaseSize;
  return plan;
}

using FrameScanTest = EngineTest;

// ---- Chunk boundaries ------------------------------------------------------

TEST_F(FrameScanTest, SignatureAcrossTheFirstChunkEndIsFoundWhole) {
  // The signature's four bytes start 0 to 4 bytes before the end of the
  // first chunk: split 1+3, 2+2, 3+1, or whole on either side.
  for (uint32_t before_end : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(before_end);
    const b::Base base = b::layout(one_frame_at(kFirstChunkEnd - before_end));
    const RunResult r = run_base(base);
    EXPECT_EQ(r.console, kSound1);
    EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
    ASSERT_EQ(engine->table.count, 1u);
    EXPECT_EQ(engine->table.offset[0], kFirstChunkEnd - before_end);
  }
}

TEST_F(FrameScanTest, CandidateNearTheChunkEndIsCarriedAndReadWhole) {
  // A frame whose signature lies in the first chunk but whose message header
  // does not is examined in the next chunk, with its stamps read from the
  // bytes behind the chunk end. A second frame follows it directly.
  const uint32_t written = b::dos_stamp(2001, 2, 3, 4, 5, 6);
  const uint32_t arrived = b::dos_stamp(2001, 2, 3, 4, 5, 8);
  const uint32_t second = b::dos_stamp(2010, 10, 10, 10, 10, 10);
  for (uint16_t sz : {uint16_t{28}, uint16_t{0}, uint16_t{1024}}) {
    const uint32_t needed = uint32_t{sz} + 242;
    for (uint32_t before_end : {4u, 5u, 170u, needed - 1, needed, needed + 1}) {
      SCOPED_TRACE(::testing::Message() << "sz_sqhdr " << sz << ", " << before_end
                                      << " bytes before the chunk end");
      b::BasePlan plan = one_frame_at(kFirstChunkEnd - before_end, sz);
      plan.frames[0].msg = bare_message(written, arrived);
      plan.frames.push_back(b::Frame{});
      plan.frames[1].msg = bare_message(second, 0);
      const b::Base base = b::layout(plan);
      const RunResult r = run_base(base);
      EXPECT_EQ(r.console, kArea + count_field(2) + "ok   \n");
      ASSERT_EQ(engine->table.count, 2u);
      EXPECT_EQ(engine->table.offset[0], kFirstChunkEnd - before_end);
      EXPECT_EQ(engine->table.time[0], b::seconds_from_dos_stamp(arrived));
      EXPECT_EQ(engine->table.time[1], b::seconds_from_dos_stamp(second));
    }
  }
}

TEST_F(FrameScanTest, StrayBytesOfTheSignatureNearTheChunkEndLoseNoFrame) {
  // 0xAF bytes and a rejected signature in the gap before a frame that
  // itself lies in the carried stretch.
  b::BasePlan plan = bare_plan(3);
  const uint32_t frame_size = kSqHdrFieldsSize + kXmsgWrittenSize;
  plan.frames[1].gap_before = kFirstChunkEnd - 60 - (kSqBaseSize + frame_size);
  b::Base base = b::layout(plan);
  ASSERT_EQ(base.frames()[1].offset, kFirstChunkEnd - 60);
  base.poke_u8(kFirstChunkEnd - 300, 0xAF);
  base.poke_u8(kFirstChunkEnd - 70, 0xAF);
  base.poke_u32(kFirstChunkEnd - 200, kSqHdrId);
  base.poke_u32(kFirstChunkEnd - 196, 0xFFFFFFFF);
  const RunResult r = run_base(base);
  EXPECT_EQ(r.console, kArea + count_field(3) + "ok   \n");
  ASSERT_EQ(engine->table.count, 3u);
  EXPECT_EQ(engine->table.offset[1], kFirstChunkEnd - 60);
}

TEST_F(FrameScanTest, FramesOnEverySideOfManyChunkEnds) {
  // A base of about 1.2 MB: every frame recorded once, in file order.
  const b::Base base = b::layout(b::sound_plan(1000, 7));
  ASSERT_GT(base.data_bytes().size(), 4 * kBufferSize);
  const RunResult r = run_base(base);
  EXPECT_EQ(r.console, kArea + counters(1000) + count_field(1000) + "ok   \n");
  ASSERT_EQ(engine->table.count, 1000u);
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(engine->table.offset[i], base.frames()[i].offset) << i;
  }
}

// ---- The last frame of the file ---------------------------------------------

TEST_F(FrameScanTest, LastFrameNeedsItsHeaderAnd238BytesBeforeTheEnd) {
  // A frame whose first byte lies `to_end` bytes before the end of the file
  // (its stored msg_length is small, so it fits whatever the distance). At
  // the very end of the file the frame header and a 238-byte message header
  // are enough; the end may also coincide with a chunk end or lie just
  // behind one.
  struct Case {
    uint32_t beyond_header;  // to_end - sz_sqhdr
    int end_vs_chunk;        // 0: small file; 1: the file ends at the first
                             // chunk's end; 2: one byte behind it
    bool recorded;
  };
  const Case cases[] = {
      {243, 0, true}, {242, 0, true}, {241, 0, true}, {239, 0, true}, {238, 0, true},
      {237, 0, false}, {100, 0, false}, {0, 0, false},
      {242, 1, true}, {238, 1, true}, {237, 1, false},
      {242, 2, true}, {238, 2, true}, {237, 2, false},
  };
  for (uint16_t sz : {uint16_t{28}, uint16_t{0}, uint16_t{1024}}) {
    for (const Case& c : cases) {
      const uint32_t to_end = sz + c.beyond_header;
      SCOPED_TRACE(::testing::Message() << "sz_sqhdr " << sz << ", " << to_end
                                      << " bytes to the end, case " << c.end_vs_chunk);
      uint32_t at = 4096;
      if (c.end_vs_chunk == 1) at = kFirstChunkEnd - to_end;
      if (c.end_vs_chunk == 2) at = kFirstChunkEnd + 1 - to_end;
      b::BasePlan plan = one_frame_at(at, sz);
      plan.frames[0].msg_length = 0;
      b::Base base = b::layout(plan);
      base.cut(at + to_end);
      const RunResult r = run_base(base);
      // Not recorded, the frame leaves no row while last_frame names it.
      EXPECT_EQ(r.console, c.recorded ? kSound1 : kArea + "base damaged, use SQFIX\n");
      EXPECT_EQ(r.outcome, c.recorded ? BaseOutcome::unchanged : BaseOutcome::broken);
      EXPECT_EQ(engine->table.count, c.recorded ? 1u : 0u);
    }
  }
}

TEST_F(FrameScanTest, MessageApiBasesAreJudgedAsTheirWritersExpect) {
  struct Case {
    const char* stem;
    uint32_t messages;
    uint32_t found;     // frame headers the scan finds and counts
    const char* tail;   // after the message count
  };
  // crashed: its writer died before it wrote its last records, which count
  // as missing. quoted and textfree hold frame headers in message texts
  // (textfree in free frames too), which the counter counts and the chain
  // check sets aside. loopfree's free chain names its own first frame.
  const Case cases[] = {
      {"empty", 3, 3, "ok   \n"},
      {"echo", 230, 230, "ok   \n"},
      {"limits", 150, 150, "ok   \n"},
      {"crashed", 43, 43, "ok   \n"},
      {"quoted", 60, 75, "ok   \n"},
      {"textfree", 10, 14, "ok   \n"},
      {"loopfree", 20, 20, "free frames damaged, next pack mends it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string from = std::string(VELMORA_FIXTURES) + "/message-api/" + c.stem;
    copy_file(from + ".sqd", at(std::string(c.stem) + ".sqd"));
    copy_file(from + ".sqi", at(std::string(c.stem) + ".sqi"));
    const RunResult r = run(at(std::string(c.stem) + ".sqd"));
    EXPECT_EQ(r.console, name_field(c.stem) + counters(c.found) + count_field(c.messages) + c.tail);
    EXPECT_EQ(r.outcome, std::string(c.tail) == "ok   \n" ? BaseOutcome::unchanged
                                                         : BaseOutcome::broken);
    EXPECT_EQ(engine->table.count, c.messages);
  }
}

// ---- Acceptance -------------------------------------------------------------

TEST_F(FrameScanTest, AcceptanceTestsDecideWhichFramesAreRecorded) {
  // Two chained messages and, last in the file, a frame that no link
  // reaches. Recorded, it makes the base "lost frames, "; rejected by the
  // acceptance tests, it is not seen and the base is sound.
  struct Case {
    const char* what;
    void (*change)(b::Base& base, size_t frame, uint32_t file_size, uint16_t sz);
    bool recorded;
  };
  const Case cases[] = {
      {"a plain message frame", [](b::Base&, size_t, uint32_t, uint16_t) {}, true},
      {"next_frame = file size",
       [](b::Base& base, size_t f, uint32_t size, uint16_t) {
         base.set_frame_u32(f, sqhdr::next_frame, size);
       },
       false},
      {"next_frame = file size - 1",
       [](b::Base& base, size_t f, uint32_t size, uint16_t) {
         base.set_frame_u32(f, sqhdr::next_frame, size - 1);
       },
       true},
      {"next_frame = 0xFFFFFFFF",
       [](b::Base& base, size_t f, uint32_t, uint16_t) {
         base.set_frame_u32(f, sqhdr::next_frame, 0xFFFFFFFF);
       },
       false},
      {"prev_frame = file size",
       [](b::Base& base, size_t f, uint32_t size, uint16_t) {
         base.set_frame_u32(f, sqhdr::prev_frame, size);
       },
       false},
      {"prev_frame = file size - 1",
       [](b::Base& base, size_t f, uint32_t size, uint16_t) {
         base.set_frame_u32(f, sqhdr::prev_frame, size - 1);
       },
       true},
      {"frame_type 1",
       [](b::Base& base, size_t f, uint32_t, uint16_t) {
         base.set_frame_u16(f, sqhdr::frame_type, 1);
       },
       false},
      {"frame_type 0xFFFF",
       [](b::Base& base, size_t f, uint32_t, uint16_t) {
         base.set_frame_u16(f, sqhdr::frame_type, 0xFFFF);
       },
       false},
      {"frame_type 0x0100",
       [](b::Base& base, size_t f, uint32_t, uint16_t) {
         base.set_frame_u16(f, sqhdr::frame_type, 0x0100);
       },
       false},
      {"msg_length = 261120 - sz_sqhdr",
       [](b::Base& base, size_t f, uint32_t, uint16_t sz) {
         base.set_frame_u32(f, sqhdr::msg_length, 261120u - sz);
       },
       false},
      {"msg_length = 261120 - sz_sqhdr - 1",
       [](b::Base& base, size_t f, uint32_t, uint16_t sz) {
         base.set_frame_u32(f, sqhdr::msg_length, 261120u - sz - 1);
       },
       true},
      {"msg_length 0xFFFFFFFF",
       [](b::Base& base, size_t f, uint32_t, uint16_t) {
         base.set_frame_u32(f, sqhdr::msg_length, 0xFFFFFFFF);
       },
       false},
      {"frame_length 0xFFFFFFFF (not examined)",
       [](b::Base& base, size_t f, uint32_t, uint16_t) {
         base.set_frame_u32(f, sqhdr::frame_length, 0xFFFFFFFF);
       },
       true},
      {"signature 52 44 AE AF",
       [](b::Base& base, size_t f, uint32_t, uint16_t) {
         base.poke_u8(base.frames()[f].offset, 0x52);
       },
       false},
      {"signature 53 45 AE AF",
       [](b::Base& base, size_t f, uint32_t, uint16_t) {
         base.poke_u8(base.frames()[f].offset + 1, 0x45);
       },
       false},
      {"signature 53 44 AF AF",
       [](b::Base& base, size_t f, uint32_t, uint16_t) {
         base.poke_u8(base.frames()[f].offset + 2, 0xAF);
       },
       false},
  };
  for (uint16_t sz : {uint16_t{28}, uint16_t{0}, uint16_t{1024}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "sz_sqhdr " << sz << ": " << c.what);
      b::BasePlan plan = bare_plan(3, sz);
      plan.frames[2].kind = b::FrameKind::loose;
      b::Base base = b::layout(plan);
      c.change(base, 2, static_cast<uint32_t>(base.data_bytes().size()), sz);
      const RunResult r = run_base(base);
      EXPECT_EQ(r.console, c.recorded ? kLost : kArea + count_field(2) + "ok   \n");
    }
  }
}

TEST_F(FrameScanTest, AnyFrameHeaderSizeUpTo1024IsUsed) {
  for (uint16_t sz : {uint16_t{0}, uint16_t{1}, uint16_t{27}, uint16_t{28}, uint16_t{29},
                      uint16_t{300}, uint16_t{1023}, uint16_t{1024}}) {
    SCOPED_TRACE(sz);
    b::BasePlan plan = b::sound_plan(5, sz + 1u);
    plan.sz_sqhdr = sz;
    plan.order = b::ChainOrder::shuffled;
    const b::Base base = b::layout(plan);
    const RunResult r = run_base(base);
    EXPECT_EQ(r.console, kArea + count_field(5) + "ok   \n");
    EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
    ASSERT_EQ(engine->table.count, 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(engine->table.offset[i], base.frames()[i].offset);
      EXPECT_EQ(engine->table.length[i], base.frames()[i].extent - sz);
      EXPECT_EQ(engine->table.time[i], b::seconds_from_dos_stamp(plan.frames[i].msg.date_arrived));
    }
  }
}

// ---- The frame limit ---------------------------------------------------------

// `count` frames of 28 bytes each with no message behind the header, and room
// at the end for the last one's message header.
b::Base tiny_frames(size_t count) {
  b::BasePlan plan;
  plan.frames.resize(count);
  for (auto& f : plan.frames) f.msg.xmsg_size = 0;
  plan.tail_gap = 242;
  return b::layout(plan);
}

TEST_F(FrameScanTest, TableGrowsPastItsFirstRowsAndKeepsEveryFrame) {
  // 16385 frames need the table's first growth; 100016 three more, and a
  // counter of six digits, followed by six backspaces.
  for (const uint32_t count : {kInitialFrames + 1, uint32_t{100016}}) {
    SCOPED_TRACE(count);
    const b::Base base = tiny_frames(count);
    const RunResult r = run_base(base);
    EXPECT_TRUE(r.console == kArea + counters(count) + count_field(count) + "ok   \n");
    EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
    const FrameTable& t = engine->table;
    ASSERT_EQ(t.count, count);
    EXPECT_GE(t.capacity, count);
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(t.offset[i], base.frames()[i].offset) << i;
      ASSERT_EQ(t.next[i], i + 1 < count ? base.frames()[i + 1].offset : 0u) << i;
      ASSERT_EQ(t.prev[i], i == 0 ? 0u : base.frames()[i - 1].offset) << i;
    }
  }
  EXPECT_NE(host.console().find("99984\b\b\b\b\b100000\b\b\b\b\b\b100016\b\b\b\b\b\b100016 - ok"),
            std::string::npos);
}

TEST_F(FrameScanTest, TableThatCannotGrowEndsTheBaseWithTheCountReachedAndStaysAsItWas) {
  const b::Base over = tiny_frames(kInitialFrames + 1);
  // Twice the rows cannot be had, an eighth more can.
  host.fail(HostOp::allocate, 1, HostStatus::error);
  RunResult r = run_base(over);
  EXPECT_TRUE(r.console == kArea + counters(16385) + count_field(16385) + "ok   \n");
  EXPECT_EQ(engine->table.capacity, kInitialFrames + kInitialFrames / 8);

  // Neither: the base ends with the count reached, and the next base is
  // checked with the table as it was.
  destroy_engine(host, engine);
  engine = make_engine(host, options, buffers, totals);
  ASSERT_NE(engine, nullptr);
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    options.quiet = quiet;
    host.fail(HostOp::allocate, 1, HostStatus::error);
    host.fail(HostOp::allocate, 2, HostStatus::error);
    r = run_base(over);
    EXPECT_TRUE(r.console ==
                kArea + (quiet ? "" : counters(16384)) + "16384 - too many messages\n");
    EXPECT_EQ(r.outcome, BaseOutcome::broken);
    EXPECT_EQ(engine->table.capacity, kInitialFrames);
  }
  const b::Base fits = tiny_frames(kInitialFrames);
  r = run_base(fits);
  EXPECT_TRUE(r.console == kArea + count_field(16384) + "ok   \n");
}

TEST_F(FrameScanTest, TooManyMessagesComesBeforeTheOverlapTest) {
  // The 16385th frame would also overlap the one before it.
  b::Base over = tiny_frames(kInitialFrames + 1);
  over.set_frame_u32(kInitialFrames - 1, sqhdr::msg_length, 5);
  options.quiet = true;
  host.fail_from(HostOp::allocate, 1, HostStatus::error);
  const RunResult r = run_base(over);
  EXPECT_EQ(r.console, kArea + "16384 - too many messages\n");
}

// ---- Overlap --------------------------------------------------------------------

TEST_F(FrameScanTest, FramesThatOverlapEndTheScan) {
  struct Case {
    size_t frame;
    uint32_t into_next;  // bytes the frame reaches into the frame behind it
    bool overlapped;
  };
  const Case cases[] = {
      {0, 1, true}, {0, 0, false}, {1, 1, true}, {2, 1, true}, {2, 0, false}, {1, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "frame " << c.frame << " +" << c.into_next);
    b::Base base = b::layout(b::sound_plan(4, 3));
    base.overlap_next(c.frame, c.into_next);
    const RunResult r = run_base(base);
    EXPECT_EQ(r.console, c.overlapped ? kOverlapped : kArea + count_field(4) + "ok   \n");
    EXPECT_EQ(r.outcome, c.overlapped ? BaseOutcome::broken : BaseOutcome::unchanged);
  }
}

TEST_F(FrameScanTest, OverlapVerdictOverwritesTheCounter) {
  b::Base base = b::layout(b::sound_plan(20, 4));
  base.overlap_next(17, 1);  // found when the 19th frame is recorded
  RunResult r = run_base(base);
  EXPECT_EQ(r.console, kArea + counters(16) + "overlapped frames, use SQFIX\n");
  options.quiet = true;
  r = run_base(base);
  EXPECT_EQ(r.console, kOverlapped);
}

TEST_F(FrameScanTest, SignatureInsideAMessageBodyIsText) {
  // The scan records every frame header that passes its tests, those
  // inside a message too; the chain check sets them aside, so they are
  // neither frames nor counted.
  struct Case {
    const char* what;
    void (*put)(std::vector<uint8_t>& text);
    size_t frame;
  };
  const Case cases[] = {
      {"a plausible frame header mid-base",
       [](std::vector<uint8_t>& t) { b::put_plausible_frame_header(t, 50); }, 1},
      {"a plausible frame header with msg_length 0",
       [](std::vector<uint8_t>& t) { b::put_plausible_frame_header(t, 50, 0); }, 1},
      {"a frame header claiming a length over the frames behind it",
       [](std::vector<uint8_t>& t) { b::put_plausible_frame_header(t, 50, 200000); }, 0},
      {"a rejected signature mid-base",
       [](std::vector<uint8_t>& t) { b::put_rejected_signature(t, 50); }, 1},
      {"a plausible frame header in the last frame, room for its message header",
       [](std::vector<uint8_t>& t) { b::put_plausible_frame_header(t, t.size() - 28 - 238, 0); },
       2},
      {"a plausible frame header in the last frame, too near the end",
       [](std::vector<uint8_t>& t) { b::put_plausible_frame_header(t, t.size() - 28 - 237, 0); },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b::BasePlan plan = b::sound_plan(3, 5);
    plan.frames[c.frame].msg.text = b::text_body(600, 9);
    c.put(plan.frames[c.frame].msg.text);
    const b::Base base = b::layout(plan);
    const int reads_before = host.calls(HostOp::read_at);
    const RunResult r = run_base(base);
    EXPECT_EQ(r.console, kArea + count_field(3) + "ok   \n");
    // The header, one read for the file and one for the index: the text
    // costs no read of its own.
    EXPECT_EQ(host.calls(HostOp::read_at) - reads_before, 3);
    ASSERT_EQ(engine->table.count, 3u);
    for (uint32_t row = 0; row < 3; ++row) {
      EXPECT_EQ(engine->table.offset[row], base.frames()[row].offset);
      EXPECT_EQ(engine->table.chain[row + 1], static_cast<int32_t>(row));
    }
  }
}

// ---- Progress counter -----------------------------------------------------------

TEST_F(FrameScanTest, ProgressCounterEverySixteenFrames) {
  struct Case {
    uint32_t frames;
    const char* shown;
  };
  const Case cases[] = {
      {1, ""},
      {15, ""},
      {16, "   16\b\b\b\b\b"},
      {17, "   16\b\b\b\b\b"},
      {31, "   16\b\b\b\b\b"},
      {32, "   16\b\b\b\b\b   32\b\b\b\b\b"},
      {33, "   16\b\b\b\b\b   32\b\b\b\b\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const b::Base base = b::layout(bare_plan(c.frames));
    options.quiet = false;
    RunResult r = run_base(base);
    EXPECT_EQ(r.console, kArea + c.shown + count_field(c.frames) + "ok   \n");
    options.quiet = true;
    r = run_base(base);
    EXPECT_EQ(r.console, kArea + count_field(c.frames) + "ok   \n");
    EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
  }
}

TEST_F(FrameScanTest, TheCounterCountsTextAsFoundUnlessAnOverlapEndsTheBase) {
  // The counter counts the frame headers as the scan finds them, those in
  // message texts too. From the first one that begins inside the one
  // before it the counter waits for the chain check: it catches up when
  // that header is text, and stays where it was when two frames overlap.
  struct Case {
    const char* what;
    size_t messages;
    size_t quoting;      // the message (file frame) whose text holds a frame header
    int overlapping;     // the frame that runs into the frame behind it, or -1
    std::string line;
  };
  const std::string c16 = "   16\b\b\b\b\b";
  const std::string c32 = "   32\b\b\b\b\b";
  const Case cases[] = {
      {"15 messages and a quoted header", 15, 4, -1, c16 + count_field(15) + "ok   \n"},
      {"the counter waits from the quote and catches up", 40, 1, -1,
       c16 + c32 + count_field(40) + "ok   \n"},
      {"an overlap behind the quote", 40, 1, 29, "overlapped frames, use SQFIX\n"},
      {"an overlap behind a later quote", 40, 19, 29, c16 + "overlapped frames, use SQFIX\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b::BasePlan plan = b::sound_plan(c.messages, 6);
    b::put_plausible_frame_header(plan.frames[c.quoting].msg.text, 40);
    b::Base base = b::layout(plan);
    if (c.overlapping >= 0) base.overlap_next(static_cast<size_t>(c.overlapping), 1);
    const RunResult r = run_base(base);
    EXPECT_EQ(r.console, kArea + c.line);
  }
}

// ---- Stamps ------------------------------------------------------------------------

TEST_F(FrameScanTest, MessageTimeIsTheLaterStampAndZeroIsUnset) {
  struct Case {
    uint32_t written;
    uint32_t arrived;
    uint32_t time;
  };
  const uint32_t early = b::dos_stamp(2024, 1, 1, 10, 0, 0);
  const uint32_t late = b::dos_stamp(2024, 1, 1, 11, 0, 0);
  const uint32_t y2070 = b::dos_stamp(2070, 5, 5, 5, 5, 4);  // above 2^31 seconds
  const Case cases[] = {
      {early, late, b::seconds_from_dos_stamp(late)},
      {late, early, b::seconds_from_dos_stamp(late)},
      {0, early, b::seconds_from_dos_stamp(early)},
      {early, 0, b::seconds_from_dos_stamp(early)},
      {0, 0, 0},
      {y2070, early, b::seconds_from_dos_stamp(y2070)},
      {early, y2070, b::seconds_from_dos_stamp(y2070)},
      // Only the time word set: the stamp is set, and converts by the tables.
      {0x00000123, 0, dos_stamp_to_seconds(0x00000123)},
      // Only the date word set.
      {b::dos_stamp(1995, 3, 5), 0, b::seconds_from_dos_stamp(b::dos_stamp(1995, 3, 5))},
  };
  ASSERT_NE(dos_stamp_to_seconds(0x00000123), 0u);
  b::BasePlan plan;
  for (const Case& c : cases) {
    plan.frames.push_back(b::Frame{});
    plan.frames.back().msg = bare_message(c.written, c.arrived);
  }
  const b::Base base = b::layout(plan);
  const uint32_t n = static_cast<uint32_t>(std::size(cases));
  const RunResult r = run_base(base);
  EXPECT_EQ(r.console, kArea + count_field(n) + "ok   \n");
  ASSERT_EQ(engine->table.count, n);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(engine->table.time[i], cases[i].time) << "row " << i;
  }
}

}  // namespace
}  // namespace velmora::enginetest
