// Checks that the base builder writes what it promises: sound bases whose
// header, links and index agree, and damage exactly where it was asked for.
#include "base_builder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace velmora::builder {
namespace {

// Reads four little-endian bytes at offset `at`. There is no bounds check, so the caller must know
// that `at` + 4 lies within the bytes.
uint32_t u32(const std::vector<uint8_t>& bytes, size_t at) { return get_u32le(bytes.data() + at); }

// Walks the chain from begin_frame through the file bytes alone and returns
// the offsets visited, checking each back link on the way.
std::vector<uint32_t> walk_chain(const std::vector<uint8_t>& d) {
  std::vector<uint32_t> seen;
  uint32_t prev = 0;
  // A zero link ends the chain. The size limit stops the walk when damaged links form a loop,
  // which would otherwise never end.
  for (uint32_t at = u32(d, sqbase::begin_frame); at != 0 && seen.size() <= 20000;
       at = u32(d, at + sqhdr::next_frame)) {
    EXPECT_EQ(u32(d, at + sqhdr::id), kSqHdrId) << at;
    // prev starts at 0, so the first frame must have a zero back link.
    EXPECT_EQ(u32(d, at + sqhdr::prev_frame), prev) << at;
    seen.push_back(at);
    prev = at;
  }
  // prev now holds the last frame visited, or 0 when the chain is empty, and the header must say
  // the same.
  EXPECT_EQ(u32(d, sqbase::last_frame), prev);
  return seen;
}

// Checks every sound-base rule that the builder is meant to keep, from the
// bytes alone.
void expect_sound(const Base& base) {
  const std::vector<uint8_t>& d = base.data_bytes();
  const uint16_t hs = get_u16le(d.data() + sqbase::sz_sqhdr);
  EXPECT_EQ(get_u16le(d.data() + sqbase::len), kSqBaseSize);
  EXPECT_EQ(u32(d, sqbase::num_msg), u32(d, sqbase::high_msg));
  const std::vector<uint32_t> chain = walk_chain(d);
  EXPECT_EQ(chain.size(), u32(d, sqbase::num_msg));
  std::set<uint32_t> chained(chain.begin(), chain.end());
  EXPECT_EQ(chained.size(), chain.size()) << "the chain visits a frame twice";

  // End of the latest message seen so far. The overlap check relies on frames() being in file
  // order, not chain order.
  uint32_t message_end = 0;
  for (const Placed& f : base.frames()) {
    const uint8_t* p = d.data() + f.offset;
    EXPECT_LT(get_u32le(p + sqhdr::next_frame), d.size());
    EXPECT_LT(get_u32le(p + sqhdr::prev_frame), d.size());
    // Free frames have their links checked for range above, but they do not belong to the chain
    // and take no part in the overlap check.
    if (get_u16le(p + sqhdr::frame_type) != kFrameTypeMessage) continue;
    EXPECT_TRUE(chained.count(f.offset)) << "message frame outside the chain at " << f.offset;
    EXPECT_GE(f.offset, message_end) << "message frames overlap";
    const uint32_t msg_length = get_u32le(p + sqhdr::msg_length);
    // The limit shrinks as the frame header grows: with a 28-byte header the length must stay
    // below 261092.
    EXPECT_LT(msg_length, 261120u - hs);
    EXPECT_LE(get_u32le(p + sqhdr::msg_length), get_u32le(p + sqhdr::frame_length));
    // Counts the header and msg_length but not frame_length, so slack after a message does not
    // move this end.
    message_end = f.offset + hs + msg_length;
  }
  EXPECT_LE(message_end, d.size());

  const std::vector<uint8_t>& idx = base.index_bytes();
  // Stops here on a wrong size, because the loop below would read past the end of a shorter index.
  ASSERT_EQ(idx.size(), chain.size() * kSqIdxSize);
  for (size_t k = 0; k < chain.size(); ++k) {
    EXPECT_EQ(u32(idx, k * kSqIdxSize + sqidx::ofs), chain[k]) << "record " << k;
    // Message numbers start at 1 and follow the chain, so record 0 holds 1. The header's uid is
    // the next number to give out: 26 after 25 messages.
    EXPECT_EQ(u32(idx, k * kSqIdxSize + sqidx::umsgid), k + 1) << "record " << k;
  }
  EXPECT_EQ(u32(d, sqbase::uid), chain.size() + 1);
}

// Tries each byte offset, aligned or not, as a signature may stand anywhere in a body. Adding the
// comparison counts 1 for a match, and fewer than four bytes give 0.
size_t count_signatures(const std::vector<uint8_t>& bytes) {
  size_t n = 0;
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) n += get_u32le(bytes.data() + i) == kSqHdrId;
  return n;
}

