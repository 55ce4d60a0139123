// Leftovers of a stopped pack judged by what they hold, end to end with the
// built tool and the message API's stand-in: a pack killed after it emptied
// the data file for a waiting writer, whose base the tosser then made anew
// (the leftovers hold the only copy of 400 messages: a check says so, a
// pack keeps them aside as a base the API reads whole, and nothing is
// deleted); and leftovers that hold nothing the base lacks (the pack was
// killed before its cut, and a tosser wrote since), which go without a
// word, the base then being packed, checked or repaired exactly as it
// would be without them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base_damage.h"
#include "e2e_helpers.h"
#include "message_api.h"

namespace velmora::e2e {
namespace {

using reliability::run_in_process;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// `count` messages with bodies of their own.
std::vector<api::NewMessage> messages(size_t count, const std::string& label) {
  std::vector<api::NewMessage> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i].text = label + " message " + std::to_string(i) + std::string(40 + i % 300, 'x');
    out[i].to = api::kToNames[i % api::kToNames.size()];
  }
  return out;
}

// A base made by the stand-in: `count` messages appended, then the first
// `killed` of them killed, so that a pack has free frames to drop.
void make_base(const std::string& stem, size_t count, size_t killed, const std::string& label) {
  ASSERT_EQ(api::create_base(stem), api::Status::ok);
  ASSERT_EQ(api::append_messages(stem, messages(count, label)), api::Status::ok);
  for (size_t i = 0; i < killed; ++i) ASSERT_EQ(api::kill_message(stem, 1), api::Status::ok);
}

// Packs `data_file` in a child process and kills it (SIGKILL) just after
// the first call for which `at` holds has returned; a writer is scripted
// to wait for the data file when `writer_waits`. True when it was killed
// there.
bool pack_killed_after(const std::string& data_file, bool writer_waits,
                       const std::function<bool(const HostCall&)>& at) {
  const int ended = testing::run_in_child([&] {
    (void)run_in_process({"-q", data_file}, [&](FaultHost& host) {
      if (writer_waits) host.script_lease_waiter(".sqd", LeaseWaiter::writer);
      host.observe([&at](const HostCall& call) {
        if (call.done && at(call)) kill(getpid(), SIGKILL);
      });
    });
    return 100;  // never got there
  });
  return ended == 128 + SIGKILL;
}

TEST(KeptLeftovers, APackKilledAfterItsCutBesideABaseMadeAnewIsKeptAsABaseOfItsOwn) {
  TempDir dir;
  TempDir away;
  const std::string stem = dir / "echo";
  make_base(stem, 405, 5, "old");
  const std::vector<std::string> old_messages = api::identities(stem);
  ASSERT_EQ(old_messages.size(), 400u);

  // Killed right after it emptied the data file for a waiting writer.
  ASSERT_TRUE(pack_killed_after(stem + ".sqd", true, [](const HostCall& call) {
    return call.op == HostOp::set_length && call.path.ends_with("echo.sqd");
  }));
  ASSERT_EQ(read_file(stem + ".sqd"), "");
  const std::string leftover_data = read_file(stem + ".DqS");
  const std::string leftover_index = read_file(stem + ".IqS");
  ASSERT_FALSE(leftover_data.empty());
  ASSERT_EQ(leftover_index.size(), 400 * kSqIdxSize);

  // The sysop moves the empty base away; the tosser makes it anew.
  ASSERT_EQ(::rename((stem + ".sqd").c_str(), (away / "echo.sqd").c_str()), 0);
  ASSERT_EQ(::rename((stem + ".sqi").c_str(), (away / "echo.sqi").c_str()), 0);
  api::WriteOptions create;
  create.create = true;
  ASSERT_EQ(api::append_messages(stem, messages(4, "new"), create), api::Status::ok);
  const std::vector<std::string> new_messages = api::identities(stem);
  const Snapshot made_anew = snapshot(dir.path());
  const Snapshot moved_away = snapshot(away.path());

  // A check says what waits beside the base, and changes nothing.
  const testing::RunResult checked = testing::run_velmora({"-q", "-t", "echo"}, dir.path());
  EXPECT_EQ(checked.output,
            run_output(line("echo", "leftovers may hold mail, next pack keeps them aside, "
                                    "    4 - ok   \n"),
                       "1 broken base\n"));
  EXPECT_EQ(checked.exit_code, 2);
  EXPECT_TRUE(snapshot(dir.path()) == made_anew);

  // A pack keeps the leftovers aside, as one pair, under names of their own,
  // and then goes on with the base.
  const testing::RunResult packed = testing::run_velmora({"-q", "echo"}, dir.path());
  EXPECT_EQ(packed.output,
            run_output(line("echo", "leftovers kept as echo.kept1.sqd and echo.kept1.sqi, "
                                    "    4 - ok   \n"),
                       "1 broken base\n"));
  EXPECT_EQ(packed.exit_code, 2);
  Snapshot kept = made_anew;
  kept.erase("echo.DqS");
  kept.erase("echo.IqS");
  kept["echo.kept1.sqd"] = leftover_data;
  kept["echo.kept1.sqi"] = leftover_index;
  EXPECT_TRUE(snapshot(dir.path()) == kept);
  EXPECT_TRUE(snapshot(away.path()) == moved_away);
  EXPECT_EQ(api::identities(stem), new_messages);

  // The kept pair is a base: the API reads every message back from it, and
  // a run over every base of the folder checks it beside the live one.
  EXPECT_EQ(api::identities(dir / "echo.kept1"), old_messages);
  const testing::RunResult all = testing::run_velmora({"-q", "-t", "*"}, dir.path());
  EXPECT_EQ(all.output, run_output(sound_line("echo.kept1", 400, true) +
                                   sound_line("echo", 4, true)));
  EXPECT_EQ(all.exit_code, 1);
}

