// The engine's steps on their own, with the frame table and header filled
// by hand: the chain check, the index tests and purge selection give their
// verdicts, orders and counts, and report through the progress sink;
// nothing here reads a status line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_host.h"
#include "host/posix_host.h"
#include "squish/base_state.h"
#include "squish/byte_order.h"
#include "squish/chain_check.h"
#include "squish/engine_state.h"
#include "squish/index_check.h"
#include "squish/purge.h"
#include "temp_dir.h"

namespace velmora {
namespace {

constexpr uint32_t kDay = 86400;
constexpr int64_t kNow = 1718452800;  // 2024-06-15 12:00:00
constexpr uint32_t kSzSqHdr = 28;

// A frame as the scan records it.
struct Row {
  uint32_t offset;
  uint32_t next;
  uint32_t prev;
  uint32_t length;
  uint32_t time = 0;
};

class StepTest : public ::testing::Test {
 protected:
  StepTest() : host(real), base(host) {
    host.set_now(kNow);
    host.set_recording(false);
    EXPECT_TRUE(take_buffers(real, buffers));
    engine = make_engine(host, options, buffers, totals);
  }
  ~StepTest() override {
    destroy_engine(host, engine);
    release_buffers(real, buffers);
  }

  // Fills the frame table with `rows` and the header around them.
  void load(const std::vector<Row>& rows, uint32_t begin, uint32_t last, uint32_t num_msg,
            uint32_t file_size) {
    FrameTable& t = engine->table;
    ASSERT_TRUE(reserve_frames(host, t, rows.size()));
    t.count = static_cast<uint32_t>(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      t.offset[i] = rows[i].offset;
      t.next[i] = rows[i].next;
      t.prev[i] = rows[i].prev;
      t.length[i] = rows[i].length;
      t.time[i] = rows[i].time;
    }
    put_u16le(base.header.bytes + sqbase::len, kSqBaseSize);
    put_u16le(base.header.bytes + sqbase::sz_sqhdr, kSzSqHdr);
    base.header.set_begin_frame(begin);
    base.header.set_last_frame(last);
    base.header.set_num_msg(num_msg);
    base.header.set_high_msg(num_msg);
    base.file_size = file_size;
  }

  // The chain order the check left, as row numbers.
  std::vector<int32_t> chain() const {
    const FrameTable& t = engine->table;
    return std::vector<int32_t>(t.chain + 1, t.chain + 1 + t.count);
  }

  PosixHost real;
  FaultHost host;
  EngineOptions options;
  IoBuffers buffers;
  PackTotals totals;
  Engine* engine = nullptr;
  BaseState base;
};

// Three frames of 100 bytes each (28 + 72) at 256, 356 and 456, the file
// ending at 556; chained in file order unless a case links them otherwise.
TEST_F(StepTest, ChainCheckGivesItsVerdictAndTheChainOrder) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    uint32_t begin, last, num_msg, file_size;
    Ending verdict;
    std::vector<int32_t> order;  // when sound or only miscounted
  };
  const std::vector<Row> in_order = {{256, 356, 0, 72}, {356, 456, 256, 72}, {456, 0, 356, 72}};
  const std::vector<Row> reversed = {{256, 0, 356, 72}, {356, 256, 456, 72}, {456, 356, 0, 72}};
  const Case cases[] = {
      {"in file order", in_order, 256, 456, 3, 556, Ending::none, {0, 1, 2}},
      {"in reverse order", reversed, 456, 256, 3, 556, Ending::none, {2, 1, 0}},
      {"no frames, empty chain", {}, 0, 0, 0, 256, Ending::none, {}},
      {"no frames but a last_frame", {}, 0, 256, 0, 256, Ending::base_damaged, {}},
      {"begin_frame at no frame", in_order, 260, 456, 3, 556, Ending::lost_frames, {}},
      {"a link back to a placed frame",
       {{256, 356, 0, 72}, {356, 256, 256, 72}, {456, 0, 356, 72}}, 256, 456, 3, 556,
       Ending::lost_frames, {}},
      {"a wrong back link",
       {{256, 356, 0, 72}, {356, 456, 256, 72}, {456, 0, 256, 72}}, 256, 456, 3, 556,
       Ending::base_damaged, {}},
      {"last_frame not the chain's end", in_order, 256, 356, 3, 556, Ending::base_damaged, {}},
      {"the highest frame runs past the end", in_order, 256, 456, 3, 555,
       Ending::overlapped_frames, {}},
      {"num_msg one too many", in_order, 256, 456, 4, 556, Ending::wrong_count, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rows, c.begin, c.last, c.num_msg, c.file_size);
    EXPECT_EQ(verify_chain(engine->table, base.header, base.file_size), c.verdict);
    if (c.verdict == Ending::none || c.verdict == Ending::wrong_count) {
      EXPECT_EQ(chain(), c.order);
    }
  }
}

