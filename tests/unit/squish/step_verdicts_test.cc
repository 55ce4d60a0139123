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
#include "squish/free_chain.h"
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

  // Fills the frame table with `rows` (each frame's allotment its message)
  // and the header around them; no free frames.
  void load(const std::vector<Row>& rows, uint32_t begin, uint32_t last, uint32_t num_msg,
            uint32_t file_size) {
    FrameTable& t = engine->table;
    ASSERT_TRUE(reserve_frames(host, t, rows.size()));
    t.count = static_cast<uint32_t>(rows.size());
    t.free_count = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      t.offset[i] = rows[i].offset;
      t.next[i] = rows[i].next;
      t.prev[i] = rows[i].prev;
      t.length[i] = rows[i].length;
      t.time[i] = rows[i].time;
      t.new_offset[i] = rows[i].length;  // frame_length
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

// Three chain frames of 400 bytes at 256, 1000 and 1500, a free frame at
// 656 up to 1000, the second frame's allotment reaching 1500 (slack behind
// its message), the file ending at 1900; and candidates inside each: in the
// first frame's message (claiming a length that runs over every frame
// behind it), in the free frame, in the second frame's slack. The chain
// places the three frames; the candidates are text, set aside.
TEST_F(StepTest, ChainCheckSetsAsideTheTextItsFramesHold) {
  struct Case {
    const char* what;
    void (*change)(std::vector<Row>& rows, SQBASE& header);
    bool slack = true;  // the second frame's allotment reaches behind its message
    Ending verdict;
  };
  const Case cases[] = {
      {"as it stands", [](std::vector<Row>&, SQBASE&) {}, true, Ending::none},
      {"the free chain empty: the free frame's text is lost",
       [](std::vector<Row>&, SQBASE& h) { h.set_free_frame(0); }, true, Ending::lost_frames},
      {"the free chain leading nowhere", [](std::vector<Row>&, SQBASE& h) { h.set_free_frame(600); },
       true, Ending::lost_frames},
      {"no slack: the candidate behind the message is lost", [](std::vector<Row>&, SQBASE&) {},
       false, Ending::lost_frames},
      {"the last frame's next_frame at a text candidate",
       [](std::vector<Row>& r, SQBASE&) { r[5].next = 300; }, true, Ending::none},
      {"the text counts for nothing", [](std::vector<Row>&, SQBASE& h) {
         h.set_num_msg(4);
         h.set_high_msg(4);
       }, true, Ending::wrong_count},
      {"the first frame's message running into the second frame",
       [](std::vector<Row>& r, SQBASE&) { r[0].length = 745; }, true, Ending::overlapped_frames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> rows = {{256, 1000, 0, 372},  {300, 0, 0, 100000},   {700, 256, 0, 100},
                             {1000, 1500, 256, 372}, {1450, 1500, 1000, 10}, {1500, 0, 1000, 372}};
    load(rows, 256, 1500, 3, 1900);
    base.header.set_free_frame(656);
    c.change(rows, base.header);
    load(rows, 256, 1500, base.header.num_msg(), 1900);
    FrameTable& t = engine->table;
    if (c.slack) t.new_offset[3] = 1500 - 1000 - kSzSqHdr;
    SQHDR free_header;
    free_header.frame_type = kFrameTypeFree;
    free_header.frame_length = 1000 - 656 - kSzSqHdr;
    ASSERT_TRUE(note_free_frame(host, t, free_header, 656, kSzSqHdr));
    EXPECT_EQ(verify_chain(t, base.header, base.file_size), c.verdict);
    if (c.verdict != Ending::none && c.verdict != Ending::wrong_count) continue;
    ASSERT_EQ(t.count, 3u);
    EXPECT_EQ(std::vector<uint32_t>(t.offset, t.offset + 3), (std::vector<uint32_t>{256, 1000, 1500}));
    EXPECT_EQ(std::vector<uint32_t>(t.length, t.length + 3), (std::vector<uint32_t>{372, 372, 372}));
    EXPECT_EQ(chain(), (std::vector<int32_t>{0, 1, 2}));
  }
}

// Writes `records` and `extra` bytes more as an index file and opens it;
// -1 when it cannot be had.
int index_file(Host& host, const velmora::testing::TempDir& dir,
               const std::vector<SQIDX>& records, size_t extra) {
  std::string bytes(records.size() * kSqIdxSize + extra, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].encode(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(i));
  }
  velmora::testing::write_file(dir / "area.sqi", bytes);
  int handle = -1;
  if (host.open_file((dir / "area.sqi").c_str(), FileAccess::read, FileCreate::existing,
                     FileKind::regular, &handle) != HostStatus::ok) {
    return -1;
  }
  return handle;
}

// `records` followed by the tail a writer that died holding the message
// API's lock leaves: `zeros` records of zero bytes and, as the API grows
// the index ahead, one blank record.
std::vector<SQIDX> with_tail(std::vector<SQIDX> records, size_t zeros) {
  records.resize(records.size() + zeros, SQIDX{0, 0, 0});
  records.push_back(SQIDX{0, 0xFFFFFFFF, 0xFFFFFFFF});
  return records;
}

TEST_F(StepTest, IndexTestsGiveTheirVerdictAndTheIndexLength) {
  struct Case {
    const char* what;
    std::vector<SQIDX> records;
    size_t extra;
    bool drop_second;  // the second message is marked dropped
    IndexVerdict verdict;
    uint64_t length;  // base.index_length afterwards
    RecordRule rule = RecordRule::searched;
  };
  using V = IndexVerdict;
  const SQIDX one{256, 1, 0};
  const SQIDX two{356, 2, 0};
  const SQIDX three{456, 3, 0};
  const Case cases[] = {
      {"one record per message", {one, two, three}, 0, false, V::sound, 36},
      {"more records than messages: the rest untested", {one, two, three, {9, 0, 0}}, 0, false,
       V::sound, 48},
      {"fewer records than messages", {one, two}, 0, false, V::short_index, 24},
      {"empty", {}, 0, false, V::short_index, 0},
      {"not whole records", {one, two, three}, 5, false, V::cannot_read, 0},
      {"a record out of step", {one, {999, 2, 0}, three}, 0, false, V::out_of_step, 36},
      {"a dropped message's record is not tested", {one, {999, 0, 0}, three}, 0, true, V::sound,
       36},
      // The UMSGIDs ascend strictly, as the message API's search needs.
      {"UMSGIDs with gaps", {{256, 5, 0}, {356, 9, 0}, {456, 70000, 0}}, 0, false, V::sound, 36},
      {"a UMSGID 0", {{256, 0, 0}, two, three}, 0, false, V::out_of_step, 36},
      {"two UMSGIDs swapped", {{256, 2, 0}, {356, 1, 0}, three}, 0, false, V::out_of_step, 36},
      {"a UMSGID repeated", {one, {356, 1, 0}, three}, 0, false, V::out_of_step, 36},
      {"a UMSGID not above the one before a dropped message", {{256, 5, 0}, {999, 9, 0},
       {456, 5, 0}}, 0, true, V::out_of_step, 36},
      {"UMSGIDs ascending across a dropped message", {{256, 5, 0}, {999, 1, 0}, {456, 6, 0}}, 0,
       true, V::sound, 36},
      {"swapped UMSGIDs where only the offsets count", {{256, 2, 0}, {356, 1, 0}, three}, 0,
       false, V::sound, 36, RecordRule::placed},
      // A pack makes the missing records above the last one held, below
      // 0xFFFFFFFF (no message's) and leaving a uid the message API takes.
      {"room above the last record for the one missing", {one, {356, 0xFFFFFFFC, 0}}, 0, false,
       V::short_index, 24},
      {"no room above the last record for the one missing", {one, {356, 0xFFFFFFFD, 0}}, 0,
       false, V::out_of_step, 24},
      {"the blank record's UMSGID on a message", {one, {356, 0xFFFFFFFF, 0}}, 0, false,
       V::out_of_step, 24},
      {"no room needed for a dropped message", {{256, 0xFFFFFFFC, 0}}, 0, true, V::short_index,
       12},
      {"no room asked where only the offsets count", {one, {356, 0xFFFFFFFF, 0}}, 0, false,
       V::short_index, 24, RecordRule::placed},
      // Records at offset 0 that end the index were never written: missing.
      {"an unwritten tail from the second record", with_tail({one}, 1), 0, false, V::short_index,
       36},
      {"an unwritten tail behind the records", with_tail({one, two}, 63), 0, false,
       V::short_index, 66 * 12},
      {"an unwritten tail longer than a read", with_tail({one, two}, 700), 0, false,
       V::short_index, 703 * 12},
      {"a whole index behind which the tail stands", with_tail({one, two, three}, 5), 0, false,
       V::sound, 9 * 12},
      {"a record at offset 0 before a written one", {one, {0, 0, 0}, three}, 0, false,
       V::out_of_step, 36},
      {"records at offset 0, then a written one behind the messages",
       {one, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {700, 9, 0}}, 0, false, V::out_of_step, 60},
      {"a long run at offset 0, then a written one",
       [&one] {
         std::vector<SQIDX> r = with_tail({one}, 700);
         r.push_back({700, 9, 0});
         return r;
       }(),
       0, false, V::out_of_step, 703 * 12},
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
    EXPECT_EQ(test_index(host, engine->table, handle, &base.index_length, c.rule), c.verdict);
    EXPECT_EQ(base.index_length, c.length);
    host.close(handle);
  }
  load(rows, 256, 456, 3, 556);
  EXPECT_EQ(test_index(host, engine->table, -1, &base.index_length), IndexVerdict::cannot_open);
}

TEST_F(StepTest, AnUnwrittenTailThatCannotBeReadIsAReadError) {
  // The records behind the last message are read only to learn whether
  // the run at offset 0 before them is a tail.
  const std::vector<Row> rows = {{256, 356, 0, 72}, {356, 456, 256, 72}, {456, 0, 356, 72}};
  velmora::testing::TempDir dir;
  for (const bool tail_read : {false, true}) {
    SCOPED_TRACE(tail_read);
    load(rows, 256, 456, 3, 556);
    ASSERT_EQ(verify_chain(engine->table, base.header, base.file_size), Ending::none);
    const std::vector<SQIDX> records =
        tail_read ? with_tail({{256, 1, 0}}, 4) : with_tail({{256, 1, 0}, {356, 2, 0}, {456, 3, 0}}, 4);
    const int handle = index_file(host, dir, records, 0);
    ASSERT_GE(handle, 0);
    // The first read takes the records up to the last message; a second
    // is made only where they end at offset 0.
    host.fail(HostOp::read_at, 2, HostStatus::error);
    EXPECT_EQ(test_index(host, engine->table, handle, &base.index_length),
              tail_read ? IndexVerdict::cannot_read : IndexVerdict::sound);
    host.clear_faults();
    host.close(handle);
  }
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