// A base as the stand-in left it, in `dir`, beside the leftovers of a pack
// killed before its cut; a tosser then appended one message (`appended`),
// and `damage` changed it after that.
struct StaleCase {
  const char* name;
  std::vector<std::string> options;
  std::function<void(const std::string& stem)> damage;
};

TEST(KeptLeftovers, LeftoversThatHoldNothingTheBaseLacksGoWithoutAWord) {
  const std::vector<StaleCase> cases = {
      {"packed", {"-q"}, nullptr},
      {"checked", {"-q", "-t"}, nullptr},
      // The index went out of step since (a tosser that died in its
      // batch): the leftovers go all the same, and the repair mends it.
      {"repaired beside an index out of step",
       {"-q", "-r"},
       [](const std::string& stem) {
         ASSERT_TRUE(damage::set_record_u32(stem, 3, sqidx::ofs, 256));
       }},
      {"checked beside an index out of step",
       {"-q", "-t"},
       [](const std::string& stem) {
         ASSERT_TRUE(damage::set_record_u32(stem, 3, sqidx::ofs, 256));
       }},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir without;
    const std::string stem = dir / "area";
    make_base(stem, 30, 6, "area");
    // Killed just before its first rename (at the look at the data file's
    // name behind the flushes): both leftovers complete and flushed.
    ASSERT_TRUE(pack_killed_after(stem + ".sqd", false, [flushed = false](const HostCall& call) mutable {
      flushed = flushed || call.op == HostOp::sync_directory;
      return flushed && call.op == HostOp::path_info && call.path.ends_with("area.sqd");
    }));
    ASSERT_FALSE(read_file(stem + ".DqS").empty());
    ASSERT_FALSE(read_file(stem + ".IqS").empty());
    // A tosser appends a message into a free frame the pack would have
    // dropped; the same base, without the leftovers, in another folder.
    ASSERT_EQ(api::append_messages(stem, messages(1, "since")), api::Status::ok);
    if (c.damage) c.damage(stem);
    write_file(without / "area.sqd", read_file(stem + ".sqd"));
    write_file(without / "area.sqi", read_file(stem + ".sqi"));

    std::vector<std::string> args = c.options;
    args.push_back("area");
    const testing::RunResult beside = testing::run_velmora(args, dir.path());
    const testing::RunResult alone = testing::run_velmora(args, without.path());
    EXPECT_EQ(beside.output, alone.output);
    EXPECT_EQ(beside.exit_code, alone.exit_code);
    const bool checked = c.options.back() == "-t";
    Snapshot left = snapshot(dir.path());
    if (checked) {
      // A check deletes nothing.
      EXPECT_EQ(left.erase("area.DqS") + left.erase("area.IqS"), 2u);
    }
    EXPECT_TRUE(left == snapshot(without.path())) << beside.output;
    if (!checked) {
      EXPECT_EQ(api::identities(stem).size(), 25u) << beside.output;
    }
  }
}

}  // namespace
}  // namespace velmora::e2e