// Frames of 100 bytes each from 256 on, chained in the order `order` gives
// (row numbers by chain position): the rows the check is handed.
std::vector<Row> chained(const std::vector<uint32_t>& order) {
  std::vector<Row> rows(order.size());
  auto offset_of = [](uint32_t row) { return 256 + 100 * row; };
  for (size_t p = 0; p < order.size(); ++p) {
    Row& r = rows[order[p]];
    r.offset = offset_of(order[p]);
    r.prev = p == 0 ? 0 : offset_of(order[p - 1]);
    r.next = p + 1 == order.size() ? 0 : offset_of(order[p + 1]);
    r.length = 72;
  }
  return rows;
}

// Chains out of file order of every size up to well past the rows the table
// starts with, so that the table, and its room to find a row by offset,
// grows twice between them: each is placed whole in its order, and a link
// to a placed frame or to no frame, or a wrong back link, anywhere in it
// gives the verdict it gives in a short chain.
TEST_F(StepTest, ChainCheckOutOfFileOrderAsTheTableGrows) {
  const uint32_t sizes[] = {1, 2, 3, 17, kInitialFrames - 1, kInitialFrames, kInitialFrames + 1,
                            3 * kInitialFrames + 5, 40};
  for (const uint32_t n : sizes) {
    SCOPED_TRACE(n);
    // A stride through the rows (coprime to n), after a run in file order.
    std::vector<int32_t> order(n);
    const uint32_t in_order = n / 3;
    for (uint32_t p = 0; p < n; ++p) {
      order[p] = static_cast<int32_t>(
          p < in_order ? p : in_order + (uint64_t{p - in_order} * 7919) % (n - in_order));
    }
    std::vector<uint32_t> rows_in_order(order.begin(), order.end());
    std::vector<Row> rows = chained(rows_in_order);
    const uint32_t end = 256 + 100 * n;
    const uint32_t first = rows[order[0]].offset;
    const uint32_t last = rows[order[n - 1]].offset;
    load(rows, first, last, n, end);
    ASSERT_EQ(verify_chain(engine->table, base.header, base.file_size), Ending::none);
    EXPECT_EQ(chain(), order);
    if (n < 3) continue;
    const uint32_t late = n - 2;  // a position out of file order (from 0)
    struct Damage {
      const char* what;
      uint32_t Row::*field;
      uint32_t value;
      Ending verdict;
    };
    const Damage damages[] = {
        {"a link back to a placed frame", &Row::next, rows[order[1]].offset,
         Ending::lost_frames},
        {"a link into the middle of a frame", &Row::next, rows[order[late + 1]].offset + 4,
         Ending::lost_frames},
        {"a link past every frame", &Row::next, end + 256, Ending::lost_frames},
        {"a wrong back link", &Row::prev, rows[order[late]].offset, Ending::base_damaged},
    };
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.what);
      std::vector<Row> damaged = rows;
      damaged[order[late]].*d.field = d.value;
      load(damaged, first, last, n, end);
      EXPECT_EQ(verify_chain(engine->table, base.header, base.file_size), d.verdict);
    }
  }
}

