// The repair (-r) on real files: bases that the message API's stand-in
// wrote (and the fixture the API wrote), then damaged the way disks and
// crashed writers damage them. The whole output, the exit code and the
// files the run leaves are compared; then the stand-in reads the repaired
// base: every message that the damage left whole is there with its header,
// text, UMSGID and index record, nothing is there that was never written,
// the index ascends, uid lies above every UMSGID and below the value that
// makes the API refuse a base, the stand-in finds every message by its
// UMSGID and can append to the base.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base_damage.h"
#include "e2e_helpers.h"
#include "message_api.h"

namespace velmora::e2e {
namespace {

using testing::read_file;
using testing::run_velmora;
using testing::TempDir;

// The frames the stand-in writes here: 1 KB each but the first, which ends
// where the second KB of the file begins, so that every message behind the
// first stands in a 1 KB stretch of its own and a lost block of the disk
// takes whole messages.
constexpr size_t kFrameBytes = 1024;
constexpr size_t kTextBytes = kFrameBytes - kSqHdrFieldsSize - kXmsgWrittenSize;
constexpr size_t kFirstTextBytes = kTextBytes - kSqBaseSize;

// Where, in a message's text, some messages quote a frame header (a
// program that stores binary data in a message can write one): one whose
// next link leads out of any file, so that only the repair, which looks at
// every signature, sees it.
constexpr size_t kQuoteAt = 100;

std::string quoted_frame_header() {
  uint8_t bytes[kSqHdrFieldsSize] = {};
  SQHDR h;
  h.next_frame = 0xFFFFFF00u;
  h.frame_length = h.msg_length = kXmsgWrittenSize + 2;
  h.encode(bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Message `n` (from 1) of a base the stand-in writes: its body fills its
// frame; messages 20 and 30 quote a frame header.
api::NewMessage message(unsigned n, const std::string& tag) {
  api::NewMessage m;
  m.to = api::kToNames[n % api::kToNames.size()];
  m.read = n % 3 == 0;
  m.stamp = builder::dos_stamp(2024, 3, 1 + n % 28, n % 24);
  m.text = tag + " message " + std::to_string(n) + " ";
  m.text.resize(n == 1 ? kFirstTextBytes : kTextBytes, char('a' + n % 26));
  if (n == 20 || n == 30) m.text.replace(kQuoteAt, kSqHdrFieldsSize, quoted_frame_header());
  return m;
}

// Every message of <stem> as the stand-in reads it, by UMSGID.
std::map<uint32_t, api::ReadMessage> messages_of(const std::string& stem) {
  std::vector<api::ReadMessage> read;
  EXPECT_EQ(api::read_messages(stem, &read), api::Status::ok) << stem;
  std::map<uint32_t, api::ReadMessage> by_umsgid;
  for (const api::ReadMessage& m : read) by_umsgid[m.record.umsgid] = m;
  return by_umsgid;
}

// A base the stand-in wrote, and what it wrote into it.
struct Written {
  std::map<uint32_t, api::ReadMessage> live;    // the messages in it, by UMSGID
  std::map<uint32_t, api::ReadMessage> killed;  // those killed, as they were
  std::map<uint32_t, uint32_t> offset;          // each live message's frame
  std::string old_index;                        // the index before the kills
};

// Writes <stem>: 40 messages (UMSGIDs 1 to 40), then 20, 12 and 5 killed
// and two more appended (41 and 42), which the stand-in puts into the
// frames 5 and 12 left: their UMSGIDs then stand out of file order. The
// frame 20 left stays free, holding message 20 with its quote.
Written write_base(const std::string& stem, unsigned count = 40) {
  Written w;
  EXPECT_EQ(api::create_base(stem), api::Status::ok);
  std::vector<api::NewMessage> first;
  for (unsigned n = 1; n <= count; ++n) first.push_back(message(n, stem));
  EXPECT_EQ(api::append_messages(stem, first), api::Status::ok);
  if (count == 40) {
    const std::map<uint32_t, api::ReadMessage> all = messages_of(stem);
    w.old_index = read_file(damage::index_path(stem));
    for (const uint32_t n : {20u, 12u, 5u}) {
      w.killed[n] = all.at(n);
      EXPECT_EQ(api::kill_message(stem, n), api::Status::ok);
    }
    EXPECT_EQ(api::append_messages(stem, {message(41, stem), message(42, stem)}), api::Status::ok);
  }
  w.live = messages_of(stem);
  for (const auto& [umsgid, m] : w.live) w.offset[umsgid] = m.record.ofs;
  return w;
}

// What a case expects of the repaired base: the line's verdict, the
// messages it holds by the UMSGID of their records (each as the stand-in
// read it before), and the frames the line counts as left out.
struct Expected {
  std::string verdict;
  std::map<uint32_t, api::ReadMessage> holds;
  unsigned left_out = 0;
};

// The written messages but those of `lost`.
std::map<uint32_t, api::ReadMessage> all_but(const Written& w, const std::set<uint32_t>& lost) {
  std::map<uint32_t, api::ReadMessage> holds = w.live;
  for (const uint32_t u : lost) holds.erase(u);
  return holds;
}

struct Damage {
  const char* name;
  // Damages <stem> as `w` describes it; returns what the repair must do.
  std::function<Expected(const std::string& stem, const Written& w)> apply;
};

// Sets the 32-bit value at `at` of the file `path`.
void poke_u32(const std::string& path, size_t at, uint32_t value) {
  std::string bytes = read_file(path);
  ASSERT_LE(at + 4, bytes.size());
  put_u32le(reinterpret_cast<uint8_t*>(bytes.data()) + at, value);
  testing::write_file(path, bytes);
}

// The count a sound data file's line begins with.
std::string count_of(unsigned messages) { return text("%5u - ", messages); }

std::vector<Damage> damages() {
  using damage::data_path;
  using damage::index_path;
  const std::string lost = "lost frames, ";
  return {
      {"a zeroed 512-byte block in the data file",
       [lost](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::zero_bytes(data_path(s), w.offset.at(9), damage::kSectorSize));
         return Expected{lost, all_but(w, {9})};
       }},
      {"a zeroed 4 KB block in the data file",
       [lost](const std::string& s, const Written& w) {
         // Frames 17 to 20, the free one of 20 among them.
         EXPECT_EQ(w.offset.at(17) % damage::kPageSize, 0u);
         EXPECT_TRUE(damage::zero_bytes(data_path(s), w.offset.at(17), damage::kPageSize));
         return Expected{lost, all_but(w, {17, 18, 19})};
       }},
      {"a zeroed first block: the header and the first frame's",
       [](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::zero_bytes(data_path(s), 0, damage::kSectorSize));
         return Expected{"bad header, ", all_but(w, {1})};
       }},
      {"a zeroed block inside the index",
       [](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::zero_bytes(index_path(s), 5 * kSqIdxSize, 200));
         return Expected{count_of(39) + "sync error, ", w.live};
       }},
      {"a zeroed block that ends inside a record: its offset and UMSGID 0",
       [](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::zero_bytes(index_path(s), 0, 16 * kSqIdxSize + 8));
         return Expected{count_of(39) + "sync error, ", w.live};
       }},
      {"random bytes over a frame",
       [lost](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::write_random(data_path(s), w.offset.at(25), kFrameBytes, 25));
         return Expected{lost, all_but(w, {25})};
       }},
      {"the data file cut in the last frame's message header",
       [lost](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::cut_file(data_path(s), w.offset.at(40) + 100));
         return Expected{lost, all_but(w, {40}), 1};
       }},
      {"the data file cut in the last frame's text",
       [](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::cut_file(data_path(s), w.offset.at(40) + 400));
         return Expected{"overlapped frames, ", all_but(w, {40}), 1};
       }},
      {"a writer killed before it wrote its message",
       [lost](const std::string& s, const Written& w) {
         // Its frame header at the end of the file, its message all zero
         // bytes, linked nowhere yet.
         std::string frame(kSqHdrFieldsSize + 300, '\0');
         SQHDR h;
         h.prev_frame = w.offset.at(42);
         h.frame_length = h.msg_length = 300;
         h.encode(reinterpret_cast<uint8_t*>(frame.data()));
         testing::write_file(data_path(s), read_file(data_path(s)) + frame);
         return Expected{lost, w.live, 1};
       }},
      {"a writer killed once it took the free frame: the killed message in it",
       [lost](const std::string& s, const Written& w) {
         const uint32_t at = w.killed.at(20).record.ofs;
         EXPECT_TRUE(damage::set_frame_u32(s, at, sqhdr::msg_length,
                                           kXmsgWrittenSize + kTextBytes));
         EXPECT_TRUE(damage::set_frame_u32(s, at, sqhdr::frame_type, kFrameTypeMessage));
         Expected e{lost, w.live};
         e.holds[20] = w.killed.at(20);
         return e;
       }},
      {"a next link that leads nowhere",
       [lost](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::set_frame_u32(s, w.offset.at(25), sqhdr::next_frame, 0xFFFFFF00u));
         return Expected{lost, w.live};
       }},
      {"a wrong back link",
       [](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::set_frame_u32(s, w.offset.at(30), sqhdr::prev_frame, w.offset.at(2)));
         return Expected{"base damaged, ", w.live};
       }},
      {"num_msg and high_msg apart",
       [](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::set_header_u32(s, sqbase::num_msg, 45));
         return Expected{"bad header, ", w.live};
       }},
      {"a count the chain does not hold",
       [](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::set_header_u32(s, sqbase::num_msg, 45));
         EXPECT_TRUE(damage::set_header_u32(s, sqbase::high_msg, 45));
         return Expected{count_of(39) + "must be 45, ", w.live};
       }},
      {"the index deleted",
       [](const std::string& s, const Written& w) {
         EXPECT_EQ(::unlink(index_path(s).c_str()), 0);
         return Expected{count_of(39) + "open error, ", w.live};
       }},
      {"the index cut inside a record",
       [](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::cut_file(index_path(s), 20 * kSqIdxSize + 5));
         return Expected{count_of(39) + "read error, ", w.live};
       }},
      {"the index shuffled",
       [](const std::string& s, const Written& w) {
         EXPECT_TRUE(damage::swap_records(s, 0, 30) && damage::swap_records(s, 7, 8));
         return Expected{count_of(39) + "sync error, ", w.live};
       }},
      {"last night's index, from before the kills",
       [](const std::string& s, const Written& w) {
         testing::write_file(index_path(s), w.old_index);
         return Expected{count_of(39) + "sync error, ", w.live};
       }},
      {"another base's index",
       [](const std::string& s, const Written& w) {
         const std::string other = s + "-other";
         (void)write_base(other, 12);
         testing::write_file(index_path(s), read_file(index_path(other)));
         return Expected{count_of(39) + "sync error, ", w.live};
       }},
      {"a neighbour's text over a frame header",
       [lost](const std::string& s, const Written& w) {
         const std::string data = read_file(data_path(s));
         const uint32_t at = w.offset.at(33);
         std::string bytes = data;
         bytes.replace(at, kSqHdrFieldsSize, data.substr(at - 300, kSqHdrFieldsSize));
         testing::write_file(data_path(s), bytes);
         return Expected{lost, all_but(w, {33})};
       }},
      {"a garbage UMSGID near the top in a header",
       [lost](const std::string& s, const Written& w) {
         // The record's is taken: the header's would leave uid at
         // 0xFFFFFFFF, where the message API refuses the base.
         poke_u32(data_path(s), w.offset.at(15) + kSqHdrFieldsSize + xmsg::umsgid, 0xFFFFFFFEu);
         EXPECT_TRUE(damage::set_frame_u32(s, w.offset.at(25), sqhdr::next_frame, 0xFFFFFF00u));
         Expected e{lost, w.live};
         api::ReadMessage& m = e.holds.at(15);
         m.umsgid = 0xFFFFFFFEu;
         put_u32le(reinterpret_cast<uint8_t*>(m.header.data()) + xmsg::umsgid, 0xFFFFFFFEu);
         return e;
       }},
      {"two data files joined: the second's UMSGIDs taken by the first's",
       [lost](const std::string& s, const Written& w) {
         const std::string second = s + "-second";
         const Written other = write_base(second, 10);
         EXPECT_TRUE(damage::join_data_files(s, second));
         // The second's messages, behind the first's, keep the UMSGIDs no
         // message of the first has (a killed one's); the others are
         // numbered from one above the highest, in file order.
         Expected e{lost, w.live};
         uint32_t next = 43;
         for (const auto& [umsgid, m] : other.live) {
           api::ReadMessage renumbered = m;
           if (w.live.count(umsgid) != 0) renumbered.record.umsgid = next++;
           e.holds[renumbered.record.umsgid] = renumbered;
         }
         return e;
       }},
  };
}

