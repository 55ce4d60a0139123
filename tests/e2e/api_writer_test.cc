// The message API's stand-in that the tests start beside the tool: what it
// appends checks sound and is found again, before and after a pack; what it
// refuses it leaves as it was, and says why; each verb prints what it did.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "message_api.h"

namespace velmora::e2e {
namespace {

using testing::read_file;
using testing::run_velmora;
using testing::TempDir;

// One base to append to: `make` writes or copies the pair named `stem` into a directory, and
// `messages` is how many messages its chain must hold before the append.
struct AppendCase {
  const char* stem;
  unsigned messages;
  std::function<void(const std::string& dir)> make;
};

// ASSERT_TRUE returns only from the function it stands in, so a failed write ends this helper but
// not the test that called it.
void write_base(const builder::Base& base, const std::string& dir, const std::string& stem) {
  ASSERT_TRUE(base.write_files(dir, stem));
}

std::vector<AppendCase> append_cases() {
  // The frame header's own fields take 28 bytes, so a size of 40 leaves 12 more before the
  // message, and a writer that steps by the fields alone would misplace it. The case's lambda
  // copies the plan, since the returned list outlives this local.
  builder::BasePlan wide = builder::sound_plan(4, 7);
  wide.sz_sqhdr = 40;
  return {
      {"sound", 5, [](const std::string& dir) { write_base(small_base(5), dir, "sound"); }},
      {"none", 0,
       [](const std::string& dir) {
         write_base(builder::layout(builder::BasePlan{}), dir, "none");
       }},
      {"freed", 6,
       [](const std::string& dir) { write_base(base_with_free_frame(6), dir, "freed"); }},
      {"wide", 4,
       [wide](const std::string& dir) { write_base(builder::layout(wide), dir, "wide"); }},
      // Surplus index records behind the last message, as kills leave them.
      {"echo", 230, [](const std::string& dir) { copy_fixture_bases(dir, {"echo"}); }},
      // The last frame a 238-byte message at the very end of the file.
      {"empty", 3, [](const std::string& dir) { copy_fixture_bases(dir, {"empty"}); }},
  };
}

// Runs each base through append, check and pack in that order on the same files, so `after`, the
// chain read right after the append, is also what the pack must leave.
TEST(ApiWriter, AnAppendedMessageChecksSoundIsFoundAndSurvivesAPack) {
  for (const AppendCase& c : append_cases()) {
    SCOPED_TRACE(c.stem);
    TempDir dir;
    c.make(dir.path());
    const std::string base = dir / c.stem;
    const std::string text = std::string("appended to ") + c.stem + "\r";
    const std::vector<std::string> before = e2e::chain_messages(read_file(base + ".sqd"));
    ASSERT_EQ(before.size(), c.messages);

    const testing::RunResult append = api::run({"append", base, text});
    EXPECT_EQ(append.output, api::written_text(c.messages + 1));
    EXPECT_EQ(append.exit_code, 0);
    const std::vector<std::string> after = e2e::chain_messages(read_file(base + ".sqd"));
    // Must come before the comparison below: std::equal with three iterators reads before.size()
    // elements from `after` without knowing where it ends, and back() needs at least one element.
    ASSERT_EQ(after.size(), c.messages + 1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_EQ(api::appended_text(after.back()), text);
    EXPECT_TRUE(api::found(base, text));

    const testing::RunResult check = run_velmora({"-t", "-q", c.stem}, dir.path());
    EXPECT_EQ(check.output, run_output(sound_line(c.stem, c.messages + 1, true)));
    // 1 is the exit code of a check that finds nothing broken; broken bases give 2.
    EXPECT_EQ(check.exit_code, 1);

    // A pack leaves a base with nothing to pack as it is, so only the messages and the search are
    // compared, not the output or the exit code.
    const testing::RunResult pack = run_velmora({"-q", c.stem}, dir.path());
    EXPECT_EQ(e2e::chain_messages(read_file(base + ".sqd")), after) << pack.output;
    EXPECT_TRUE(api::found(base, text)) << pack.output;
  }
}

TEST(ApiWriter, APackMakesTheRecordsTheWriterWroteBeforeTheIndexWasCutShort) {
  TempDir dir;
  ASSERT_TRUE(builder::layout(builder::BasePlan{}).write_files(dir.path(), "area"));
  const std::string base = dir / "area";
  const std::vector<std::string>& names = api::kToNames;
  unsigned messages = 0;
  // Each name once unread and once read.
  for (const std::string& to : names) {
    for (bool read : {false, true}) {
      std::vector<std::string> args = {"append", "--to", to, "--count", "2"};
      if (read) args.push_back("--read");
      args.push_back(base);
      args.push_back("to " + to);
      // Added before the comparison because the writer reports the total after its append: 2, then
      // 4 for the first name, 6 and 8 for the second.
      messages += 2;
      const testing::RunResult append = api::run(args);
      ASSERT_EQ(append.output,
                "2 messages written, base now has " + std::to_string(messages) + "\n");
    }
  }
  const std::string data = read_file(base + ".sqd");
  const std::string index = read_file(base + ".sqi");
  // One record a message with no surplus behind them, so dropping six records hits exactly the
  // last six messages: the four of the last name and the read pair of the name before it. That
  // takes at least two names; with one, the unsigned `messages - 6` would wrap.
  ASSERT_EQ(index.size(), messages * kSqIdxSize);
  // A tosser that crashed before it wrote its last six records.
  const std::string cut = index.substr(0, (messages - 6) * kSqIdxSize);
  testing::write_file(base + ".sqi", cut);

  const testing::RunResult check = run_velmora({"-t", "area"}, dir.path());
  // The line counts the messages of the chain, not the index records, so the total stays whole
  // although the index is six records short.
  EXPECT_EQ(check.output, run_output(sound_line("area", messages, false)));
  EXPECT_EQ(check.exit_code, 1);

  const Expected e = expected_pack(data, cut, {});
  // Makes sure the expectation itself holds six made records; otherwise a cut that took nothing
  // would let the comparison below pass without testing the repair of the index.
  ASSERT_EQ(e.made, 6u);
  const testing::RunResult pack = run_velmora({"area"}, dir.path());
  EXPECT_EQ(pack.output, run_output(packed_line("area", e, false), summary({e})));
  EXPECT_EQ(pack.exit_code, 0);
  // Comparing inside EXPECT_TRUE makes a mismatch print the short note rather than two binary
  // files.
  EXPECT_TRUE(read_file(base + ".sqi") == index) << "the records the writer wrote";
  EXPECT_TRUE(read_file(base + ".sqd") == data) << "uid is left where the writer left it";
  EXPECT_TRUE(api::found(base, "to " + names.back()));
}

TEST(ApiWriter, ABaseThatDoesNotHoldUpIsRefusedAndLeftAsItWas) {
  struct Refusal {
    const char* what;
    std::function<void(builder::Base&)> damage;
  };
  // Each entry spoils one thing in a sound base of five messages. For example, a high_msg of 4
  // disagrees with the five in the chain, and cutting a single byte already puts end_frame beyond
  // the end of the file.
  const std::vector<Refusal> refusals = {
      {"len", [](builder::Base& b) { b.set_header_u16(sqbase::len, 255); }},
      {"high_msg", [](builder::Base& b) { b.set_header_u32(sqbase::high_msg, 4); }},
      {"sz_sqhdr", [](builder::Base& b) { b.set_header_u16(sqbase::sz_sqhdr, 1025); }},
      {"cut below end_frame", [](builder::Base& b) { b.cut(b.data_bytes().size() - 1); }},
      {"emptied", [](builder::Base& b) { b.cut(0); }},
      {"last_frame no frame", [](builder::Base& b) { b.set_header_u32(sqbase::last_frame, 300); }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    // Built anew for each entry, so that one damage never hides behind another.
    builder::Base base = small_base(5);
    r.damage(base);
    ASSERT_TRUE(base.write_files(dir.path(), "area"));
    // Taken after the damage, so an equal snapshot later means the refused append changed neither
    // file.
    const Snapshot before = snapshot(dir.path());
    const testing::RunResult append = api::run({"append", dir / "area", "never written"});
    EXPECT_EQ(append.output, api::kInvalid);
    EXPECT_EQ(append.exit_code, 1);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(ApiWriter, ALockHeldElsewhereIsWaitedForAbout5SecondsThenResourceInUse) {
  TempDir dir;
  ASSERT_TRUE(small_base(3).write_files(dir.path(), "area"));
  const Snapshot before = snapshot(dir.path());
  // Lives until the end of the test, so the lock cannot come free while the append is still
  // trying.
  FileHolder holder(dir / "area.sqd", FileHolder::Mode::write_lock);
  ASSERT_TRUE(holder.holding());
  const auto start = std::chrono::steady_clock::now();
  const testing::RunResult append = api::run({"append", dir / "area", "never written"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(append.output, api::kInUse);
  EXPECT_EQ(append.exit_code, 1);
  // The measured time also includes starting the process, hence the wide upper bound; the lower
  // one allows half a second of slack below 5 seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(snapshot(dir.path()), before);
}

// ---- The verbs that kill, crash and read -------------------------------------

// Copies the API-written base `stem` into `dir`; its path stem there.
std::string copy_api_base(const TempDir& dir, const std::string& stem) {
  copy_fixture_bases(dir.path(), {stem});
  return dir / stem;
}

TEST(ApiWriter, ReadPrintsALineForEveryMessageAndWhatItCouldNotRead) {
  struct Case {
    const char* stem;
    std::string tail;  // the end of the output
    int exit_code;
  };
  // The tails give the counts as literals beside what read_text works out from the base. In the
  // last case 40 of 43 messages are readable; the total still counts the other three, and the exit
  // code turns to 1.
  const std::vector<Case> cases = {
      {"echo", "230 messages read\n", 0},
      {"textfree", "10 messages read\n", 0},
      {"crashed",
       "41: invalid or corrupted file\n42: invalid or corrupted file\n"
       "43: invalid or corrupted file\n43 messages, 3 unreadable\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    TempDir dir;
    const std::string base = copy_api_base(dir, c.stem);
    const Snapshot before = snapshot(dir.path());
    const testing::RunResult read = api::run({"read", base});
    EXPECT_EQ(read.output, api::read_text(base));
    // Guards the subtraction below: with an output shorter than the tail the unsigned difference
    // would wrap and substr would throw.
    ASSERT_GE(read.output.size(), c.tail.size());
    EXPECT_EQ(read.output.substr(read.output.size() - c.tail.size()), c.tail);
    EXPECT_EQ(read.exit_code, c.exit_code);
    EXPECT_EQ(snapshot(dir.path()), before) << "a reader writes nothing";
  }
  // The first line of echo as the API wrote it.
  TempDir dir;
  const std::string echo = copy_api_base(dir, "echo");
  const std::string first = api::run({"read", echo}).output;
  // Compares the line only up to ", header". Were that missing, find would return npos and substr
  // would yield the whole output, which fails the comparison.
  EXPECT_EQ(first.substr(0, first.find(", header")), "1: umsgid 1, record [256, 1, 3febbabb]");
}

TEST(ApiWriter, ABaseTheApiRefusesOrCannotOpenIsSaidSo) {
  TempDir dir;
  builder::Base base = small_base(3);
  // The highest value the 32-bit field can hold. All the verbs run below must refuse the base for
  // it, even those that only read.
  base.set_header_u32(sqbase::uid, 0xFFFFFFFF);
  ASSERT_TRUE(base.write_files(dir.path(), "area"));
  const Snapshot before = snapshot(dir.path());
  // The first element spells out its type because the compiler cannot deduce one from nested
  // braces alone; the other lists convert to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"read", dir / "area"}, {"kill", dir / "area", "1"},
        {"find-uid", dir / "area", "1"}, {"crash", dir / "area", "never"},
        {"append", dir / "area", "never"}}) {
    SCOPED_TRACE(args[0]);
    const testing::RunResult r = api::run(args);
    EXPECT_EQ(r.output, api::kInvalid);
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_EQ(snapshot(dir.path()), before);
  const testing::RunResult missing = api::run({"read", dir / "none"});
  EXPECT_EQ(missing.output, "can't open " + (dir / "none") + ".sqd: No such file or directory\n");
  EXPECT_EQ(missing.exit_code, 1);
  // Bad arguments exit with 2, although the same base gives 1 above, so they are judged before the
  // base is. A body file that cannot be opened counts among them, while a missing base gives 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"kill", dir / "area", "x"}, {"kill", "--uid", dir / "area"},
        {"find-uid", dir / "area", "-"}, {"read"},
        {"append", "--body-file", dir / "none", dir / "area"},
        {"crash", "--index-first", dir / "area", "t"}}) {
    EXPECT_EQ(api::run(args).exit_code, 2) << args[0];
  }
}

TEST(ApiWriter, KilledMessagesAreGoneToTheSearchTheirFramesTakenAgainAndAPackKeepsTheRest) {
  TempDir dir;
  ASSERT_TRUE(small_base(5).write_files(dir.path(), "area"));
  const std::string base = dir / "area";
  std::vector<std::string> kept = api::identities(base);

  testing::RunResult r = api::run({"kill", base, "2"});
  EXPECT_EQ(r.output, api::killed_text(2, 4));
  EXPECT_EQ(r.exit_code, 0);
  // The kill above left UMSGIDs 1, 3, 4 and 5, so UMSGID 4 now stands at number 3, and three
  // messages remain.
  r = api::run({"kill", "--uid", base, "4"});
  EXPECT_EQ(r.output, api::killed_text(3, 3));
  EXPECT_EQ(r.exit_code, 0);
  // Erased from the back: taking out index 1 first would shift message 4 from index 3 to index 2.
  // Messages 1, 3 and 5 stay.
  kept.erase(kept.begin() + 3);
  kept.erase(kept.begin() + 1);
  EXPECT_EQ(api::identities(base), kept);
  r = api::run({"kill", base, "4"});
  EXPECT_EQ(r.output, "not found\n");
  EXPECT_EQ(r.exit_code, 1);
  r = api::run({"find-uid", base, "2"});
  EXPECT_EQ(r.output, "not found\n");
  EXPECT_EQ(r.exit_code, 1);
  // A UMSGID stays with its message while the number moves: the fifth message is now the third.
  r = api::run({"find-uid", base, "5"});
  EXPECT_EQ(r.output, "found message 3\n");
  EXPECT_EQ(r.exit_code, 0);

  // The check sees a sound base with free frames; the pack gives every
  // message back and drops the frames.
  EXPECT_EQ(run_velmora({"-t", "-q", "area"}, dir.path()).output,
            run_output(sound_line("area", 3, true)));
  const testing::RunResult pack = run_velmora({"-q", "area"}, dir.path());
  EXPECT_EQ(pack.exit_code, 0) << pack.output;
  EXPECT_EQ(api::identities(base), kept);
  EXPECT_EQ(e2e::u32_at(read_file(base + ".sqd"), sqbase::free_frame), 0u);
  r = api::run({"find-uid", base, "5"});
  EXPECT_EQ(r.output, "found message 3\n");
}

TEST(ApiWriter, AWriterThatDiesHoldingTheLockLeavesItsFramesAndTheIndexGrowth) {
  TempDir dir;
  ASSERT_TRUE(small_base(4).write_files(dir.path(), "area"));
  const std::string base = dir / "area";
  const std::string index = read_file(base + ".sqi");
  const testing::RunResult crash = api::run({"crash", "--count", "3", base, "lost"});
  EXPECT_EQ(crash.output, "3 messages written, index not written\n");
  // The shell's way to report a death by signal: 128 plus the signal's number.
  EXPECT_EQ(crash.exit_code, 128 + SIGKILL);
  // The frames were linked before the writer died, so the chain holds 4 + 3 messages, and a later
  // append makes the eighth.
  EXPECT_EQ(e2e::chain_messages(read_file(base + ".sqd")).size(), 7u);
  const std::string blank = std::string(4, '\0') + std::string(8, '\xFF');
  // The four old records come first, then 64 of zeros (4 + 64 - 4), then the blank one: 69 records
  // in all. The three lost messages fall on zeros, which is why the reader calls them unreadable.
  EXPECT_TRUE(read_file(base + ".sqi") ==
              index + std::string(size_t{4 + 64 - 4} * kSqIdxSize, '\0') + blank);
  const testing::RunResult read = api::run({"read", base});
  // Starts the search at size - 2 to step over the final newline; the position after the newline
  // found there begins the last line.
  EXPECT_EQ(read.output.substr(read.output.rfind('\n', read.output.size() - 2) + 1),
            "7 messages, 3 unreadable\n");
  EXPECT_EQ(read.exit_code, 1);
  // The lock went with the writer.
  EXPECT_EQ(api::run({"append", base, "after"}).output, api::written_text(8));
}

TEST(ApiWriter, ABodyFromAFileHoldsAnyBytesAndACreatedBaseTakesIt) {
  TempDir dir;
  std::vector<uint8_t> body(120, 'b');
  builder::put_plausible_frame_header(body, 30);
  // A NUL this early cuts the body to five bytes for any code that treats it as a C string, and
  // the frame header inside it misleads any that looks for frames by their signature.
  body[5] = 0;
  const std::string bytes(body.begin(), body.end());
  testing::write_file(dir / "body", bytes);
  const std::string base = dir / "new";
  const testing::RunResult append = api::run(
      {"append", "--create", "--control", "\x01PID: t", "--body-file", dir / "body", base});
  EXPECT_EQ(append.output, api::written_text(1));
  EXPECT_EQ(append.exit_code, 0);
  std::vector<api::ReadMessage> messages;
  ASSERT_EQ(api::read_messages(base, &messages), api::Status::ok);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].text() == bytes);
  // The control text stands in front of the text in `body`, while text() gives only what follows
  // it. The escape \x01 ends at the P, which is no hex digit.
  EXPECT_EQ(messages[0].body, "\x01PID: t" + bytes);
  EXPECT_EQ(api::run({"read", base}).output, api::read_text(base));
}

TEST(ApiWriter, ABaseWhoseFreeChainLoopsTakesNoMessage) {
  TempDir dir;
  const std::string base = copy_api_base(dir, "loopfree");
  const Snapshot before = snapshot(dir.path());
  // Both verbs can share one base and one snapshot because neither may write. For crash, an exit
  // code of 1 also shows that it was refused before it came to kill itself.
  for (const char* verb : {"append", "crash"}) {
    const testing::RunResult r = api::run({verb, base, "refused"});
    EXPECT_EQ(r.output, api::kInvalid) << verb;
    EXPECT_EQ(r.exit_code, 1) << verb;
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
}  // namespace velmora::e2e
