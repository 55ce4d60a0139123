// The chain check, driven through process_base: every verdict on bases
// damaged in one way each, chains in any order, and what the check does not
// look at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

// Each test lays out a base, spoils it where its case says so, hands it to run_base and compares
// the whole console text, so padding and line ends count too. Tests that look further read
// engine->frames straight after the run they judge, because a later run fills that table anew.
// Options belong to the fixture and keep their values between runs of one test: once quiet is set,
// it holds for the runs that follow.
const std::string kArea = name_field("area");
// These three verdicts stand directly behind the name. A count is printed only where the frames
// passed the walk and the end-of-file test, in the ok line and in the wrong-count line.
const std::string kLost = kArea + "lost frames, use SQFIX\n";
const std::string kDamaged = kArea + "base damaged, use SQFIX\n";
const std::string kOverlapped = kArea + "overlapped frames, use SQFIX\n";

// Holds no counters() text, which a run that is not quiet prints for a long base such as the one
// of 124 messages. Tests that use this line on long bases therefore set options.quiet first. The
// spaces behind ok are part of the compared text.
std::string sound(uint32_t count) { return kArea + count_field(count) + "ok   \n"; }

using ChainCheckTest = EngineTest;

// A broken way forward leaves message frames unreached and gives kLost, whatever num_msg says. A
// wrong prev_frame or last_frame gives kDamaged. Starting at the second frame is also kDamaged:
// that frame's prev_frame still names the first one, where a chain's first frame must hold 0, and
// this is seen before the missing frame is.
TEST_F(ChainCheckTest, EveryVerdictOnAFiveMessageBase) {
  // Five messages in file order at chain positions 1 to 5, unless the case
  // changes the plan.
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can capture nothing and work only on
    // the base they are given.
    void (*change)(b::Base& base);
    std::string line;
  };
  // Two numberings meet in this table. Links, orphans and chain_offset take chain positions from
  // 1, while past_eof and set_frame_u16 take frame indexes from 0. So break_next(2, ...) changes
  // the second message, and past_eof(4, 1) moves the end of the fifth and highest frame.
  const Case cases[] = {
      {"sound", [](b::Base&) {}, sound(5)},
      {"begin_frame 0", [](b::Base& x) { x.set_header_u32(sqbase::begin_frame, 0); }, kLost},
      {"begin_frame into the middle of a frame",
       [](b::Base& x) { x.set_header_u32(sqbase::begin_frame, x.chain_offset(1) + 4); }, kLost},
      {"begin_frame at the second frame",
       [](b::Base& x) { x.set_header_u32(sqbase::begin_frame, x.chain_offset(2)); }, kDamaged},
      {"a next_frame into nowhere", [](b::Base& x) { x.break_next(2, 300); }, kLost},
      {"a next_frame 0 early", [](b::Base& x) { x.break_next(3, 0); }, kLost},
      {"a loop back to the first frame", [](b::Base& x) { x.make_loop(4, 1); }, kLost},
      {"a loop onto itself", [](b::Base& x) { x.make_loop(2, 2); }, kLost},
      {"a next_frame that skips a frame",
       [](b::Base& x) {
         // Both links around frame 3 are changed, 2 to 4 and 4 back to 2. If frame 4 still named
         // frame 3 as its predecessor, the walk would stop there with kDamaged and the skipped
         // frame would not be what decides.
         x.break_next(2, x.chain_offset(4));
         x.break_prev(4, x.chain_offset(2));
       },
       kLost},
      {"an unreachable message frame, num_msg counting the chain only",
       [](b::Base& x) { x.orphan(3, true); }, kLost},
      {"an unreachable message frame, num_msg counting it",
       [](b::Base& x) { x.orphan(3, false); }, kLost},
      {"the last frame unreachable", [](b::Base& x) { x.orphan(5, true); }, kLost},
      {"the first frame unreachable", [](b::Base& x) { x.orphan(1, true); }, kLost},
      {"the first prev_frame not 0",
       [](b::Base& x) { x.break_prev(1, x.chain_offset(5)); }, kDamaged},
      {"a middle prev_frame wrong",
       [](b::Base& x) { x.break_prev(3, x.chain_offset(1)); }, kDamaged},
      {"a middle prev_frame 0", [](b::Base& x) { x.break_prev(4, 0); }, kDamaged},
      {"last_frame at the frame before the last",
       [](b::Base& x) { x.set_header_u32(sqbase::last_frame, x.chain_offset(4)); }, kDamaged},
      {"last_frame 0", [](b::Base& x) { x.set_header_u32(sqbase::last_frame, 0); }, kDamaged},
      {"last_frame past the end",
       [](b::Base& x) { x.set_header_u32(sqbase::last_frame, 0xFFFFFFF0); }, kDamaged},
      {"the last frame's next_frame leads back: not examined",
       [](b::Base& x) { x.make_loop(5, 1); }, sound(5)},
      {"the last frame's next_frame into nowhere: not examined",
       [](b::Base& x) { x.break_next(5, 999); }, sound(5)},
      {"a chain frame whose frame_type is not 0",
       [](b::Base& x) { x.set_frame_u16(2, sqhdr::frame_type, 1); }, kLost},
      {"the highest frame ends one byte past the end of the file",
       [](b::Base& x) { x.past_eof(4, 1); }, kOverlapped},
      {"the highest frame ends exactly at the end of the file",
       [](b::Base& x) { x.past_eof(4, 0); }, sound(5)},
      {"num_msg one too many",
       [](b::Base& x) {
         // high_msg moves along with num_msg, so the two header fields still agree and the case
         // shows only their difference from the five frames found.
         x.set_header_u32(sqbase::num_msg, 6);
         x.set_header_u32(sqbase::high_msg, 6);
       },
       kArea + count_field(5) + "must be 6, use SQFIX\n"},
      {"num_msg 0",
       [](b::Base& x) {
         x.set_header_u32(sqbase::num_msg, 0);
         x.set_header_u32(sqbase::high_msg, 0);
       },
       kArea + count_field(5) + "must be 0, use SQFIX\n"},
      {"num_msg 0xFFFFFFFF",
       [](b::Base& x) {
         // The largest 32-bit value must be printed unsigned, as 4294967295; a signed conversion
         // would print -1.
         x.set_header_u32(sqbase::num_msg, 0xFFFFFFFF);
         x.set_header_u32(sqbase::high_msg, 0xFFFFFFFF);
       },
       kArea + count_field(5) + "must be 4294967295, use SQFIX\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Laid out anew for every case, so one case's damage cannot reach the next.
    b::Base base = b::layout(b::sound_plan(5, 11));
    c.change(base);
    const RunResult r = run_base(base);
    EXPECT_EQ(r.console, c.line);
    // Only the ok line goes with an unchanged base; every other line in the table means broken.
    EXPECT_EQ(r.outcome, c.line == sound(5) ? BaseOutcome::unchanged : BaseOutcome::broken);
  }
}