TEST(BaseBuilderTest, DefaultBaseIsPackedAndSound) {
  const Base base = layout(sound_plan(25, 7));
  expect_sound(base);
  const std::vector<uint8_t>& d = base.data_bytes();
  // The packed form: frames back to back from 256, frame_length = msg_length,
  // no free list, end_frame the file length.
  uint32_t at = kSqBaseSize;
  // Chain positions count from 1. `at` is worked out from the lengths alone, so a gap or slack
  // anywhere would put the next frame off its expected offset.
  for (size_t pos = 1; pos <= 25; ++pos) {
    EXPECT_EQ(base.chain_offset(pos), at);
    EXPECT_EQ(u32(d, at + sqhdr::frame_length), u32(d, at + sqhdr::msg_length));
    at += kSqHdrFieldsSize + u32(d, at + sqhdr::msg_length);
  }
  EXPECT_EQ(at, d.size());
  EXPECT_EQ(u32(d, sqbase::end_frame), d.size());
  EXPECT_EQ(u32(d, sqbase::free_frame), 0u);
  EXPECT_EQ(u32(d, sqbase::last_free_frame), 0u);
  // One signature per frame header makes 25; a higher count means that a body contains one as
  // well.
  EXPECT_EQ(count_signatures(d), 25u) << "a text body holds a signature";
}

TEST(BaseBuilderTest, EmptyBaseHasZeroLinksAndEndAt256) {
  const Base base = layout(BasePlan{});
  const std::vector<uint8_t>& d = base.data_bytes();
  // The reads below need a whole base header, so a wrong size ends the test here.
  ASSERT_EQ(d.size(), kSqBaseSize);
  EXPECT_EQ(u32(d, sqbase::begin_frame), 0u);
  EXPECT_EQ(u32(d, sqbase::last_frame), 0u);
  EXPECT_EQ(u32(d, sqbase::end_frame), kSqBaseSize);
  EXPECT_EQ(get_u16le(d.data() + sqbase::sz_sqhdr), kSqHdrFieldsSize);
  EXPECT_TRUE(base.index_bytes().empty());
  // An index without records still counts as present, unlike IndexShape::missing, which has no
  // index at all.
  EXPECT_TRUE(base.has_index());
}

