// The message API's stand-in, checked against what the API itself wrote:
// the bases it made read back with the counts they were made with, their
// histories replayed through the stand-in to the same layout byte for byte,
// and each rule of appending, killing, crashing, searching and reading on
// small bases the builder writes. A stand-in that is wrong would make every
// test that trusts it wrong.
#include "message_base.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base_builder.h"
#include "base_damage.h"
#include "temp_dir.h"

#ifndef VELMORA_FIXTURES
// Used when the build defines no path. It is relative, so the tests then find the bases only when
// they run from the directory that holds tests/.
#define VELMORA_FIXTURES "tests/fixtures"
#endif

namespace velmora {

// Stands outside the unnamed namespace below because EXPECT_EQ compares inside googletest's own
// templates, which find an operator through the namespaces of its arguments and not through the
// scope of the test.
bool operator==(const SQIDX& a, const SQIDX& b) {
  return a.ofs == b.ofs && a.umsgid == b.umsgid && a.hash == b.hash;
}

namespace api {
namespace {

using testing::read_file;
using testing::TempDir;

// Reads a little-endian field at a byte offset of a whole file held in a string. There is no
// bounds check: the caller has to see that all four bytes lie inside, which is why the tests
// assert sizes or take offsets from a frame walk first.
uint32_t u32(const std::string& bytes, size_t at) {
  return get_u32le(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}
uint16_t u16(const std::string& bytes, size_t at) {
  return get_u16le(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

// Copies the API-written base `stem` into `dir`; its path stem there.
std::string copy_fixture(const TempDir& dir, const std::string& stem) {
  // The tests work on a copy in their own directory because many of them write to the base, and a
  // fixture changed by one test would fail the next.
  const std::string folder = std::string(VELMORA_FIXTURES) + "/message-api/";
  for (const char* ending : {".sqd", ".sqi"}) {
    testing::copy_file(folder + stem + ending, dir / (stem + ending));
  }
  return dir / stem;
}

// Writes a base the builder laid out into `dir`; its path stem there.
std::string write_built(const TempDir& dir, const builder::Base& base,
                        const std::string& stem = "area") {
  // EXPECT and not ASSERT, here and in the helpers below: a failing ASSERT returns without a value
  // and so compiles only in a function that returns void.
  EXPECT_TRUE(base.write_files(dir.path(), stem));
  return dir / stem;
}

// A sound base of `count` small messages.
builder::Base small_base(size_t count) {
  builder::BasePlan plan = builder::sound_plan(count, 7);
  // Brings every text to 20 to 169 bytes before the layout fixes the offsets: one of 400 bytes is
  // cut to 400 % 150 + 20 = 120, one of 10 is padded to 30. The lower bound matters to the tests
  // that write a message a few bytes shorter than an old frame.
  for (builder::Frame& f : plan.frames) f.msg.text.resize(f.msg.text.size() % 150 + 20, 'x');
  return builder::layout(plan);
}

// Both files of a base, to see that something left them as they were.
struct Files {
  std::string data;
  std::string index;
  // The tests compare with EXPECT_TRUE(a == b) instead of EXPECT_EQ, so that a failure does not
  // print two whole binary files.
  bool operator==(const Files&) const = default;
};
Files files_of(const std::string& stem) {
  return {read_file(stem + ".sqd"), read_file(stem + ".sqi")};
}

// The offsets of the message chain and of the free chain, as the damage helpers walk them. This
// walk is separate from read_messages, so the tests can hold the one against the other.
damage::Frames frames_of(const std::string& stem) {
  damage::Frames frames;
  EXPECT_TRUE(damage::frames_of(stem, frames));
  return frames;
}

// Checks the status and hands the entries back whatever it was. An expected `invalid` may still
// come with one entry for each message, of which the unreadable ones carry their own status.
std::vector<ReadMessage> read_all(const std::string& stem, Status expected = Status::ok) {
  std::vector<ReadMessage> messages;
  EXPECT_EQ(read_messages(stem, &messages), expected);
  return messages;
}

// Identities leave out the message number and the record's offset, so a list taken before a kill
// still matches the remaining messages afterwards, when their numbers have moved up.
std::vector<std::string> identities(const std::vector<ReadMessage>& messages) {
  std::vector<std::string> out;
  for (const ReadMessage& m : messages) out.push_back(identity(m));
  return out;
}

// The stamp stays 0, so the message gets the local time of the run. Tests therefore compare its
// fields or its text and not the bytes of its header with a constant.
NewMessage with_text(const std::string& text) {
  NewMessage m;
  m.text = text;
  return m;
}

// ---- The bases the API wrote ---------------------------------------------------

struct ApiBase {
  const char* stem;
  uint32_t messages;    // as the fixtures' README gives them
  uint32_t readable;    // what a reader gets of them
  std::set<uint32_t> hidden = {};  // readable messages' UMSGIDs that the search misses
};

// crashed: its writer died before the records of its last 3 messages, and
// the zeros behind the last records written lead the search for those
// astray.
const std::vector<ApiBase> kApiBases = {
    {"echo", 230, 230},   {"empty", 3, 3},       {"limits", 150, 150}, {"crashed", 43, 40, {39, 40}},
    {"quoted", 60, 60},   {"textfree", 10, 10},  {"loopfree", 20, 20},
};

// Each base is read through its index and compared with three other sources: the frame walk for
// offsets, the message header for UMSGID and hash, and the data file for lengths. Then every
// readable message is searched by its UMSGID.
TEST(ApiWrittenBases, ReadBackWithTheirCountsEachMessageFoundByItsUmsgid) {
  for (const ApiBase& c : kApiBases) {
    SCOPED_TRACE(c.stem);
    TempDir dir;
    const std::string stem = copy_fixture(dir, c.stem);
    const std::vector<ReadMessage> messages =
        read_all(stem, c.readable == c.messages ? Status::ok : Status::invalid);
    ASSERT_EQ(messages.size(), c.messages);
    const std::vector<uint32_t> chain = frames_of(stem).chain;
    // Has to stop the test on a mismatch, because the loop below indexes `chain` by message
    // number.
    ASSERT_EQ(chain.size(), c.messages);
    const std::string data = read_file(stem + ".sqd");
    uint32_t read = 0;
    uint32_t before = 0;
    for (const ReadMessage& m : messages) {
      SCOPED_TRACE(m.number);
      // In "crashed" these are messages 41 to 43. The writer grew the index with zeros and died
      // before it filled them in, so their records have offset 0, and they must all stand behind
      // the 40 readable ones.
      if (m.status != Status::ok) {
        EXPECT_GT(m.number, c.readable);
        EXPECT_EQ(m.record.ofs, 0u) << "a record never written";
        continue;
      }
      ++read;
      EXPECT_EQ(m.record.ofs, chain[m.number - 1]);
      EXPECT_TRUE(m.umsgid_kept);
      EXPECT_EQ(m.record.umsgid, m.umsgid);
      // Strictly ascending UMSGIDs are what the binary search depends on. Equal or falling ones
      // would make some messages impossible to find.
      EXPECT_GT(m.umsgid, before);
      before = m.umsgid;
      const auto* x = reinterpret_cast<const uint8_t*>(m.header.data());
      // The attribute goes into the hash because its read bit becomes the hash's top bit; the name
      // alone would give a wrong value for a message that was read.
      EXPECT_EQ(m.record.hash, to_name_hash(x + xmsg::to, get_u32le(x + xmsg::attr)));
      // Measured against msg_length and not frame_length: a reused frame may be longer than its
      // message, and that slack must not come back as text.
      EXPECT_EQ(m.header.size() + m.body.size(), u32(data, m.record.ofs + sqhdr::msg_length));
      uint32_t number = 0;
      // The search covers all 43 records of "crashed". For 39 it tries records 22, 33 and 38, each
      // too low, then 41, whose zero UMSGID is lower still. It goes on upwards and misses 39 and
      // 40, while 38 was met on the way.
      if (c.hidden.count(m.umsgid) != 0) {
        EXPECT_EQ(find_umsgid(stem, m.umsgid, &number), Status::not_found);
        continue;
      }
      EXPECT_EQ(find_umsgid(stem, m.umsgid, &number), Status::ok);
      EXPECT_EQ(number, m.number);
    }
    // Keeps the loop honest: with too many entries skipped as unreadable, the checks above would
    // pass without having looked at those messages.
    EXPECT_EQ(read, c.readable);
  }
}

TEST(ApiWrittenBases, TheFramesOfAMessageTextAreNoFramesToAReader) {
  // quoted and textfree hold whole frame headers in message texts; the
  // reader reaches every message through the chain and its text comes back
  // with those bytes.
  for (const char* stem_name : {"quoted", "textfree"}) {
    SCOPED_TRACE(stem_name);
    TempDir dir;
    const std::string stem = copy_fixture(dir, stem_name);
    size_t with_header = 0;
    for (const ReadMessage& m : read_all(stem)) {
      const std::string signature = {'\x53', '\x44', '\xAE', '\xAF'};
      if (m.body.find(signature) != std::string::npos) ++with_header;
    }
    // Without at least one body that carries the signature, the base would not exercise what the
    // test is about. read_all has already demanded that every message be readable.
    EXPECT_GE(with_header, 1u);
  }
}

// The history of an API-written base: `originals` messages appended one by
// one, every `kill_every`-th killed in ascending order, then the messages
// numbered above `originals` appended (`crash`: by a writer that died
// before its index), and `loop`: the first free frame's next_frame set to
// itself by hand.
struct History {
  const char* stem;
  uint32_t originals;
  // 0 stands for no kills. For "echo" 300 messages with every third killed leave 200, and the 30
  // appended afterwards make the 230 that the base holds.
  uint32_t kill_every;
  bool crash = false;
  bool loop = false;
};

// A message of the same size, control length, To name and read mark as the
// one at `frame` of `data` whose UMSGID is `umsgid`, where it still stands
// there; else of the frame's size alone.
NewMessage like(const std::string& data, uint32_t frame, uint32_t length, uint32_t umsgid) {
  // Only what shows in the frame headers and the index has to match, so control information and
  // text are filler of the right length.
  NewMessage m;
  const uint32_t x = frame + kSqHdrFieldsSize;
  uint32_t control = 0;
  // Both conditions are needed. A killed frame still holds its old UMSGID but has lost its control
  // length, and a reused frame is of the message type but holds a later message. In either case
  // the size is all that can be taken over, and the To name stays at its default.
  if (u16(data, frame + sqhdr::frame_type) == kFrameTypeMessage &&
      u32(data, x + xmsg::umsgid) == umsgid) {
    control = u32(data, frame + sqhdr::control_length);
    m.to = data.substr(x + xmsg::to, kXmsgNameSize);
    // The name field has a fixed width. It is cut at the first zero byte, and a name that fills
    // the whole field, with no zero in it, keeps its full size.
    m.to.resize(m.to.find('\0') == std::string::npos ? m.to.size() : m.to.find('\0'));
    m.read = (u32(data, x + xmsg::attr) & kAttrRead) != 0;
  }
  m.control.assign(control, '\x01');
  // `length` must be at least the message header plus the control length, as the unsigned
  // subtraction would otherwise wrap to a huge size. With a length of 338 and 30 bytes of control,
  // the text gets 338 - 238 - 30 = 70 bytes.
  m.text.assign(length - kXmsgWrittenSize - control, 'm');
  return m;
}

// The frames of each base tell what was written, in which order and at which size. The same
// operations are then run on an empty base, and its header, frame headers, free chain and index
// must come out equal byte for byte.
TEST(ApiWrittenBases, TheirHistoriesReplayedLayThemOutAsTheApiDid) {
  const std::vector<History> histories = {
      {"echo", 300, 3},
      {"textfree", 20, 2},
      {"loopfree", 30, 3, false, true},
      {"crashed", 40, 0, true},
  };
  for (const History& h : histories) {
    SCOPED_TRACE(h.stem);
    TempDir dir;
    const std::string api = copy_fixture(dir, h.stem);
    const std::string data = read_file(api + ".sqd");
    const damage::Frames made = frames_of(api);
    // Every frame the API made, in file order, back to back from the header
    // (each made at the end, reused ones keeping their length); the first
    // `originals` hold the first messages, each written with frame_length
    // = msg_length.
    std::vector<uint32_t> all;
    // Steps from frame to frame by frame_length, which neither a kill nor a reuse changes, so free
    // frames and frames with slack are passed over correctly. The walk ends when it reaches the
    // file's size.
    for (uint32_t at = kSqBaseSize; at < data.size();
         at += kSqHdrFieldsSize + u32(data, at + sqhdr::frame_length)) {
      // Stops at the first place that is no frame. Its length field would be arbitrary, and the
      // next step could land anywhere.
      ASSERT_EQ(u32(data, at + sqhdr::id), kSqHdrId) << at;
      all.push_back(at);
    }
    // A free chain that loops cannot be used for counting, so the number of kills is worked out
    // instead: "loopfree" has 20 messages in its chain and 30 / 3 = 10 killed ones, together the
    // 30 frames found.
    ASSERT_EQ(all.size(), made.chain.size() + (h.loop ? h.originals / h.kill_every : made.free.size()));
    // The map sorts by UMSGID, which is the order in which these messages were written. The chosen
    // free frame depends on that order, so they must be appended again in the same one.
    std::map<uint32_t, uint32_t> later;  // UMSGID above originals -> frame
    for (uint32_t at : made.chain) {
      const uint32_t umsgid = u32(data, at + kSqHdrFieldsSize + xmsg::umsgid);
      if (umsgid > h.originals) later[umsgid] = at;
    }

    const std::string stem = dir / "replay";
    ASSERT_EQ(create_base(stem), Status::ok);
    for (uint32_t i = 0; i < h.originals; ++i) {
      const uint32_t at = all[i];
      // Takes the size from frame_length, because msg_length is 0 in a killed frame and belongs to
      // another message in a reused one. Message i + 1 stood in frame i, since an append goes to
      // the end of the file as long as nothing has been killed.
      const NewMessage m = like(data, at, u32(data, at + sqhdr::frame_length), i + 1);
      ASSERT_EQ(append_message(stem, m), Status::ok) << i;
    }
    // The test for 0 keeps the loop from running for ever, as k would then stay at 0. The kills go
    // by UMSGID because numbers shift: once 3 is killed, the message with UMSGID 6 is number 5.
    for (uint32_t k = h.kill_every; h.kill_every != 0 && k <= h.originals; k += h.kill_every) {
      ASSERT_EQ(kill_umsgid(stem, k), Status::ok) << k;
    }
    std::vector<NewMessage> appended;
    for (const auto& [umsgid, at] : later) {
      // msg_length this time, the size of the message itself. With the frame_length of a reused
      // frame, slack included, the message would come out too long and could be given a different
      // free frame.
      appended.push_back(like(data, at, u32(data, at + sqhdr::msg_length), umsgid));
    }
    if (h.crash) {
      ASSERT_EQ(crash_while_appending(stem, appended), Status::ok);
    } else {
      ASSERT_EQ(append_messages(stem, appended), Status::ok);
    }
    // Comes last because an append walks the free chain and would be refused at the loop. The two
    // ones mean that the first free frame's next_frame names the first free frame.
    if (h.loop) {
      ASSERT_TRUE(damage::loop_free_chain(stem, 1, 1));
    }

    const std::string replay = read_file(stem + ".sqd");
    ASSERT_EQ(replay.size(), data.size());
    EXPECT_EQ(replay.substr(0, kSqBaseSize), data.substr(0, kSqBaseSize)) << "the header";
    // The bytes behind the frame headers are left out of the comparison: the texts are filler, and
    // the message headers carry the time of the replay.
    for (uint32_t at : all) {
      EXPECT_EQ(replay.substr(at, kSqHdrFieldsSize), data.substr(at, kSqHdrFieldsSize))
          << "the frame header at " << at;
    }
    EXPECT_EQ(frames_of(stem).free, made.free);
    // The index holds the hash of each To name with the read mark, which is why like() copies
    // those two. Killed messages may go by the default name, since their records are gone from the
    // index.
    EXPECT_TRUE(read_file(stem + ".sqi") == read_file(api + ".sqi")) << "the index";
  }
}

TEST(ApiWrittenBases, AFreeChainThatLoopsRefusesEveryNewMessage) {
  TempDir dir;
  const std::string stem = copy_fixture(dir, "loopfree");
  const Files before = files_of(stem);
  // One that would fit the looping frame, one that fits no free frame.
  for (size_t size : {10, 5000}) {
    EXPECT_EQ(append_message(stem, with_text(std::string(size, 't'))), Status::invalid);
    // The crashing writer buffers its index, but it must refuse just as early. The comparison at
    // the end would show any frame it had written or any growth of the index.
    EXPECT_EQ(crash_while_appending(stem, {with_text("t")}), Status::invalid);
  }
  EXPECT_TRUE(files_of(stem) == before);
}

// ---- Appending and the free chain -----------------------------------------------

// A base of 4 messages with three free frames between them, whose old
// messages take 100, 200 and 400 bytes of text, chained in file order.
builder::Base base_with_free_frames() {
  builder::BasePlan plan = builder::sound_plan(4, 3);
  for (builder::Frame& f : plan.frames) f.msg.text.resize(50, 'x');
  const size_t sizes[] = {100, 200, 400};
  // Each insertion moves the later frames by one, hence the step of 2: the free frames go to
  // positions 1, 3 and 5, which gives message, free, message, free, message, free, message.
  for (size_t i = 0; i < 3; ++i) {
    builder::Frame gone;
    gone.kind = builder::FrameKind::free;
    gone.msg.text.assign(sizes[i], 'f');
    plan.frames.insert(plan.frames.begin() + 1 + 2 * i, gone);
  }
  return builder::layout(plan);
}

// The text size of a message that fits free frame k (from 1) and none before it.
constexpr size_t kFitsFirst = 90;
// 300 bytes are too many for the frames of 100 and 200 and fit the one of 400; 1000 fit none. The
// message header adds the same 238 bytes on both sides and does not change the comparison.
constexpr size_t kFitsThird = 300;
constexpr size_t kFitsNone = 1000;

// Each case appends one message and compares the base with its state before: where the frame went,
// which lengths and links changed, and that the four old messages and the two or three remaining
// free frames are as they should be.
TEST(Append, TakesTheFirstFreeFrameThatHoldsTheMessageAndKeepsItsLength) {
  struct Case {
    const char* what;
    size_t text;
    int taken;  // free frame taken (from 1), 0 for the end of the file
  };
  const std::vector<Case> cases = {
      {"fits the first", kFitsFirst, 1},
      {"fits the third only", kFitsThird, 3},
      {"fits none", kFitsNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string stem = write_built(dir, base_with_free_frames());
    const std::string old_data = read_file(stem + ".sqd");
    const damage::Frames before = frames_of(stem);
    ASSERT_EQ(before.free.size(), 3u);
    const std::vector<std::string> old_messages = identities(read_all(stem));

    NewMessage m = with_text(std::string(c.text, 'n'));
    m.to = "Willem Dudek";
    uint32_t held = 0;
    ASSERT_EQ(append_message(stem, m, 1, {}, &held), Status::ok);
    EXPECT_EQ(held, 5u);

    const std::string data = read_file(stem + ".sqd");
    const damage::Frames after = frames_of(stem);
    // A message that fits no free frame goes where end_frame pointed before the append, so the
    // offset has to come from the old data.
    const uint32_t at = c.taken == 0 ? u32(old_data, sqbase::end_frame) : before.free[c.taken - 1];
    ASSERT_EQ(after.chain.size(), 5u);
    EXPECT_EQ(after.chain.back(), at);
    const auto msg_length = static_cast<uint32_t>(kXmsgWrittenSize + c.text);
    EXPECT_EQ(u32(data, at + sqhdr::msg_length), msg_length);
    // A new frame is made exactly as long as its message. A reused one keeps its old length, since
    // the frame behind it would no longer be found if the length shrank.
    EXPECT_EQ(u32(data, at + sqhdr::frame_length),
              c.taken == 0 ? msg_length : u32(old_data, at + sqhdr::frame_length));
    EXPECT_EQ(u32(data, at + sqhdr::prev_frame), before.chain.back());
    EXPECT_EQ(u32(data, before.chain.back() + sqhdr::next_frame), at);
    EXPECT_EQ(u32(data, sqbase::last_frame), at);
    EXPECT_EQ(u32(data, sqbase::end_frame),
              c.taken == 0 ? at + kSqHdrFieldsSize + msg_length : u32(old_data, sqbase::end_frame));
    if (c.taken != 0) {
      // The slack keeps the old message's bytes.
      const uint32_t end = at + kSqHdrFieldsSize + u32(old_data, at + sqhdr::frame_length);
      // The slack runs from the end of the new message to the end of the frame. For the first case
      // that is 10 bytes: the old text took 100 and the new one takes 90.
      const uint32_t used = at + kSqHdrFieldsSize + msg_length;
      EXPECT_EQ(data.substr(used, end - used), old_data.substr(used, end - used));
      EXPECT_EQ(data.size(), old_data.size());
    }
    std::vector<uint32_t> free_left = before.free;
    if (c.taken != 0) free_left.erase(free_left.begin() + (c.taken - 1));
    // Taking a frame out of the middle or the front has to join its neighbours in both directions,
    // so next links are checked through the walk and back links one by one below. At least two
    // frames are left, so front() and back() have something to return.
    EXPECT_EQ(after.free, free_left);
    EXPECT_EQ(u32(data, sqbase::free_frame), free_left.front());
    EXPECT_EQ(u32(data, sqbase::last_free_frame), free_left.back());
    EXPECT_EQ(u32(data, free_left.front() + sqhdr::prev_frame), 0u);
    for (size_t k = 1; k < free_left.size(); ++k) {
      EXPECT_EQ(u32(data, free_left[k] + sqhdr::prev_frame), free_left[k - 1]);
    }

    const std::vector<ReadMessage> messages = read_all(stem);
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(identities({messages.begin(), messages.end() - 1}), old_messages);
    const ReadMessage& added = messages.back();
    EXPECT_EQ(added.text(), m.text);
    EXPECT_EQ(added.umsgid, 5u);
    // The second argument of the hash is 0 because the message was not marked read. The base had
    // handed out UMSGIDs 1 to 4, so this one gets 5 and the header's uid moves on to 6.
    EXPECT_EQ(added.record, (SQIDX{at, 5, to_name_hash(reinterpret_cast<const uint8_t*>(
                                                          added.header.data() + xmsg::to), 0)}));
    EXPECT_EQ(u32(data, sqbase::uid), 6u);
  }
}

// Each link must be checked before its frame is taken or left. With the third frame leading back
// to the first, the walk comes to a frame whose prev_frame is 0 and not the third frame's offset,
// and is refused there instead of going round for ever.
TEST(Append, RefusesAtAFreeLinkTheApiRefusesAndWritesNothing) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& stem, const damage::Frames& f)> damage;
    // By default the text fits no free frame, so the walk has to go on until it meets the damaged
    // link. A smaller text could be placed in a frame before the damage, and the append would
    // succeed.
    size_t text = kFitsNone;
  };
  const std::vector<Case> cases = {
      {"the second is of another type",
       [](const std::string& s, const damage::Frames& f) {
         // u16 reads frame_type as two bytes elsewhere; this write covers four, so it also
         // overwrites the two bytes behind the field.
         return damage::set_frame_u32(s, f.free[1], sqhdr::frame_type, kFrameTypeMessage);
       }},
      {"the second's prev_frame names no frame before",
       [](const std::string& s, const damage::Frames& f) {
         return damage::set_frame_u32(s, f.free[1], sqhdr::prev_frame, f.free[2]);
       }},
      {"the first's prev_frame is not 0",
       [](const std::string& s, const damage::Frames& f) {
         return damage::set_frame_u32(s, f.free[0], sqhdr::prev_frame, f.chain[0]);
       }},
      {"the first names itself, though the message would fit it",
       [](const std::string& s, const damage::Frames&) { return damage::loop_free_chain(s, 1, 1); },
       kFitsFirst},
      {"the third leads back to the first",
       [](const std::string& s, const damage::Frames&) { return damage::loop_free_chain(s, 3, 1); }},
      {"the second leaves the file",
       [](const std::string& s, const damage::Frames&) {
         return damage::free_chain_out_of_file(s, 2);
       }},
      {"the second names a message frame",
       [](const std::string& s, const damage::Frames&) {
         return damage::free_chain_to_message(s, 2, 3);
       }},
      {"free_frame names a message frame",
       [](const std::string& s, const damage::Frames&) {
         return damage::free_chain_to_message(s, 0, 1);
       }},
      {"free_frame names the header",
       [](const std::string& s, const damage::Frames&) {
         // Offset 100 lies within the 256 bytes of the base's header, where no frame can begin.
         return damage::set_header_u32(s, sqbase::free_frame, 100);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string stem = write_built(dir, base_with_free_frames());
    ASSERT_TRUE(c.damage(stem, frames_of(stem)));
    // Taken after the damage: the refused append has to leave the damaged files as they are,
    // neither written to nor repaired.
    const Files before = files_of(stem);
    EXPECT_EQ(append_message(stem, with_text(std::string(c.text, 'n'))), Status::invalid);
    EXPECT_TRUE(files_of(stem) == before);
  }
}

TEST(Append, ABodyOfRawBytesWithAWholeFrameHeaderComesBackExactly) {
  TempDir dir;
  const std::string stem = dir / "area";
  std::vector<uint8_t> bytes(200, 'b');
  builder::put_plausible_frame_header(bytes, 40);
  // A zero byte in the middle would end the text early if any step on the way treated it as a C
  // string.
  bytes[100] = 0;
  NewMessage m;
  m.text.assign(bytes.begin(), bytes.end());
  // A hex escape runs on as long as hex digits follow. `M` and `P` are none, so each \x01 stays a
  // single byte; a control word that began with A to F would be swallowed into it.
  m.control = "\x01MSGID: 2:280/1 1\x01PID: x";
  m.read = true;
  m.to = "J\xC3\xB6rg";
  ASSERT_EQ(append_message(stem, m, 2, WriteOptions{false, true}), Status::ok);
  const std::vector<ReadMessage> messages = read_all(stem);
  ASSERT_EQ(messages.size(), 2u);
  for (const ReadMessage& r : messages) {
    EXPECT_EQ(r.body, m.control + m.text);
    EXPECT_EQ(r.text(), m.text);
    EXPECT_EQ(r.control_length, m.control.size());
    EXPECT_EQ(r.record.hash & 0x80000000u, 0x80000000u) << "read";
  }
  uint32_t number = 0;
  // Both copies have the same text, and the search must give the first. It compares only what
  // stands behind the control information, so the whole body below is not found.
  EXPECT_EQ(find_text(stem, m.text, &number), Status::ok);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(find_text(stem, m.control + m.text, &number), Status::not_found);
}

TEST(Create, MakesTheEmptyBaseTheApiMakesAndLeavesOneThatStands) {
  TempDir dir;
  const std::string stem = dir / "area";
  ASSERT_EQ(create_base(stem), Status::ok);
  const std::string data = read_file(stem + ".sqd");
  std::string expected(kSqBaseSize, '\0');
  // The fields are little-endian, so a 1 in the second byte makes 256, here and for end_frame. The
  // other values fit into their first byte.
  expected[sqbase::len + 1] = 1;                  // 256
  expected[sqbase::uid] = 1;
  expected[sqbase::end_frame + 1] = 1;            // 256
  expected[sqbase::sz_sqhdr] = kApiSqHdrSize;
  EXPECT_TRUE(data == expected);
  EXPECT_EQ(read_file(stem + ".sqi"), "");
  EXPECT_TRUE(read_all(stem).empty());

  ASSERT_EQ(append_message(stem, with_text("one")), Status::ok);
  const Files one = files_of(stem);
  EXPECT_EQ(create_base(stem), Status::ok);
  EXPECT_TRUE(files_of(stem) == one);
  // With `create` set, a base that stands already must be kept and appended to. If it were made
  // anew, the count below would be 1.
  EXPECT_EQ(append_message(stem, with_text("two"), 1, WriteOptions{false, true}), Status::ok);
  EXPECT_EQ(read_all(stem).size(), 2u);
}

// ---- The header's rules --------------------------------------------------------

TEST(Open, AUidOfAllOnesMakesEveryOperationRefuseTheBase) {
  TempDir dir;
  builder::Base base = small_base(3);
  // Set in memory before the files are written. The three messages themselves are sound, so every
  // refusal below comes from the header alone.
  base.set_header_u32(sqbase::uid, kUnusableUid);
  const std::string stem = write_built(dir, base);
  const Files before = files_of(stem);
  uint32_t number = 0;
  std::vector<ReadMessage> messages;
  EXPECT_EQ(append_message(stem, with_text("x")), Status::invalid);
  EXPECT_EQ(crash_while_appending(stem, {with_text("x")}), Status::invalid);
  EXPECT_EQ(kill_message(stem, 1), Status::invalid);
  EXPECT_EQ(kill_umsgid(stem, 1), Status::invalid);
  EXPECT_EQ(find_umsgid(stem, 1, &number), Status::invalid);
  EXPECT_EQ(find_text(stem, "x", &number), Status::invalid);
  EXPECT_EQ(read_messages(stem, &messages), Status::invalid);
  // A header that does not hold up gives no entries at all, unlike an unreadable message, which
  // gets an entry marked invalid.
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(files_of(stem) == before);
}

TEST(Open, TheLastUsableUidIsHandedOutOnceThenTheBaseIsRefused) {
  TempDir dir;
  builder::Base base = small_base(2);
  // The first copy takes 0xFFFFFFFE and moves uid to 0xFFFFFFFF, so the second is refused. The
  // first stays written, which makes 3 messages, but from then on the header keeps every reader
  // and writer out.
  base.set_header_u32(sqbase::uid, kUnusableUid - 1);
  const std::string stem = write_built(dir, base);
  EXPECT_EQ(append_message(stem, with_text("x"), 2), Status::invalid) << "the second message";
  EXPECT_EQ(u32(read_file(stem + ".sqd"), sqbase::uid), kUnusableUid);
  EXPECT_EQ(u32(read_file(stem + ".sqd"), sqbase::num_msg), 3u);
  std::vector<ReadMessage> messages;
  EXPECT_EQ(read_messages(stem, &messages), Status::invalid);
}

TEST(Open, MissingFilesAreNamedAndErrnoSaysWhy) {
  TempDir dir;
  uint32_t number = 0;
  // Cleared first, so that an ENOENT left by an earlier call cannot pass for the one expected
  // here.
  errno = 0;
  EXPECT_EQ(find_umsgid(dir / "none", 1, &number), Status::cant_open_data);
  EXPECT_EQ(errno, ENOENT);
  const std::string stem = write_built(dir, small_base(1));
  ASSERT_EQ(::unlink((stem + ".sqi").c_str()), 0);
  errno = 0;
  EXPECT_EQ(append_message(stem, with_text("x")), Status::cant_open_index);
  EXPECT_EQ(errno, ENOENT);
  // With the index opened first the status must be the same: it names the file that is missing and
  // does not depend on which was tried first.
  EXPECT_EQ(append_message(stem, with_text("x"), 1, WriteOptions{true, false}),
            Status::cant_open_index);
}

// ---- Killing ---------------------------------------------------------------

TEST(Kill, TheFrameBecomesTheHeadOfTheFreeChainAndTheIndexKeepsABlank) {
  struct Case {
    uint32_t messages;
    uint32_t killed;
  };
  // The first, a middle, the last and the sole message: begin_frame moves, two neighbours are
  // joined, last_frame moves, or both header fields become 0.
  for (const Case c : {Case{5, 1}, Case{5, 3}, Case{5, 5}, Case{1, 1}}) {
    SCOPED_TRACE(std::to_string(c.killed) + " of " + std::to_string(c.messages));
    TempDir dir;
    const std::string stem = write_built(dir, small_base(c.messages));
    const Files before = files_of(stem);
    const damage::Frames frames = frames_of(stem);
    std::vector<std::string> kept = identities(read_all(stem));
    kept.erase(kept.begin() + (c.killed - 1));
    const uint32_t at = frames.chain[c.killed - 1];

    uint32_t held = 0;
    ASSERT_EQ(kill_message(stem, c.killed, &held), Status::ok);
    EXPECT_EQ(held, c.messages - 1);
    const Files after = files_of(stem);
    std::vector<uint32_t> chain = frames.chain;
    chain.erase(chain.begin() + (c.killed - 1));
    EXPECT_EQ(frames_of(stem).chain, chain);
    // The base had no free frames, so the killed one is head and end of the free chain at once,
    // and both of its links are 0.
    EXPECT_EQ(frames_of(stem).free, std::vector<uint32_t>{at});
    EXPECT_EQ(u32(after.data, sqbase::begin_frame), chain.empty() ? 0 : chain.front());
    EXPECT_EQ(u32(after.data, sqbase::last_frame), chain.empty() ? 0 : chain.back());
    EXPECT_EQ(u32(after.data, sqbase::num_msg), c.messages - 1);
    EXPECT_EQ(u32(after.data, sqbase::high_msg), c.messages - 1);
    EXPECT_EQ(u32(after.data, sqbase::free_frame), at);
    EXPECT_EQ(u32(after.data, sqbase::last_free_frame), at);
    // uid does not go back after a kill, not even when the last message went; otherwise a UMSGID
    // would be handed out twice.
    EXPECT_EQ(u32(after.data, sqbase::uid), u32(before.data, sqbase::uid));
    EXPECT_EQ(u32(after.data, sqbase::end_frame), u32(before.data, sqbase::end_frame));
    // The frame: free, empty, unlinked; its length and old bytes kept.
    EXPECT_EQ(u16(after.data, at + sqhdr::frame_type), kFrameTypeFree);
    EXPECT_EQ(u32(after.data, at + sqhdr::msg_length), 0u);
    EXPECT_EQ(u32(after.data, at + sqhdr::control_length), 0u);
    EXPECT_EQ(u32(after.data, at + sqhdr::prev_frame), 0u);
    EXPECT_EQ(u32(after.data, at + sqhdr::next_frame), 0u);
    EXPECT_EQ(u32(after.data, at + sqhdr::frame_length), u32(before.data, at + sqhdr::frame_length));
    const size_t end = at + kSqHdrFieldsSize + u32(before.data, at + sqhdr::frame_length);
    EXPECT_TRUE(after.data.substr(at + kSqHdrFieldsSize, end - at - kSqHdrFieldsSize) ==
                before.data.substr(at + kSqHdrFieldsSize, end - at - kSqHdrFieldsSize));
    EXPECT_EQ(after.data.size(), before.data.size());
    // The index: the others' records in order, then the blank; same length.
    std::string index = before.index;
    // Builds the expected index from the old one: killing 3 of 5 leaves records 1, 2, 4 and 5,
    // then a blank of four zero bytes for the offset and eight FF bytes for UMSGID and hash. The
    // length stays at five records.
    index.erase((c.killed - 1) * kSqIdxSize, kSqIdxSize);
    index += std::string(4, '\0') + std::string(8, '\xFF');
    EXPECT_TRUE(after.index == index);
    EXPECT_EQ(identities(read_all(stem)), kept);
  }
}

TEST(Kill, LaterKillsGoBeforeEarlierOnesInTheFreeChain) {
  TempDir dir;
  const std::string stem = write_built(dir, small_base(6));
  const std::vector<uint32_t> chain = frames_of(stem).chain;
  // Killed in the order 2, 5, 1, each put before the ones already free, so the free chain reads 1,
  // 5, 2 and last_free_frame still names the first kill.
  ASSERT_EQ(kill_umsgid(stem, 2), Status::ok);
  ASSERT_EQ(kill_umsgid(stem, 5), Status::ok);
  ASSERT_EQ(kill_message(stem, 1), Status::ok);
  const std::string data = read_file(stem + ".sqd");
  const std::vector<uint32_t> expected = {chain[0], chain[4], chain[1]};
  EXPECT_EQ(frames_of(stem).free, expected);
  EXPECT_EQ(u32(data, sqbase::free_frame), chain[0]);
  EXPECT_EQ(u32(data, sqbase::last_free_frame), chain[1]);
  EXPECT_EQ(u32(data, chain[4] + sqhdr::prev_frame), chain[0]);
  EXPECT_EQ(u32(data, chain[1] + sqhdr::prev_frame), chain[4]);
  EXPECT_EQ(frames_of(stem).chain, (std::vector<uint32_t>{chain[2], chain[3], chain[5]}));
  // Three blanks at the end of the six records.
  const std::string index = read_file(stem + ".sqi");
  ASSERT_EQ(index.size(), 6 * kSqIdxSize);
  for (uint32_t i = 0; i < 6; ++i) {
    const SQIDX r = SQIDX::decode(reinterpret_cast<const uint8_t*>(index.data()), i);
    // Messages 3, 4 and 6 remain, at chain positions 2, 3 and 5. i + 2 gives the first two, and
    // the added 1 for i = 2 steps over message 5.
    EXPECT_EQ(r.ofs, i < 3 ? chain[i + 2 + (i == 2)] : 0u) << i;
    const uint32_t kept[] = {3, 4, 6};
    EXPECT_EQ(r.umsgid, i < 3 ? kept[i] : kBlankUmsgid) << i;
  }
}

TEST(Kill, ThenAnAppendTakesTheFrameWithItsSlack) {
  TempDir dir;
  const std::string stem = write_built(dir, small_base(4));
  const std::string old_data = read_file(stem + ".sqd");
  const uint32_t at = frames_of(stem).chain[1];
  ASSERT_EQ(kill_message(stem, 2), Status::ok);
  const uint32_t length = u32(old_data, at + sqhdr::frame_length);
  // Leaves exactly 10 bytes of slack: in a frame of 300 the text gets 300 - 238 - 10 = 52 bytes
  // and msg_length becomes 290. The frame must hold at least 248 bytes, which the minimum text of
  // small_base sees to.
  const std::string text(length - kXmsgWrittenSize - 10, 's');
  ASSERT_EQ(append_message(stem, with_text(text)), Status::ok);
  const std::string data = read_file(stem + ".sqd");
  EXPECT_EQ(frames_of(stem).chain.back(), at);
  EXPECT_TRUE(frames_of(stem).free.empty());
  EXPECT_EQ(u32(data, sqbase::free_frame), 0u);
  // The only free frame was taken, so both ends of the free chain must return to 0. If
  // last_free_frame kept its value, it would name a frame that now holds a message.
  EXPECT_EQ(u32(data, sqbase::last_free_frame), 0u);
  EXPECT_EQ(u32(data, at + sqhdr::frame_length), length);
  EXPECT_EQ(u32(data, at + sqhdr::msg_length), length - 10);
  EXPECT_EQ(data.size(), old_data.size());
  const std::vector<ReadMessage> messages = read_all(stem);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages.back().text(), text);
  EXPECT_EQ(messages.back().record.ofs, at);
  EXPECT_EQ(messages.back().umsgid, 5u);
  EXPECT_EQ(read_file(stem + ".sqi").size(), 4 * kSqIdxSize) << "the blank taken";
}

TEST(Kill, ANumberOrUmsgidThatNamesNoMessageChangesNothing) {
  TempDir dir;
  const std::string stem = write_built(dir, small_base(3));
  const Files before = files_of(stem);
  EXPECT_EQ(kill_message(stem, 0), Status::not_found);
  EXPECT_EQ(kill_message(stem, 4), Status::not_found);
  EXPECT_EQ(kill_umsgid(stem, 4), Status::not_found);
  EXPECT_EQ(kill_umsgid(stem, 0), Status::not_found);
  // Records are counted from 0 here and messages from 1, so this damages message 2. The next
  // change damages message 3, whose back link then points into the base's header.
  ASSERT_TRUE(damage::set_record_u32(stem, 1, sqidx::ofs, 0));
  const damage::Frames frames = frames_of(stem);
  ASSERT_TRUE(damage::set_frame_u32(stem, frames.chain[2], sqhdr::prev_frame, 100));
  const Files unwritten = files_of(stem);
  EXPECT_EQ(kill_message(stem, 2), Status::invalid) << "a record that names no frame";
  EXPECT_EQ(kill_message(stem, 3), Status::invalid) << "a back link that names no frame";
  EXPECT_TRUE(files_of(stem) == unwritten);
  // Shows that the damage did reach the files; otherwise the comparison above would prove less
  // than it seems to.
  EXPECT_FALSE(before == unwritten);
}

// ---- A writer that dies holding the lock ---------------------------------------

TEST(Crash, TheDataFileHasTheMessagesTheIndexOnlyItsGrowth) {
  // A record at position p beyond the end of the index puts a blank at p + 64. From 5 records the
  // first new one stands at 5, so the blank goes to 69 and the length becomes 70. With 70 messages
  // in an empty base, position 0 grows the index to 65 records and position 65 then to 130.
  struct Case {
    const char* what;
    uint32_t messages;    // before
    uint32_t kills;       // of the first messages, leaving blanks
    uint32_t crashed;
    std::vector<uint32_t> blanks;  // where the index holds a blank afterwards
    uint32_t records;     // its length afterwards
  };
  const std::vector<Case> cases = {
      {"a full index", 5, 0, 3, {69}, 70},
      {"blanks left by kills", 5, 2, 2, {3, 4}, 5},
      {"more than the growth", 0, 0, 70, {64, 129}, 130},
      {"an index one short", 5, 0, 1, {69}, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string stem = write_built(dir, small_base(c.messages));
    // Kills number 1 each time, because the next message has moved up to that number. Two rounds
    // take the messages 1 and 2 and leave two blanks behind three records.
    for (uint32_t k = 1; k <= c.kills; ++k) ASSERT_EQ(kill_message(stem, 1), Status::ok);
    // Chosen by the text of the case, so a change to that text has to be made here too, or the
    // index is no longer cut.
    if (std::string(c.what) == "an index one short") {
      ASSERT_TRUE(damage::cut_file(stem + ".sqi", (c.messages - 1) * kSqIdxSize));
    }
    const Files before = files_of(stem);
    const uint32_t held = c.messages - c.kills;
    std::vector<NewMessage> batch;
    for (uint32_t i = 0; i < c.crashed; ++i) batch.push_back(with_text("lost " + std::to_string(i)));
    ASSERT_EQ(crash_while_appending(stem, batch), Status::ok);

    const Files after = files_of(stem);
    EXPECT_EQ(frames_of(stem).chain.size(), held + c.crashed);
    EXPECT_EQ(u32(after.data, sqbase::num_msg), held + c.crashed);
    EXPECT_EQ(u32(after.data, sqbase::uid), u32(before.data, sqbase::uid) + c.crashed);
    ASSERT_EQ(after.index.size(), c.records * kSqIdxSize);
    const uint32_t old_records = static_cast<uint32_t>(before.index.size() / kSqIdxSize);
    EXPECT_TRUE(after.index.substr(0, before.index.size()) == before.index);
    // Starts behind the last record that names a message. After two kills that is 3 of 5, so the
    // blanks are checked as well; with the index one short it is 4, the missing record of message
    // 5, which the growth fills with zeros.
    for (uint32_t i = std::min(held, old_records); i < c.records; ++i) {
      const SQIDX r = SQIDX::decode(reinterpret_cast<const uint8_t*>(after.index.data()), i);
      const bool blank = std::count(c.blanks.begin(), c.blanks.end(), i) != 0;
      const SQIDX expected = blank ? SQIDX{0, kBlankUmsgid, kBlankHash} : SQIDX{};
      EXPECT_EQ(r, expected) << i;
    }
    // A reader gets the messages before the crash, not the ones after.
    std::vector<ReadMessage> messages;
    EXPECT_EQ(read_messages(stem, &messages), Status::invalid);
    ASSERT_EQ(messages.size(), held + c.crashed);
    for (const ReadMessage& m : messages) {
      // A message must have been there before the crash and have had its record. With the index
      // one short, message 5 fails the second condition although its frame is sound.
      EXPECT_EQ(m.status, m.number <= held && m.number <= old_records ? Status::ok : Status::invalid)
          << m.number;
    }
  }
}

TEST(Crash, LeavesTheLockSoTheNextWriterGoesOn) {
  TempDir dir;
  const std::string stem = write_built(dir, small_base(2));
  ASSERT_EQ(crash_while_appending(stem, {with_text("lost")}), Status::ok);
  uint32_t held = 0;
  ASSERT_EQ(append_message(stem, with_text("after"), 1, {}, &held), Status::ok);
  // Two messages from the start, the one whose writer died and the new one: the count comes from
  // the header, which the crashed writer did write.
  EXPECT_EQ(held, 4u);
  // Its record goes at its own position, over the zeros of the growth.
  const std::string index = read_file(stem + ".sqi");
  const SQIDX r = SQIDX::decode(reinterpret_cast<const uint8_t*>(index.data()), 3);
  EXPECT_EQ(r.ofs, frames_of(stem).chain[3]);
  EXPECT_EQ(r.umsgid, 4u);
  // The growth after 2 records put the blank at position 2 + 64 = 66, which makes 67 records. The
  // later append fell inside that and grew nothing.
  EXPECT_EQ(index.size(), (2 + kIndexGrowth + 1) * kSqIdxSize);
}

// ---- The search by UMSGID --------------------------------------------------------

TEST(FindUmsgid, IsTheApisBinarySearchThatMissesWhatOrderHides) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> damage;
    std::set<uint32_t> missed;
  };
  // The first record tried is 5. When it is zero, every UMSGID looks higher and the search goes
  // up, so 1 to 5 are lost. For 6 to 10 the next is record 8, which loses 6 to 8 when zeroed. With
  // 2 and 7 swapped, record 2 holds 7 and sends the searches for 2, 3 and 4 down to record 1.
  const std::vector<Case> cases = {
      {"sound", [](const std::string&) { return true; }, {}},
      {"record 5 zeroed", [](const std::string& s) { return damage::zero_record_umsgid(s, 4); },
       {1, 2, 3, 4, 5}},
      {"record 8 zeroed", [](const std::string& s) { return damage::zero_record_umsgid(s, 7); },
       {6, 7, 8}},
      {"record 1 zeroed", [](const std::string& s) { return damage::zero_record_umsgid(s, 0); },
       {1}},
      {"records 2 and 7 swapped", [](const std::string& s) { return damage::swap_records(s, 1, 6); },
       {2, 3, 4, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string stem = dir / "area";
    ASSERT_EQ(append_message(stem, with_text("m"), 10, WriteOptions{false, true}), Status::ok);
    ASSERT_TRUE(c.damage(stem));
    std::set<uint32_t> missed;
    for (uint32_t umsgid = 1; umsgid <= 10; ++umsgid) {
      uint32_t number = 0;
      const Status found = find_umsgid(stem, umsgid, &number);
      if (found == Status::not_found) {
        missed.insert(umsgid);
      } else {
        EXPECT_EQ(found, Status::ok);
        // Finding something is not enough: the record at the number returned must hold the UMSGID
        // that was asked for.
        EXPECT_EQ(u32(read_file(stem + ".sqi"), (number - 1) * kSqIdxSize + sqidx::umsgid),
                  umsgid);
      }
    }
    EXPECT_EQ(missed, c.missed);
  }
}

TEST(FindUmsgid, SearchesOnlyTheRecordsOfTheMessages) {
  TempDir dir;
  const std::string stem = dir / "area";
  ASSERT_EQ(append_message(stem, with_text("m"), 4, WriteOptions{false, true}), Status::ok);
  ASSERT_EQ(kill_message(stem, 4), Status::ok);
  uint32_t number = 0;
  // The index still has four records, but the search ends at num_msg, which is 3. Without that
  // bound the blank at the end could be found by its own UMSGID, as the next check would show.
  EXPECT_EQ(find_umsgid(stem, 4, &number), Status::not_found);
  EXPECT_EQ(find_umsgid(stem, kBlankUmsgid, &number), Status::not_found) << "the blank";
  EXPECT_EQ(find_umsgid(stem, 3, &number), Status::ok);
  EXPECT_EQ(number, 3u);
}

// ---- Reading -------------------------------------------------------------------

TEST(Read, AMessageTheIndexOrTheChainDoesNotReachIsUnreadable) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&, const damage::Frames&)> damage;
    std::set<uint32_t> unreadable;
  };
  const std::vector<Case> cases = {
      {"sound", [](const std::string&, const damage::Frames&) { return true; }, {}},
      {"records 2 and 4 swapped",
       [](const std::string& s, const damage::Frames&) { return damage::swap_records(s, 1, 3); },
       {2, 4}},
      {"index one record short",
       [](const std::string& s, const damage::Frames&) {
         // Message 5 still has its frame in the chain, but without a record the reader has no
         // offset for it.
         return damage::cut_file(s + ".sqi", 4 * kSqIdxSize);
       },
       {5}},
      {"a chain link broken after 3",
       [](const std::string& s, const damage::Frames& f) {
         // The records of 4 and 5 are still right, yet a message must also be reached through the
         // chain, and that now ends at 3.
         return damage::set_frame_u32(s, f.chain[2], sqhdr::next_frame, 0);
       },
       {4, 5}},
      {"a back link broken",
       [](const std::string& s, const damage::Frames& f) {
         return damage::set_frame_u32(s, f.chain[3], sqhdr::prev_frame, f.chain[0]);
       },
       {4, 5}},
      {"msg_length past the end of the file",
       [](const std::string& s, const damage::Frames&) {
         return damage::set_msg_length(s, 5, 1000000);
       },
       {5}},
      {"control longer than the message",
       [](const std::string& s, const damage::Frames& f) {
         // The damage lies in the message and not in a link, so the walk goes on and the later
         // messages stay readable. In the next case the frame's type is wrong, which stops the
         // walk and costs 3, 4 and 5.
         return damage::set_frame_u32(s, f.chain[1], sqhdr::control_length, 100000);
       },
       {2}},
      {"a frame killed by hand",
       [](const std::string& s, const damage::Frames& f) {
         return damage::set_frame_u32(s, f.chain[2], sqhdr::frame_type, kFrameTypeFree);
       },
       {3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string stem = write_built(dir, small_base(5));
    const std::vector<std::string> sound = identities(read_all(stem));
    // The frames are walked before the damage is done, as the argument is evaluated before the
    // call, so the offsets are those of the sound base.
    ASSERT_TRUE(c.damage(stem, frames_of(stem)));
    std::vector<ReadMessage> messages;
    EXPECT_EQ(read_messages(stem, &messages), c.unreadable.empty() ? Status::ok : Status::invalid);
    ASSERT_EQ(messages.size(), 5u);
    for (const ReadMessage& m : messages) {
      SCOPED_TRACE(m.number);
      const bool unreadable = c.unreadable.count(m.number) != 0;
      EXPECT_EQ(m.status, unreadable ? Status::invalid : Status::ok);
      EXPECT_EQ(identity(m), unreadable ? "invalid" : sound[m.number - 1]);
    }
  }
}

TEST(Read, EachDigestTellsOneByteOfItsPart) {
  TempDir dir;
  const std::string stem = write_built(dir, small_base(2));
  const ReadMessage before = read_all(stem)[1];
  const uint32_t at = before.record.ofs + kSqHdrFieldsSize;
  struct Poke {
    const char* what;
    uint32_t offset;  // from the message header
    bool header;
  };
  for (const Poke p : {Poke{"the subject", xmsg::subject, true},
                       Poke{"the last header byte", kXmsgWrittenSize - 1, true},
                       Poke{"the first text byte", kXmsgWrittenSize, false},
                       Poke{"the last text byte",
                            kXmsgWrittenSize + static_cast<uint32_t>(before.body.size()) - 1, false}}) {
    SCOPED_TRACE(p.what);
    const Files saved = files_of(stem);
    std::string data = saved.data;
    // Flips one bit, so the byte is sure to change whatever it held. Just one of the two digests
    // may differ afterwards, as `header` says.
    data[at + p.offset] = static_cast<char>(data[at + p.offset] ^ 1);
    testing::write_file(stem + ".sqd", data);
    const ReadMessage after = read_all(stem)[1];
    EXPECT_NE(identity(after), identity(before));
    EXPECT_EQ(digest(after.header) != digest(before.header), p.header);
    EXPECT_EQ(digest(after.body) != digest(before.body), !p.header);
    // Puts the byte back, so that the next round again differs from `before` in a single place.
    testing::write_file(stem + ".sqd", saved.data);
  }
}

TEST(Read, LinesShowNumberUmsgidRecordAndDigests) {
  ReadMessage m;
  m.number = 7;
  m.record = SQIDX{4380, 12, 0x8000001a};
  m.umsgid_kept = true;
  m.umsgid = 12;
  m.header = "h";
  m.body = "";
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "7: umsgid 12, record [4380, 12, 8000001a], header %016llx, text %016llx\n",
                static_cast<unsigned long long>(digest("h")),
                static_cast<unsigned long long>(digest("")));
  EXPECT_EQ(read_line(m), expected);
  // The digest of no bytes is the start value of 64-bit FNV-1a. Together with the one-byte value
  // below it fixes the algorithm itself, which the lines above could not, since they take their
  // digests from the same function.
  EXPECT_EQ(digest(""), 0xcbf29ce484222325u);
  EXPECT_EQ(digest("a"), 0xaf63dc4c8601ec8cu);
  std::string id = expected;
  // Drops the three characters "7: " in front and the line end, four in all. This works for a
  // number of one digit; the offset with its comma and blank, six characters, goes next.
  id = id.substr(3, id.size() - 4);
  id.replace(id.find("4380, "), 6, "");
  EXPECT_EQ(identity(m), id);
  m.umsgid_kept = false;
  EXPECT_EQ(read_line(m).substr(0, 20), "7: umsgid none, reco");
  // The other fields are still filled in, so this shows that the status decides and that nothing
  // else of an unreadable message is printed.
  m.status = Status::invalid;
  EXPECT_EQ(read_line(m), "7: invalid or corrupted file\n");
  EXPECT_EQ(identity(m), "invalid");
}

// ---- The damage helpers -----------------------------------------------------------

// The offsets at which two byte strings of one length differ.
std::vector<size_t> differences(const std::string& a, const std::string& b) {
  std::vector<size_t> at;
  // Looks at the common length only. The caller compares the sizes separately, or a missing tail
  // would go unnoticed.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) at.push_back(i);
  }
  return at;
}

TEST(Damage, EachHelperChangesTheBytesItNamesAndNoOthers) {
  struct Case {
    const char* what;
    bool index;  // the file it changes
    std::function<bool(const std::string& stem, const damage::Frames& f)> damage;
    // The offsets that change and their new bytes, from the file before.
    std::function<std::string(std::string bytes, const damage::Frames& f)> expected;
  };
  // Captured by value in the lambdas below. It writes the four bytes little-endian, as the files
  // hold them, and leaves the length of the string as it was.
  auto put = [](std::string& s, size_t at, uint32_t v) {
    uint8_t bytes[4];
    put_u32le(bytes, v);
    s.replace(at, sizeof bytes, reinterpret_cast<const char*>(bytes), sizeof bytes);
  };
  const std::vector<Case> cases = {
      {"a sector zeroed", false,
       [](const std::string& s, const damage::Frames&) {
         return damage::zero_bytes(s + ".sqd", 1024, damage::kSectorSize);
       },
       [](std::string b, const damage::Frames&) {
         return b.replace(1024, damage::kSectorSize, damage::kSectorSize, '\0');
       }},
      {"the whole index zeroed", true,
       [](const std::string& s, const damage::Frames&) {
         return damage::zero_bytes(s + ".sqi", 0, 4 * kSqIdxSize);
       },
       [](std::string b, const damage::Frames&) { return std::string(b.size(), '\0'); }},
      {"a cut", false,
       [](const std::string& s, const damage::Frames&) { return damage::cut_file(s + ".sqd", 700); },
       [](std::string b, const damage::Frames&) { return b.substr(0, 700); }},
      {"records swapped", true,
       [](const std::string& s, const damage::Frames&) { return damage::swap_records(s, 0, 3); },
       [](std::string b, const damage::Frames&) {
         // The first record has to be saved before it is overwritten, or the last one would end up
         // in both places.
         const std::string first = b.substr(0, kSqIdxSize);
         b.replace(0, kSqIdxSize, b.substr(3 * kSqIdxSize, kSqIdxSize));
         return b.replace(3 * kSqIdxSize, kSqIdxSize, first);
       }},
      {"a UMSGID zeroed", true,
       [](const std::string& s, const damage::Frames&) { return damage::zero_record_umsgid(s, 2); },
       [put](std::string b, const damage::Frames&) {
         put(b, 2 * kSqIdxSize + sqidx::umsgid, 0);
         return b;
       }},
      {"a msg_length", false,
       [](const std::string& s, const damage::Frames&) { return damage::set_msg_length(s, 2, 77); },
       [put](std::string b, const damage::Frames& f) {
         put(b, f.chain[1] + sqhdr::msg_length, 77);
         return b;
       }},
      {"the free chain looped", false,
       [](const std::string& s, const damage::Frames&) { return damage::loop_free_chain(s, 2, 1); },
       [put](std::string b, const damage::Frames& f) {
         put(b, f.free[1] + sqhdr::next_frame, f.free[0]);
         return b;
       }},
      {"free_frame out of the file", false,
       [](const std::string& s, const damage::Frames&) {
         return damage::free_chain_out_of_file(s, 0);
       },
       [put](std::string b, const damage::Frames&) {
         // The header is made to point one frame header's length past the end of the file, so
         // nothing can be read there.
         put(b, sqbase::free_frame, static_cast<uint32_t>(b.size() + kSqHdrFieldsSize));
         return b;
       }},
      {"a free link to a message", false,
       [](const std::string& s, const damage::Frames&) {
         return damage::free_chain_to_message(s, 3, 4);
       },
       [put](std::string b, const damage::Frames& f) {
         put(b, f.free[2] + sqhdr::next_frame, f.chain[3]);
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string stem = write_built(dir, base_with_free_frames());
    const Files before = files_of(stem);
    const damage::Frames frames = frames_of(stem);
    ASSERT_TRUE(c.damage(stem, frames));
    const Files after = files_of(stem);
    // Checks the file the helper was not meant to touch; the comparison below covers the other
    // one.
    EXPECT_TRUE((c.index ? after.data : after.index) == (c.index ? before.data : before.index));
    const std::string& changed = c.index ? after.index : after.data;
    const std::string expected = c.expected(c.index ? before.index : before.data, frames);
    EXPECT_EQ(changed.size(), expected.size());
    // Compares lists of offsets, so a failure shows where the bytes differ instead of printing two
    // binary files.
    EXPECT_EQ(differences(changed, expected), std::vector<size_t>{});
  }
}

TEST(Damage, RandomBytesJoinsAndPlacesOutsideTheFileAreWhatTheySay) {
  TempDir dir;
  const std::string stem = write_built(dir, small_base(3));
  const std::string other = write_built(dir, small_base(2), "other");
  const Files before = files_of(stem);

  ASSERT_TRUE(damage::write_random(stem + ".sqd", 300, damage::kSectorSize, 9));
  std::string data = read_file(stem + ".sqd");
  EXPECT_EQ(data.size(), before.data.size());
  EXPECT_TRUE(data.substr(0, 300) == before.data.substr(0, 300));
  EXPECT_TRUE(data.substr(300 + damage::kSectorSize) == before.data.substr(300 + damage::kSectorSize));
  // A random byte can equal the one it replaces, about once in 256, so the count of changed bytes
  // is not exact. More than half is a bound that such matches do not come near.
  EXPECT_GT(differences(data, before.data).size(), damage::kSectorSize / 2);
  // Runs on a file that already holds the random bytes, so it also shows that the result does not
  // depend on what stood there.
  ASSERT_TRUE(damage::write_random(stem + ".sqd", 300, damage::kSectorSize, 9));
  EXPECT_TRUE(read_file(stem + ".sqd") == data) << "the same seed, the same bytes";

  ASSERT_TRUE(damage::join_data_files(stem, other));
  EXPECT_TRUE(read_file(stem + ".sqd") == data + read_file(other + ".sqd"));
  EXPECT_TRUE(read_file(stem + ".sqi") == before.index);

  // Places that are not there change nothing.
  const Files now = files_of(stem);
  // The range begins inside the index and runs past its end. The helper must refuse it as a whole,
  // as the comparison at the end would show a part that was zeroed.
  EXPECT_FALSE(damage::zero_bytes(stem + ".sqi", before.index.size() - 4, damage::kSectorSize));
  EXPECT_FALSE(damage::cut_file(stem + ".sqi", before.index.size() + 1));
  // Records count from 0, so with three messages 3 is the first that does not exist. Messages
  // count from 1, hence the 4 in the next call.
  EXPECT_FALSE(damage::swap_records(stem, 0, 3));
  EXPECT_FALSE(damage::set_msg_length(stem, 4, 1));
  EXPECT_FALSE(damage::loop_free_chain(stem, 1, 1)) << "no free frame";
  EXPECT_FALSE(damage::set_record_u32(stem, 3, sqidx::ofs, 1));
  EXPECT_FALSE(damage::zero_bytes(dir / "missing.sqd", 0, 1));
  EXPECT_TRUE(files_of(stem) == now);
}

}  // namespace
}  // namespace api
}  // namespace velmora