TEST_F(ChainCheckTest, BasesWithoutMessageFrames) {
  struct Case {
    const char* what;
    uint32_t begin_frame;
    uint32_t last_frame;
    uint32_t num_msg;
    bool with_free_frame;
    std::string line;
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, false, sound(0)},
      {"begin_frame not examined", 12345, 0, 0, false, sound(0)},
      {"begin_frame past the end, not examined", 0xFFFFFFFF, 0, 0, false, sound(0)},
      {"only a free frame", 0, 0, 0, true, sound(0)},
      {"last_frame not 0", 0, 256, 0, false, kDamaged},
      {"num_msg 2", 0, 0, 2, false, kArea + count_field(0) + "must be 2, use SQFIX\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b::BasePlan plan;
    if (c.with_free_frame) {
      plan.frames.push_back(b::Frame{});
      plan.frames[0].kind = b::FrameKind::free;
    }
    b::Base base = b::layout(plan);
    base.set_header_u32(sqbase::begin_frame, c.begin_frame);
    base.set_header_u32(sqbase::last_frame, c.last_frame);
    base.set_header_u32(sqbase::num_msg, c.num_msg);
    base.set_header_u32(sqbase::high_msg, c.num_msg);
    const RunResult r = run_base(base);
    EXPECT_EQ(r.console, c.line);
    EXPECT_EQ(engine->table.count, 0u);
  }
}

