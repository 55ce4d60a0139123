// The built binary's command line, its base list (wildcards with the Linux
// letter-case rules, ordering), its clock scale and its stop on signals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "run/options.h"

namespace velmora::e2e {
namespace {

using testing::list_dir;
using testing::run_velmora;
using testing::TempDir;

void put(const builder::Base& base, const std::string& dir, const std::string& data_name) {
  std::string index_name = data_name;
  index_name.back() = index_name.back() == 'D' ? 'I' : 'i';
  ASSERT_TRUE(base.write_files_named(dir, data_name, index_name)) << data_name;
}

// ---- Usage and options -----------------------------------------------------------

// The usage text, written out here, not taken from the tool's own text.
const std::string kUsage =
    "Usage:\tVELMORA {key} {wildcardedSQDfilename}\n"
    "\t\tas usual SQPACK\n"
    "\tVELMORA {key} squish.CFG {wildareanames}\n"
    "\t\tpack all Squish areas using real -$[smd] values from .CFG\n"
    "\tkey:\t-bFILE - log pathnames of damaged bases\n"
    "\t\t-t - check only, do not pack\n"
    "\t\t-q - minimize output to console\n"
    "\t\t-f - AREAS.BBS-like CFG name follows\n"
    "\t\t-c[FILE] - areas from fidoconfig FILE, $FIDOCONFIG or /etc/fido/config\n"
    "\t\t-s - pack smaller bases first\n"
    "\t\t-Ddays - \\  Override purge parameters from .SQD\n"
    "\t\t-Sskip -  > Do not used when VELMORA called on .CFG file\n"
    "\t\t-Mmaxm - /\n";

// A command line, and the whole output on standard output and on
// standard error and the exit code it must give.
struct ArgsCase {
  std::vector<std::string> args;
  std::string output;
  int exit_code;
  std::string error = "";
};

// The line on standard error that follows "Illegal key": `what` names the
// key.
std::string key_note(const std::string& what) {
  return "velmora: " + what + "; velmora --help lists the keys\n";
}

// Runs `args` in `dir` with standard error apart from standard output.
RunResult run_apart(const std::vector<std::string>& args, const std::string& dir) {
  testing::ChildSetup setup;
  setup.directory = dir;
  setup.error_apart = true;
  return run_velmora(args, setup);
}

// Runs every case in a directory that holds one sound base of 5 messages,
// named area, and checks that none of them changes a file there.
void expect_runs(const std::vector<ArgsCase>& cases) {
  TempDir dir;
  put(small_base(5), dir.path(), "area.sqd");
  const Snapshot before = snapshot(dir.path());
  for (const ArgsCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "'" + a + "' ";
    RunResult r = run_apart(c.args, dir.path());
    EXPECT_EQ(r.output, c.output) << shown;
    EXPECT_EQ(r.error, c.error) << shown;
    EXPECT_EQ(r.exit_code, c.exit_code) << shown;
    EXPECT_EQ(snapshot(dir.path()), before) << shown;
  }
}

TEST(E2eCommandLine, UsageAndIllegalKeysEndWithCodeThreeAndTouchNothing) {
  const std::string usage = kBanner + kUsage;
  const std::string illegal = kBanner + "Illegal key\n";
  expect_runs({
      {{}, usage, 3},
      {{"-t"}, usage, 3},
      {{"-t", "-q", "-D5", "-bLOG"}, usage, 3},
      {{"-x"}, illegal, 3, key_note("unknown key 'x' in -x")},
      {{"-"}, illegal, 3, key_note("'-' alone is no key")},
      {{"-T", "area"}, illegal, 3, key_note("unknown key 'T' in -T")},
      {{"-t", "-x", "area"}, illegal, 3, key_note("unknown key 'x' in -x")},
      {{"-qx", "foo"}, illegal, 3, key_note("unknown key 'x' in -qx")},
      // A control character in the argument cannot reach the terminal.
      {{"-q\x1b]0;owned\x07", "area"}, illegal, 3,
       key_note("unknown key '?' in -q?]0;owned?")},
  });
}

TEST(E2eCommandLine, HelpAndVersionCountOnlyAsTheWholeFirstArgument) {
  // The help text alone, with no banner.
  const std::string help = kHelpText;
  const std::string version = "velmora " VELMORA_VERSION "\n";
  const std::string illegal = kBanner + "Illegal key\n";
  const std::string h_alone = " counts only alone, as the first argument";
  expect_runs({
      // The first argument decides; nothing after it is looked at.
      {{"--help"}, help, 0},
      {{"-h"}, help, 0},
      {{"--help", "area"}, help, 0},
      {{"-h", "area"}, help, 0},
      {{"--help", "-x"}, help, 0},
      {{"--help", "--version"}, help, 0},
      {{"-h", "-V"}, help, 0},
      {{"--version"}, version, 0},
      {{"-V"}, version, 0},
      {{"--version", "area"}, version, 0},
      {{"-V", "area"}, version, 0},
      {{"--version", "--help"}, version, 0},
      // Any other spelling is an unknown key.
      {{"--helpx"}, illegal, 3, key_note("unknown key --helpx")},
      {{"--HELP"}, illegal, 3, key_note("unknown key --HELP")},
      {{"--Help", "area"}, illegal, 3, key_note("unknown key --Help")},
      {{"--hel"}, illegal, 3, key_note("unknown key --hel")},
      {{"--help="}, illegal, 3, key_note("unknown key --help=")},
      {{"--versions"}, illegal, 3, key_note("unknown key --versions")},
      {{"--VERSION"}, illegal, 3, key_note("unknown key --VERSION")},
      {{"-help"}, illegal, 3, key_note("key 'h' in -help" + h_alone)},
      {{"-version"}, illegal, 3, key_note("unknown key 'v' in -version")},
      {{"-H"}, illegal, 3, key_note("unknown key 'H' in -H")},
      {{"-v"}, illegal, 3, key_note("unknown key 'v' in -v")},
      {{"--"}, illegal, 3, key_note("unknown key --")},
      // In a bundle, or behind another option, they are refused: a run's
      // keys never turn into a request for the help.
      {{"-th", "area"}, illegal, 3, key_note("key 'h' in -th" + h_alone)},
      {{"-Vq", "area"}, illegal, 3, key_note("key 'V' in -Vq" + h_alone)},
      {{"-t", "-h"}, illegal, 3, key_note("key 'h' in -h" + h_alone)},
      {{"-t", "--help"}, illegal, 3, key_note("--help counts only as the first argument")},
      {{"-q", "--version", "area"}, illegal, 3,
       key_note("--version counts only as the first argument")},
      // Behind a name it is a name.
      {{"-t", "area", "--help"}, run_output("--help.SqD not found\n" + sound_line("area", 5, true)),
       1},
      {{"-t", "area", "-h"}, run_output("-h.SqD not found\n" + sound_line("area", 5, true)), 1},
  });
}

TEST(E2eCommandLine, ANumberThatIsNotAWholeDecimalNumberInRangeIsAnIllegalKey) {
  // A typo must never delete mail: "-M1,000" would keep 1 message, "-D1.5"
  // would purge everything older than a day, "-M4294967297" would wrap to 1.
  const std::vector<std::string> typos = {
      "-M1,000", "-M1e3",  "-M4294967297", "-D1.5",  "-D4294967297", "-S2147483648",
      "-M-2147483648", "-D5 ", "-D-",    "-D+",    "-D ",          "-M0x10",
      "-Dfive",  "-M--1",  "-M+-1",       "-S\t",   "-D\xd9\xa3"};
  TempDir dir;
  put(base_with_free_frame(5), dir.path(), "area.sqd");
  const Snapshot before = snapshot(dir.path());
  for (const std::string& typo : typos) {
    const RunResult r = run_apart({"-q", typo, "area"}, dir.path());
    EXPECT_EQ(r.output, kBanner + "Illegal key\n") << "'" << typo << "'";
    std::string shown = typo;
    std::replace(shown.begin(), shown.end(), '\t', '?');
    EXPECT_EQ(r.error, key_note("key '" + typo.substr(1, 1) + "' in " + shown +
                                " takes a whole number up to 2147483647"))
        << "'" << typo << "'";
    EXPECT_EQ(r.exit_code, 3) << "'" << typo << "'";
    EXPECT_TRUE(snapshot(dir.path()) == before) << "'" << typo << "'";
  }
}

TEST(E2eCommandLine, AWholeNumberWithBlanksSignOrLeadingZerosIsTakenAsWritten) {
  struct Case {
    std::string option;
    std::string tail;  // the start of the base's line behind its name
  };
  const std::string kept_two = "    5 - \b>     2: SQD done - ";
  const std::vector<Case> cases = {
      {"-M2", kept_two},
      {"-M 2", kept_two},
      {"-M\t2", kept_two},
      {"-M+2", kept_two},
      {"-M000000000000000000002", kept_two},
      // Every limit off: the base's own header says nothing either.
      {"-M2147483647", "    5 - \b>     5: SQD done - "},
      {"-M-2147483647", "    5 - \b>     5: SQD done - "},
      {"-D", "    5 - \b>     5: SQD done - "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    put(base_with_free_frame(5), dir.path(), "area.sqd");
    const RunResult r = run_velmora({"-q", c.option, "area"}, dir.path());
    const std::string start = kBanner + "\n\n" + line("area", c.tail);
    EXPECT_EQ(r.output.substr(0, start.size()), start) << "'" << c.option << "'";
    EXPECT_EQ(r.exit_code, 0) << "'" << c.option << "'";
  }
}

TEST(E2eCommandLine, NamesThatMatchNothingAreReportedOneByOneWithTheirSearchPattern) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  RunResult r = run_velmora(
      {"-t", "nothere", "NOPE.SQD", "x.bak", "sub/*.sqd", "empty/*", "c?t.sqd", "list.cfg.sqd"},
      dir.path());
  EXPECT_EQ(r.output, run_output("nothere.SqD not found\n"
                                 "NOPE.SqD not found\n"
                                 "x.bak.SqD not found\n"
                                 "sub/*.SqD not found\n"
                                 "empty/*.SqD not found\n"
                                 "c?t.SqD not found\n"
                                 "list.cfg.SqD not found\n"));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"empty"});
}

