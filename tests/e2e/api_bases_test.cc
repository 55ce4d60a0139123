// Bases written through the message API's stand-in as tossers write them,
// then given what binary message texts, a writer that died holding its
// lock, a broken free chain or a hand-edited index leave: what a check
// says, what a pack does and what a repair does, whole output, exit codes
// and the files left. What the API reads of every message before and
// after a pack tells whether the pack kept them, and its own search by
// UMSGID and its writes tell whether it can use the base.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base_damage.h"
#include "e2e_helpers.h"
#include "message_api.h"

namespace velmora::e2e {
namespace {

using testing::list_dir;
using testing::read_file;
using testing::run_velmora;
using testing::TempDir;

// The 28 bytes of a frame header that the scan accepts, NUL bytes and all:
// the signature, both links 0, frame_length and msg_length `length`, type 0.
std::string frame_header_bytes(uint32_t length) {
  std::string header(kSqHdrFieldsSize, '\0');
  auto put = [&header](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) header[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(sqhdr::id, kSqHdrId);
  put(sqhdr::frame_length, length);
  put(sqhdr::msg_length, length);
  return header;
}

// Message `n` as a tosser writes it: some hundred bytes of text, with
// `quote` inside it 40 bytes in.
api::NewMessage message(unsigned n, const std::string& quote = "") {
  api::NewMessage m;
  m.text = "message " + std::to_string(n) + " " + std::string(200 + 37 * n, char('a' + n % 26)) +
           "\r";
  m.text.insert(40, quote);
  m.to = api::kToNames[n % api::kToNames.size()];
  m.read = n % 3 == 0;
  m.stamp = builder::dos_stamp(2024, 3, 1, 10, int(n % 60), 0);
  return m;
}

// Messages 1 to `count`, message `quoting` (0: none) with `quote` inside.
std::vector<api::NewMessage> messages(unsigned count, unsigned quoting = 0,
                                      const std::string& quote = "") {
  std::vector<api::NewMessage> out;
  for (unsigned n = 1; n <= count; ++n) out.push_back(message(n, n == quoting ? quote : ""));
  return out;
}

// Makes the base <stem> through the stand-in from `written`, then kills
// the messages `kills` (numbers as they stand when each is killed).
void write_base(const std::string& stem, const std::vector<api::NewMessage>& written,
                const std::vector<uint32_t>& kills = {}) {
  ASSERT_EQ(api::create_base(stem), api::Status::ok);
  ASSERT_EQ(api::append_messages(stem, written), api::Status::ok);
  for (const uint32_t number : kills) ASSERT_EQ(api::kill_message(stem, number), api::Status::ok);
}

// Whether the API's binary search by UMSGID finds every message of <stem>
// where it stands.
bool every_umsgid_found(const std::string& stem) {
  std::vector<api::ReadMessage> held;
  if (api::read_messages(stem, &held) != api::Status::ok) return false;
  for (const api::ReadMessage& m : held) {
    uint32_t number = 0;
    if (api::find_umsgid(stem, m.record.umsgid, &number) != api::Status::ok ||
        number != m.number) {
      return false;
    }
  }
  return true;
}

// Whether the API reads every message of `after` as it read it in `before`
// where it could read it there, and every message of `after` at all.
bool every_message_kept(const std::vector<std::string>& before,
                        const std::vector<std::string>& after) {
  if (after.size() != before.size()) return false;
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == "invalid" || (before[i] != "invalid" && after[i] != before[i])) return false;
  }
  return true;
}

// The offset of the message at chain position `position` (from 1).
uint32_t chain_offset(const std::string& stem, uint32_t position) {
  damage::Frames frames;
  EXPECT_TRUE(damage::frames_of(stem, frames));
  return frames.chain.at(position - 1);
}

// What a pack of a base does, when it does not pack it.
struct Outcome {
  std::string line;  // behind "[stem        ] ", with -q; "" for a pack
  std::string summary;
};

struct ApiCase {
  const char* stem;
  std::function<void(const std::string& stem)> make;
  std::string check;  // behind "[stem        ] ", with -t -q
  Outcome pack;       // line "": packed as expected_pack works out
  Outcome repair;     // with -r
};

const std::string kBroken = "1 broken base\n";
const std::string kRepaired = "1 base repaired\n";
const std::string kFreeDamaged = "free frames damaged, next pack mends it\n";

std::vector<ApiCase> api_cases() {
  const std::string header = frame_header_bytes(300);
  return {
      {"textlive",
       [header](const std::string& s) { write_base(s, messages(8, 4, header), {2}); },
       "    7 - ok   \n", {}, {}},
      {"textfree",
       [header](const std::string& s) { write_base(s, messages(8, 3, header), {3}); },
       "    7 - ok   \n", {}, {}},
      {"textend",
       // The header and the 238 bytes the scan needs behind it end the file.
       [header](const std::string& s) {
         std::vector<api::NewMessage> written = messages(8);
         written.back().text += header + std::string(kXmsgWrittenSize, 'z');
         write_base(s, written, {1});
       },
       "    7 - ok   \n", {}, {}},
      {"textlong",
       // The header claims a message that runs over the frames behind it.
       [](const std::string& s) { write_base(s, messages(8, 2, frame_header_bytes(100000)), {5}); },
       "    7 - ok   \n", {}, {}},
      {"overlap",
       // The third message's own msg_length covers the frame behind it.
       [](const std::string& s) {
         write_base(s, messages(8));
         const uint32_t covers = chain_offset(s, 4) - chain_offset(s, 3) + 100;
         ASSERT_TRUE(damage::set_msg_length(s, 3, covers));
       },
       "overlapped frames, use SQFIX\n", {"overlapped frames, use SQFIX\n", kBroken},
       {"overlapped frames, repaired: 7 kept, 1 left out\n", kRepaired}},
      {"freeloop",
       [](const std::string& s) {
         write_base(s, messages(8), {2, 5});
         ASSERT_TRUE(damage::loop_free_chain(s, 2, 1));
       },
       "    6 - " + kFreeDamaged, {}, {}},
      {"freeout",
       [](const std::string& s) {
         write_base(s, messages(8), {2, 5});
         ASSERT_TRUE(damage::free_chain_out_of_file(s, 1));
       },
       "    6 - " + kFreeDamaged, {}, {}},
      {"freemsg",
       [](const std::string& s) {
         write_base(s, messages(8), {2});
         ASSERT_TRUE(damage::free_chain_to_message(s, 0, 1));
       },
       "    7 - " + kFreeDamaged, {}, {}},
      {"zerouid",
       [](const std::string& s) {
         write_base(s, messages(8));
         ASSERT_TRUE(damage::zero_record_umsgid(s, 3));
       },
       "    8 - sync error\n", {"    8 - sync error\n", kBroken},
       {"    8 - sync error, repaired: 8 kept, 0 left out\n", kRepaired}},
      {"zerokill",
       // A pack that rewrites the base tests the records it carries over.
       [](const std::string& s) {
         write_base(s, messages(8), {2});
         ASSERT_TRUE(damage::zero_record_umsgid(s, 3));
       },
       "    7 - sync error\n", {"    7 - \b>     7: SQD done - SQI sync error\n", kBroken},
       {"    7 - sync error, repaired: 7 kept, 0 left out\n", kRepaired}},
      {"swapped",
       [](const std::string& s) {
         write_base(s, messages(8));
         ASSERT_TRUE(damage::swap_records(s, 2, 5));
       },
       "    8 - sync error\n", {"    8 - sync error\n", kBroken},
       {"    8 - sync error, repaired: 8 kept, 0 left out\n", kRepaired}},
      {"uidswap",
       // Only the UMSGIDs of two records trade places: each record is still
       // at its message's offset.
       [](const std::string& s) {
         write_base(s, messages(8));
         ASSERT_TRUE(damage::set_record_u32(s, 2, sqidx::umsgid, 6));
         ASSERT_TRUE(damage::set_record_u32(s, 5, sqidx::umsgid, 3));
       },
       "    8 - sync error\n", {"    8 - sync error\n", kBroken},
       {"    8 - sync error, repaired: 8 kept, 0 left out\n", kRepaired}},
      {"crashed",
       [](const std::string& s) {
         write_base(s, messages(8));
         std::vector<api::NewMessage> lost = messages(11);
         lost.erase(lost.begin(), lost.begin() + 8);
         ASSERT_EQ(api::crash_while_appending(s, lost), api::Status::ok);
       },
       "   11 - ok   \n", {}, {}},
      {"crashkill",
       // A kill left the blank record behind the last message first.
       [](const std::string& s) {
         write_base(s, messages(8), {2});
         std::vector<api::NewMessage> lost = messages(11);
         lost.erase(lost.begin(), lost.begin() + 8);
         ASSERT_EQ(api::crash_while_appending(s, lost), api::Status::ok);
       },
       "   10 - ok   \n", {}, {}},
  };
}

// The whole output of a run over one base whose line is `tail`, and its
// exit code, by what the summary says.
void expect_run(const testing::RunResult& r, const std::string& stem, const std::string& tail,
                const std::string& summary) {
  EXPECT_EQ(r.output, run_output(line(stem, tail), summary));
  EXPECT_EQ(r.exit_code, summary == kBroken ? 2 : summary.empty() ? 1 : 0);
}

TEST(ApiBases, WhatTheMessageApiLeavesIsCheckedPackedAndRepairedAsItReadsIt) {
  for (const ApiCase& c : api_cases()) {
    SCOPED_TRACE(c.stem);
    TempDir made;
    const std::string stem = made / c.stem;
    c.make(stem);
    if (::testing::Test::HasFatalFailure()) return;
    const Snapshot written = snapshot(made.path());
    const std::string data = written.at(std::string(c.stem) + ".sqd");
    const std::string index = written.at(std::string(c.stem) + ".sqi");
    const std::vector<std::string> identities = api::identities(stem);

    // A check writes nothing.
    expect_run(run_velmora({"-t", "-q", c.stem}, made.path()), c.stem, c.check,
               c.check.find("ok   \n") != std::string::npos ? "" : kBroken);
    EXPECT_EQ(snapshot(made.path()), written);

    for (const bool repair : {false, true}) {
      SCOPED_TRACE(repair ? "-r" : "pack");
      TempDir dir;
      for (const auto& [name, bytes] : written) testing::write_file(dir / name, bytes);
      const Outcome& want = repair ? c.repair : c.pack;
      const auto r = run_velmora({repair ? "-qr" : "-q", c.stem}, dir.path());
      const std::string sqd = std::string(c.stem) + ".sqd";
      const std::string sqi = std::string(c.stem) + ".sqi";
      if (want.summary == kRepaired) {
        // The damaged pair is kept beside the repaired one.
        expect_run(r, c.stem, want.line, want.summary);
        EXPECT_EQ(list_dir(dir.path()),
                  (std::vector<std::string>{sqd, sqd + ".damaged", sqi, sqi + ".damaged"}));
        EXPECT_EQ(read_file(dir / (sqd + ".damaged")), data);
        continue;
      }
      if (!want.line.empty()) {
        expect_run(r, c.stem, want.line, want.summary);
        EXPECT_EQ(snapshot(dir.path()), written);
        continue;
      }
      // Packed: every message as the API read it before (and those whose
      // records a crashed writer never wrote), the index as the API
      // searches it, and the API writes to the base again.
      const Expected e = expected_pack(data, index, {});
      EXPECT_EQ(r.output, run_output(packed_line(c.stem, e, true), summary({e})));
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{sqd, sqi}));
      EXPECT_TRUE(every_message_kept(identities, api::identities(dir / c.stem)));
      EXPECT_TRUE(every_umsgid_found(dir / c.stem));
      EXPECT_EQ(run_velmora({"-t", "-q", c.stem}, dir.path()).output,
                run_output(line(c.stem, text("%5u - ok   \n", unsigned(e.kept.size())))));
      EXPECT_EQ(api::append_message(dir / c.stem, message(99)), api::Status::ok);
    }
  }
}