// Chains in every order, with free frames, slack, gaps and odd frame header
// sizes, must link soundly; the free list must be linked from the header.
TEST(BaseBuilderTest, EveryOrderAndHeaderSizeLinksSoundly) {
  struct Case {
    ChainOrder order;
    uint16_t sz_sqhdr;
    uint32_t xmsg_size;
  };
  // Header sizes 0 and 12 are smaller than the usual 28 and 1024 and 1500 are larger, so code that
  // assumes 28 anywhere in the layout shows up.
  const Case cases[] = {
      {ChainOrder::file, 28, 238},     {ChainOrder::reverse, 28, 242},
      {ChainOrder::shuffled, 0, 238},  {ChainOrder::shuffled, 12, 242},
      {ChainOrder::reverse, 1024, 238}, {ChainOrder::shuffled, 1500, 238},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "order " << static_cast<int>(c.order) << " sz_sqhdr "
                                    << c.sz_sqhdr);
    BasePlan plan = sound_plan(12, 3);
    plan.sz_sqhdr = c.sz_sqhdr;
    plan.order = c.order;
    plan.chain_seed = 99;
    // Among the 12 messages, 0, 3, 6 and 9 get slack and 0, 4 and 8 get a gap. Message 0 has both,
    // which the last two checks of the loop use.
    for (size_t i = 0; i < plan.frames.size(); ++i) {
      plan.frames[i].msg.xmsg_size = c.xmsg_size;
      plan.frames[i].slack = (i % 3 == 0) ? 40 : 0;
      plan.frames[i].gap_before = (i % 4 == 0) ? 9 : 0;
    }
    Frame free_frame;
    free_frame.kind = FrameKind::free;
    free_frame.msg = api_message(5, 100, 0);
    // The second insert counts positions in the list that the first has already lengthened, so the
    // free frames end up at 2 and 9 of 14. They go in after the loop above and so get no slack or
    // gap from it.
    plan.frames.insert(plan.frames.begin() + 2, free_frame);
    free_frame.msg.text.clear();
    plan.frames.insert(plan.frames.begin() + 9, free_frame);
    const Base base = layout(plan);
    expect_sound(base);

    const std::vector<uint8_t>& d = base.data_bytes();
    std::vector<uint32_t> chain = walk_chain(d);
    std::vector<uint32_t> file_order = chain;
    // Offsets grow through the file, so the sorted chain is the file order against which the
    // orders are judged.
    std::sort(file_order.begin(), file_order.end());
    if (c.order == ChainOrder::file) {
      EXPECT_EQ(chain, file_order);
    }
    if (c.order == ChainOrder::reverse) {
      EXPECT_EQ(chain, std::vector<uint32_t>(file_order.rbegin(), file_order.rend()));
    }
    if (c.order == ChainOrder::shuffled) {
      // If the shuffle gave back file order, these cases would test no more than the first one
      // does.
      EXPECT_NE(chain, file_order);
    }

    // The free list: 2 frames of type 1 and msg_length 0, linked both ways.
    const uint32_t first_free = u32(d, sqbase::free_frame);
    const uint32_t last_free = u32(d, sqbase::last_free_frame);
    EXPECT_EQ(first_free, base.frames()[2].offset);
    EXPECT_EQ(last_free, base.frames()[9].offset);
    EXPECT_EQ(u32(d, first_free + sqhdr::next_frame), last_free);
    EXPECT_EQ(u32(d, last_free + sqhdr::prev_frame), first_free);
    for (uint32_t at : {first_free, last_free}) {
      EXPECT_EQ(get_u16le(d.data() + at + sqhdr::frame_type), 1u);
      EXPECT_EQ(u32(d, at + sqhdr::msg_length), 0u);
      // Header size and frame_length together must leave room for 28 bytes: size 0 needs a
      // frame_length of at least 28, size 12 at least 16, and 28 or more needs none. The min keeps
      // the unsigned subtraction from wrapping for 1024 and 1500.
      EXPECT_GE(u32(d, at + sqhdr::frame_length), 28u - std::min<uint32_t>(28, c.sz_sqhdr));
    }
    // Slack shows as frame_length above msg_length.
    const uint32_t f0 = base.frames()[0].offset;
    EXPECT_EQ(u32(d, f0 + sqhdr::frame_length), u32(d, f0 + sqhdr::msg_length) + 40);
    // The first frame follows the 256-byte base header and its own gap of 9 bytes, so it starts at
    // 265.
    EXPECT_EQ(f0, kSqBaseSize + 9);
  }
}