// Writes `records` (offsets; umsgid and hash 0) and `extra` bytes more as
// an index file and opens it; -1 when it cannot be had.
int index_file(Host& host, const velmora::testing::TempDir& dir,
               const std::vector<uint32_t>& offsets, size_t extra) {
  std::string bytes(offsets.size() * kSqIdxSize + extra, '\0');
  for (size_t i = 0; i < offsets.size(); ++i) {
    put_u32le(reinterpret_cast<uint8_t*>(bytes.data()) + i * kSqIdxSize, offsets[i]);
  }
  velmora::testing::write_file(dir / "area.sqi", bytes);
  int handle = -1;
  if (host.open_file((dir / "area.sqi").c_str(), FileAccess::read, FileCreate::existing,
                     FileKind::regular, &handle) != HostStatus::ok) {
    return -1;
  }
  return handle;
}

TEST_F(StepTest, IndexTestsGiveTheirVerdictAndTheIndexLength) {
  struct Case {
    const char* what;
    std::vector<uint32_t> records;
    size_t extra;
    bool drop_second;  // the second message is marked dropped
    IndexVerdict verdict;
    uint64_t length;  // base.index_length afterwards
  };
  const Case cases[] = {
      {"one record per message", {256, 356, 456}, 0, false, IndexVerdict::sound, 36},
      {"more records than messages: the rest untested", {256, 356, 456, 9}, 0, false,
       IndexVerdict::sound, 48},
      {"fewer records than messages", {256, 356}, 0, false, IndexVerdict::short_index, 24},
      {"empty", {}, 0, false, IndexVerdict::short_index, 0},
      {"not whole records", {256, 356, 456}, 5, false, IndexVerdict::cannot_read, 0},
      {"a record out of step", {256, 999, 456}, 0, false, IndexVerdict::out_of_step, 36},
      {"a dropped message's record is not tested", {256, 999, 456}, 0, true,
       IndexVerdict::sound, 36},
  };
  const std::vector<Row> rows = {{256, 356, 0, 72}, {356, 456, 256, 72}, {456, 0, 356, 72}};
  velmora::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(rows, 256, 456, 3, 556);
    ASSERT_EQ(verify_chain(engine->table, base.header, base.file_size), Ending::none);
    if (c.drop_second) engine->table.chain[2] = dropped;
    const int handle = index_file(host, dir, c.records, c.extra);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(test_index(host, engine->table, handle, &base.index_length), c.verdict);
    EXPECT_EQ(base.index_length, c.length);
    host.close(handle);
  }
  load(rows, 256, 456, 3, 556);
  EXPECT_EQ(test_index(host, engine->table, -1, &base.index_length), IndexVerdict::cannot_open);
}

// Keeps what purge selection reports of each decision.
struct Decisions final : Progress {
  struct Decision {
    uint32_t position;
    bool dropped;
    uint32_t time;
    bool operator==(const Decision&) const = default;
  };
  std::vector<Decision> seen;
  void decided(uint32_t position, bool dropped, uint32_t time) override {
    seen.push_back({position, dropped, time});
  }
};