TEST(E2eCommandLine, AnOptionAfterTheFirstNameIsAName) {
  TempDir dir;
  put(small_base(4), dir.path(), "area.sqd");
  // The "-t" behind the name is searched as "-t.SqD".
  RunResult r = run_velmora({"-q", "area", "-t"}, dir.path());
  EXPECT_EQ(r.output, run_output("-t.SqD not found\n" + sound_line("area", 4, true)));
  EXPECT_EQ(r.exit_code, 1);

  // A base that really is called "-t" is found by it and checked.
  put(small_base(3, 2), dir.path(), "-t.sqd");
  r = run_velmora({"-t", "area", "-t"}, dir.path());
  EXPECT_EQ(r.output, run_output(sound_line("-t", 3, true) + sound_line("area", 4, true)));
  EXPECT_EQ(r.exit_code, 1);
}

TEST(E2eCommandLine, BundledKeysAllActAndAFileMayFollowAfterABlank) {
  // -qt is a quiet check: the base with a free frame is only checked, with
  // no progress counter; the damaged one goes to the log named after a
  // blank, with -b or at the end of a bundle.
  TempDir dir;
  put(base_with_free_frame(20), dir.path(), "area.sqd");
  builder::Base lost = small_base(5, 2);
  lost.orphan(2);
  put(lost, dir.path(), "lost.sqd");
  const std::string checked =
      run_output(sound_line("area", 20, true) + line("lost", "lost frames, use SQFIX\n"),
                 "1 broken base\n");
  const Snapshot before = snapshot(dir.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-qt", "-b", "damaged.log", "area", "lost"},
        std::vector<std::string>{"-tqb", "damaged.log", "area", "lost"},
        std::vector<std::string>{"-tqbdamaged.log", "area", "lost"}}) {
    RunResult r = run_velmora(args, dir.path());
    EXPECT_EQ(r.output, checked) << args[0];
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(testing::read_file(dir / "damaged.log"), "lost.sqd\n") << args[0];
    ASSERT_EQ(::unlink((dir / "damaged.log").c_str()), 0);
    EXPECT_EQ(snapshot(dir.path()), before) << args[0];
  }
  // A bundle with a letter that is no key, or a -b without its file, is
  // refused before anything is done.
  const std::string illegal = kBanner + "Illegal key\n";
  expect_runs({
      {{"-qx", "area"}, illegal, 3, key_note("unknown key 'x' in -qx")},
      {{"-tQ", "area"}, illegal, 3, key_note("unknown key 'Q' in -tQ")},
      {{"-M500q", "area"}, illegal, 3,
       key_note("key 'M' in -M500q takes a whole number up to 2147483647")},
      {{"-q", "-b"}, illegal, 3, key_note("key 'b' in -b needs a file")},
      {{"-qb", "-t", "area"}, illegal, 3, key_note("key 'b' in -qb needs a file")},
      {{"-b", "--help"}, illegal, 3, key_note("key 'b' in -b needs a file")},
  });
}

