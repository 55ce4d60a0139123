// Purge selection, driven through process_base with the clock fixed: check
// only, when nothing is selected, the skip, max and days rules (future
// dates kept, negative values no limit), where the values come from, the
// listing and the decision. A base chosen for rewriting is followed only to
// the start of the rewrite; the packing itself is tested elsewhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

const std::string kArea = name_field("area");

// The start of the rewrite: "\b> %5u: SQD " with the kept count.
std::string rewrite_start(uint32_t kept) {
  char text[32];
  std::snprintf(text, sizeof text, "\b> %5u: SQD ", kept);
  return text;
}

// Seconds of today (the fixed clock's day) plus `days` days and `seconds`.
uint32_t day_from_today(int days, uint32_t seconds) {
  const int64_t today = kNow / kDay;
  return static_cast<uint32_t>((today + days) * kDay + seconds);
}

// A plan whose messages carry the given times (0: no stamps), in file and
// chain order.
b::BasePlan dated_plan(const std::vector<uint32_t>& times) {
  b::BasePlan plan;
  for (uint32_t t : times) {
    plan.frames.push_back(b::Frame{});
    plan.frames.back().msg = bare_message(t == 0 ? 0 : b::dos_stamp_from_seconds(t), 0);
  }
  return plan;
}

class PurgeTest : public EngineTest {
 protected:
  PurgeTest() {
    options.check_only = false;
    options.quiet = true;
  }

  // The chain positions (from 1) that carry the dropped mark.
  std::set<uint32_t> dropped_positions() const {
    std::set<uint32_t> out;
    for (uint32_t p = 1; p <= engine->table.count; ++p) {
      if (engine->table.chain[p] == dropped) out.insert(p);
    }
    return out;
  }

  // Checks that the line is the count, then either "ok   \n" or the start
  // of a rewrite with `kept`, and that exactly `drops` are marked.
  void expect_selection(const RunResult& r, uint32_t count, const std::set<uint32_t>& drops,
                        bool rewrite, const std::string& listing = "") {
    const std::string head = kArea + count_field(count) + listing;
    const uint32_t kept = count - static_cast<uint32_t>(drops.size());
    if (rewrite) {
      const std::string start = head + rewrite_start(kept);
      EXPECT_EQ(r.console.substr(0, start.size()), start);
    } else {
      EXPECT_EQ(r.console, head + "ok   \n");
      EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
    }
    EXPECT_EQ(dropped_positions(), drops);
  }
};

std::set<uint32_t> range(uint32_t from, uint32_t to) {
  std::set<uint32_t> out;
  for (uint32_t p = from; p <= to; ++p) out.insert(p);
  return out;
}

TEST_F(PurgeTest, CheckOnlyEndsOkWhateverWouldBeDropped) {
  b::BasePlan plan = dated_plan({day_from_today(-400, 0), day_from_today(-300, 0),
                                 day_from_today(-200, 0), day_from_today(1, 0)});
  plan.frames.insert(plan.frames.begin() + 1, b::Frame{});
  plan.frames[1].kind = b::FrameKind::free;
  plan.max_msg = 1;
  plan.keep_days = 1;
  const b::Base base = b::layout(plan);
  options.check_only = true;
  options.list_messages = true;
  for (bool from_header : {true, false}) {
    SCOPED_TRACE(from_header);
    limits_from_header = from_header;
    const RunResult r = run_base(base, 0, 1, 1);
    EXPECT_EQ(r.console, kArea + count_field(4) + "ok   \n");
    EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
    EXPECT_TRUE(dropped_positions().empty());
  }
}