TEST_F(StepTest, PurgeSelectionMarksDropsCountsTheKeptAndReportsEachDecision) {
  // Five messages in chain order, aged 40, 30, 20, 10 and 0 days, and one
  // dated tomorrow, which has the age 0.
  const uint32_t today = static_cast<uint32_t>(kNow);
  std::vector<Row> rows;
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t age = i < 5 ? 40 - 10 * i : 0;
    const uint32_t time = i < 5 ? today - age * kDay : today + kDay;
    rows.push_back({256 + 100 * i, i < 5 ? 356 + 100 * i : 0, i == 0 ? 0 : 156 + 100 * i, 72,
                    time});
  }
  struct Case {
    const char* what;
    int32_t skip, max;
    int32_t days;
    bool free_frames;
    PurgeDecision decision;
    uint32_t kept;
    std::string marks;  // per chain position: '-' dropped, ':' kept
  };
  const Case cases[] = {
      {"no limits", 0, 0, 0, false, PurgeDecision::keep_as_is, 6, "::::::"},
      {"no limits, free frames", 0, 0, 0, true, PurgeDecision::rewrite, 6, "::::::"},
      {"max 4", 0, 4, 0, false, PurgeDecision::rewrite, 4, "--::::"},
      {"max 4 behind 1 skipped", 1, 4, 0, false, PurgeDecision::rewrite, 4, ":--:::"},
      {"days 25", 0, 0, 25, false, PurgeDecision::rewrite, 4, "--::::"},
      {"days 25, skip 1", 1, 0, 25, false, PurgeDecision::rewrite, 5, ":-::::"},
      {"max first, then days", 0, 5, 15, false, PurgeDecision::rewrite, 3, "---:::"},
      {"skip covering the base", 6, 1, 1, false, PurgeDecision::keep_as_is, 6, "::::::"},
      {"negative skip and max are no limit", -3, -1, 0, false, PurgeDecision::keep_as_is, 6,
       "::::::"},
      {"days 1 keeps today's and tomorrow's", 0, 0, 1, false, PurgeDecision::rewrite, 2,
       "----::"},
      {"negative days are no limit", 0, 0, -5, false, PurgeDecision::keep_as_is, 6, "::::::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(rows, 256, 756, 6, 856);
    ASSERT_EQ(verify_chain(engine->table, base.header, base.file_size), Ending::none);
    base.header.set_free_frame(c.free_frames ? 856 : 0);
    Decisions decisions;
    const PurgeLimits limits{c.skip, c.max, c.days, false};
    // The count a reading makes marks nothing and decides as the
    // selection does.
    EXPECT_EQ(count_for_purge(host, engine->table, base, limits, false), c.decision);
    EXPECT_EQ(chain(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(select_for_purge(engine->table, base, limits, PurgeRun{false, true}, decisions),
              c.decision);
    EXPECT_EQ(base.kept, c.kept);
    std::string marks;
    for (uint32_t k = 1; k <= 6; ++k) marks += engine->table.chain[k] == dropped ? '-' : ':';
    EXPECT_EQ(marks, c.marks);
    // Every message behind the skipped ones is weighed and reported, when
    // a limit is set.
    std::vector<Decisions::Decision> expected;
    const uint32_t first = c.skip > 0 ? static_cast<uint32_t>(c.skip) + 1 : 1;
    if ((c.max > 0 || c.days > 0) && first <= 6) {
      for (uint32_t k = first; k <= 6; ++k) {
        expected.push_back({k, c.marks[k - 1] == '-', rows[k - 1].time});
      }
    }
    EXPECT_EQ(decisions.seen, expected);
  }
}

TEST_F(StepTest, PurgeSelectionTakesTheHeadersLimitsOrNoneUnderACheck) {
  std::vector<Row> rows;
  for (uint32_t i = 0; i < 4; ++i) {
    rows.push_back({256 + 100 * i, i < 3 ? 356 + 100 * i : 0, i == 0 ? 0 : 156 + 100 * i, 72,
                    static_cast<uint32_t>(kNow)});
  }
  load(rows, 256, 556, 4, 656);
  ASSERT_EQ(verify_chain(engine->table, base.header, base.file_size), Ending::none);
  put_u32le(base.header.bytes + sqbase::skip_msg, 1);
  put_u32le(base.header.bytes + sqbase::max_msg, 2);
  Progress silent;
  // The caller's limits are not looked at.
  const PurgeLimits from_header{0, 1, 0, true};
  EXPECT_EQ(count_for_purge(host, engine->table, base, from_header, false),
            PurgeDecision::rewrite);
  EXPECT_EQ(select_for_purge(engine->table, base, from_header, PurgeRun{}, silent),
            PurgeDecision::rewrite);
  EXPECT_EQ(base.kept, 2u);
  EXPECT_EQ(chain(), (std::vector<int32_t>{0, dropped, dropped, 3}));

  ASSERT_EQ(verify_chain(engine->table, base.header, base.file_size), Ending::none);
  EXPECT_EQ(count_for_purge(host, engine->table, base, from_header, true),
            PurgeDecision::keep_as_is);
  EXPECT_EQ(select_for_purge(engine->table, base, from_header, PurgeRun{true, false}, silent),
            PurgeDecision::keep_as_is);
  EXPECT_EQ(base.kept, 4u);
  EXPECT_EQ(chain(), (std::vector<int32_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace velmora