TEST(BaseBuilderTest, StampsLandInTheMessageHeaderDateWordFirst) {
  // The date fills the high half of the stamp: year 0 counted from 1980, month 1 shifted left by 5
  // and day 1 make 0x21. Midnight leaves the low half zero.
  EXPECT_EQ(dos_stamp(1980, 1, 1), 0x00210000u);
  EXPECT_EQ(seconds_from_dos_stamp(dos_stamp(1980, 1, 1)), 315532800u);
  EXPECT_EQ(seconds_from_dos_stamp(dos_stamp(2000, 2, 29, 23, 59, 58)), 951868798u);
  // Stamps count seconds in steps of two, so only even times can survive the round trip, and these
  // are even.
  for (uint32_t s : {315532800u, 951868798u, 1700000000u, 4102444798u}) {
    EXPECT_EQ(seconds_from_dos_stamp(dos_stamp_from_seconds(s)), s);
  }

  // The message header starts sz_sqhdr bytes after the frame's offset, whatever that size is, so
  // the test tries one size below and one above 28.
  for (uint16_t hs : {uint16_t{28}, uint16_t{5}, uint16_t{300}}) {
    BasePlan plan;
    plan.sz_sqhdr = hs;
    // The second frame keeps its default stamps, to show that unset ones are written as zero.
    plan.frames.resize(2);
    plan.frames[0].msg.date_written = dos_stamp(2024, 3, 5, 14, 2, 8);
    plan.frames[0].msg.date_arrived = dos_stamp(2024, 3, 6, 1, 0, 0);
    const Base base = layout(plan);
    const uint8_t* x = base.data_bytes().data() + base.frames()[0].offset + hs;
    // 2024-03-05: year 44, month 3, day 5 -> 0x5865; 14:02:08 -> 0x7044.
    const uint8_t written[4] = {0x65, 0x58, 0x44, 0x70};
    // In the file the date word comes before the time word, each low byte first, so 0x5865 and
    // 0x7044 become 65 58 44 70. The stamp as a number has the date in its high half, so writing
    // it as one little-endian value would swap the two words.
    EXPECT_EQ(std::vector<uint8_t>(x + xmsg::date_written, x + xmsg::date_written + 4),
              std::vector<uint8_t>(written, written + 4));
    EXPECT_EQ(decode_dos_stamp(x + xmsg::date_arrived), dos_stamp(2024, 3, 6, 1, 0, 0));
    const uint8_t* y = base.data_bytes().data() + base.frames()[1].offset + hs;
    EXPECT_EQ(get_u32le(y + xmsg::date_written), 0u) << "an unset stamp stays zero";
    EXPECT_EQ(get_u32le(y + xmsg::date_arrived), 0u);
  }
}

TEST(BaseBuilderTest, HeaderFieldsAndCarriedStretchesAreWritten) {
  BasePlan plan = sound_plan(3, 1);
  // The values differ from one another, so a field written in another's place is noticed.
  plan.word2 = 0xBEEF;
  plan.skip_msg = 4;
  plan.max_msg = 77;
  plan.keep_days = 65535;
  // A uid set in the plan must be kept as it is; counting on from three messages would give 4.
  plan.uid = 500;
  plan.carried_pattern = true;
  const Base base = layout(plan);
  EXPECT_EQ(base.header_u16(2), 0xBEEFu);
  EXPECT_EQ(base.header_u32(sqbase::skip_msg), 4u);
  EXPECT_EQ(base.header_u32(sqbase::max_msg), 77u);
  EXPECT_EQ(base.header_u16(sqbase::keep_days), 65535u);
  EXPECT_EQ(base.header_u32(sqbase::uid), 500u);
  // The carried-over stretches hold distinct, non-zero-run bytes.
  const uint8_t* h = base.data_bytes().data();
  // The stretch is 124 bytes long and must show more than 100 different values, so a constant fill
  // or a short repeated pattern fails.
  std::set<uint8_t> values(h + 132, h + 256);
  EXPECT_GT(values.size(), 100u);
  EXPECT_NE(get_u32le(h + 16), 0u);
}

TEST(BaseBuilderTest, IndexShapes) {
  struct Case {
    IndexShape shape;
    size_t param;
    size_t records;  // records pointing at messages
    // Records that follow those and point at no message: offset zero, number and hash all ones.
    size_t surplus;
    bool present;
  };
  // The parameter is the number of records kept for short_ (4 of 10) and the number added for
  // long_ (10 + 3 = 13).
  const Case cases[] = {
      {IndexShape::full, 0, 10, 0, true},  {IndexShape::short_, 4, 4, 0, true},
      {IndexShape::long_, 3, 10, 3, true}, {IndexShape::empty, 0, 0, 0, true},
      {IndexShape::missing, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shape));
    BasePlan plan = sound_plan(10, 2);
    // With a shuffled chain, an index written in file order would not pass for one in chain order.
    plan.order = ChainOrder::shuffled;
    plan.index = c.shape;
    plan.index_param = c.param;
    const Base base = layout(plan);
    const std::vector<uint8_t>& idx = base.index_bytes();
    EXPECT_EQ(base.has_index(), c.present);
    // The loops below index by the expected record count, so a shorter index must end the test
    // first.
    ASSERT_EQ(idx.size(), (c.records + c.surplus) * kSqIdxSize);
    for (size_t k = 0; k < c.records; ++k) {
      EXPECT_EQ(u32(idx, k * kSqIdxSize + sqidx::ofs), base.chain_offset(k + 1));
    }
    for (size_t k = c.records; k < c.records + c.surplus; ++k) {
      EXPECT_EQ(u32(idx, k * kSqIdxSize + sqidx::ofs), 0u);
      EXPECT_EQ(u32(idx, k * kSqIdxSize + sqidx::umsgid), 0xFFFFFFFFu);
      EXPECT_EQ(u32(idx, k * kSqIdxSize + sqidx::hash), 0xFFFFFFFFu);
    }
  }

  BasePlan plan = sound_plan(6, 2);
  plan.index = IndexShape::out_of_step;
  plan.index_param = 4;
  const Base base = layout(plan);
  // The comparison must be false for record 4, counted from zero, and true for the other five.
  // This catches both an index left in step and one that is wrong in more places than asked.
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(u32(base.index_bytes(), k * kSqIdxSize) == base.chain_offset(k + 1), k != 4);
  }
}

