// Bases of more messages than the frame table has rows at the start: a
// base of 17,000 messages written by the message API's stand-in checks
// with its real count and packs down to a purge limit; a base whose table
// cannot grow under an address-space limit ends with the count reached,
// and the run goes on with the next base.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "message_api.h"
#include "squish/frame_table.h"

namespace velmora::e2e {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(E2eBigBase, SeventeenThousandMessagesCheckWithTheirCountAndPackToAThousand) {
  constexpr unsigned kMessages = 17000;
  TempDir dir;
  ASSERT_TRUE(builder::layout(builder::BasePlan{}).write_files(dir.path(), "big"));
  const std::string base = dir / "big";
  const std::string body = "one of seventeen thousand";
  const testing::RunResult append =
      api::run({"append", "--count", std::to_string(kMessages), base, body});
  ASSERT_EQ(append.output, "17000 messages written, base now has 17000\n");
  const std::string data = read_file(base + ".sqd");
  const std::string index = read_file(base + ".sqi");

  const testing::RunResult check = run_velmora({"-t", "big"}, dir.path());
  EXPECT_EQ(check.output, run_output(sound_line("big", kMessages, false)));
  EXPECT_EQ(check.exit_code, 1);

  // -M1000 keeps the newest thousand: positions 16001 to 17000.
  std::set<unsigned> drops;
  for (unsigned k = 1; k <= kMessages - 1000; ++k) drops.insert(k);
  const Expected e = expected_pack(data, index, drops);
  ASSERT_EQ(e.kept.size(), 1000u);
  const testing::RunResult pack = run_velmora({"-M1000", "big"}, dir.path());
  EXPECT_EQ(pack.output, run_output(packed_line("big", e, false), summary({e})));
  EXPECT_EQ(pack.exit_code, 0);

  const std::vector<std::string> before = chain_messages(data);
  const std::vector<std::string> after = chain_messages(read_file(base + ".sqd"));
  ASSERT_EQ(after.size(), 1000u);
  EXPECT_TRUE(std::equal(after.begin(), after.end(), before.end() - 1000));
  const std::string packed_index = read_file(base + ".sqi");
  ASSERT_EQ(packed_index.size(), 1000 * kSqIdxSize);
  // Each kept record as the writer wrote it, but for its new offset.
  for (size_t i = 0; i < 1000; ++i) {
    const size_t old = kMessages - 1000 + i;
    ASSERT_EQ(packed_index.substr(i * kSqIdxSize + 4, 8), index.substr(old * kSqIdxSize + 4, 8))
        << i;
  }
  EXPECT_TRUE(api::found(base, body));
  const testing::RunResult again = run_velmora({"-t", "-q", "big"}, dir.path());
  EXPECT_EQ(again.output, run_output(sound_line("big", 1000, true)));
}

// A data file of `count` frames of 28 bytes each with no message behind
// the header, the last followed by room for its message header, and an
// empty index: it checks sound ("ok", a pack would make the records).
std::string tiny_frames_base(uint32_t count) {
  constexpr uint32_t kFrame = kSqHdrFieldsSize;
  std::string data(kSqBaseSize + size_t{count} * kFrame + kXmsgSize, '\0');
  auto* d = reinterpret_cast<uint8_t*>(data.data());
  put_u16le(d + sqbase::len, kSqBaseSize);
  put_u32le(d + sqbase::num_msg, count);
  put_u32le(d + sqbase::high_msg, count);
  put_u32le(d + sqbase::uid, 1);
  put_u16le(d + sqbase::sz_sqhdr, kFrame);
  const uint32_t first = kSqBaseSize;
  const uint32_t last = first + (count - 1) * kFrame;
  put_u32le(d + sqbase::begin_frame, first);
  put_u32le(d + sqbase::last_frame, last);
  put_u32le(d + sqbase::end_frame, last + kFrame);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = first + i * kFrame;
    SQHDR h;
    h.next_frame = i + 1 < count ? at + kFrame : 0;
    h.prev_frame = i == 0 ? 0 : at - kFrame;
    h.encode(d + at);
  }
  return data;
}

TEST(E2eBigBase, ATableThatCannotGrowEndsItsBaseWithTheCountReachedAndTheRunGoesOn) {
  if (kUnderAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
  }
  // 300,000 frames need a table of about 16 MB; "small" fits the first rows.
  constexpr uint32_t kFrames = 300000;
  TempDir dir;
  testing::write_file(dir / "huge.sqd", tiny_frames_base(kFrames));
  testing::write_file(dir / "huge.sqi", "");
  ASSERT_TRUE(small_base(3).write_files(dir.path(), "small"));
  const std::vector<std::string> args = {"-q", "-t", "huge", "small"};
  const std::string small_line = sound_line("small", 3, true);
  const RunResult whole = run_velmora(args, ChildSetup{.directory = dir.path()});
  ASSERT_EQ(whole.output, run_output(line("huge", text("%5u - ok   \n", kFrames)) + small_line));

  bool too_many = false;
  bool whole_run = false;
  for (rlim_t limit = 4 << 20; limit <= (256u << 20) && !whole_run; limit += 1 << 20) {
    const RunResult r = run_velmora(
        args, {.directory = dir.path(), .prepare = [limit] {
                 const struct rlimit l {limit, limit};
                 return ::setrlimit(RLIMIT_AS, &l) == 0;
               }});
    if (r.exit_code == 127 || r.output == kBanner + " - low\n") continue;  // no room to start
    whole_run = r.exit_code == 1 && r.output == whole.output;
    if (whole_run) break;
    // Otherwise the table could not grow: the count reached, then the next
    // base as usual.
    unsigned reached = 0;
    const std::string head = kBanner + "\n\n" + line("huge", "");
    ASSERT_EQ(r.output.substr(0, head.size()), head) << (limit >> 20) << " MB";
    ASSERT_EQ(std::sscanf(r.output.c_str() + head.size(), "%u", &reached), 1) << r.output;
    EXPECT_GE(reached, kInitialFrames);
    EXPECT_LT(reached, kFrames);
    EXPECT_EQ(r.output, run_output(line("huge", text("%u - too many messages\n", reached)) +
                                       small_line,
                                   "1 broken base\n"))
        << (limit >> 20) << " MB";
    EXPECT_EQ(r.exit_code, 2);
    too_many = true;
  }
  EXPECT_TRUE(too_many);
  EXPECT_TRUE(whole_run);
}

}  // namespace
}  // namespace velmora::e2e