// The base <stem> after its repair, as the stand-in reads it: each message
// as `e` holds it, in ascending UMSGID, its record's hash the message API's
// of its To name; uid above every UMSGID and one the API takes; every
// message found by its UMSGID; and a message appended afterwards.
void expect_repaired(const std::string& stem, const Expected& e) {
  std::vector<api::ReadMessage> read;
  ASSERT_EQ(api::read_messages(stem, &read), api::Status::ok);
  ASSERT_EQ(read.size(), e.holds.size());
  auto wanted = e.holds.begin();
  for (const api::ReadMessage& m : read) {
    SCOPED_TRACE("message " + std::to_string(m.number));
    EXPECT_EQ(m.record.umsgid, wanted->first);
    EXPECT_EQ(api::identity(m), api::identity(wanted->second));
    const auto* xmsg = reinterpret_cast<const uint8_t*>(m.header.data());
    EXPECT_EQ(m.record.hash, to_name_hash(xmsg + xmsg::to, get_u32le(xmsg + xmsg::attr)));
    uint32_t number = 0;
    EXPECT_EQ(api::find_umsgid(stem, m.record.umsgid, &number), api::Status::ok);
    EXPECT_EQ(number, m.number);
    ++wanted;
  }
  const std::string data = read_file(damage::data_path(stem));
  const uint32_t uid = u32_at(data, sqbase::uid);
  EXPECT_GT(uid, read.empty() ? 0 : read.back().record.umsgid);
  EXPECT_LT(uid, api::kUnusableUid);
  uint32_t held = 0;
  ASSERT_EQ(api::append_message(stem, message(99, "after"), 1, {}, &held), api::Status::ok);
  EXPECT_EQ(held, read.size() + 1);
  std::vector<api::ReadMessage> after;
  ASSERT_EQ(api::read_messages(stem, &after), api::Status::ok);
  EXPECT_EQ(after.back().record.umsgid, uid);
}