TEST(BaseBuilderTest, BodiesHoldSignaturesOnlyWhereAsked) {
  // Even a megabyte of random bytes must hold no signature at any offset, or a scan would meet
  // frames that no test had planned.
  EXPECT_EQ(count_signatures(random_body(1 << 20, 11)), 0u);
  std::vector<uint8_t> body = text_body(600, 3);
  for (uint8_t c : body) EXPECT_TRUE(c < 0x80) << int(c);
  put_rejected_signature(body, 100);
  // Claims a length of 250: with 28 bytes of header the pretended frame ends at 300 + 28 + 250 =
  // 578, still inside the 600 bytes asked of text_body.
  put_plausible_frame_header(body, 300, 250);
  EXPECT_EQ(count_signatures(body), 2u);
  // The four bytes after the signature are all ones, which expect_sound would refuse as a link
  // because it lies beyond the file.
  EXPECT_EQ(u32(body, 104), 0xFFFFFFFFu);
  EXPECT_EQ(u32(body, 300 + sqhdr::next_frame), 0u);
  EXPECT_EQ(get_u16le(body.data() + 300 + sqhdr::frame_type), 0u);
  EXPECT_EQ(u32(body, 300 + sqhdr::msg_length), 250u);
}

// Each damage helper changes the bytes it names and nothing else.
TEST(BaseBuilderTest, DamageHelpersChangeOnlyTheIntendedBytes) {
  const Base sound = layout(sound_plan(8, 5));
  const std::vector<uint8_t>& before = sound.data_bytes();
  // Returns the offsets at which a damaged base differs from the sound one. The shorter length
  // bounds the loop, so a change of size is reported and not read past.
  auto changed = [&](const Base& b) {
    std::vector<size_t> at;
    const std::vector<uint8_t>& after = b.data_bytes();
    EXPECT_EQ(after.size(), before.size());
    for (size_t i = 0; i < std::min(after.size(), before.size()); ++i) {
      if (after[i] != before[i]) at.push_back(i);
    }
    return at;
  };
  // True when the changes lie within `width` bytes from `from` and there is at least one, so a
  // helper that did nothing fails. Not every byte of the field has to differ, as a new value may
  // share bytes with the old.
  auto within = [](const std::vector<size_t>& at, size_t from, size_t width) {
    for (size_t i : at) {
      if (i < from || i >= from + width) return false;
    }
    return !at.empty();
  };

  // b is set back to the sound base before each helper, so that damage does not add up.
  Base b = sound;
  b.break_prev(3, 0x1234);
  EXPECT_TRUE(within(changed(b), b.chain_offset(3) + sqhdr::prev_frame, 4));

  b = sound;
  b.break_next(2, 0xABCD);
  EXPECT_TRUE(within(changed(b), b.chain_offset(2) + sqhdr::next_frame, 4));

  b = sound;
  b.make_loop(6, 2);
  // Chain positions count from 1 but chain() from 0, so position 6 is chain()[5].
  EXPECT_EQ(b.frame_u32(b.chain()[5], sqhdr::next_frame), b.chain_offset(2));
  EXPECT_TRUE(within(changed(b), b.chain_offset(6) + sqhdr::next_frame, 4));

  b = sound;
  b.poke_u32(1000, 0x01020304);
  EXPECT_TRUE(within(changed(b), 1000, 4));

  b = sound;
  const uint32_t third = sound.chain_offset(3);
  // Takes a frame's place in the file counted from 0, so frame 2 is the message at chain position
  // 3 here. Its msg_length grows until the frame reaches 5 bytes into the next one; frame_length
  // stays as it was.
  b.overlap_next(2, 5);
  EXPECT_EQ(b.frames()[2].offset + b.frames()[2].extent, b.frames()[3].offset + 5);
  EXPECT_TRUE(within(changed(b), third + sqhdr::msg_length, 4));

  b = sound;
  // Frame 7 is the last of eight, and its claimed end comes to lie one byte after the end of the
  // file.
  b.past_eof(7, 1);
  EXPECT_EQ(b.frames()[7].offset + b.frames()[7].extent, before.size() + 1);

  b = sound;
  // changed() expects equal sizes, so the cut base is compared with the start of the sound one
  // instead.
  b.cut(before.size() - 10);
  EXPECT_EQ(b.data_bytes().size(), before.size() - 10);
  EXPECT_TRUE(std::equal(b.data_bytes().begin(), b.data_bytes().end(), before.begin()));
}