// ---- Wildcards and letter case ---------------------------------------------------------

struct PatternCase {
  std::vector<std::string> names;
  std::string body;  // lines with -t -q
};

TEST(E2eBaseList, WildcardsMatchLettersInAnyCaseAndOnlyRegularFiles) {
  TempDir dir;
  put(small_base(1, 1), dir.path(), "area.sqd");
  put(small_base(2, 2), dir.path(), "AREA2.SQD");
  put(small_base(3, 3), dir.path(), "Area3.SqD");
  put(small_base(4, 4), dir.path(), ".hidden.sqd");
  put(small_base(5, 5), dir.path(), "zone.sqd");
  ASSERT_EQ(::mkdir((dir / "folder.sqd").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("zone.sqd", (dir / "linked.sqd").c_str()), 0);
  ASSERT_EQ(::symlink("zone.sqi", (dir / "linked.sqi").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.sqd", (dir / "dangling.sqd").c_str()), 0);
  testing::write_file(dir / "notes.txt", "not a base");
  testing::write_file(dir / "area.sqdx", "not a base");

  const std::string area = sound_line("area", 1, true);
  const std::string area2 = sound_line("AREA2", 2, true);
  const std::string area3 = sound_line("Area3", 3, true);
  const std::string hidden = sound_line(".hidden", 4, true);
  const std::string linked = sound_line("linked", 5, true);
  const std::string zone = sound_line("zone", 5, true);
  const std::vector<PatternCase> cases = {
      {{"*.sqd"}, area + area2 + area3 + linked + zone},
      {{"*"}, area + area2 + area3 + linked + zone},
      {{"*.SQD"}, area + area2 + area3 + linked + zone},
      {{"area?"}, area2 + area3},
      {{"?rea"}, area},
      {{"A*"}, area + area2 + area3},
      {{".*"}, hidden},
      {{".hidden"}, hidden},
      {{"*e*"}, area + area2 + area3 + linked + zone},
      // The list a shell makes of "*.sqd", in its own order.
      {{"zone.sqd", "Area3.SqD", "AREA2.SQD", "area.sqd"}, area + area2 + area3 + zone},
      // Names without wildcards in another case than the file's.
      {{"AREA"}, area},
      {{"area2.sqd"}, area2},
      {{"AREA3.SQD"}, area3},
      {{"./ZONE"}, zone},
  };
  const Snapshot before = snapshot(dir.path());
  for (const PatternCase& c : cases) {
    std::vector<std::string> args = {"-t", "-q"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    RunResult r = run_velmora(args, dir.path());
    EXPECT_EQ(r.output, run_output(c.body)) << c.names[0];
    EXPECT_EQ(r.exit_code, 1) << c.names[0];
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(E2eBaseList, NamesWithADirectoryPartKeepItInFrontOfTheFoundName) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "Mail").c_str(), 0755), 0);
  put(small_base(2), dir / "Mail", "echo.sqd");
  put(small_base(3), dir / "Mail", "NET.SQD");
  RunResult r =
      run_velmora({"-t", "-q", "-bdamage.log", "Mail/*", dir / "Mail/Echo"}, dir.path());
  // By path: the absolute name ("/" first) before "Mail/...".
  EXPECT_EQ(r.output, run_output(sound_line("echo", 2, true) + sound_line("echo", 2, true) +
                                 sound_line("NET", 3, true)));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(testing::file_exists(dir / "damage.log"));
}

TEST(E2eBaseList, OrderIsByPathWithLettersFoldedAndStableForEqualKeys) {
  TempDir dir;
  put(small_base(1, 1), dir.path(), "A_B.sqd");
  put(small_base(2, 2), dir.path(), "ab.sqd");
  put(small_base(3, 3), dir.path(), "A.sqd");
  put(small_base(4, 4), dir.path(), "b.sqd");
  put(small_base(5, 5), dir.path(), "B.sqd");
  // "A" before "ab" (a path that begins a longer one sorts first), "ab"
  // before "A_B" (the underscore sorts after every letter); "b" and "B" are
  // equal keys and keep the order in which they were named.
  RunResult r = run_velmora({"-t", "-q", "b.sqd", "A_B.sqd", "B.sqd", "ab", "A"}, dir.path());
  EXPECT_EQ(r.output, run_output(sound_line("A", 3, true) + sound_line("ab", 2, true) +
                                 sound_line("A_B", 1, true) + sound_line("b", 4, true) +
                                 sound_line("B", 5, true)));
  r = run_velmora({"-t", "-q", "B.sqd", "A_B.sqd", "b.sqd", "ab", "A"}, dir.path());
  EXPECT_EQ(r.output, run_output(sound_line("A", 3, true) + sound_line("ab", 2, true) +
                                 sound_line("A_B", 1, true) + sound_line("B", 5, true) +
                                 sound_line("b", 4, true)));
}

TEST(E2eBaseList, SizeOrderIsAscendingAndKeepsTheNamedOrderForEqualSizes) {
  TempDir dir;
  const builder::Base same = small_base(6, 7);
  put(small_base(20, 1), dir.path(), "big.sqd");
  put(same, dir.path(), "twin1.sqd");
  put(same, dir.path(), "twin2.sqd");
  put(small_base(2, 3), dir.path(), "tiny.sqd");
  RunResult r = run_velmora({"-t", "-q", "-s", "twin2", "big", "twin1", "tiny"}, dir.path());
  EXPECT_EQ(r.output, run_output(sound_line("tiny", 2, true) + sound_line("twin2", 6, true) +
                                 sound_line("twin1", 6, true) + sound_line("big", 20, true)));
  // Without -s the same names go by path.
  r = run_velmora({"-t", "-q", "twin2", "big", "twin1", "tiny"}, dir.path());
  EXPECT_EQ(r.output, run_output(sound_line("big", 20, true) + sound_line("tiny", 2, true) +
                                 sound_line("twin1", 6, true) + sound_line("twin2", 6, true)));
  EXPECT_EQ(r.exit_code, 1);
}

TEST(E2eBaseList, TheSameBaseNamedTwiceIsProcessedTwice) {
  TempDir dir;
  put(small_base(3), dir.path(), "area.sqd");
  builder::Base lost = small_base(5, 2);
  lost.orphan(2);
  put(lost, dir.path(), "lost.sqd");
  RunResult r = run_velmora({"-t", "-q", "-blog", "area", "lost", "area.sqd", "LOST", "*"},
                            dir.path());
  const std::string lost_line = line("lost", "lost frames, use SQFIX\n");
  EXPECT_EQ(r.output, run_output(sound_line("area", 3, true) + sound_line("area", 3, true) +
                                     sound_line("area", 3, true) + lost_line + lost_line +
                                     lost_line,
                                 "3 broken bases\n"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(testing::read_file(dir / "log"), "lost.sqd\nlost.sqd\nlost.sqd\n");
}

// ---- The clock: message ages count local calendar days --------------------------------

// The local wall-clock time as broken down under the zone `tz` ("" for
// none set), taken now.
struct tm local_now(const std::string& tz) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  const bool had = old != nullptr;
  if (tz.empty()) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", tz.c_str(), 1);
  }
  ::tzset();
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  if (had) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  return local;
}

std::string listing_date(const struct tm& t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d\n", kDays[t.tm_wday],
                kMonths[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return text;
}

TEST(E2eClock, TodayFollowsTheLocalDateOfTheZoneTheRunStartsIn) {
  // Under every zone, a message written at the first second of the local
  // day is today's and stays under -D1; one written at the last second of
  // the day before is a day old and goes. The two zones twelve hours
  // either side of UTC make sure that at any hour one of them has a local
  // date other than the UTC date.
  const std::vector<std::string> zones = {"Europe/Berlin", "Etc/GMT+12", "Etc/GMT-12",
                                          "XST+11", ""};
  for (const std::string& zone : zones) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const struct tm today = local_now(zone);
      struct tm start = today;
      start.tm_hour = 0;
      start.tm_min = 0;
      start.tm_sec = 1;
      // The day before, by calendar arithmetic with no zone.
      time_t as_utc = ::timegm(&start);
      struct tm before {};
      time_t eve = as_utc - 2;
      ::gmtime_r(&eve, &before);
      struct tm first {};
      ::gmtime_r(&as_utc, &first);

      builder::BasePlan plan = builder::sound_plan(2, 1);
      plan.frames[0].msg.date_written = builder::dos_stamp(
          before.tm_year + 1900, before.tm_mon + 1, before.tm_mday, 23, 59, 58);
      plan.frames[0].msg.date_arrived = plan.frames[0].msg.date_written;
      plan.frames[1].msg.date_written =
          builder::dos_stamp(first.tm_year + 1900, first.tm_mon + 1, first.tm_mday, 0, 0, 0);
      plan.frames[1].msg.date_arrived = plan.frames[1].msg.date_written;
      // DOS stamps keep even seconds: 23:59:58 and 00:00:00.
      before.tm_sec = 58;
      first.tm_sec = 0;

      TempDir dir;
      put(builder::layout(plan), dir.path(), "zoned.sqd");
      testing::EnvChanges env = {zone.empty() ? std::string("TZ") : "TZ=" + zone};
      RunResult r = run_velmora({"-q", "-d", "-D1", "zoned"}, dir.path(), env);
      const struct tm after = local_now(zone);
      if (after.tm_mday != today.tm_mday && attempt == 0) continue;  // midnight passed
      const std::string expected_start =
          kBanner + "\n\n" +
          line("zoned", "    2 -   1- " + listing_date(before) + "  2: " + listing_date(first));
      EXPECT_EQ(r.output.substr(0, expected_start.size()), expected_start) << "TZ=" << zone;
      EXPECT_NE(r.output.find("1 base packed"), std::string::npos) << "TZ=" << zone;
      EXPECT_EQ(r.exit_code, 0) << "TZ=" << zone << "\n" << r.output;
      break;
    }
  }
}

// ---- Signals stop the walk between bases ------------------------------------------

TEST(E2eSignals, AStopSignalEndsTheWalkAfterAWholeBaseWithTheSummary) {
  // 200 bases of 20 messages: each line is 39 bytes, together far more than
  // the 4096 bytes the output pipe holds. The test reads the first status
  // line and then nothing until the signal is sent, so the run is held up
  // on its output well before its last base.
  TempDir dir;
  builder::Base broken = small_base(20, 1);
  broken.orphan(5);
  put(broken, dir.path(), "b000.sqd");
  const builder::Base sound = small_base(20, 2);
  std::vector<std::string> lines = {line("b000", counters(20) + "lost frames, use SQFIX\n")};
  for (int i = 1; i < 200; ++i) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "b%03d", i);
    put(sound, dir.path(), std::string(stem) + ".sqd");
    lines.push_back(sound_line(stem, 20, false));
  }
  const Snapshot before = snapshot(dir.path());

  // Every signal that asks a process to end, the keyboard's and a user's
  // own included: none ends the run inside a base.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                            SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR, SIGSTKFLT, SIGRTMIN,
                            SIGRTMAX}) {
    Child child = start_velmora({"-t", "*"}, {.directory = dir.path(), .pipe_size = 4096});
    ASSERT_GT(child.pid, 0);
    // Read one byte at a time up to the end of the first status line.
    const std::string head = kBanner + "\n\n" + lines[0];
    std::string got;
    char c;
    while (got.size() < head.size() && ::read(child.out, &c, 1) == 1) got += c;
    ASSERT_EQ(got, head);
    ASSERT_EQ(::kill(child.pid, signal_number), 0);
    read_rest(child.out, got);
    ::close(child.out);
    const int code = wait_child(child.pid);

    // The output is the lines of the first k bases, whole, then the
    // summary, then how many bases the run did not reach.
    std::string expected = kBanner + "\n\n";
    size_t done = 0;
    while (done < lines.size() && got.compare(0, expected.size() + lines[done].size(),
                                              expected + lines[done]) == 0) {
      expected += lines[done++];
    }
    char not_reached[64];
    std::snprintf(not_reached, sizeof not_reached, "%zu base%s not reached\n",
                  lines.size() - done, lines.size() - done == 1 ? "" : "s");
    expected += "\n1 broken base\n" + std::string(not_reached);
    EXPECT_EQ(got, expected) << "signal " << signal_number;
    EXPECT_LT(done, lines.size()) << "signal " << signal_number;
    // The run ends by the signal once its summary is out.
    EXPECT_EQ(code, 128 + signal_number) << "signal " << signal_number;
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
}  // namespace velmora::e2e