TEST_F(PurgeTest, NoSelectionWhenSkipCoversTheBaseOrNoLimitIsSet) {
  // Old messages that any limit would drop; nothing is weighed, so nothing
  // is listed either.
  struct Case {
    const char* what;
    int32_t skip;
    int32_t max;
    uint32_t days;
  };
  const Case cases[] = {
      {"skip equal to the count", 5, 1, 1},
      {"skip above the count", 6, 1, 1},
      {"skip far above the count", INT32_MAX, 1, 1},
      {"max and days 0", 0, 0, 0},
      {"max and days 0 with a skip", 2, 0, 0},
  };
  options.list_messages = true;
  const b::Base base = b::layout(dated_plan({day_from_today(-900, 0), day_from_today(-800, 0),
                                             day_from_today(-700, 0), day_from_today(-600, 0),
                                             day_from_today(-500, 0)}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    limits_from_header = false;
    expect_selection(run_base(base, c.skip, c.max, c.days), 5, {}, false);

    // The same values from the header.
    b::Base from_header = base;
    from_header.set_header_u32(sqbase::skip_msg, static_cast<uint32_t>(c.skip));
    from_header.set_header_u32(sqbase::max_msg, static_cast<uint32_t>(c.max));
    from_header.set_header_u16(sqbase::keep_days, static_cast<uint16_t>(c.days));
    limits_from_header = true;
    expect_selection(run_base(from_header), 5, {}, false);
  }
}

TEST_F(PurgeTest, EmptyBaseNeedsNothing) {
  options.list_messages = true;
  limits_from_header = false;
  const RunResult r = run_base(b::layout(b::BasePlan{}), 0, 1, 1);
  EXPECT_EQ(r.console, kArea + count_field(0) + "ok   \n");
  EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
}

TEST_F(PurgeTest, MaxDropsTheMessagesRightBehindTheSkippedOnes) {
  struct Case {
    uint32_t count;
    int32_t skip;
    int32_t max;
    std::set<uint32_t> drops;
  };
  const Case cases[] = {
      {100, 10, 50, range(11, 60)},
      {100, 0, 50, range(1, 50)},
      {100, 99, 1, range(100, 100)},  // max stays below kept: only the last is weighed
      {100, 98, 1, range(99, 100)},
      {5, 0, 1, range(1, 4)},
      {5, 0, 5, {}},      // max equal to the count
      {5, 0, 4, range(1, 1)},
      {5, 0, 6, {}},
      {5, 2, 4, range(3, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " skip " << c.skip << " max " << c.max);
    b::BasePlan plan = b::sound_plan(c.count, 31);
    const b::Base base = b::layout(plan);
    const bool rewrite = !c.drops.empty();
    limits_from_header = false;
    expect_selection(run_base(base, c.skip, c.max, 0), c.count, c.drops, rewrite);
    // Kept positions still hold their rows.
    for (uint32_t p = 1; p <= c.count; ++p) {
      if (c.drops.count(p) == 0) {
        EXPECT_EQ(engine->table.chain[p], static_cast<int32_t>(p - 1)) << p;
      }
    }

    plan.skip_msg = static_cast<uint32_t>(c.skip);
    plan.max_msg = static_cast<uint32_t>(c.max);
    limits_from_header = true;
    expect_selection(run_base(b::layout(plan)), c.count, c.drops, rewrite);
  }
}

TEST_F(PurgeTest, MaxRuleFollowsTheChainNotTheFile) {
  b::BasePlan plan = b::sound_plan(6, 37);
  plan.order = b::ChainOrder::reverse;
  limits_from_header = false;
  expect_selection(run_base(b::layout(plan), 1, 3, 0), 6, range(2, 4), true);
  // Chain position 1 is the frame last in the file.
  EXPECT_EQ(engine->table.chain[1], 5);
  EXPECT_EQ(engine->table.chain[5], 1);
  EXPECT_EQ(engine->table.chain[6], 0);
}

TEST_F(PurgeTest, DaysRuleWithTheClockFixed) {
  // Chain positions and their messages' times.
  const std::vector<uint32_t> times = {
      day_from_today(0, 0),                                         // 1 today, midnight
      day_from_today(0, kDay - 2),                                  // 2 today, last stamp
      day_from_today(-1, kDay - 2),                                 // 3 yesterday
      day_from_today(1, 0),                                         // 4 tomorrow
      day_from_today(-10, 43200),                                   // 5 ten days ago
      b::seconds_from_dos_stamp(b::dos_stamp(2070, 1, 1, 0, 0, 0)),  // 6 far ahead
      0,                                                            // 7 no stamps
      b::seconds_from_dos_stamp(b::dos_stamp(1995, 3, 5, 14, 2, 8)),  // 8 long ago
  };
  const uint32_t today = static_cast<uint32_t>(kNow / kDay);
  const uint32_t age_1995 = today - times[7] / kDay;
  struct Case {
    uint32_t days;
    std::set<uint32_t> drops;
  };
  const Case cases[] = {
      {1, {3, 5, 7, 8}},
      {2, {5, 7, 8}},
      {10, {5, 7, 8}},
      {11, {7, 8}},
      {age_1995, {7, 8}},
      {age_1995 + 1, {7}},
      {today, {7}},  // a message without stamps is today's day number old
      {today + 1, {}},
      {65535, {}},
      {0x7FFFFFFF, {}},
      {0x80000000, {}},
      {0xFFFFFFFF, {}},
  };
  const b::Base base = b::layout(dated_plan(times));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "days " << c.days);
    limits_from_header = false;
    expect_selection(run_base(base, 0, 0, c.days), 8, c.drops, !c.drops.empty());
    if (c.days <= 0xFFFF) {
      // keep_days is an unsigned word.
      b::Base from_header = base;
      from_header.set_header_u16(sqbase::keep_days, static_cast<uint16_t>(c.days));
      limits_from_header = true;
      expect_selection(run_base(from_header, 0, 0, 0), 8, c.drops, !c.drops.empty());
    }
  }
}

