// Check-only runs of the built binary: the verdict of every kind of base,
// the progress counters, the summary and the exit code, over bases written
// by the message API, by the builder, and by the sample-set tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace velmora::e2e {
namespace {

using testing::run_velmora;
using testing::TempDir;

// ---- Bases written by the message API ------------------------------------------------

TEST(E2eCheck, MessageApiBasesGetTheirVerdictsWithProgressCounters) {
  TempDir dir;
  copy_fixture_bases(dir.path(),
                     {"crashed", "echo", "empty", "limits", "loopfree", "quoted", "textfree"});
  // The same snapshot is compared after all three runs below, so a check-only run that changed a
  // file fails the test whichever verdict it gave.
  const Snapshot before = snapshot(dir.path());

  // The crashed writer's unwritten records count as missing, which a pack
  // makes. The counter counts every frame header the scan finds, those in
  // message texts too: quoted holds 15 beside its 60 messages, textfree 4
  // beside its 10. loopfree's free chain names its own first frame, and the
  // message API refuses to write to it.
  auto lines = [](bool quiet) {
    // Quiet drops the counter text and keeps the verdict. quoted and textfree are spelled out
    // because their counter and their count differ: quoted counts up to 75 found headers (60 + 15)
    // and then reports 60, textfree counts to 14 and reports 10.
    auto shown = [quiet](unsigned found) { return quiet ? std::string() : counters(found); };
    return crashed_line(quiet) + sound_line("echo", 230, quiet) + sound_line("empty", 3, quiet) +
           sound_line("limits", 150, quiet) +
           line("loopfree", shown(20) + "   20 - free frames damaged, next pack mends it\n") +
           line("quoted", shown(75) + sound_tail(60)) + line("textfree", shown(14) + sound_tail(10));
  };
  RunResult r = run_velmora({"-t", "*.sqd"}, dir.path());
  EXPECT_EQ(r.output, run_output(lines(false), "1 broken base\n"));
  EXPECT_EQ(r.exit_code, 2);

  // Without loopfree, the one broken base of the set, the exit code falls from 2 to 1. crashed is
  // still in this run, so records that a pack has yet to make do not count as damage.
  r = run_velmora({"-t", "echo", "empty", "limits", "crashed", "quoted", "textfree"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);

  // A pattern without an extension must list the same bases once each, although their index files
  // lie in the same directory.
  r = run_velmora({"-t", "-q", "*"}, dir.path());
  EXPECT_EQ(r.output, run_output(lines(true), "1 broken base\n"));
  EXPECT_EQ(r.exit_code, 2);

  EXPECT_EQ(snapshot(dir.path()), before);
}

// ---- Every verdict on bases from the builder -----------------------------------------

struct VerdictCase {
  const char* stem;
  // With 0 the test lays out an empty plan instead of calling small_base.
  size_t messages;
  // Applied to the base in memory before its files are written, so it can look up offsets and
  // header fields of the intact layout.
  std::function<void(builder::Base&)> damage;
  std::string tail;  // the line after "[stem        ] ", with -q
};

std::vector<VerdictCase> verdict_cases() {
  using builder::Base;
  namespace sq = sqbase;
  // Frames that drop out of the chain give "lost frames", a backward link or last_frame that
  // disagrees with the chain gives "base damaged", and a frame that runs into the next one or past
  // the end of the file gives "overlapped frames".
  return {
      {"sound", 10, [](Base&) {}, "   10 - ok   \n"},
      {"nomsgs", 0, [](Base&) {}, "    0 - ok   \n"},
      {"lost", 10, [](Base& b) { b.orphan(4); }, "lost frames, use SQFIX\n"},
      {"lostkeep", 10, [](Base& b) { b.orphan(4, false); }, "lost frames, use SQFIX\n"},
      {"nobegin", 10, [](Base& b) { b.set_header_u32(sq::begin_frame, 0); },
       "lost frames, use SQFIX\n"},
      {"loop", 10, [](Base& b) { b.make_loop(6, 2); }, "lost frames, use SQFIX\n"},
      {"intofree", 10,
       [](Base& b) { b.break_next(3, b.header_u32(sq::free_frame)); },
       "lost frames, use SQFIX\n"},
      {"badprev", 10, [](Base& b) { b.break_prev(7, b.chain_offset(3)); },
       "base damaged, use SQFIX\n"},
      {"firstprev", 10, [](Base& b) { b.break_prev(1, b.chain_offset(2)); },
       "base damaged, use SQFIX\n"},
      {"badlast", 10, [](Base& b) { b.set_header_u32(sq::last_frame, b.chain_offset(9)); },
       "base damaged, use SQFIX\n"},
      {"overlap", 10, [](Base& b) { b.overlap_next(5, 1); }, "overlapped frames, use SQFIX\n"},
      {"pasteof", 10, [](Base& b) { b.past_eof(b.frames().size() - 1, 1); },
       "overlapped frames, use SQFIX\n"},
      {"count", 10,
       [](Base& b) {
         // Both fields go down together. As badhigh shows, a high_msg of 11 beside a count of 10
         // is already a bad header, so a mismatch here could hide the verdict wanted: 10 messages
         // found where the header says 9.
         b.set_header_u32(sq::num_msg, 9);
         b.set_header_u32(sq::high_msg, 9);
       },
       "   10 - must be 9, use SQFIX\n"},
      {"badlen", 10, [](Base& b) { b.set_header_u16(sq::len, 255); }, "bad header\n"},
      {"badhigh", 10, [](Base& b) { b.set_header_u32(sq::high_msg, 11); }, "bad header\n"},
      {"badsz", 10, [](Base& b) { b.set_header_u16(sq::sz_sqhdr, 1025); }, "bad header\n"},
      {"short", 10, [](Base& b) { b.cut(255); }, "read error\n"},
      {"zero", 10, [](Base& b) { b.cut(0); }, "read error\n"},
  };
}

TEST(E2eCheck, EveryVerdictEndsItsLineAndOnlyDamageCounts) {
  TempDir dir;
  std::string body;
  unsigned broken = 0;
  std::vector<VerdictCase> cases = verdict_cases();
  for (VerdictCase& c : cases) {
    builder::Base base = c.messages == 0 ? builder::layout(builder::BasePlan{})
                                         : small_base(c.messages, c.messages + 3);
    // The damage of this case links message 3 to the header's first free frame, so it needs a base
    // that has one.
    if (c.stem == std::string("intofree")) base = base_with_free_frame(c.messages);
    c.damage(base);
    ASSERT_TRUE(base.write_files(dir.path(), c.stem));
  }
  // The run processes them by path.
  std::sort(cases.begin(), cases.end(), [](const VerdictCase& a, const VerdictCase& b) {
    // The stems are compared as strings, since comparing the pointers would order them by address.
    // The expected body depends on this order: badhigh, badlast, badlen, badprev, badsz, count and
    // so on.
    return std::string(a.stem) < std::string(b.stem);
  });
  for (const VerdictCase& c : cases) {
    body += line(c.stem, c.tail);
    // Only sound and nomsgs end in "ok", so 16 of the 18 cases count as broken. Bad headers and
    // read errors are among them, not just damaged chains.
    if (c.tail.find("ok   \n") == std::string::npos) ++broken;
  }
  const Snapshot before = snapshot(dir.path());
  RunResult r = run_velmora({"-t", "-q", "*"}, dir.path());
  EXPECT_EQ(r.output, run_output(body, std::to_string(broken) + " broken bases\n"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(snapshot(dir.path()), before);

  // Each base alone: its one line, and the summary by its own count.
  for (const VerdictCase& c : cases) {
    r = run_velmora({"-t", "-q", c.stem}, dir.path());
    const bool sound = c.tail.find("ok   \n") != std::string::npos;
    EXPECT_EQ(r.output, run_output(line(c.stem, c.tail), sound ? "" : "1 broken base\n"))
        << c.stem;
    EXPECT_EQ(r.exit_code, sound ? 1 : 2) << c.stem;
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(E2eCheck, DirectoriesAndDevicesGivenByNameAreNotBases) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "folder.sqd").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "device.sqd").c_str()), 0);
  // A bare name, a name in another case and a full file name are each reported as typed, but with
  // the extension shown as .SqD. No base is left to check, hence exit code 3.
  RunResult r = run_velmora({"-t", "folder", "DEVICE", "device.sqd"}, dir.path());
  EXPECT_EQ(r.output, run_output("folder.SqD not found\nDEVICE.SqD not found\n"
                                 "device.SqD not found\n"));
  EXPECT_EQ(r.exit_code, 3);
}

// ---- The progress counter ------------------------------------------------------------

TEST(E2eCheck, TheCounterShowsEverySixteenthFrameUnlessQuiet) {
  TempDir dir;
  struct Sized {
    size_t messages;
    const char* stem;
  };
  // The sizes lie just below the first multiple of 16, exactly on it, and one past the second.
  for (const Sized& base : {Sized{15, "m15"}, Sized{16, "m16"}, Sized{33, "m33"}}) {
    ASSERT_TRUE(small_base(base.messages, base.messages).write_files(dir.path(), base.stem));
  }
  RunResult r = run_velmora({"-t", "m15", "m16", "m33"}, dir.path());
  // Each counter is five columns wide and is followed by five backspaces, so the next number
  // overwrites it on a terminal. With 16 messages the counter and the final count both appear;
  // with 33 the counter stops at 32.
  EXPECT_EQ(r.output, run_output(line("m15", "   15 - ok   \n") +
                                 line("m16", "   16\b\b\b\b\b   16 - ok   \n") +
                                 line("m33", "   16\b\b\b\b\b   32\b\b\b\b\b   33 - ok   \n")));
  r = run_velmora({"-q", "-t", "m15", "m16", "m33"}, dir.path());
  EXPECT_EQ(r.output, run_output(line("m15", "   15 - ok   \n") + line("m16", "   16 - ok   \n") +
                                 line("m33", "   33 - ok   \n")));
  EXPECT_EQ(r.exit_code, 1);
}

TEST(E2eCheck, LongNamesArePrintedWholeAndTheExtensionIsDroppedInAnyCase) {
  TempDir dir;
  // Names are padded to 12 columns inside the brackets. This one has 21 characters and must not be
  // cut; twelve_chars fills the field exactly and gets no padding.
  ASSERT_TRUE(small_base(2).write_files_named(dir.path(), "averyveryverylongname.SQD",
                                              "averyveryverylongname.SQI"));
  ASSERT_TRUE(small_base(1).write_files_named(dir.path(), "twelve_chars.sqd", "twelve_chars.sqi"));
  RunResult r = run_velmora({"-t", "-q", "*"}, dir.path());
  EXPECT_EQ(r.output, run_output("[averyveryverylongname]     2 - ok   \n"
                                 "[twelve_chars]     1 - ok   \n"));
}

// ---- The sample set ---------------------------------------------------------------------

TEST(E2eCheck, TheSampleSetGivesItsGoldenOutput) {
  TempDir dir;
  const std::string sample = dir / "sample";
  // mkbases sample DIR, its output thrown away.
  ASSERT_EQ(finish_child(start_child(mkbases_binary(), {"sample", sample})).exit_code, 0)
      << mkbases_binary() << " (the mkbases target must be built)";
  const Snapshot before = snapshot(sample);
  // Two files for each of the nine bases in the golden output. A change to the sample set must
  // change this number and the lines below together.
  ASSERT_EQ(before.size(), 18u);

  RunResult r = run_velmora({"-t", "*"}, sample);
  // A single counter means that at least 16 but fewer than 32 frames were found before the
  // verdict, as with the 30 of count. overlap ends before its sixteenth frame and shows none.
  const std::string c16 = "   16\b\b\b\b\b";
  EXPECT_EQ(r.output,
            run_output("[badhdr      ] bad header\n"
                       "[badprev     ] " + c16 + "base damaged, use SQFIX\n"
                       "[count       ] " + c16 + "   30 - must be 29, use SQFIX\n"
                       "[freeslack   ] " + counters(60) + "   60 - ok   \n"
                       "[lost        ] " + c16 + "lost frames, use SQFIX\n"
                       "[maxmsg      ] " + counters(120) + "  120 - ok   \n"
                       "[oddhdr      ] " + counters(64) + "   64 - ok   \n"
                       "[overlap     ] overlapped frames, use SQFIX\n"
                       "[sound       ] " + c16 + "   32\b\b\b\b\b   40 - ok   \n",
                       "5 broken bases\n"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(snapshot(sample), before);
}

}  // namespace
}  // namespace velmora::e2e