TEST_F(ChainCheckTest, ChainInAnyOrderIsSoundAndGivesItsOrder) {
  struct Case {
    const char* what;
    b::ChainOrder order;
    uint64_t seed;
  };
  const Case cases[] = {
      {"file order", b::ChainOrder::file, 1},
      {"reverse", b::ChainOrder::reverse, 1},
      {"shuffled", b::ChainOrder::shuffled, 1},
      {"shuffled again", b::ChainOrder::shuffled, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b::BasePlan plan = b::sound_plan(40, 13);
    plan.order = c.order;
    plan.chain_seed = c.seed;
    // Free frames and gaps between the messages change nothing.
    plan.frames[7].gap_before = 100;
    plan.frames.insert(plan.frames.begin() + 20, b::Frame{});
    plan.frames[20].kind = b::FrameKind::free;
    plan.frames[20].msg = bare_message();
    const b::Base base = b::layout(plan);
    options.quiet = true;
    const RunResult r = run_base(base);
    EXPECT_EQ(r.console, sound(40));
    ASSERT_EQ(engine->table.count, 40u);
    // Rows are message frames in file order; chain position p holds the row
    // of the frame the builder linked at p.
    std::vector<size_t> row_of_frame(base.frames().size(), 0);
    size_t row = 0;
    for (size_t f = 0; f < base.frames().size(); ++f) {
      if (base.frames()[f].kind == b::FrameKind::message) row_of_frame[f] = row++;
    }
    for (size_t p = 1; p <= 40; ++p) {
      EXPECT_EQ(engine->table.chain[p], static_cast<int32_t>(row_of_frame[base.chain()[p - 1]]))
          << "position " << p;
    }
  }
}

TEST_F(ChainCheckTest, HighestFramePastTheEndWhereverTheChainEnds) {
  // In reverse order the highest frame in the file is the chain's first; it
  // still decides the end-of-file test.
  b::BasePlan plan = b::sound_plan(6, 17);
  // Frame index 5 is the last of six in the file but the first one walked. A test made only on the
  // chain's last frame would look at the lowest frame and miss the byte past the end.
  plan.order = b::ChainOrder::reverse;
  b::Base base = b::layout(plan);
  base.past_eof(5, 1);
  RunResult r = run_base(base);
  EXPECT_EQ(r.console, kOverlapped);

  // With slack behind the highest frame, its message may reach into the
  // slack but not past the end of the file.
  plan.order = b::ChainOrder::shuffled;
  plan.frames[5].slack = 40;
  b::Base slack = b::layout(plan);
  // Kept from before the first change, so both lengths below are measured from the original. With
  // 40 bytes of slack, 40 more end exactly at the end of the file and 41 end one byte past it.
  const uint32_t msg_length = slack.frame_u32(5, sqhdr::msg_length);
  slack.set_frame_u32(5, sqhdr::msg_length, msg_length + 40);
  r = run_base(slack);
  EXPECT_EQ(r.console, sound(6));
  slack.set_frame_u32(5, sqhdr::msg_length, msg_length + 41);
  r = run_base(slack);
  EXPECT_EQ(r.console, kOverlapped);
}

TEST_F(ChainCheckTest, WrongCountShowsTheCountFoundThenTheHeaders) {
  b::Base base = b::layout(b::sound_plan(124, 19));
  base.set_header_u32(sqbase::num_msg, 123);
  base.set_header_u32(sqbase::high_msg, 123);
  RunResult r = run_base(base);
  EXPECT_EQ(r.console, kArea + counters(124) + "  124 - must be 123, use SQFIX\n");
  EXPECT_EQ(r.outcome, BaseOutcome::broken);
  // Quiet drops the counters and nothing else; the verdict is still printed.
  options.quiet = true;
  r = run_base(base);
  EXPECT_EQ(r.console, kArea + "  124 - must be 123, use SQFIX\n");
}

TEST_F(ChainCheckTest, VerdictsComeInTheirOrder) {
  // Lost frames are found by the walk before last_frame, the end of the file
  // and the count are looked at; last_frame before the end of the file; the
  // end of the file before the count.
  struct Case {
    const char* what;
    void (*change)(b::Base& base);
    std::string line;
  };
  // The first, third and fourth cases each leave out the fault that won before, so the next
  // verdict in line comes to light.
  const Case cases[] = {
      {"lost, last_frame wrong, past the end, count wrong",
       [](b::Base& x) {
         x.orphan(2, false);
         x.set_header_u32(sqbase::last_frame, 0);
         x.past_eof(3, 1);
         x.set_header_u32(sqbase::num_msg, 9);
         x.set_header_u32(sqbase::high_msg, 9);
       },
       kLost},
      {"damaged prev before a later lost frame",
       [](b::Base& x) {
         // Here both faults belong to the walk, and the one met first wins. The wrong prev_frame
         // shows on reaching position 2, before the link out of position 3 is followed.
         x.break_prev(2, 0);
         x.break_next(3, 77);
       },
       kDamaged},
      {"last_frame wrong, past the end, count wrong",
       [](b::Base& x) {
         x.set_header_u32(sqbase::last_frame, 0);
         x.past_eof(3, 1);
         x.set_header_u32(sqbase::num_msg, 9);
         x.set_header_u32(sqbase::high_msg, 9);
       },
       kDamaged},
      {"past the end, count wrong",
       [](b::Base& x) {
         x.past_eof(3, 1);
         x.set_header_u32(sqbase::num_msg, 9);
         x.set_header_u32(sqbase::high_msg, 9);
       },
       kOverlapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b::Base base = b::layout(b::sound_plan(4, 23));
    c.change(base);
    const RunResult r = run_base(base);
    EXPECT_EQ(r.console, c.line);
    EXPECT_EQ(r.outcome, BaseOutcome::broken);
  }
}

TEST_F(ChainCheckTest, FreeChainIsJudgedAsTheMessageApiWalksIt) {
  // Three messages (file frames 0, 2 and 4) with a free frame before each
  // of the last two (file frames 1 and 3), the free chain in file order.
  // The message API walks that chain for a frame to reuse and refuses to
  // write at a link that is no frame header of the free type, whose back
  // link is wrong, or that names itself; a check says so when the index
  // passes, and a pack, which leaves no free frames, mends it.
  struct Case {
    const char* what;
    void (*change)(b::Base& base);
    bool damaged;
  };
  const Case cases[] = {
      {"as the API leaves it", [](b::Base&) {}, false},
      {"a message frame reaching into the free frame behind it",
       [](b::Base& x) { x.overlap_next(0, 10); }, false},
      {"a free frame reaching into the message frame behind it",
       [](b::Base& x) { x.set_frame_u32(1, sqhdr::msg_length, 2000); }, false},
      {"last_free_frame wrong: not walked",
       [](b::Base& x) { x.set_header_u32(sqbase::last_free_frame, 0); }, false},
      {"free_frame inside the header",
       [](b::Base& x) { x.set_header_u32(sqbase::free_frame, 100); }, true},
      {"free_frame past the end of the file",
       [](b::Base& x) { x.set_header_u32(sqbase::free_frame, 0xFFFFFFFF); }, true},
      {"free_frame at the end of the file",
       [](b::Base& x) {
         x.set_header_u32(sqbase::free_frame, static_cast<uint32_t>(x.data_bytes().size()));
       },
       true},
      {"free_frame into the middle of a free frame",
       [](b::Base& x) { x.set_header_u32(sqbase::free_frame, x.frames()[1].offset + 4); }, true},
      {"free_frame at a message frame",
       [](b::Base& x) { x.set_header_u32(sqbase::free_frame, x.frames()[2].offset); }, true},
      {"a free frame of another type", [](b::Base& x) { x.set_frame_u16(3, sqhdr::frame_type, 2); },
       true},
      {"the first free frame's back link not 0",
       [](b::Base& x) { x.set_frame_u32(1, sqhdr::prev_frame, x.frames()[3].offset); }, true},
      {"the second free frame's back link wrong",
       [](b::Base& x) { x.set_frame_u32(3, sqhdr::prev_frame, 0); }, true},
      {"a free frame naming itself",
       [](b::Base& x) { x.set_frame_u32(3, sqhdr::next_frame, x.frames()[3].offset); }, true},
      {"a loop back to the first free frame",
       [](b::Base& x) { x.set_frame_u32(3, sqhdr::next_frame, x.frames()[1].offset); }, true},
      {"the last free frame's next_frame past the end of the file",
       [](b::Base& x) { x.set_frame_u32(3, sqhdr::next_frame, 0xFFFFFF00u); }, true},
  };
  const std::string damaged = kArea + count_field(3) + "free frames damaged, next pack mends it\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b::BasePlan plan = b::sound_plan(3, 29);
    for (size_t at : {1u, 3u}) {
      plan.frames.insert(plan.frames.begin() + static_cast<std::ptrdiff_t>(at), b::Frame{});
      plan.frames[at].kind = b::FrameKind::free;
      plan.frames[at].msg = bare_message();
      plan.frames[at].slack = 100;
    }
    b::Base base = b::layout(plan);
    ASSERT_EQ(base.header_u32(sqbase::free_frame), base.frames()[1].offset);
    c.change(base);
    options.check_only = true;
    RunResult r = run_base(base);
    EXPECT_EQ(r.console, c.damaged ? damaged : sound(3));
    EXPECT_EQ(r.outcome, c.damaged ? BaseOutcome::broken : BaseOutcome::unchanged);
    // An index that fails its tests comes first.
    b::Base out_of_step = base;
    out_of_step.poke_index_u32(sqidx::umsgid, 0);
    r = run_base(out_of_step);
    EXPECT_EQ(r.console, kArea + count_field(3) + "sync error\n");
    // A pack leaves three messages and no free frame.
    options.check_only = false;
    r = run_base(base);
    EXPECT_EQ(r.outcome, BaseOutcome::packed) << r.console;
    options.check_only = true;
    EXPECT_EQ(run(at("area.sqd")).console, sound(3));
  }
}

TEST_F(ChainCheckTest, FrameHeadersInsideFramesAreTextWhereverTheChainsPutThem) {
  // Three messages (file frames 0, 2 and 3) and a free frame (file frame
  // 1) that the free chain reaches; the first message has slack behind it
  // and a gap before the third. A frame header the scan accepts is put at
  // `quote` bytes into a frame or the gap (claiming no message, so that it
  // overlaps nothing). Inside a frame the chain placed, or a free frame the
  // free chain reaches, it is text; anywhere else it is a frame no link
  // reaches.
  struct Case {
    const char* what;
    uint32_t (*quote)(const b::Base& base);  // where the header goes
    void (*change)(b::Base& base);
    std::string line;
  };
  auto none = [](b::Base&) {};
  const uint32_t message = 28 + kXmsgWrittenSize;
  const Case cases[] = {
      {"in a message's text", [](const b::Base& x) { return x.frames()[2].offset + 300; }, none,
       sound(3)},
      {"in the slack behind a message",
       [](const b::Base& x) { return x.frames()[0].offset + x.frames()[0].extent + 20; }, none,
       sound(3)},
      {"behind a message whose frame_length leaves no slack",
       [](const b::Base& x) { return x.frames()[0].offset + x.frames()[0].extent + 20; },
       [](b::Base& x) {
         x.set_frame_u32(0, sqhdr::frame_length, x.frames()[0].extent - kSqHdrFieldsSize);
       },
       kLost},
      {"in a free frame the free chain reaches",
       [](const b::Base& x) { return x.frames()[1].offset + message; }, none, sound(3)},
      {"in a free frame no link of the free chain reaches",
       [](const b::Base& x) { return x.frames()[1].offset + message; },
       [](b::Base& x) {
         x.set_header_u32(sqbase::free_frame, 0);
         x.set_header_u32(sqbase::last_free_frame, 0);
       },
       kLost},
      {"in the gap between two frames",
       [](const b::Base& x) { return x.frames()[3].offset - 300; }, none, kLost},
      {"in a message's text, with a message that runs into the frame behind it",
       [](const b::Base& x) { return x.frames()[2].offset + 300; },
       [](b::Base& x) { x.overlap_next(2, 1); }, kOverlapped},
      {"in a message's text, the next link of a later one leading to it",
       [](const b::Base& x) { return x.frames()[0].offset + 300; },
       [](b::Base& x) { x.break_next(2, x.frames()[0].offset + 300); }, kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b::BasePlan plan = b::sound_plan(3, 31);
    plan.frames[0].slack = 400;
    plan.frames[2].gap_before = 600;
    plan.frames.insert(plan.frames.begin() + 1, b::Frame{});
    plan.frames[1].kind = b::FrameKind::free;
    plan.frames[1].msg = bare_message();
    plan.frames[1].msg.text = b::text_body(600, 3);
    b::Base base = b::layout(plan);
    const uint32_t at = c.quote(base);
    const uint8_t header[28] = {0x53, 0x44, 0xAE, 0xAF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < sizeof header; ++i) base.poke_u8(at + i, header[i]);
    c.change(base);
    const RunResult r = run_base(base);
    EXPECT_EQ(r.console, c.line);
    if (c.line != sound(3)) continue;
    ASSERT_EQ(engine->table.count, 3u);
    const size_t message_frames[] = {0, 2, 3};
    for (uint32_t row = 0; row < 3; ++row) {
      EXPECT_EQ(engine->table.offset[row], base.frames()[message_frames[row]].offset);
      EXPECT_EQ(engine->table.chain[row + 1], static_cast<int32_t>(row));
    }
  }
}

TEST_F(ChainCheckTest, LongChainInReverseOrderIsPlacedWhole) {
  b::BasePlan plan = bare_plan(kInitialFrames);
  for (auto& f : plan.frames) f.msg.xmsg_size = 0;
  plan.tail_gap = 242;
  plan.order = b::ChainOrder::reverse;
  const b::Base base = b::layout(plan);
  options.quiet = true;
  const RunResult r = run_base(base);
  EXPECT_EQ(r.console, sound(kInitialFrames));
  for (uint32_t p = 1; p <= kInitialFrames; ++p) {
    ASSERT_EQ(engine->table.chain[p], static_cast<int32_t>(kInitialFrames - p)) << p;
  }
}

// Rows the frame table has and how the frame scan put them: row r holds the
// r-th message frame of the file.
std::vector<int32_t> rows_of_frames(const b::Base& base) {
  // A frame without a row keeps -1, which cannot be mistaken for row 0.
  std::vector<int32_t> row_of_frame(base.frames().size(), -1);
  int32_t row = 0;
  for (size_t f = 0; f < base.frames().size(); ++f) {
    if (base.frames()[f].kind == b::FrameKind::message) row_of_frame[f] = row++;
  }
  return row_of_frame;
}

TEST_F(ChainCheckTest, ShuffledChainLongerThanTheStartingTableIsPlacedWhole) {
  // More rows than the table starts with, so the table (and the room in it
  // to find a row by offset) grows for this base; a small shuffled base
  // before it and after it is judged in the room as it was and as it grew.
  const uint32_t count = kInitialFrames + kInitialFrames / 2 + 7;
  auto shuffled = [](size_t n, uint64_t seed) {
    b::BasePlan plan = bare_plan(n);
    plan.order = b::ChainOrder::shuffled;
    plan.chain_seed = seed;
    return plan;
  };
  options.quiet = true;
  auto expect_chain = [this](const b::Base& base, uint32_t n) {
    const std::vector<int32_t> row_of_frame = rows_of_frames(base);
    for (uint32_t p = 1; p <= n; ++p) {
      ASSERT_EQ(engine->table.chain[p], row_of_frame[base.chain()[p - 1]]) << p;
    }
  };
  const b::Base small = b::layout(shuffled(50, 3));
  RunResult r = run_base(small);
  EXPECT_EQ(r.console, sound(50));
  expect_chain(small, 50);
  const uint32_t capacity_before = engine->table.capacity;
  ASSERT_LT(capacity_before, count);

  const b::Base big = b::layout(shuffled(count, 5));
  r = run_base(big);
  EXPECT_EQ(r.console, sound(count));
  ASSERT_GE(engine->table.capacity, count);
  expect_chain(big, count);

  r = run_base(small);
  EXPECT_EQ(r.console, sound(50));
  expect_chain(small, 50);

  // The verdicts stay those of a short chain: a link into the middle of a
  // frame, or back to a frame placed before, loses frames; a wrong back
  // link damages the base.
  b::Base lost = big;
  lost.break_next(count / 2, lost.chain_offset(count / 2 + 1) + 4);
  EXPECT_EQ(run_base(lost).console, kLost);
  b::Base looped = big;
  looped.make_loop(count - 3, count / 3);
  EXPECT_EQ(run_base(looped).console, kLost);
  b::Base damaged = big;
  damaged.break_prev(count - 10, damaged.chain_offset(count / 4));
  EXPECT_EQ(run_base(damaged).console, kDamaged);
  b::Base orphaned = big;
  orphaned.orphan(count / 5, true);
  EXPECT_EQ(run_base(orphaned).console, kLost);
}

}  // namespace
}  // namespace velmora::enginetest