TEST(Repair, BasesTheStandInWroteThenDamagedGiveBackEveryWholeMessageAsTheApiUsesIt) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    const std::string stem = dir / "area";
    const Written w = write_base(stem);
    ASSERT_EQ(w.live.size(), 39u);
    const Expected e = d.apply(stem, w);
    for (const char* other : {"area-other", "area-second"}) {
      const std::string name = other;
      (void)::unlink((dir / (name + ".sqd")).c_str());
      (void)::unlink((dir / (name + ".sqi")).c_str());
    }
    const std::string data = read_file(damage::data_path(stem));
    const bool indexed = testing::file_exists(damage::index_path(stem));
    const std::string index = read_file(damage::index_path(stem));

    const auto r = run_velmora({"-q", "-r", damage::data_path(stem)}, dir.path());
    EXPECT_EQ(r.output, run_output(line("area", e.verdict +
                                                    text("repaired: %u kept, ",
                                                         unsigned(e.holds.size())) +
                                                    text("%u left out\n", e.left_out)),
                                   "1 base repaired\n"));
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> files = {"area.sqd", "area.sqd.damaged", "area.sqi"};
    if (indexed) files.push_back("area.sqi.damaged");
    EXPECT_EQ(testing::list_dir(dir.path()), files);
    EXPECT_TRUE(read_file(damage::data_path(stem) + ".damaged") == data);
    if (indexed) {
      EXPECT_TRUE(read_file(damage::index_path(stem) + ".damaged") == index);
    }

    const auto check = run_velmora({"-q", "-t", damage::data_path(stem)}, dir.path());
    EXPECT_EQ(check.output, run_output(sound_line("area", unsigned(e.holds.size()), true)));
    expect_repaired(stem, e);
  }
}