TEST_F(PurgeTest, MessageDatedTomorrowIsKeptUnderAnyDays) {
  const b::Base base =
      b::layout(dated_plan({day_from_today(1, 0), day_from_today(1, kDay - 2),
                            day_from_today(400, 0)}));
  limits_from_header = false;
  for (uint32_t days : {1u, 2u, 30u, 365u, 65535u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(days);
    expect_selection(run_base(base, 0, 0, days), 3, {}, false);
  }
}

TEST_F(PurgeTest, MaxRuleComesFirstThenDaysTestsEachLaterMessage) {
  // Positions 1 and 2 skipped; 3 dropped by max, which brings the kept
  // count down to 6; from there the days rule alone, so that old messages
  // dropped and new ones kept alternate.
  const std::vector<uint32_t> times = {
      day_from_today(-50, 0), day_from_today(-50, 0), day_from_today(0, 100),
      day_from_today(-50, 0), day_from_today(0, 200), day_from_today(-50, 0),
      day_from_today(0, 300),
  };
  limits_from_header = false;
  expect_selection(run_base(b::layout(dated_plan(times)), 2, 6, 7), 7, {3, 4, 6}, true);
}

TEST_F(PurgeTest, NegativeSkipAndMaxAreNoLimit) {
  struct Case {
    const char* what;
    int32_t skip;
    int32_t max;
    uint32_t days;
    std::set<uint32_t> drops;
  };
  const Case cases[] = {
      {"skip -5, max 2", -5, 2, 0, range(1, 3)},
      {"skip INT32_MIN, max 2", INT32_MIN, 2, 0, range(1, 3)},
      {"skip -1, max 4", -1, 4, 0, range(1, 1)},
      {"max -1", 0, -1, 0, {}},
      {"max INT32_MIN", 0, INT32_MIN, 0, {}},
      {"max -1 with a skip", 2, -1, 0, {}},
      {"max -1, days 3: the days rule alone", 0, -1, 3, {1, 2}},
      {"skip -3, max -3, days 3", -3, -3, 3, {1, 2}},
  };
  // Two old messages, then three of today.
  const std::vector<uint32_t> times = {day_from_today(-5, 0), day_from_today(-4, 0),
                                       day_from_today(0, 10), day_from_today(0, 20),
                                       day_from_today(0, 30)};
  const b::Base base = b::layout(dated_plan(times));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    limits_from_header = false;
    expect_selection(run_base(base, c.skip, c.max, c.days), 5, c.drops, !c.drops.empty());

    // The header's fields read as signed: 2^31 and more are negative.
    b::Base from_header = base;
    from_header.set_header_u32(sqbase::skip_msg, static_cast<uint32_t>(c.skip));
    from_header.set_header_u32(sqbase::max_msg, static_cast<uint32_t>(c.max));
    from_header.set_header_u16(sqbase::keep_days, static_cast<uint16_t>(c.days));
    limits_from_header = true;
    expect_selection(run_base(from_header, 0, 0, 0), 5, c.drops, !c.drops.empty());
  }
}