TEST(BaseBuilderTest, OrphanUnlinksAMessageButLeavesItInPlace) {
  struct Case {
    size_t pos;
    bool recount;
  };
  // Positions 1, 4 and 8 are the start, middle and end of the chain, where different links have to
  // be mended. The last case leaves the header's count at 8 although the chain has 7 messages.
  for (const Case c : {Case{1, true}, Case{4, true}, Case{8, true}, Case{4, false}}) {
    SCOPED_TRACE(c.pos);
    Base b = layout(sound_plan(8, 5));
    // Must be read before orphan, since position `pos` afterwards means another message or none.
    const uint32_t lost = b.chain_offset(c.pos);
    b.orphan(c.pos, c.recount);
    // walk_chain also checks the back links and the header's last_frame, so the neighbours must
    // have been joined in both directions.
    const std::vector<uint32_t> chain = walk_chain(b.data_bytes());
    EXPECT_EQ(chain.size(), 7u);
    EXPECT_EQ(std::count(chain.begin(), chain.end(), lost), 0);
    EXPECT_EQ(b.header_u32(sqbase::num_msg), c.recount ? 7u : 8u);
    EXPECT_EQ(b.header_u32(sqbase::high_msg), b.header_u32(sqbase::num_msg));
    // The lost frame keeps its signature, so a scan through the bytes can still find it.
    EXPECT_EQ(get_u32le(b.data_bytes().data() + lost + sqhdr::id), kSqHdrId);
    EXPECT_EQ(b.chain().size(), 7u);
  }
}

TEST(BaseBuilderTest, WritesFilesInTheAskedLetterCase) {
  const velmora::testing::TempDir temp;
  const std::string dir = temp.path();
  Base base = layout(sound_plan(3, 1));
  struct Case {
    const char* stem;
    NameCase name_case;
    const char* data;
    const char* index;
  };
  const Case cases[] = {
      {"area", NameCase::lower, "area.sqd", "area.sqi"},
      {"AREA", NameCase::upper, "AREA.SQD", "AREA.SQI"},
      {"Area", NameCase::canonical, "Area.SqD", "Area.SqI"},
  };
  // A file that cannot be opened gives no bytes, which cannot equal the data of a base with three
  // messages.
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base.write_files(dir, c.stem, c.name_case));
    EXPECT_EQ(read(dir + "/" + c.data), base.data_bytes()) << c.data;
    EXPECT_EQ(read(dir + "/" + c.index), base.index_bytes()) << c.index;
  }
  base.remove_index();
  ASSERT_TRUE(base.write_files_named(dir, "noidx.sqd", "noidx.sqi"));
  // With the index removed, the index name passed in must not lead to a file, not even an empty
  // one.
  EXPECT_EQ(access((dir + "/noidx.sqi").c_str(), F_OK), -1);
  EXPECT_FALSE(base.write_files(dir + "/no/such/dir", "x"));
}

}  // namespace
}  // namespace velmora::builder