TEST(Repair, TheFixtureTheApiWroteKeepsEveryMessageAndItsNumber) {
  // 300 messages, every third killed and 30 appended into the frames the
  // kills left: UMSGIDs out of file order.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& stem)> apply;
  };
  const Case cases[] = {
      {"a next link that leads nowhere",
       [](const std::string& s) {
         damage::Frames f;
         EXPECT_TRUE(damage::frames_of(s, f));
         EXPECT_TRUE(damage::set_frame_u32(s, f.chain[100], sqhdr::next_frame, 0xFFFFFF00u));
         return std::string("lost frames, ");
       }},
      {"the index shuffled",
       [](const std::string& s) {
         EXPECT_TRUE(damage::swap_records(s, 3, 200));
         return count_of(230) + "sync error, ";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copy_fixture_bases(dir.path(), {"echo"});
    const std::string stem = dir / "echo";
    Expected e;
    e.holds = messages_of(stem);
    ASSERT_EQ(e.holds.size(), 230u);
    const std::string verdict = c.apply(stem);
    const auto r = run_velmora({"-q", "-r", damage::data_path(stem)}, dir.path());
    EXPECT_EQ(r.output, run_output(line("echo", verdict + "repaired: 230 kept, 0 left out\n"),
                                   "1 base repaired\n"));
    expect_repaired(stem, e);
  }
}

// A run over sound, damaged and unrepairable bases: the summary counts the
// repairs after the packs, the exit code and the damaged-base log go by
// what is still broken, and -t with -r changes nothing.
TEST(Repair, TheSummaryCountsRepairsAndOnlyWhatStaysBrokenIsLogged) {
  TempDir dir;
  builder::Base lost = small_base(6, 3);
  lost.orphan(2);
  builder::Base counted = small_base(5, 4);
  counted.set_header_u32(sqbase::num_msg, 9);
  counted.set_header_u32(sqbase::high_msg, 9);
  builder::Base header = small_base(4, 5);
  header.cut(200);
  ASSERT_TRUE(lost.write_files(dir.path(), "a_lost"));
  ASSERT_TRUE(counted.write_files(dir.path(), "b_count"));
  ASSERT_TRUE(small_base(3, 6).write_files(dir.path(), "c_sound"));
  const std::string log = dir / "damaged.log";

  const Snapshot before = snapshot(dir.path());
  const auto check = run_velmora({"-t", "-q", "-r", "*.sqd"}, dir.path());
  EXPECT_EQ(check.exit_code, 2);
  EXPECT_EQ(check.output, run_output(line("a_lost", "lost frames, use SQFIX\n") +
                                         line("b_count", "    5 - must be 9, use SQFIX\n") +
                                         sound_line("c_sound", 3, true),
                                     "2 broken bases\n"));
  EXPECT_EQ(snapshot(dir.path()), before);

  const auto only_repairs = run_velmora({"-q", "-r", "-b", log, "*.sqd"}, dir.path());
  EXPECT_EQ(only_repairs.output,
            run_output(line("a_lost", "lost frames, repaired: 6 kept, 0 left out\n") +
                           line("b_count", "    5 - must be 9, repaired: 5 kept, 0 left out\n") +
                           sound_line("c_sound", 3, true),
                       "2 bases repaired\n"));
  EXPECT_EQ(only_repairs.exit_code, 0);
  EXPECT_FALSE(testing::file_exists(log));

  ASSERT_TRUE(header.write_files(dir.path(), "d_short"));
  const auto with_damage = run_velmora({"-q", "-r", "-b", log, "*.sqd"}, dir.path());
  EXPECT_EQ(with_damage.output,
            run_output(sound_line("a_lost", 6, true) + sound_line("b_count", 5, true) +
                           sound_line("c_sound", 3, true) + line("d_short", "read error\n"),
                       "1 broken base\n"));
  EXPECT_EQ(with_damage.exit_code, 2);
  EXPECT_EQ(read_file(log), "d_short.sqd\n");
  EXPECT_FALSE(testing::file_exists(dir / "d_short.sqd.damaged"));
}

}  // namespace
}  // namespace velmora::e2e