TEST_F(PurgeTest, ValuesComeFromTheHeaderOrFromTheCallerNeverBoth) {
  b::BasePlan plan = b::sound_plan(6, 41);
  plan.max_msg = 2;
  const b::Base base = b::layout(plan);
  limits_from_header = true;
  expect_selection(run_base(base, 0, 5, 0), 6, range(1, 4), true);  // caller's max 5 ignored
  expect_selection(run_base(base, 6, 0, 0), 6, range(1, 4), true);  // caller's skip ignored
  limits_from_header = false;
  expect_selection(run_base(base, 0, 0, 0), 6, {}, false);          // header's max 2 ignored
  expect_selection(run_base(base, 0, 5, 0), 6, range(1, 1), true);

  b::BasePlan by_skip = b::sound_plan(6, 41);
  by_skip.skip_msg = 6;
  by_skip.keep_days = 1;
  limits_from_header = true;
  expect_selection(run_base(b::layout(by_skip), 0, 1, 1), 6, {}, false);
  limits_from_header = false;
  expect_selection(run_base(b::layout(by_skip), 0, 1, 0), 6, range(1, 5), true);
}

// ---- The listing ------------------------------------------------------------

struct Dated {
  uint32_t written;  // joined stamps, 0: not set
  uint32_t arrived;
  const char* text;  // the listing's date text
};

const Dated kListed[] = {
    {b::dos_stamp(2024, 6, 15, 0, 0, 0), 0, "Sat Jun 15 00:00:00 2024\n"},
    {0, 0, "Thu Jan 01 00:00:00 1970\n"},
    {b::dos_stamp(1980, 1, 1, 0, 0, 0), 0, "Tue Jan 01 00:00:00 1980\n"},
    {b::dos_stamp(2000, 2, 29, 23, 59, 58), 0, "Tue Feb 29 23:59:58 2000\n"},
    {b::dos_stamp(2024, 6, 14, 23, 59, 58), 0, "Fri Jun 14 23:59:58 2024\n"},
    {b::dos_stamp(2024, 6, 16, 0, 0, 0), 0, "Sun Jun 16 00:00:00 2024\n"},
    {b::dos_stamp(1995, 3, 5, 14, 2, 8), 0, "Sun Mar 05 14:02:08 1995\n"},
    {b::dos_stamp(2024, 1, 9, 8, 7, 6), 0, "Tue Jan 09 08:07:06 2024\n"},
    {b::dos_stamp(2037, 12, 31, 23, 59, 58), 0, "Thu Dec 31 23:59:58 2037\n"},
    {0, b::dos_stamp(1999, 12, 31, 23, 59, 58), "Fri Dec 31 23:59:58 1999\n"},
    {b::dos_stamp(2010, 10, 10, 10, 10, 10), b::dos_stamp(2011, 11, 11, 11, 11, 10),
     "Fri Nov 11 11:11:10 2011\n"},
    {b::dos_stamp(2024, 6, 15, 11, 59, 58), 0, "Sat Jun 15 11:59:58 2024\n"},
};
constexpr uint32_t kListedCount = sizeof kListed / sizeof kListed[0];

b::Base listed_base() {
  b::BasePlan plan;
  for (const Dated& d : kListed) {
    plan.frames.push_back(b::Frame{});
    plan.frames.back().msg = bare_message(d.written, d.arrived);
  }
  return b::layout(plan);
}