TEST(ApiBases, APackMakesTheRecordsACrashedWriterNeverWroteAsTheApiWritesThem) {
  // The same eleven messages, written by a writer that ended normally and
  // by one that died holding its lock after the eighth: its index holds
  // eight records, then zeros and the blank record it grew the index by.
  TempDir dir;
  write_base(dir / "normal", messages(11));
  write_base(dir / "crashed", messages(8));
  std::vector<api::NewMessage> lost = messages(11);
  lost.erase(lost.begin(), lost.begin() + 8);
  ASSERT_EQ(api::crash_while_appending(dir / "crashed", lost), api::Status::ok);
  const std::string crashed_index = read_file(dir / "crashed.sqi");
  ASSERT_EQ(crashed_index.size(), (8 + api::kIndexGrowth + 1) * kSqIdxSize);
  ASSERT_EQ(crashed_index.substr(0, 8 * kSqIdxSize), read_file(dir / "normal.sqi").substr(0, 8 * kSqIdxSize));
  const Expected e = expected_pack(read_file(dir / "crashed.sqd"), crashed_index, {});
  ASSERT_EQ(e.made, 3u);

  const auto r = run_velmora({"-q", "crashed"}, dir.path());
  EXPECT_EQ(r.output, run_output(packed_line("crashed", e, true), summary({e})));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(read_file(dir / "crashed.sqd") == read_file(dir / "normal.sqd"));
  EXPECT_TRUE(read_file(dir / "crashed.sqi") == read_file(dir / "normal.sqi"));
}

}  // namespace
}  // namespace velmora::e2e
