// Configuration mode in the squish.cfg and area-list dialects, run by the
// built binary: the lines that end a run before any base is touched, and
// what a run prints and exits with for each kind of line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace velmora::e2e {
namespace {

using testing::run_velmora;
using testing::TempDir;
using testing::write_file;

// A configuration file, the command line that reads it, and the whole
// output and the exit code it must give.
struct ConfigCase {
  // Traced on failure, so it must tell the cases of one table apart.
  const char* what;
  // Also the spelling on disk, which may differ in case or hold control characters. Cases that
  // read no configuration still need a name here, and use an empty notes.txt.
  std::string name;  // the file, beside the bases
  std::string text;
  std::vector<std::string> args;
  // Compared byte for byte, banner included. Use ended() for a run that stops before its walk and
  // run_output() for one that reaches its summary.
  std::string output;
  // Besides being compared, a value of 3 or more turns on the check that no file changed.
  int exit_code;
};

// Runs every case in a directory with the bases "one" and "two", each with
// a free frame so that a pack would rewrite it. A case that ends with 3, 4
// or 99 must leave every file as it was.
void expect_config_runs(const std::vector<ConfigCase>& cases) {
  // Each case gets a fresh directory, so nothing one run writes can reach the next. The message
  // counts 5 and 3 are the ones the expected lines for "one" and "two" repeat.
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(base_with_free_frame(5).write_files(dir.path(), "one"));
    ASSERT_TRUE(base_with_free_frame(3, 2).write_files(dir.path(), "two"));
    write_file(dir / c.name, c.text);
    // Taken after the configuration file is written, so the comparison covers that file as well as
    // the bases.
    const Snapshot before = snapshot(dir.path());
    const RunResult r = run_velmora(c.args, dir.path());
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.exit_code >= 3) {
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
}

// The whole output of a run that ends before its walk with `message`.
std::string ended(const std::string& message) { return kBanner + "\n\n" + message; }

TEST(E2eSquishConfig, APurgeValueThatIsNotAWholeNumberEndsTheRunAtItsLine) {
  const std::string header = "; areas of 2:5020/999\nEchoArea GONE gone -$m5\n";
  const std::string gone = "gone.SqD not found\n";
  const std::string one_checked = sound_line("one", 5, true);
  // A comma, a point, an exponent or an overflow ends the run even when a good value follows, as
  // in "-$d1,5 -$m5". 2147483648 is one more than a signed 32-bit integer holds. By contrast "-$m
  // 500s10" passes, and so does "-$x5,5", whose letter names no value that is read. The runs
  // expected to go on use -t and end with 1.
  expect_config_runs({
      {"a thousand written with a comma", "squish.cfg", header + "EchoArea ONE one -$m1,000\n",
       {"-q", "squish.cfg"}, ended(gone + "squish.cfg(3): bad purge value\n"), 4},
      {"a fraction of days", "squish.cfg", header + "EchoArea ONE one -$d1,5 -$m5\n",
       {"-q", "squish.cfg"}, ended(gone + "squish.cfg(3): bad purge value\n"), 4},
      {"an exponent, the name as given", "Squish.Cfg",
       header + "\tNetArea  ONE\tone  -p  -$M1e3\r\n", {"-q", "./Squish.Cfg"},
       ended(gone + "./Squish.Cfg(3): bad purge value\n"), 4},
      {"a number that does not fit", "squish.cfg", header + "EchoArea ONE one -$s2147483648\n",
       {"-q", "squish.cfg"}, ended(gone + "squish.cfg(3): bad purge value\n"), 4},
      {"in a trailing comment, which the values are read from", "squish.cfg",
       header + "EchoArea ONE one -$m5 ; was -$m1.5\n", {"-q", "squish.cfg"},
       ended(gone + "squish.cfg(3): bad purge value\n"), 4},
      {"in the first area, before any other line prints", "squish.cfg",
       "EchoArea TWO two -$m2.\n" + header, {"-q", "squish.cfg"},
       ended("squish.cfg(1): bad purge value\n"), 4},
      // What is not read as an area's values is not looked at.
      {"an area the patterns leave out", "squish.cfg",
       "EchoArea TWO two -$m1,000\nEchoArea ONE one -$m5\n", {"-t", "-q", "squish.cfg", "o*"},
       run_output(one_checked), 1},
      {"a pass-through area", "squish.cfg",
       "EchoArea PASS one -$m1,000 -0\nEchoArea ONE one -$m5\n",
       {"-t", "-q", "squish.cfg"}, run_output(one_checked), 1},
      {"an area list, which has no purge values", "areas.bbs", "$one ONE -$m1,000\n",
       {"-t", "-q", "-f", "areas.bbs"}, run_output(one_checked), 1},
      // What the dialect allows on purpose.
      {"blanks, signs, no digit, letters behind", "squish.cfg",
       "EchoArea ONE one -$m 500s10 -$d -$s+0 -$x5,5\n", {"-t", "-q", "squish.cfg"},
       run_output(one_checked), 1},
  });
}

// The literals holding a NUL need the s suffix, because a std::string made from a plain character
// pointer ends at the first NUL and the case would lose its point. A digit must not directly
// follow \0 either, or it becomes part of the octal escape.
TEST(E2eSquishConfig, ANulByteAnywhereInTheFileEndsTheRunBeforeAnyBase) {
  using namespace std::string_literals;
  // What a crash leaves at the end of a file written with delayed
  // allocation: the last block's length, filled with NUL bytes.
  const std::string crash_tail(4096, '\0');
  expect_config_runs({
      {"a NUL where a digit of a purge value was meant", "squish.cfg",
       "EchoArea ONE one -$m 2\0 0\n"s, {"-q", "squish.cfg"},
       ended("squish.cfg(1): NUL byte in line\n"), 4},
      {"a crash's tail behind the last line, after what the lines print", "squish.cfg",
       "EchoArea GONE gone -$\nEchoArea ONE one -$m5\n" + crash_tail, {"-q", "squish.cfg"},
       ended("gone.SqD not found\nsquish.cfg(3): NUL byte in line\n"), 4},
      {"a comment in a line of another program", "squish.cfg",
       "EchoArea ONE one -$m5\nOrigin Fido\0Net ; the origin\r\n"s, {"-t", "-q", "squish.cfg"},
       ended("squish.cfg(2): NUL byte in line\n"), 4},
      {"an area the patterns leave out", "squish.cfg",
       "EchoArea ONE one -$m5\nEchoArea TWO two -$m\0\n"s, {"-t", "-q", "squish.cfg", "one"},
       ended("squish.cfg(2): NUL byte in line\n"), 4},
      {"the first line of an area list", "areas.bbs", "Sysop's BBS\0\n$one ONE\n"s,
       {"-t", "-q", "-f", "areas.bbs"}, ended("areas.bbs(1): NUL byte in line\n"), 4},
      {"a line of an area list that is no area", "areas.bbs",
       "My BBS\n$one ONE\n/var/jam/x\0X\n$two TWO\n"s, {"-q", "-f", "areas.bbs"},
       ended("areas.bbs(3): NUL byte in line\n"), 4},
  });
}

// The exit code is 3 for data-file names and 4 for configurations when no base is listed. As soon
// as one base is checked the code is that of the check, 1 here, and the "not found" lines remain
// as notices.
TEST(E2eNothingFound, ARunThatListsNoBaseWhileSomethingWasNotFoundEndsWithAnError) {
  const std::string one = sound_line("one", 5, true);
  const std::string two = sound_line("two", 3, true);
  // PASS and JAM point at the existing base "one" on purpose. If a pass-through or Jam area were
  // taken by mistake, a pattern selecting it would list that base instead of being reported as not
  // found.
  const std::string squish = "EchoArea ONE one -$\nEchoArea TWO two -$m5\n"
                             "EchoArea PASS one -$ -0\nEchoArea JAM one -j\n";
  // The Jam area likewise names the existing base "two", so "echo.*" matches its tag and must
  // still be reported.
  const std::string fido = "EchoArea ONE ./one -b Squish\nEchoArea ECHO.JAM ./two -b Jam\n";
  // Notices come before all base lines, first those of the file's areas and then those of the
  // patterns. Bases follow in path order, not argument order: "two nothing one" prints the notice,
  // then one, then two. "g*" gets no notice of its own, since it did select GONE. An area list
  // entry without a tag is taken whatever the patterns are, which is why "x*" still lists "one".
  expect_config_runs({
      // Data-file names: 3 when nothing at all is found.
      {"a name that matches nothing", "notes.txt", "", {"-t", "-q", "nothing"},
       run_output("nothing.SqD not found\n"), 3},
      {"a mistyped spool path", "notes.txt", "", {"-t", "-q", "msgbse/*.sqd", "msgbse/*.SQD"},
       run_output("msgbse/*.SqD not found\nmsgbse/*.SqD not found\n"), 3},
      {"one name of three that matches nothing", "notes.txt", "",
       {"-t", "-q", "two", "nothing", "one"}, run_output("nothing.SqD not found\n" + one + two),
       1},
      // squish.cfg: 4 when nothing at all is found.
      {"every area without its base", "squish.cfg", "EchoArea GONE gone -$\nNetArea LOST lost -$m5\n",
       {"-t", "-q", "squish.cfg"}, run_output("gone.SqD not found\nlost.SqD not found\n"), 4},
      {"some areas without their bases", "squish.cfg", "EchoArea GONE gone -$\n" + squish,
       {"-t", "-q", "squish.cfg"}, run_output("gone.SqD not found\n" + one + two), 1},
      {"patterns that select no area the dialect takes, as typed and in their order",
       "squish.cfg", squish, {"-t", "-q", "squish.cfg", "NoPe", "pass", "[j]*"},
       run_output("NoPe not found\npass not found\n[j]* not found\n"), 4},
      {"a pattern that selects nothing beside ones that do, after the file's lines",
       "squish.cfg", "EchoArea GONE gone -$\n" + squish,
       {"-t", "-q", "squish.cfg", "t*", "NoPe", "One", "g*"},
       run_output("gone.SqD not found\nNoPe not found\n" + one + two), 1},
      {"a pattern whose only area has no base", "squish.cfg", "EchoArea GONE gone -$\n" + squish,
       {"-t", "-q", "squish.cfg", "gone"}, run_output("gone.SqD not found\n"), 4},
      {"no area at all names no Squish area", "squish.cfg", "; no areas yet\n",
       {"-t", "-q", "squish.cfg"}, ended("squish.cfg: no Squish area\n"), 4},
      // The area list: 4 as well.
      {"an area list whose every area lacks its base", "areas.bbs", "My BBS\n$gone GONE\n",
       {"-t", "-q", "-f", "areas.bbs"}, run_output("gone.SqD not found\n"), 4},
      {"a pattern that selects no tag", "areas.bbs", "My BBS\n$one ONE\n",
       {"-t", "-q", "-f", "areas.bbs", "two"}, run_output("two not found\n"), 4},
      {"a pattern no tag matches beside an area without a tag", "areas.bbs",
       "My BBS\n$one\n$two TWO\n", {"-t", "-q", "-f", "areas.bbs", "x*"},
       run_output("x* not found\n" + one), 1},
      // fidoconfig: 4 as well.
      {"a fidoconfig whose every area lacks its base", "config", "EchoArea GONE ./gone -b Squish\n",
       {"-t", "-q", "-cconfig"}, run_output("./gone.SqD not found\n"), 4},
      {"a fidoconfig pattern that selects only a Jam area", "config", fido,
       {"-t", "-q", "-cconfig", "echo.*"}, run_output("echo.* not found\n"), 4},
      {"a fidoconfig pattern that selects nothing beside one that does", "config", fido,
       {"-t", "-q", "-cconfig", "echo.*", "o*"}, run_output("echo.* not found\n" + one), 1},
  });
}

// A configuration that names no area the run could take is a mistake that
// cron must see, and so is a byte order mark, which hides the first line.
TEST(E2eConfigNamesNothing, AFileWithoutASquishAreaOrWithAByteOrderMarkEndsTheRunWith4) {
  using namespace std::string_literals;
  const std::string one = sound_line("one", 5, true);
  // Kept as a string of its own and joined with +. A hexadecimal escape takes in every hexadecimal
  // digit after it, so writing EchoArea directly behind the last byte would make its first letters
  // part of the escape.
  const std::string mark = "\xEF\xBB\xBF";
  const std::string no_area = "squish.cfg: no Squish area\n";
  expect_config_runs({
      // squish.cfg.
      {"an empty file", "squish.cfg", "", {"-t", "-q", "squish.cfg"}, ended(no_area), 4},
      {"only other programs' lines, the name as given", "squish.cfg",
       "; Squish 1.11\nOrigin My BBS\nAddress 2:5020/999\nLocalArea MINE one -$\n",
       {"-q", "./squish.cfg"}, ended("./squish.cfg: no Squish area\n"), 4},
      {"only areas of other kinds, and patterns: the file is said, not them", "squish.cfg",
       "EchoArea JAM one -j\nEchoArea PASS one -$m5 -0\nEchoArea NOOPT one\n",
       {"-q", "squish.cfg", "*", "JAM"}, ended(no_area), 4},
      {"an area line that a byte order mark makes unreadable", "squish.cfg",
       mark + "EchoArea ONE one -$m5\n", {"-t", "-q", "squish.cfg"},
       ended("squish.cfg(1): byte order mark\n"), 4},
      {"a byte order mark before other lines", "squish.cfg",
       mark + "; areas\nEchoArea ONE one -$\nEchoArea GONE gone -$\n", {"-q", "squish.cfg"},
       ended("squish.cfg(1): byte order mark\n"), 4},
      {"a byte order mark alone", "squish.cfg", mark, {"-q", "squish.cfg"},
       ended("squish.cfg(1): byte order mark\n"), 4},
      // Not such files: an area whose base is missing is one the run can
      // take, and a mark elsewhere hides only its own line.
      {"areas whose bases are missing", "squish.cfg", "EchoArea GONE gone -$\n",
       {"-t", "-q", "squish.cfg"}, run_output("gone.SqD not found\n"), 4},
      {"areas the patterns do not select", "squish.cfg", "EchoArea ONE one -$\n",
       {"-t", "-q", "squish.cfg", "two"}, run_output("two not found\n"), 4},
      {"a mark in the second line", "squish.cfg",
       "; areas\n" + mark + "EchoArea TWO two -$\nEchoArea ONE one -$\n",
       {"-t", "-q", "squish.cfg"}, run_output(one), 1},
      {"half a mark", "squish.cfg", "\xEF\xBB; areas\nEchoArea ONE one -$\n",
       {"-t", "-q", "squish.cfg"}, run_output(one), 1},
      // The area list.
      {"an area list without a Squish area", "areas.bbs", "My BBS\n/var/jam/x X\n",
       {"-t", "-q", "-f", "areas.bbs", "X"}, ended("areas.bbs: no Squish area\n"), 4},
      {"an area list whose first area a mark hides", "areas.bbs", mark + "$one ONE\n",
       {"-t", "-q", "-f", "areas.bbs"}, ended("areas.bbs(1): byte order mark\n"), 4},
      // fidoconfig.
      {"a fidoconfig without a Squish area to pack", "config",
       "Address 2:5020/999\nEchoArea J ./one -b Jam\nEchoArea P passthrough\n"
       "EchoArea N ./two -noPack\nif [module]==hpt\nEchoArea H ./one\nendif\n",
       {"-t", "-q", "-cconfig"}, ended("config: no Squish area\n"), 4},
      {"an empty fidoconfig", "config", "", {"-t", "-q", "-cconfig"},
       ended("config: no Squish area\n"), 4},
      {"a fidoconfig whose first area a mark hides", "config", mark + "EchoArea ONE ./one\n",
       {"-t", "-q", "-cconfig"}, ended("config(1): byte order mark\n"), 4},
      {"a fidoconfig whose areas the patterns do not select", "config", "EchoArea ONE ./one\n",
       {"-t", "-q", "-cconfig", "two"}, run_output("two not found\n"), 4},
  });
}

TEST(E2eSquishConfig, ALineLongerThanTheBufferNamesItsFileAndLineAndEndsWith99) {
  const std::string huge(300000, 'x');
  // Neither run is check-only, and the area list names "one" before the long line. The unchanged
  // snapshot that code 99 demands therefore also proves that areas read earlier are not packed.
  expect_config_runs({
      {"squish.cfg", "squish.cfg", "EchoArea GONE gone -$\n\n" + huge + "\nEchoArea ONE one -$\n",
       {"-q", "squish.cfg"}, ended("gone.SqD not found\nsquish.cfg(3): line too long\n"), 99},
      {"an area list", "areas.bbs", "$one ONE\n" + huge, {"-q", "-f", "./areas.bbs"},
       ended("./areas.bbs(2): line too long\n"), 99},
  });
}

// Every line that shows a name the user gave, a file, a pattern or what a
// configuration names, shows its control characters as '?'.
TEST(E2eNames, ControlCharactersInTheNamesOfEveryMessageAreShownAsQuestionMarks) {
  const std::string one = sound_line("one", 5, true);
  // One control byte becomes one '?', and the rest of the name is printed whole, even with 5000
  // letters. An unescaped newline would split a message in two. The duplicate tag case also shows
  // that tags are compared without regard to case, and that the message uses the second spelling.
  // When adding names, do not put a letter from a to f or a digit behind a \x escape, which would
  // take it in.
  expect_config_runs({
      {"a data-file name", "notes.txt", "", {"-t", "-q", "no\x1b[2Jbase", "one"},
       run_output("no?[2Jbase.SqD not found\n" + one), 1},
      {"an area's base", "squish.cfg", "EchoArea GONE gone\x7f -$\nEchoArea ONE one -$\n",
       {"-t", "-q", "squish.cfg"}, run_output("gone?.SqD not found\n" + one), 1},
      {"a pattern", "squish.cfg", "EchoArea ONE one -$\n",
       {"-t", "-q", "squish.cfg", "X\a*", "o\tne"},
       run_output("X?* not found\no?ne not found\n"), 4},
      {"the file of an error", "sq\x1bish.cfg", "EchoArea ONE one -$m1,000\n",
       {"-q", "sq\x1bish.cfg"}, ended("sq?ish.cfg(1): bad purge value\n"), 4},
      {"a file that cannot be opened", "notes.txt", "", {"-q", "new\nline.cfg"},
       ended("can't open new?line.cfg\n"), 4},
      {"a fidoconfig that cannot be opened", "notes.txt", "", {"-q", "-cno\asuch"},
       ended("can't open no?such\n"), 4},
      {"a data-file name longer than any path", "notes.txt", "",
       {"-t", "-q", std::string(5000, 'n') + "\x1b.sqd"},
       run_output(std::string(5000, 'n') + "?.SqD not found\n"), 3},
      {"a file that names no Squish area", "no\x1b.cfg", "", {"-q", "no\x1b.cfg"},
       ended("no?.cfg: no Squish area\n"), 4},
      {"a fidoconfig file", "co\x1bnfig", "EchoArea J ./one -b Jam\n", {"-t", "-q", "-cco\x1bnfig"},
       ended("co?nfig: no Squish area\n"), 4},
      {"a tag of a fidoconfig error", "config", "EchoArea A\x7f ./one\nLocalArea a\x7f ./two\n",
       {"-t", "-q", "-cconfig"}, ended("config(2): area a? defined twice\n"), 4},
      {"a base type of a fidoconfig error", "config", "EchoArea A ./one -b Squ\x7fish\n",
       {"-t", "-q", "-cconfig"}, ended("config(1): bad base type Squ?ish\n"), 4},
  });
}

TEST(E2eNames, ALogThatCannotBeWrittenIsNamedWithQuestionMarks) {
  TempDir dir;
  // The orphaned message gives the run a broken base, so that the log message can be seen beside
  // an ordinary verdict and its summary.
  builder::Base lost_frames = small_base(4, 3);
  lost_frames.orphan(2);
  ASSERT_TRUE(lost_frames.write_files(dir.path(), "bad"));
  // A log named like a base is never opened for writing.
  const RunResult r = run_velmora({"-t", "-q", "-bdam\aage.sqd", "bad"}, dir.path());
  // The log message comes after the base's line and before the summary, and it does not stop the
  // run.
  EXPECT_EQ(r.output, run_output(line("bad", "lost frames, use SQFIX\n") +
                                     "Can't write dam?age.sqd\n",
                                 "1 broken base\n"));
  // This is the code of the broken base; the log that could not be written does not replace it.
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
}  // namespace velmora::e2e