std::string listing_line(uint32_t position, char mark, const char* text) {
  char line[64];
  std::snprintf(line, sizeof line, "%3u%c %s", position, mark, text);
  return line;
}

TEST_F(PurgeTest, ListingShowsEveryWeighedMessageWithItsDate) {
  options.list_messages = true;
  limits_from_header = false;
  // Nothing dropped: every position listed, then "ok   ".
  std::string listing;
  for (uint32_t p = 1; p <= kListedCount; ++p) listing += listing_line(p, ':', kListed[p - 1].text);
  ASSERT_EQ(listing_line(7, ':', kListed[6].text), "  7: Sun Mar 05 14:02:08 1995\n");
  RunResult r = run_base(listed_base(), 0, 0, INT32_MAX);
  expect_selection(r, kListedCount, {}, false, listing);

  // Days 1: today's and later messages remain, the others are dropped.
  const std::set<uint32_t> old = {2, 3, 4, 5, 7, 8, 10, 11};
  listing.clear();
  for (uint32_t p = 1; p <= kListedCount; ++p) {
    listing += listing_line(p, old.count(p) ? '-' : ':', kListed[p - 1].text);
  }
  r = run_base(listed_base(), 0, 0, 1);
  expect_selection(r, kListedCount, old, true, listing);

  // Skip 2, max 6: positions 1 and 2 are not listed.
  listing.clear();
  for (uint32_t p = 3; p <= kListedCount; ++p) {
    listing += listing_line(p, p <= 8 ? '-' : ':', kListed[p - 1].text);
  }
  r = run_base(listed_base(), 2, 6, 0);
  expect_selection(r, kListedCount, range(3, 8), true, listing);
}

TEST_F(PurgeTest, ListingFollowsTheCounterOnTheStatusLine) {
  options.list_messages = true;
  options.quiet = false;
  limits_from_header = false;
  // Messages one hour apart from 1 June 12:00: the last two fall on 2 June.
  b::BasePlan plan = b::sound_plan(16, 43, b::dos_stamp(2024, 6, 1, 12, 0, 0));
  for (auto& f : plan.frames) f.msg.date_arrived = 0;
  const RunResult r = run_base(b::layout(plan), 14, 0, 1000);
  EXPECT_EQ(r.console, kArea + counters(16) + count_field(16) +
                           " 15: Sun Jun 02 02:00:00 2024\n"
                           " 16: Sun Jun 02 03:00:00 2024\n"
                           "ok   \n");
}

// ---- The decision --------------------------------------------------------------

TEST_F(PurgeTest, RewriteWhenThereAreFreeFramesOrDrops) {
  struct Case {
    const char* what;
    bool free_frame;
    uint32_t free_field;  // a free_frame value without a free frame; 0: none
    int32_t max;
    bool rewrite;
    uint32_t kept;
  };
  const Case cases[] = {
      {"neither", false, 0, 0, false, 4},
      {"neither, limit not reached", false, 0, 4, false, 4},
      {"a free frame", true, 0, 0, true, 4},
      {"a free frame, limit not reached", true, 0, 9, true, 4},
      {"free_frame set to nowhere", false, 12345, 0, true, 4},
      {"a drop", false, 0, 3, true, 3},
      {"a free frame and drops", true, 0, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b::BasePlan plan = b::sound_plan(4, 47);
    if (c.free_frame) {
      plan.frames.insert(plan.frames.begin() + 2, b::Frame{});
      plan.frames[2].kind = b::FrameKind::free;
    }
    b::Base base = b::layout(plan);
    if (c.free_field != 0) base.set_header_u32(sqbase::free_frame, c.free_field);
    limits_from_header = false;
    const RunResult r = run_base(base, 0, c.max, 0);
    expect_selection(r, 4, c.kept == 4 ? std::set<uint32_t>{} : range(1, 4 - c.kept), c.rewrite);
  }
}

}  // namespace
}  // namespace velmora::enginetest
