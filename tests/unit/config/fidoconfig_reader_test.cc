/*
 * Feeds whole configurations to read_fidoconfig_file() and compares what comes back: the status,
 * the areas handed to the list and the console text. A table row travels from text with "@"
 * through place() into the file "main", through the reader into list_ and the console of host_,
 * and back to "@" when nodes() and console() show them. The fixture works inside its scratch
 * directory, so relative paths and includes resolve there. Host, buffers and list are shared by
 * the readings of one test, so reset() has to stand between two of them.
 */
#include "config/fidoconfig_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_test_support.h"

namespace velmora {
namespace {

// A configuration (the main file, "@" for the test's directory) and what
// reading it gives.
struct ConfigCase {
  // Goes to SCOPED_TRACE, so a failing row is told from its neighbours by this text alone.
  const char* what;
  std::string text;
  // Compared in order and with repeats: two areas on one base need two equal nodes here.
  std::vector<Node> expected;
  // The default is a check too: a row that leaves it out requires that the reading prints nothing.
  std::string console = "";
  // With no patterns every area counts as selected.
  std::vector<std::string> patterns = {};
};

// A configuration that ends the run, with how the reading ends and its whole
// output.
struct ErrorCase {
  const char* what;
  std::string text;
  // Either kFailed or kLongLine in the tables; the message in `console` is expected with both.
  ConfigStatus status;
  std::string console;
};

constexpr ConfigStatus kFailed = ConfigStatus::failed;
constexpr ConfigStatus kLongLine = ConfigStatus::long_line;

// Both sizes differ from kLinuxSize (10) and kUpperSize (3), so the size in a node tells which
// data file was found, even where two paths look alike.
constexpr int64_t kBlankSize = 5;
constexpr int64_t kHashSize = 7;

// The node of linux.sqd with its path as nodes() shows it. A 0 is what an area without -p or -$m
// gets, so linux_base(0, 10) means that -$m 10 was taken and no -p was.
Node linux_base(int32_t days = 0, int32_t max = 0) {
  return Node{"@/linux", kLinuxSize, days, max, 0};
}
// On disk this is UPPER.SQD with 3 bytes; all limits stay 0, so an area with limits on this base
// is written out in the tables instead.
const Node kUpper{"@/UPPER", kUpperSize};

// The members of the base class carry state from one reading to the next. A test that reads
// several times calls reset() in between, or the second comparison sees the nodes and messages of
// the first as well.
class FidoconfigReaderTest : public ConfigTestBase {
 protected:
  // The base class goes first: it sets dir_, which at() and write_file() build their names from,
  // and it makes linux.sqd and UPPER.SQD.
  void SetUp() override {
    ConfigTestBase::SetUp();
    // Rows with [NONE], [MODE] or [NO_SUCH] count on those names being undefined, whatever the
    // environment of the process holds. The names a test does want are given with set_env().
    host_.fake_environment(true);
    write_file("with blank.sqd", std::string(kBlankSize, 'x'));
    write_file("a#b.sqd", std::string(kHashSize, 'x'));
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    // Relative names are the current directory's, as for the run.
    char* home = getcwd(nullptr, 0);
    // getcwd() was called without a buffer, so it returned an allocated block. The name is copied
    // to home_ for TearDown() and the block is freed here.
    ASSERT_NE(home, nullptr);
    home_ = home;
    std::free(home);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }

  // The current directory belongs to the whole process, and the next test asks for it in its own
  // SetUp(), so it is put back first. EXPECT rather than ASSERT lets the base class release the
  // listed blocks even if the change fails.
  void TearDown() override {
    EXPECT_EQ(chdir(home_.c_str()), 0);
    ConfigTestBase::TearDown();
  }

  // Writes `text` ("@" placed) as the main file and reads it.
  ConfigStatus read(const std::string& text, std::vector<std::string> patterns = {}) {
    // The file is written anew for each reading, which leaves nothing of the row before. Because
    // it is named by its full path, messages about it begin with "@/main".
    write_file("main", place(text));
    return read_named(at("main"), std::move(patterns));
  }

  ConfigStatus read_named(const std::string& name, std::vector<std::string> patterns = {}) {
    // words() stores the patterns in the fixture and returns pointers into them, so they outlive
    // the call below. It has to run before word_count(), which counts what it stored; as two
    // arguments of one call their order would be unspecified.
    char** pattern_words = words(std::move(patterns));
    return read_fidoconfig_file(host_, buffers_, list_, name.c_str(), pattern_words,
                                word_count());
  }

  // No file is left open, and nothing but the nodes is left allocated.
  void expect_nothing_held() const {
    // ListedNodes takes one block of the host for each node, so the blocks still live must equal
    // the nodes listed. Anything above that is memory the reader took for itself, such as file
    // names or tags, and did not give back.
    EXPECT_EQ(host_.open_handles(), 0u);
    EXPECT_EQ(host_.live_blocks(), static_cast<int>(nodes().size()));
  }

  std::string home_;  // the current directory before the test

  // Runs each row as a reading that must succeed. EXPECT lets the remaining rows run after a
  // failure, and reset() gives each of them an empty list and console. Environment values set
  // before the call stay in force for all rows: the [FIDO_BASES] rows come after several resets
  // and still find theirs.
  void expect_cases(const std::vector<ConfigCase>& cases) {
    for (const ConfigCase& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(read(c.text, c.patterns), ConfigStatus::ok);
      EXPECT_EQ(nodes(), c.expected);
      EXPECT_EQ(console(), c.console);
      expect_nothing_held();
      reset();
    }
  }

  // Like expect_cases(), but without patterns and without comparing the nodes. Areas handed on
  // before the error may remain in the list, and expect_nothing_held() allows for their blocks.
  void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(read(c.text), c.status);
      EXPECT_EQ(console(), c.console);
      expect_nothing_held();
      reset();
    }
  }
};

// An area reaches the list when it is Squish, has a path, is not left out by -noPack or a
// pass-through, is selected, and its data file stands. A missing data file is reported and the
// reading goes on: in the row with four areas, D is still listed after A, B and C have each
// printed a message, and the status is ok.
TEST_F(FidoconfigReaderTest, TakesSelectedSquishAreasThatHaveABaseToPack) {
  // The data file's name is the path with ".SqD" behind it, looked up letter case aside: "@/Linux"
  // finds linux.sqd, yet the node keeps "@/Linux". The entries adir.sqd and null.sqd exist, one a
  // directory and one a link to /dev/null, and count as not found because neither is a regular
  // file. In the last pattern row "b" takes B, "[a]" takes A as a set of characters, and C matches
  // neither.
  expect_cases({
      // Every area keyword, in any letter case.
      {"echo", "EchoArea LINUX @/linux -b Squish\n", {linux_base()}},
      {"local", "LocalArea LOCAL @/linux -b Squish\n", {linux_base()}},
      {"netmail", "NetmailArea NETMAIL @/linux -b Squish\n", {linux_base()}},
      {"net", "NetArea NETMAIL @/linux -b Squish\n", {linux_base()}},
      {"bad", "BadArea BAD @/linux -b Squish\n", {linux_base()}},
      {"dupe", "DupeArea DUPES @/linux -b Squish\n", {linux_base()}},
      {"keyword case", "ECHOAREA LINUX @/linux -B SQUISH\necHoarEa L2 @/UPPER -b squish\n",
       {linux_base(), kUpper}},
      {"tabs and blanks", "\t EchoArea \t LINUX\t\t@/linux   -b\tSquish  \n", {linux_base()}},
      {"not an area keyword", "EchoAreas LINUX @/linux -b Squish\nArea X @/linux -b Squish\n",
       {}},
      // The base type: Squish unless -b says otherwise.
      {"no type", "EchoArea LINUX @/linux\n", {linux_base()}},
      {"jam", "EchoArea LINUX @/linux -b Jam\n", {}},
      {"msg", "EchoArea LINUX @/linux -b Msg\n", {}},
      {"last type wins", "EchoArea A @/linux -b Jam -b Squish\nEchoArea B @/linux -b Squish -b Msg\n",
       {linux_base()}},
      // No base: pass-through.
      {"passthrough path", "EchoArea A passthrough -b Squish\nEchoArea B PassThrough -b Squish\n",
       {}},
      {"-pass", "EchoArea A @/linux -b Squish -pass\nEchoArea B @/linux -pass -b Squish\n", {}},
      // Left out of packing, and taken back.
      {"-noPack", "EchoArea A @/linux -b Squish -noPack\n", {}},
      {"-nopack -pack", "EchoArea A @/linux -b Squish -nopack -Pack\n", {linux_base()}},
      {"-pack -noPack", "EchoArea A @/linux -b Squish -pack -NOPACK\n", {}},
      // The data file: any letter case on disk; the path itself as written.
      {"upper case on disk", "EchoArea A @/UPPER -b Squish\n", {kUpper}},
      {"the path as written, found in any case", "EchoArea A @/Linux -b Squish\n",
       {{"@/Linux", kLinuxSize}}},
      {"missing, directory, device",
       "EchoArea A @/missing -b Squish\nEchoArea B @/adir -b Squish\n"
       "EchoArea C @/null -b Squish\nEchoArea D @/linux -b Squish\n",
       {linux_base()},
       "@/missing.SqD not found\n@/adir.SqD not found\n@/null.SqD not found\n"},
      {"missing but not Squish", "EchoArea A @/missing -b Jam\nEchoArea B @/missing -noPack\n",
       {}},
      {"one base under two tags", "EchoArea A @/linux -b Squish\nEchoArea B @/linux -b Squish\n",
       {linux_base(), linux_base()}},
      // Patterns select by tag, letter case aside; a missing base that is
      // not selected is not looked for.
      {"selected", "EchoArea Linux.Ger @/linux -b Squish\nEchoArea OTHER @/UPPER -b Squish\n",
       {linux_base()}, "", {"linux.*"}},
      {"not selected", "EchoArea OTHER @/missing -b Squish\n", {}, "", {"linux.*"}},
      {"two patterns", "EchoArea A @/linux -b Squish\nEchoArea B @/UPPER -b Squish\n"
       "EchoArea C @/linux -b Squish\n", {linux_base(), kUpper}, "", {"b", "[a]"}},
      // Unknown keywords belong to other programs.
      {"other keywords", "Address 2:5020/1\nLink Bob\n  Aka 2:5020/1.1\nRoute crash 2:* \n",
       {}},
  });
}

// The reader has to know which options take a value, since it must skip that value whatever it
// looks like. If one were forgotten in the row "values that look like options", the "-p" or "-$m"
// behind it would be read as a limit with the next option as its number, and the reading would
// fail.
TEST_F(FidoconfigReaderTest, OptionsAreWholeWordsAndTheirValuesAreTheNextWord) {
  // Ends in a blank so that each row can append its options as further words of the same line.
  const std::string area = "EchoArea A @/linux -b Squish ";
  // "0030" is octal, 3 * 8 = 24 days. The closed list "-sbign(2:5020/3 -p 5)" is a single word, so
  // its "-p 5" is not an option and the 9 behind it counts; the unclosed "-sbkeep(2:5020/1" ends
  // at its blank, so "-p 4" is read. The parenthesis in the tag "A(1" does not begin a list
  // either, or the path and "-p 3" would vanish into it. 2147483647 is the largest value that the
  // int32_t limits hold.
  expect_cases({
      {"days and max", area + "-p 30 -$m 500\n", {linux_base(30, 500)}},
      {"names in any case", area + "-P 7 -$M 9\n", {linux_base(7, 9)}},
      {"the last value wins", area + "-p 30 -$m 500 -p 5 -$m 0\n", {linux_base(5, 0)}},
      {"the range", area + "-p 0 -$m 2147483647\n", {linux_base(0, 2147483647)}},
      {"a leading zero: octal", area + "-p 0030\n", {linux_base(24)}},
      // Other words that begin like -p are flags of their own.
      {"flags that begin like options", area + "-pause 5 -packer 6 -purge 7 -def -p1\n",
       {linux_base()}},
      // Every option with a value takes the next word, whatever it is.
      {"values that look like options",
       area + "-d -p -a -$m -g -p -lr -p -lw -p -dupeCheck -p -dupeHistory -$m -scan -p "
              "-tooOld -p -tooNew -$m\n",
       {linux_base()}},
      {"a quoted description", area + "-d \"Linux -p 5 talk\" -p 3\n", {linux_base(3)}},
      {"values in the middle", "EchoArea A @/linux -a 2:5020/1 -b Squish -dupeCheck move -p 14 "
                               "2:5020/2 2:5020/3 -lr 10 -$m 20\n",
       {linux_base(14, 20)}},
      // Lists in parentheses are one word, blanks inside or not.
      {"parentheses", area + "-sbadd(2:5020/1,2:5020/2) -sbign(2:5020/3 -p 5) -p 9\n",
       {linux_base(9)}},
      {"an unclosed parenthesis", area + "-sbkeep(2:5020/1 -p 4\n", {linux_base(4)}},
      {"only options", "EchoArea A(1 @/linux -b Squish -p 3 x)\n", {linux_base(3)}},
      {"a flag after the value", area + "-$m 50 -mandatory -p 2\n", {linux_base(2, 50)}},
  });
}

// The order of the steps shows in the results. Continued lines are joined first, then the comment
// is cut off, then the words are split. In "# note \" followed by "-p 3" the joined text is all
// comment, so the area has no limit; cutting first would leave "-p 3" as a line by itself or
// attach it to the area.
TEST_F(FidoconfigReaderTest, CommentsQuotesAndContinuationLinesAreTakenOffFirst) {
  // The file "with blank.sqd" exists so that a path protected by its quotes would be found, with
  // size 5. Instead the path is split at the blank and keeps its opening quote, hence the message
  // with a single quote in it. A description does honour quotes: the unclosed one takes the rest
  // of its line, "-p 5" included. "x\" without a blank before the backslash is a plain word, so
  // "-p 3" on the next line belongs to no area.
  expect_cases({
      {"comment lines", "# EchoArea A @/linux -b Squish\n  #EchoArea A @/linux -b Squish\n", {}},
      {"a comment after the options",
       "EchoArea A @/linux -b Squish # -p 5\nEchoArea B @/linux -b Squish\t#-p 5\n",
       {linux_base(), linux_base()}},
      {"no comment inside a word", "EchoArea A @/a#b -b Squish\n", {{"@/a#b", kHashSize}}},
      {"a quoted path ends at a blank", "EchoArea \"A B\" \"@/with blank\" -b Squish\n", {},
       "\"@/with.SqD not found\n"},
      {"an unclosed quote", "EchoArea A @/linux -b Squish -d \"no end -p 5\n", {linux_base()}},
      {"another comment character",
       "commentChar ;\nEchoArea A @/linux -b Squish ; -p 5\nEchoArea B @/linux -b Squish # -p 5\n",
       {linux_base(), linux_base(5)}},
      {"commentChar without a character after it", "commentChar\ncommentChar \t \n"
                                                 "EchoArea A @/linux -b Squish # -p 5\n",
       {linux_base()}},
      {"a continued line", "EchoArea A @/linux \\\n  -b Squish \\\n -p 3\n", {linux_base(3)}},
      {"continued with CR LF", "EchoArea A @/linux \\\r\n-b Squish -p 3\r\n", {linux_base(3)}},
      {"a backslash without a blank before it ends the line",
       "EchoArea A @/linux -d x\\\n-p 3\n", {linux_base()}},
      {"joined before the comment is taken off",
       "EchoArea A @/linux -b Squish # note \\\n-p 3\n", {linux_base()}},
      {"a continuation at the end of the file", "EchoArea A @/linux -b Squish \\\n",
       {linux_base()}},
      {"CR LF and a last line without a line feed",
       "EchoArea A @/linux -b Squish\r\nEchoArea B @/UPPER -b Squish -p 1",
       {linux_base(), {"@/UPPER", kUpperSize, 1}}},
  });
}

TEST_F(FidoconfigReaderTest, VariablesArePutInEveryLineThatIsRead) {
  // Set once for the whole table. dir_ is known only at run time, and unlike the text of the rows
  // this value does not pass through place().
  host_.set_env("FIDO_BASES", dir_.c_str());
  // A name is looked up among the set variables first, then in the environment, and is replaced by
  // nothing if neither has it: "@/lin[NO_SUCH]ux" becomes "@/linux" and is found. An opening
  // bracket without its end is kept, so "@/[x" is looked for as written. The quotes around a set
  // value must go, or "[D]ux" would have one in the middle of the path.
  expect_cases({
      {"set and use", "set D=@\nEchoArea A [D]/linux -b Squish\n", {linux_base()}},
      {"quoted, with blanks around", "set  D = \"@\"  \nEchoArea A [D]/linux -b Squish\n",
       {linux_base()}},
      {"a quoted value loses its quotes", "set D=\"@/lin\"\nEchoArea A [D]ux -b Squish\n",
       {linux_base()}},
      {"names in any case", "set Dir=@\nEchoArea A [DIR]/linux -b Squish\n", {linux_base()}},
      {"the last set wins", "set D=/nowhere\nset d=@\nEchoArea A [D]/linux -b Squish\n",
       {linux_base()}},
      {"values of values", "set A=@\nset B=[A]/linux\nset T=Squish\nEchoArea X [B] -b [T]\n",
       {linux_base()}},
      {"the environment", "EchoArea A [FIDO_BASES]/linux -b Squish\n", {linux_base()}},
      {"a variable before the environment",
       "set FIDO_BASES=/nowhere\nEchoArea A [FIDO_BASES]/linux -b Squish\n", {},
       "/nowhere/linux.SqD not found\n"},
      {"neither: nothing", "EchoArea A @/lin[NO_SUCH]ux -b Squish\n", {linux_base()}},
      {"set without a value", "set E\nEchoArea A @/lin[E]ux -b Squish\n", {linux_base()}},
      {"a bracket without its end stays; empty brackets are nothing",
       "EchoArea A @/[x -b Squish\nEchoArea B @/lin[]ux -b Squish\n", {linux_base()},
       "@/[x.SqD not found\n"},
      {"predefined", "EchoArea A @/linux -b Squish -d [OS]-[module]\n"
                     "if \"[os]\" == \"UNIX\"\nEchoArea B @/UPPER -b Squish\nendif\n"
                     "if [MODULE] == VELMORA\nEchoArea C @/UPPER -b Squish\nendif\n",
       {linux_base(), kUpper, kUpper}},
      {"in options", "set KEEP=30\nEchoArea A @/linux -b Squish -p [KEEP]\n", {linux_base(30)}},
      // Put in after the comment is gone: "#b" is a link, and -b stays.
      {"a comment character in a value is no comment",
       "set H=\"a #b\"\nset I=@/[H]\nEchoArea A [I] -b Squish\n", {},
       "@/a.SqD not found\n"},
  });
}

// Area `a` is on the base of 10 bytes and area `b` on that of 3, so the nodes tell which branches
// were read. Conditions in a branch that is not read are still counted, or their endif would close
// the outer one.
TEST_F(FidoconfigReaderTest, ConditionsSelectTheLinesThatAreRead) {
  const std::string a = "EchoArea A @/linux -b Squish\n";
  const std::string b = "EchoArea B @/UPPER -b Squish\n";
  // The operators =~ and !~ are inverted: "linux.ger =~ linux.*" is false because the pattern
  // matches, and "abc !~ x?c" is false because it does not, so neither area is read. In the row of
  // lines not read, the bad -p, the backquotes, the include and the set have no effect: [D] is
  // undefined at the end, and "[D]@/linux" is plain "@/linux". An elseif behind a taken branch is
  // not evaluated, so its backquotes raise no error.
  expect_cases({
      {"if true", "if a == a\n" + a + "else\n" + b + "endif\n", {linux_base()}},
      {"if false", "if a == b\n" + a + "else\n" + b + "endif\n", {kUpper}},
      {"if not", "if not a == b\n" + a + "endif\nIF NOT a == a\n" + b + "ENDIF\n",
       {linux_base()}},
      {"letter case aside", "if Velmora == VELMORA\n" + a + "endif\n", {linux_base()}},
      {"!=", "if a != b\n" + a + "endif\nif a != a\n" + b + "endif\n", {linux_base()}},
      {"=~ and !~ as the tossers evaluate them",
       "if linux.ger =~ linux.*\n" + a + "endif\nif abc !~ x?c\n" + b + "endif\n", {}},
      {"no blanks around", "if [OS]==UNIX\n" + a + "endif\nif x!=x\n" + b + "endif\n",
       {linux_base()}},
      {"quoted operands", "if \"a b\" == \"a b\"\n" + a + "endif\nif \"\" == \"\"\n" + b +
                              "endif\n",
       {linux_base(), kUpper}},
      {"an empty variable", "if x[NONE] == x\n" + a + "endif\nif [NONE] ==\n" + b + "endif\n",
       {linux_base(), kUpper}},
      {"elseif and elif",
       "if a == b\n" + b + "elseif a == a\n" + a + "elif b == b\n" + b + "else\n" + b + "endif\n",
       {linux_base()}},
      {"the first true branch only",
       "if a == a\n" + a + "elseif a == a\n" + b + "else\n" + b + "endif\n", {linux_base()}},
      {"ifdef and ifndef",
       "set X=1\nifdef x\n" + a + "endif\nifndef X\n" + b + "endif\nifdef Y\n" + b +
           "else\nEchoArea A2 @/linux\nendif\n",
       {linux_base(), linux_base()}},
      {"nested", "if a == a\nif a == b\n" + b + "else\nif b == b\n" + a +
                     "endif\nendif\nelse\nif a == a\n" + b + "endif\nendif\n",
       {linux_base()}},
      {"lines not read set nothing and hold no errors",
       "if a == b\nset D=/nowhere\nEchoArea X @/linux -b Squish -p bad\nEchoArea Y `date`\n"
       "include /nowhere\nif `nested` == x\nendif\nelseif a == a\n" + b +
           "endif\nEchoArea A [D]@/linux -b Squish\n",
       {kUpper, linux_base()}},
      {"an elseif after a taken branch is not tested",
       "if a == a\n" + a + "elseif `cmd` == x\n" + b + "endif\n", {linux_base()}},
      {"variables in conditions", "set M=hpt\nif [M] == hpt\n" + a + "endif\n", {linux_base()}},
      {"keyword case", "IfDef OS\n" + a + "EndIf\n", {linux_base()}},
  });
}

// Whole configurations, one or more rows per rule of the tossers' library
// and the case that tells it apart: the bases handed on and the limits each
// gets.
TEST_F(FidoconfigReaderTest, ReadsEachRuleAsTheTossersLibraryDoes) {
  // Two files can answer to "b12". The one beside main gives linux with 12 days, the one in sub
  // gives UPPER without a limit. The row that includes sub/a12 expects linux_base(12), so the name
  // was resolved from the current directory and not from the directory of sub/a12.
  write_file("sub/a12", "include b12\n");
  write_file("b12", place("EchoArea T12 @/linux -p 12\n"));
  write_file("sub/b12", place("EchoArea T12B @/UPPER\n"));
  // Included by a line without a blank, "include@/sub/t13", which is accepted because the
  // preprocessor's words are recognised by their beginning.
  write_file("sub/t13", place("NetmailArea T @/UPPER -p 13\n"));
  // Its else switches the condition that the including file opened. With "a == a" true before it,
  // area B behind the include is in the else branch and is not read.
  write_file("sub/else14", "else\n");
  // Its condition stays open when the file ends. The false branch goes on in the including file,
  // so area B there is not read, and the end of the main file with open conditions is accepted.
  write_file("sub/open14", "if a == b\n");
  // One row shadows this name with set and then removes the variable with an empty set. Both
  // [SIXTEEN] and ifdef must then see the environment value again.
  host_.set_env("SIXTEEN", dir_.c_str());
  // Appended behind an echo area to show which kinds of area the defaults reach. The two netmail
  // spellings and the local area are on UPPER, the bad and dupe areas on linux, so the sizes in
  // the expected list separate them.
  const std::string kinds_after =
      "NetmailArea N @/UPPER\nNetArea M @/UPPER\nLocalArea L @/UPPER\nBadArea B @/linux\n"
      "DupeArea D @/linux\n";
  // Variables last for one reading: MODE is set in one row and expands to nothing in the next.
  // Groups are ranked by where their name first appears, not by the pattern's line: Y1Z matches Y*
  // of B and the later Y1* of A, and gets A's 1 day. The row with defaults "as they stood" gives
  // the group 10 days and 3 messages, while -p 99 reaches OTHER alone. The list cannot take an
  // area back, so a BadArea or DupeArea has to wait until no later one can replace it.
  expect_cases({
      // No -b anywhere: Squish, in every kind of area line.
      {"no type is Squish",
       "EchoArea E @/linux\nNetmailArea N @/UPPER\nLocalArea L @/UPPER\nBadArea B @/linux\n"
       "DupeArea D @/linux\n",
       {linux_base(), kUpper, kUpper, linux_base(), linux_base()}},
      {"Jam and Msg are not", "EchoArea A @/linux -b Jam\nEchoArea B @/linux -b msg\n", {}},
      // Every EchoAreaDefaults line starts again from type Msg.
      {"defaults without -b give Msg", "EchoAreaDefaults -p 5\nEchoArea A @/linux\n", {}},
      {"OFF and nothing give Msg too",
       "EchoAreaDefaults -b Squish\nEchoAreaDefaults OFF\nEchoArea A @/linux\n"
       "EchoAreaDefaults -b Squish\nEchoAreaDefaults\nEchoArea B @/linux\n",
       {}},
      {"the line's -b on Msg defaults; nothing of the earlier defaults stays",
       "EchoAreaDefaults -b Squish -$m 9 -noPack\nEchoAreaDefaults -p 5\n"
       "EchoArea A @/linux -b squish\n",
       {linux_base(5)}},
      // The echo defaults reach EchoArea, BadArea and DupeArea only.
      {"netmail and local areas start from nothing",
       "EchoAreaDefaults -b Squish -p 10 -$m 5\nEchoArea E @/linux\n" + kinds_after,
       {linux_base(10, 5), kUpper, kUpper, kUpper, linux_base(10, 5), linux_base(10, 5)}},
      {"Jam defaults leave netmail and local areas Squish",
       "EchoAreaDefaults -b Jam -p 3\nEchoArea E @/linux\n" + kinds_after,
       {kUpper, kUpper, kUpper}},
      // A group by tag pattern takes the place of the echo defaults, with
      // the echo defaults as they stood at its AreaGroupDefaults line.
      {"a group's defaults as they stood",
       "EchoAreaDefaults -b Squish -p 10\nAreaGroup G LINUX.* *.LINUX\n"
       "AreaGroupDefaults G -$m 3\nEchoAreaDefaults -p 99\nEchoArea OTHER @/linux -b Squish\n"
       "EchoArea linux.ger @/linux\nBadArea ru.linux @/linux\n",
       {linux_base(99), linux_base(10, 3), linux_base(10, 3)}},
      {"the group defined first wins",
       "AreaGroup A X*\nAreaGroup B Y*\nAreaGroup A Y1*\nAreaGroupDefaults A -p 1\n"
       "AreaGroupDefaults B -p 2\nEchoArea Y1Z @/linux\nEchoArea YY @/linux\n"
       "EchoArea XB @/linux\n",
       {linux_base(1), linux_base(2), linux_base(1)}},
      {"-g brings no group defaults; netmail and local areas take none",
       "AreaGroup G X*\nAreaGroupDefaults G -$m 3\nEchoArea OTHER @/linux -g G\n"
       "EchoAreaDefaults -b Squish -g G\nEchoArea OTHER2 @/linux\n"
       "NetmailArea XN @/UPPER\nLocalArea XL @/UPPER\n",
       {linux_base(), linux_base(), kUpper, kUpper}},
      // A group without defaults gives nothing, and its -p is ignored.
      {"a group without defaults",
       "EchoAreaDefaults -b Jam -p 5\nAreaGroup G X*\nEchoArea XA @/linux\n"
       "EchoArea XB @/linux -p 7 -noPack -pack\n",
       {linux_base(), linux_base()}},
      {"defaults given after the line",
       "AreaGroup G X*\nEchoArea XA @/linux -p 7\nAreaGroupDefaults G -p 3\n"
       "EchoArea XB @/linux -p 7\n",
       {linux_base(), linux_base(7)}},
      // The comment character needs blanks around it, and quotes do not
      // protect it.
      {"a comment inside quotes",
       "EchoArea A @/linux -d \"with # hash\" -$m 10\nEchoArea B @/linux -$m 10 #\t-p 5\n",
       {linux_base(), linux_base(0, 10)}},
      {"no comment without blanks around",
       "EchoArea A @/linux -d #nospace -$m 10\nEchoArea B @/linux -$m 10 #-p 5\n"
       "EchoArea C @/linux -$m 10 #\n",
       {linux_base(0, 10), linux_base(0, 10), linux_base(0, 10)}},
      // Quotes: the tag and a description lose them, a path keeps them.
      {"a quoted tag and description",
       "EchoArea \"A B\" @/linux -d \"a -p 5 b\" -$m 2\nEchoArea \"C D\" @/UPPER\n",
       {linux_base(0, 2)}, "", {"a b"}},
      {"a quoted path keeps its quotes", "EchoArea A \"@/linux\"\n", {},
       "\"@/linux\".SqD not found\n"},
      // -noPack, -pack, -p and -$m: the last one wins.
      {"a limit after -noPack packs",
       "EchoArea A @/linux -noPack -p 30\nEchoArea B @/linux -noPack -$m 4\n"
       "EchoAreaDefaults -noPack -b Squish\nEchoArea C @/linux -p 3\n",
       {linux_base(30), linux_base(0, 4), linux_base(3)}},
      {"-noPack after a limit does not",
       "EchoArea A @/linux -p 30 -noPack\nEchoAreaDefaults -p 3 -b Squish\n"
       "EchoArea C @/linux -noPack\n",
       {}},
      // Numbers as strtol reads them with base 0.
      {"octal, hexadecimal and a sign",
       "EchoArea A @/linux -p 010 -$m 0x1e\nEchoArea B @/linux -p +5 -$m 0X10\n"
       "EchoArea C @/linux -p 0 -$m -0\n",
       {linux_base(8, 30), linux_base(5, 16), linux_base()}},
      {"decimal", "EchoArea A @/linux -p 10 -$m 2147483647\n", {linux_base(10, 2147483647)}},
      // passthrough and -pass, and passthrough in the defaults.
      {"passthrough whatever -b follows",
       "EchoArea A PassThrough -b Squish\nEchoArea B @/linux -pass -b Squish\n", {}},
      {"passthrough in the defaults, until the next",
       "EchoAreaDefaults passthrough -b Squish\nEchoArea A @/linux -b Squish\nBadArea B @/linux\n"
       "NetmailArea N @/UPPER\nEchoAreaDefaults -b Squish\nEchoArea C @/linux -p 2\n",
       {kUpper, linux_base(2)}},
      {"a description is no path",
       "EchoAreaDefaults -b Squish -d passthrough\nEchoArea A @/linux\n", {linux_base()}},
      // A path holds a slash and is kept as written.
      {"a relative path", "EchoArea A ./linux\n", {{"./linux", kLinuxSize}}},
      // A relative include is the current directory's.
      {"include from the current directory", "include sub/a12\n", {linux_base(12)}},
      // The preprocessor's words by their beginning; other keywords whole.
      {"else, endif and include begin a line",
       "IF a == a\nEchoArea A @/linux\nelsewhere\nEchoArea B @/UPPER\nENDIFS\ninclude@/sub/t13\n",
       {linux_base(), {"@/UPPER", kUpperSize, 13}}},
      {"set and commentChar need their blank; other keywords are whole words",
       "setD=@\ncommentChar;\nEchoArea A [D]/linux ; x\nECHOAREA B @/UPPER\nEchoAreaX C @/linux\n",
       {kUpper}, "/linux.SqD not found\n"},
      // One stack of conditions across the files; one left open is no
      // error.
      {"an else in an include", "if a == a\ninclude sub/else14\nEchoArea B @/UPPER\nendif\n",
       {}},
      {"an if open at the end",
       "EchoArea A @/linux\ninclude sub/open14\nEchoArea B @/UPPER\nif a == b\n",
       {linux_base()}},
      // Predefined variables and the characters in brackets.
      {"configdir, OS, module, and escaped characters",
       "EchoArea A [configdir]linux -d [[][`][\"]['][#]\n"
       "if [OS][module] == UNIXvelmora\nEchoArea B @/UPPER\nendif\n",
       {linux_base(), kUpper}},
      {"the tossers' own block", "if [module]==hpt\nEchoArea H @/linux\nendif\n", {}},
      // An empty set removes a variable; the environment shows again.
      {"set X= removes X",
       "set SIXTEEN=/nowhere\nset SIXTEEN=\nEchoArea A [SIXTEEN]/linux\nset Y=1\nset Y=\n"
       "ifdef Y\nEchoArea B @/UPPER\nendif\nifdef SIXTEEN\nEchoArea C @/UPPER\nendif\n",
       {linux_base(), kUpper}},
      // =~ and !~ the other way round; quotes are part of the sides.
      {"=~ is true when the pattern does not match",
       "if abc =~ x*\nEchoArea A @/linux\nendif\nif abc =~ a*\nEchoArea B @/UPPER\nendif\n",
       {linux_base()}},
      {"!~ is true when it matches",
       "if abc !~ a?c\nEchoArea A @/linux\nendif\nif abc !~ x?c\nEchoArea B @/UPPER\nendif\n",
       {linux_base()}},
      {"quotes stay, letter case does not count, the right side runs to the end",
       "if \"a\" == a\nEchoArea A @/linux\nendif\nif \"A\" == \"a\"\nEchoArea B @/UPPER\nendif\n"
       "if a == b c\nEchoArea C @/linux\nendif\nif a == a a\nEchoArea D @/linux\nendif\n",
       {kUpper}},
      // Netmail, bad and dupe tags may repeat (echo and local ones
      // may not: below).
      {"netmail, bad and dupe tags again",
       "NetmailArea N @/linux\nNetmailArea n @/UPPER\nDupeArea D @/linux\nDupeArea d @/UPPER\n",
       {linux_base(), kUpper, kUpper}},
      // The three base types in any letter case (others: below).
      {"the types in any case", "EchoArea A @/linux -b SQUISH -b jAm\nEchoArea B @/UPPER -b MSG\n",
       {}},
      // The last BadArea and the last DupeArea count.
      {"the last bad and dupe areas",
       "BadArea B1 @/linux -p 1\nDupeArea D1 @/linux -p 2\nEchoArea E @/UPPER\n"
       "BadArea B2 @/linux -p 3\nDupeArea D2 @/linux -b Jam\n",
       {kUpper, linux_base(3)}},
      {"the last one is not selected", "BadArea B1 @/linux\nBadArea B2 @/UPPER\n", {}, "",
       {"B1"}},
      // The comment character is the first character after the blanks or
      // tabs behind commentChar; it needs one of them.
      {"commentChar takes the first character of its word",
       "commentChar ;;\nEchoArea X @/linux -$m 5 ; -p 3\n", {linux_base(0, 5)}},
      {"commentChar after a tab, and # is no comment then",
       "commentChar\t;\nEchoArea X @/linux -$m 5 ; -p 3\nEchoArea Y @/linux -$m 5 # -p 3\n",
       {linux_base(0, 5), linux_base(3, 5)}},
      {"commentChar ab sets a", "commentChar ab\nEchoArea X @/linux -$m 5 a -p 3\n",
       {linux_base(0, 5)}},
      {"without commentChar a is a link", "EchoArea X @/linux -$m 5 a -p 3\n",
       {linux_base(3, 5)}},
      // "not" negates the comparison, also when its left side expands to
      // nothing.
      {"if not with nothing on the left",
       "if not [MODE]==test\nEchoArea X @/linux -$m 100\nelse\nEchoArea X @/linux -$m 5\nendif\n",
       {linux_base(0, 100)}},
      {"if not with the left side set",
       "set MODE=test\nif not [MODE]==test\nEchoArea X @/linux -$m 100\nelse\n"
       "EchoArea X @/linux -$m 5\nendif\n",
       {linux_base(0, 5)}},
      {"elseif not with nothing on the left",
       "if a == b\nelseif not [MODE]==test\nEchoArea X @/linux -$m 100\nendif\n",
       {linux_base(0, 100)}},
      {"not joined to the operator is the left side",
       "if not==NOT\nEchoArea X @/linux\nendif\nif not!=NOT\nEchoArea Y @/UPPER\nendif\n",
       {linux_base()}},
      // =~ and !~ ignore letter case (and stay the other way round).
      {"=~ and !~ letter case aside",
       "set SITE=home\nif [SITE]=~HOME*\nEchoArea A @/linux\nendif\n"
       "if [SITE]!~HOME*\nEchoArea B @/UPPER\nendif\nif [SITE]=~WORK*\nEchoArea C @/linux -p 1\n"
       "endif\n",
       {kUpper, linux_base(1)}},
      // [name] is any text up to the next "]"; undefined, it is nothing.
      {"names with -, ., :, / and a blank",
       "set base-dir=@\nEchoArea X [base-dir]/linux -$m 5\nset a.b:c/d e = @\n"
       "EchoArea Y [a.b:c/d e]/UPPER\n",
       {linux_base(0, 5), kUpper}},
      {"a name that holds [", "set a[b=@\nEchoArea X [a[b]/linux\n", {linux_base()}},
      {"such a name undefined", "EchoArea X @/lin[no-such.var]ux\n", {linux_base()}},
      {"in a value", "set max.linux=50\nEchoArea X @/linux -$m [max.linux]\n",
       {linux_base(0, 50)}},
      // Defaults whose first word begins with "off" are off; the rest of
      // the line is not read.
      {"EchoAreaDefaults off",
       "EchoAreaDefaults -b Squish -$m 9\nEchoAreaDefaults off -b Squish -$m 500\n"
       "EchoArea E.A @/linux\nEchoAreaDefaults Offline -b Squish\nEchoArea E.B @/linux\n",
       {}},
      {"off elsewhere in the line, or of, is a link",
       "EchoAreaDefaults -b Squish -$m 500 off\nEchoArea E.A @/linux\n"
       "EchoAreaDefaults of -b Squish -p 2\nEchoArea E.B @/linux\n",
       {linux_base(0, 500), linux_base(2)}},
      {"AreaGroupDefaults off keeps the echo area defaults as they stand",
       "EchoAreaDefaults -b Squish -p 4\nAreaGroup G E.*\nAreaGroupDefaults G OFF -$m 500\n"
       "EchoAreaDefaults -b Squish -p 8\nEchoArea E.A @/linux\n",
       {linux_base(4)}},
      // A word of group defaults that the tossers reject ends the reading
      // of that line; the values before it stand and the file is read on.
      {"a link not defined",
       "AreaGroup G E.*\nAreaGroupDefaults G -b Squish 2:5020/1 -$m 500\nEchoArea E.ONE @/linux\n",
       {linux_base()}},
      {"a link defined before, in any spelling of its address",
       "Link Uplink\n  Aka 2:5020/1\nAreaGroup G E.*\n"
       "AreaGroupDefaults G -b Squish 2:5020/1.0 -$m 500\nEchoArea E.ONE @/linux\n",
       {linux_base(0, 500)}},
      {"a link defined after, or an Aka without a Link",
       "Aka 2:5020/2\nAreaGroup G E.*\nAreaGroup H F.*\nAreaGroupDefaults G -$m 5 2:5020/2 -p 9\n"
       "AreaGroupDefaults H -$m 6 2:5020/1 -p 9\nLink Uplink\nAka 2:5020/1\n"
       "EchoArea E.ONE @/linux\nEchoArea F.ONE @/linux\n",
       {linux_base(0, 5), linux_base(0, 6)}},
      {"-a with an address of the system or not",
       "Address 2:5020/999\nAreaGroup G E.*\nAreaGroup H F.*\n"
       "AreaGroupDefaults G -$m 5 -a 2:5020/998 -p 9\n"
       "AreaGroupDefaults H -$m 5 -a 2:5020/999 -p 9\n"
       "EchoArea E.ONE @/linux\nEchoArea F.ONE @/linux\n",
       {linux_base(0, 5), linux_base(9, 5)}},
      {"-dupeCheck off, move or del only",
       "AreaGroup G E.*\nAreaGroup H F.*\nAreaGroupDefaults G -$m 5 -dupeCheck maybe -p 9\n"
       "AreaGroupDefaults H -$m 5 -dupeCheck Move -p 9\nEchoArea E.ONE @/linux\n"
       "EchoArea F.ONE @/linux\n",
       {linux_base(0, 5), linux_base(9, 5)}},
      {"an option the tossers do not know",
       "AreaGroup G E.*\nAreaGroup H F.*\nAreaGroupDefaults G -$m 7 -noSuchOption -p 30\n"
       "AreaGroupDefaults H -$m 7 -tinySB -sbadd(2:5020/3) -d \"x y\" -p 30\n"
       "EchoArea E.ONE @/linux\nEchoArea F.ONE @/linux\n",
       {linux_base(0, 7), linux_base(30, 7)}},
      {"a bad value behind the end is not read",
       "AreaGroup G E.*\nAreaGroupDefaults G -$m 7 -x -$m 1,000\nEchoArea E.ONE @/linux\n",
       {linux_base(0, 7)}},
      {"in an area line, unknown words are no end",
       "EchoArea E.ONE @/linux -$m 7 2:5020/1 -noSuchOption -p 30\n", {linux_base(30, 7)}},
      // Pass-through defaults need no path.
      {"pass-through without a path",
       "BadArea B1 @/linux\nEchoAreaDefaults passthrough\nEchoArea RU.ANY\n"
       "EchoArea RU.MORE -d x 2:5020/1\nBadArea BAD\nDupeArea DUPE\nEchoAreaDefaults -b Squish\n"
       "EchoArea E @/linux -$m 3\n",
       {linux_base(0, 3)}},
      {"pass-through group defaults",
       "AreaGroup G RU.*\nAreaGroupDefaults G passthrough\nEchoArea RU.ANY\n", {}},
  });
  // A main file named without a directory: configdir is "./".
  write_file("main", "EchoArea A [configdir]linux\n");
  // Relative on purpose: the directory part of "main" is empty, so [configdir] becomes "./". The
  // node then reads "./linux", since nodes() turns only the full directory name into "@".
  EXPECT_EQ(read_named("main"), ConfigStatus::ok);
  EXPECT_EQ(nodes(), (std::vector<Node>{{"./linux", kLinuxSize}}));
  reset();
  // A link's address with its domain, or with a point that is 0, is the
  // same address; another point is another.
  for (const char* link : {"2:5020/1@fidonet", "2:5020/1.0", "2:5020/1.2"}) {
    // Each spelling stands in the Aka line and is compared with 2:5020/1 in the group defaults. If
    // they are the same address the line is read to its end; if not, it ends at the address,
    // before -$m 500.
    SCOPED_TRACE(link);
    // Written without place(), because the "@" in "2:5020/1@fidonet" belongs to the address and
    // would be replaced by the directory. For the same reason the path is "./linux" and the file
    // is read with read_named().
    write_file("main", std::string("Link U\nAka ") + link +
                           "\nAreaGroup G E.*\nAreaGroupDefaults G -b Squish 2:5020/1 -$m 500\n"
                           "EchoArea E.ONE ./linux\n");
    EXPECT_EQ(read_named("main"), ConfigStatus::ok);
    // Of the three spellings ".2" occurs in "2:5020/1.2" alone. That point is another address, so
    // the limit behind it is not reached and stays 0; the other two give 500.
    const int32_t max = std::string(link).find(".2") == std::string::npos ? 500 : 0;
    EXPECT_EQ(nodes(), (std::vector<Node>{{"./linux", kLinuxSize, 0, max}}));
    reset();
  }
}

TEST_F(FidoconfigReaderTest, IncludesAreReadWhereTheyStand) {
  // Sets P and then uses it, and P keeps its value after the file ends, which areas D and E rely
  // on. The area is a netmail one because its tag C may be defined again when the file is included
  // twice; an echo tag would end the reading.
  write_file("sub/more", place("set P=5\nNetmailArea C @/linux -b Squish -p [P]\n"));
  // Includes sub/more by a name that is right from the scratch directory, although this file is in
  // sub itself.
  write_file("sub/areas", place("EchoArea B @/UPPER -b Squish\ninclude sub/more\n"
                                "EchoArea D @/linux -b Squish -p [P]\n"));
  // The first row passes through three files and back: A from main, B from sub/areas, C with 5
  // days from sub/more, then D with -p [P] and E with -$m [P]. The order of the nodes proves that
  // each file goes on behind its include line. Reading a file twice in a row is allowed, as it is
  // no longer open the second time. The long row needs its 20000 characters read after the buffers
  // were used for the include, and "-p 8" behind them still counts.
  expect_cases({
      {"absolute, and relative to the current directory",
       "EchoArea A @/linux -b Squish\ninclude @/sub/areas\nEchoArea E @/linux -b Squish -$m [P]\n",
       {linux_base(), kUpper, linux_base(5), linux_base(5), linux_base(0, 5)}},
      {"relative to the current directory, not to the including file",
       "include sub/more\n", {linux_base(5)}},
      {"quoted", "include \"@/sub/more\"\n", {linux_base(5)}},
      {"only where the lines are read", "if a == b\ninclude @/sub/areas\nendif\n", {}},
      {"the same file twice, one after the other", "include sub/more\ninclude sub/more\n",
       {linux_base(5), linux_base(5)}},
      {"a condition around an include", "if a == a\ninclude sub/more\nendif\n", {linux_base(5)}},
      {"a long line after an include",
       "include sub/more\nEchoArea L @/UPPER -b Squish -d " + std::string(20000, 'd') +
           " -p 8\nEchoArea M @/UPPER -b Squish\n",
       {linux_base(5), {"@/UPPER", kUpperSize, 8}, kUpper}},
  });
}

// Each row gives the exact message, with the name of the file as the include line wrote it and the
// number of the line. An error in an include therefore begins with "sub/bad" and not with
// "@/sub/bad".
TEST_F(FidoconfigReaderTest, ErrorsNameTheFileAndLineAndEndTheRunBeforeAnyBase) {
  // A plain open of a pipe for reading waits for a writer, and none comes here. The expected
  // answer is "can't open" at the including line.
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  // A second name for the main file. An include loop has to be found by what file is open and not
  // by comparing names, since "link" and "main" differ as text.
  ASSERT_EQ(symlink("main", at("link").c_str()), 0);
  // Closes a loop over two files and a link: main includes this file, which includes main under
  // its other name. The message carries the place of the include that closes the loop.
  write_file("sub/back", place("include @/link\n"));
  write_file("sub/open-if", "if a == a\n");
  write_file("sub/endif", "endif\n");
  write_file("sub/bad", place("\n\nEchoArea X @/x -p 1.5\n"));
  const std::string area = "EchoArea A @/linux -b Squish\n";
  expect_errors({
      {"an include that is not there", area + "include nothere\n" + area, kFailed,
       "@/main(2): can't open nothere\n"},
      {"an include that is a directory", "include @/sub\n", kFailed,
       "@/main(1): can't open @/sub\n"},
      {"an include that is a pipe", "include fifo\n", kFailed, "@/main(1): can't open fifo\n"},
      {"an include that is a device", "include /dev/zero\n", kFailed,
       "@/main(1): can't open /dev/zero\n"},
      {"an include without a name", "include\n", kFailed, "@/main(1): can't open \n"},
      {"an include whose name holds a control character", "include no\x7fthere\n", kFailed,
       "@/main(1): can't open no?there\n"},
      {"a file that includes itself", "\ninclude main\n", kFailed,
       "@/main(2): main is already being read\n"},
      {"by another name", "include link\n", kFailed, "@/main(1): link is already being read\n"},
      {"through another file", "include sub/back\n", kFailed,
       "sub/back(1): @/link is already being read\n"},
      {"a command", area + "EchoArea B @/`whoami` -b Squish\n", kFailed,
       "@/main(2): command in backquotes\n"},
      {"a command in a condition", "if `hostname` == box\nendif\n", kFailed,
       "@/main(1): command in backquotes\n"},
      {"a command in another keyword's line", "Origin `fortune`\n", kFailed,
       "@/main(1): command in backquotes\n"},
      {"an endif after an include closed the if", "if a == a\ninclude sub/endif\nendif\n",
       kFailed, "@/main(3): unmatched endif\n"},
      {"an endif alone", area + "endif\n", kFailed, "@/main(2): unmatched endif\n"},
      {"an else alone", "else\n", kFailed, "@/main(1): unmatched else\n"},
      {"an else after else", "if a == a\nelse\nelse\nendif\n", kFailed,
       "@/main(3): unmatched else\n"},
      {"an elseif alone", "elif a == a\n", kFailed, "@/main(1): unmatched elseif\n"},
      {"an elseif after else", "if a == b\nelse\nelseif a == a\nendif\n", kFailed,
       "@/main(3): unmatched elseif\n"},
      {"no operator", "if a\nendif\n", kFailed, "@/main(1): bad condition\n"},
      {"nothing to test", "if \nendif\n", kFailed, "@/main(1): bad condition\n"},
      {"no if without its blank", "if\nendif\n", kFailed, "@/main(2): unmatched endif\n"},
      {"an unclosed quote", "if \"a == a\nendif\n", kFailed, "@/main(1): bad condition\n"},
      {"ifdef without a name", "ifdef \nendif\n", kFailed, "@/main(1): bad condition\n"},
      {"ifdef with two names", "ifndef a b\nendif\n", kFailed, "@/main(1): bad condition\n"},
      {"a tested elseif", "if a == b\nelseif what\nendif\n", kFailed, "@/main(2): bad condition\n"},
      {"a purge value with a point", "include sub/bad\n", kFailed,
       "sub/bad(3): bad purge value\n"},
      {"defaults of a group no AreaGroup defined", "AreaGroup G X*\nAreaGroupDefaults H -p 1\n",
       kFailed, "@/main(2): unknown group H\n"},
      {"defaults before the group", "AreaGroupDefaults G -p 1\nAreaGroup G X*\n", kFailed,
       "@/main(1): unknown group G\n"},
      {"a type in a group without defaults", "AreaGroup G X*\nEchoArea XA @/linux -b Squish\n",
       kFailed, "@/main(2): option not allowed here\n"},
      {"a limit in a group without defaults", "AreaGroup G X*\nBadArea XA @/linux -$m 5\n",
       kFailed, "@/main(2): option not allowed here\n"},
      {"in the echo area defaults", "EchoAreaDefaults -b Squish -p x\n", kFailed,
       "@/main(1): bad purge value\n"},
      {"in group defaults", "AreaGroup G X*\nAreaGroupDefaults G -$m ten\n", kFailed,
       "@/main(2): bad purge value\n"},
      {"the first line of a continued statement", "\nEchoArea A @/linux \\\n -b Squish \\\n -p x\n",
       kFailed, "@/main(2): bad purge value\n"},
      {"no path", "EchoArea A -b Squish\n", kFailed, "@/main(1): pathname is missing\n"},
      {"a path without a slash", "EchoArea A linux\n", kFailed,
       "@/main(1): pathname is missing\n"},
      {"a tag alone", "NetmailArea N\n", kFailed, "@/main(1): pathname is missing\n"},
      {"a bad area without a path", "BadArea BAD\n", kFailed,
       "@/main(1): pathname is missing\n"},
      {"pass-through defaults do not reach netmail areas",
       "EchoAreaDefaults passthrough\nNetmailArea N\n", kFailed,
       "@/main(2): pathname is missing\n"},
      {"defaults after pass-through ones need a path again",
       "EchoAreaDefaults passthrough\nEchoAreaDefaults\nDupeArea D\n", kFailed,
       "@/main(3): pathname is missing\n"},
      {"the keyword alone", "BadArea\n", kFailed, "@/main(1): pathname is missing\n"},
      {"an echo tag twice", "EchoArea Ab @/linux\nEchoArea aB @/UPPER -b Jam\n", kFailed,
       "@/main(2): area aB defined twice\n"},
      {"an echo and a local tag", "EchoArea A passthrough\nLocalArea \"A\" @/linux\n", kFailed,
       "@/main(2): area A defined twice\n"},
      {"another base type", "EchoArea A @/linux -b Squish2\n", kFailed,
       "@/main(1): bad base type Squish2\n"},
      {"no base type", "EchoArea A @/linux -b\n", kFailed, "@/main(1): bad base type \n"},
      {"a base type in the defaults", "EchoAreaDefaults -b Opus\n", kFailed,
       "@/main(1): bad base type Opus\n"},
  });
  // Purge values that would purge by accident: each alone on an area line.
  const char* const bad_values[][2] = {
      {"a negative purge value", "-b Squish -p -1"},
      {"trailing junk", "-$m 12abc"},
      {"not an octal number", "-p 08"},
      {"no hexadecimal digit", "-p 0x"},
      {"a sign alone", "-p +"},
      {"wide enough to wrap to 1", "-$m 4294967297"},
      {"a quote of another option keeps its quotes", "-a \"x -p 5\""},
      {"thousands", "-b Squish -$m 1,000"},
      {"too large", "-b Squish -p 2147483648"},
      {"far too large", "-b Squish -$m 99999999999999999999999"},
      {"no value", "-b Squish -p"},
      {"an empty quoted value", "-b Squish -p \"\""},
      {"in an area that is not Squish", "-b Jam -$m 10x"},
  };
  // A number must use up its whole word. "08" is octal by its zero and stops before the 8, "0x"
  // stops before the x, "1,000" would give 1. 4294967297 is 2^32 + 1, which 32 bits would turn
  // into 1, and 2147483648 is one above the largest int32_t. In the row with -a the option takes
  // "x with its quote, which leaves -p the word 5", and that is no number. A Jam area's limits are
  // checked too, although it is not handed on.
  for (const auto& [what, options] : bad_values) {
    SCOPED_TRACE(what);
    EXPECT_EQ(read(std::string("EchoArea A @/linux ") + options + "\n"), kFailed);
    EXPECT_EQ(console(), "@/main(1): bad purge value\n");
    expect_nothing_held();
    reset();
  }
  // In group defaults too, though another word there ends the line.
  for (const char* value : {"1,000", "08", "0x", "1e3"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(read(std::string("AreaGroup G X*\nAreaGroupDefaults G -b Squish -$m ") + value +
                   "\n"),
              kFailed);
    EXPECT_EQ(console(), "@/main(2): bad purge value\n");
    expect_nothing_held();
    reset();
  }
}

// The text of the code block of `document` that begins with `first`, or "".
std::string example(const std::string& document, const std::string& first) {
  // The block has to open with a bare fence, without a language behind it, and `first` has to be
  // its whole first line. A README edited in either respect gives "", which the assertions of the
  // caller catch.
  const size_t start = document.find("```\n" + first + "\n");
  if (start == std::string::npos) return "";
  // Skips the three backquotes and the line feed, so the result begins with `first` itself.
  const size_t from = start + 4;
  // Runs up to the closing fence and keeps the line feed before it, so the texts of two blocks can
  // be joined without merging their lines.
  return document.substr(from, document.find("```", from) - from);
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the text just put in, so a `to` that contains `from` is not replaced
  // again and the loop ends. `from` must not be empty, since an empty text is found at every
  // position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The example of the README, the manual page's too: the bases it says are
// packed, by the limits it says.
TEST_F(FidoconfigReaderTest, TheExampleOfTheReadmeGivesTheBasesAndLimitsItNames) {
  const std::string source = VELMORA_SOURCE_DIR;
  std::string readme;
  {
    std::ifstream in(source + "/README.md");
    std::stringstream all;
    all << in.rdbuf();
    readme = all.str();
  }
  // Each file of the example is recognised by the comment with its path in the first line of its
  // block.
  const std::string config = example(readme, "# /etc/fido/config");
  const std::string areas = example(readme, "# /etc/fido/areas");
  // An empty result has no "Address " in it, so this also catches a block that was not found.
  // Without it an empty configuration would be read and the comparison of nodes would be harder to
  // explain.
  ASSERT_NE(config.find("Address "), std::string::npos);
  ASSERT_NE(areas, "");
  ASSERT_EQ(mkdir(at("msgbase").c_str(), 0755), 0);
  // Every base gets a data file, also dupes, jamarea and old, which are not in the expected list.
  // Their absence there must come from the configuration, because a missing file would print a
  // message and the console is expected to be empty.
  for (const char* stem : {"netmail", "bad", "dupes", "linux.ger", "fidonews", "sysop.chat",
                           "jamarea", "old"}) {
    write_file(std::string("msgbase/") + stem + ".sqd", "x");
  }
  write_file("areas", replaced(areas, "/var/spool/fido/msgbase", at("msgbase")));
  // The installed paths are exchanged for those in the scratch directory: first the message bases,
  // then the name of the second file, which the main one has to reach by its new place.
  EXPECT_EQ(read(replaced(replaced(config, "/var/spool/fido/msgbase", at("msgbase")),
                          "/etc/fido/areas", at("areas"))),
            ConfigStatus::ok);
  // The 1 is the size of the one-byte data files; the days and the maximum follow. These numbers
  // have to be changed together with the README's example.
  EXPECT_EQ(nodes(), (std::vector<Node>{{"@/msgbase/netmail", 1, 0, 500},
                                        {"@/msgbase/linux.ger", 1, 60, 300},
                                        {"@/msgbase/fidonews", 1, 365, 1000},
                                        {"@/msgbase/sysop.chat", 1, 60, 100},
                                        {"@/msgbase/bad", 1}}));
  EXPECT_EQ(console(), "");

  // The manual page shows the same lines.
  std::ifstream in(source + "/man/velmora.1");
  std::stringstream all;
  all << in.rdbuf();
  // Roff writes a literal hyphen as "\-". Turned back, the option names can be compared with the
  // README's lines as text.
  const std::string manual = replaced(all.str(), "\\-", "-");
  std::istringstream lines(config + areas);
  // Looks for each line separately and anywhere in the page, so formatting between the lines does
  // not matter. Empty lines are found in any text and check nothing.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(manual.find(line), std::string::npos) << line;
  }
}

// The check covers every byte read, also in comments, in branches not taken and in lines of
// unknown keywords. Text handled up to its NUL would otherwise lose its end unnoticed: "-$m 2",
// NUL, " 0" would look like a limit of 2.
TEST_F(FidoconfigReaderTest, ANulByteAnywhereInAFileReadIsAnError) {
  // Built by count, because a literal "\0" turned into a string would end before its first
  // character. write_file() writes by length, so the byte does reach the disk.
  const std::string nul(1, '\0');
  write_file("sub/nul", "Origin x" + nul + "\n");
  expect_errors({
      {"in a limit", "EchoArea A @/linux -$m 2" + nul + " 0\n", kFailed,
       "@/main(1): NUL byte in line\n"},
      {"in a comment", "EchoArea A @/linux\n# note" + nul + "\n", kFailed,
       "@/main(2): NUL byte in line\n"},
      {"in lines that are not read", "if a == b\n" + nul + nul + "\nendif\n", kFailed,
       "@/main(2): NUL byte in line\n"},
      {"in another program's line, in an include", "include sub/nul\n", kFailed,
       "sub/nul(1): NUL byte in line\n"},
      {"in a continuation", "EchoArea A @/linux \\\n-p 2" + nul + "\n", kFailed,
       "@/main(2): NUL byte in line\n"},
      {"in a last line without a line feed", "EchoArea A @/linux\n" + nul, kFailed,
       "@/main(2): NUL byte in line\n"},
  });
}

TEST_F(FidoconfigReaderTest, AByteOrderMarkAtTheStartOfAnyFileReadIsAnError) {
  // The three bytes are the UTF-8 form of the mark.
  const std::string mark = "\xEF\xBB\xBF";
  // The mark stands before a comment, so the error cannot come from an unknown keyword; the start
  // of an include is checked like that of the main file.
  write_file("sub/marked", mark + "# areas\n");
  write_file("sub/late", "# areas\n" + mark + "EchoArea X ./linux\n");
  expect_errors({
      {"before the first area", mark + "EchoArea A @/linux\n", kFailed,
       "@/main(1): byte order mark\n"},
      {"alone", mark, kFailed, "@/main(1): byte order mark\n"},
      {"in an include", "EchoArea A @/linux\n\ninclude sub/marked\n", kFailed,
       "sub/marked(1): byte order mark\n"},
  });
  // Elsewhere it only makes its line another program's.
  expect_cases({{"in a later line", "include sub/late\nEchoArea A @/linux\n", {linux_base()}}});
}

// Checks area_named(), which is told of areas that the patterns leave out or whose data file is
// missing. A caller can so tell a configuration with nothing to pack from patterns that fit
// nothing.
TEST_F(FidoconfigReaderTest, TellsOfEveryAreaToPackSelectedOrNot) {
  struct Case {
    const char* text;
    std::vector<std::string> patterns;
    // The expected number of area_named() calls. In the third row A, N, O and B give 4, and of the
    // two dupe areas the last one counts, which makes 5, although the pattern selects none and N
    // has no data file. In the second row each area falls out by its type, a pass-through,
    // -noPack, a branch not read, or B2 of type Msg taking the place of B1.
    int named;
  };
  const Case cases[] = {
      {"", {}, 0},
      {"Address 2:5020/1\nEchoArea J @/linux -b Jam\nEchoArea P passthrough\n"
       "EchoArea N @/linux -noPack\nif [module]==hpt\nEchoArea H @/linux\nendif\n"
       "BadArea B1 @/linux\nBadArea B2 @/linux -b Msg\nEchoAreaDefaults passthrough\n"
       "EchoArea RU.ANY\n",
       {}, 0},
      {"EchoArea A @/linux\nNetmailArea N @/missing\nEchoArea O @/linux\nBadArea B @/linux\n"
       "DupeArea D1 @/linux\nDupeArea D2 @/UPPER\n",
       {"none"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text, c.patterns), ConfigStatus::ok);
    // Read before reset(), which sets the counter back to 0.
    EXPECT_EQ(list_.named(), c.named);
    reset();
  }
}

TEST_F(FidoconfigReaderTest, ErrorsLeaveTheBasesFoundBeforeThemToTheRunThatEnds) {
  // The nodes appended before the error are the run's to give back; none
  // is processed (the run ends), but they must be there to be released.
  EXPECT_EQ(read("EchoArea A @/linux -b Squish\nendif\n"), ConfigStatus::failed);
  EXPECT_EQ(nodes(), std::vector<Node>{linux_base()});
}

TEST_F(FidoconfigReaderTest, NestingIsBoundedForIncludesAndConditions) {
  // Sixteen files deep is allowed; the seventeenth is refused.
  for (int i = 2; i < 17; ++i) {
    // Builds a chain in which each file includes the next. The main file is number 1, so sub/n2 is
    // the second file open and sub/n16 the sixteenth.
    write_file("sub/n" + std::to_string(i), "include sub/n" + std::to_string(i + 1) + "\n");
  }
  // Takes the place of the link the loop wrote, so the chain ends at the sixteenth file, and its
  // area shows that the file was read.
  write_file("sub/n16", place("EchoArea A @/linux -b Squish\n"));
  EXPECT_EQ(read("include sub/n2\n"), ConfigStatus::ok);
  EXPECT_EQ(nodes(), std::vector<Node>{linux_base()});
  reset();
  write_file("sub/n16", "include sub/n17\n");
  // The seventeenth file exists, so the refusal comes from the depth and not from a name that
  // can't be opened.
  write_file("sub/n17", "");
  EXPECT_EQ(read("include sub/n2\n"), ConfigStatus::failed);
  EXPECT_EQ(console(), "sub/n16(1): includes nested too deeply\n");
  expect_nothing_held();
  reset();

  std::string deep;
  // With 64 conditions open at once the area inside is still read.
  for (int i = 0; i < 64; ++i) deep += "if a == a\n";
  deep += "EchoArea A @/linux -b Squish\n";
  for (int i = 0; i < 64; ++i) deep += "endif\n";
  EXPECT_EQ(read(deep), ConfigStatus::ok);
  EXPECT_EQ(nodes(), std::vector<Node>{linux_base()});
  reset();
  EXPECT_EQ(read("if a == b\n" + deep + "endif\n"), ConfigStatus::failed);
  EXPECT_EQ(console(), "@/main(65): conditions nested too deeply\n");
}

TEST_F(FidoconfigReaderTest, LinesLongerThanTheBufferEndTheReadingAsLongLines) {
  const std::string area = "EchoArea A @/linux -b Squish\n";
  // As long as the whole buffer, so it does not fit even without its line feed.
  const std::string huge(kTextSize, 'x');
  write_file("sub/long", huge + "\n");
  write_file("sub/long-free", place(area));
  expect_errors({
      {"one line", area + huge + "\n" + area, kLongLine, "@/main(2): line too long\n"},
      {"a last line without a line feed", area + huge, kLongLine, "@/main(2): line too long\n"},
      // Named by the line where the statement begins.
      {"a line that continues", area + "\n" + std::string(kTextSize / 2, 'x') + " \\\n" +
                                    std::string(kTextSize / 2, 'x') + "\n",
       kLongLine, "@/main(3): line too long\n"},
      {"in an include", "\ninclude sub/long\n", kLongLine, "sub/long(1): line too long\n"},
      {"after an include", "include sub/long-free\n" + huge + "\n", kLongLine,
       "@/main(2): line too long\n"},
      {"in lines that are not read", "if a == b\n" + huge + "\nendif\n", kLongLine,
       "@/main(2): line too long\n"},
  });
  // A line of the buffer's length less one fits, and so does a statement
  // whose comment takes most of it.
  EXPECT_EQ(read(std::string(kTextSize - 1, '#') + "\n" + area +
                 "EchoArea B @/UPPER -b Squish #" + std::string(kTextSize - 100, 'c') + "\n"),
            ConfigStatus::ok);
  // B's line has 29 characters besides the directory and the run of c's, and 100 are kept free, so
  // the line fits while the directory's name has at most 70 characters.
  EXPECT_EQ(nodes(), (std::vector<Node>{linux_base(), kUpper}));
}

TEST_F(FidoconfigReaderTest, VariablesCannotGrowBeyondTheirBounds) {
  // A value that doubles every line fills the store before any line grows
  // too long.
  std::string doubling = "set A=xxxxxxxxxxxxxxxx\n";
  for (int i = 0; i < 16; ++i) doubling += "set A=[A][A]\n";
  expect_errors({{"a doubling variable", doubling, kFailed,
                  "@/main(13): too many variables and groups\n"}});
  // The environment is not bounded by the store: a line of its values is
  // bounded by the buffer.
  host_.set_env("BIG", std::string(kTextSize / 4, 'b').c_str());
  // Four values of 65536 characters are 262144, the whole buffer, and the rest of the line comes
  // on top.
  expect_errors({{"environment values", "EchoArea A [BIG][BIG][BIG][BIG] -b Squish\n", kFailed,
                  "@/main(1): line too long with its variables\n"}});
  // Three of the values, 196608 characters, leave room for the rest of the area line, and the two
  // in the condition fit as well. The path is then long but legal, and the only complaint is that
  // its data file is missing.
  EXPECT_EQ(read("EchoArea A @/lin[BIG]ux -b Squish -d [BIG][BIG]\nif [BIG] == [BIG]\nendif\n"),
            ConfigStatus::ok);
  EXPECT_EQ(console(), "@/lin" + std::string(kTextSize / 4, 'b') + "ux.SqD not found\n");
  reset();
  // A condition grows from behind its keyword, and has that much less room
  // in the buffer.
  host_.set_env("MOST", std::string(kTextSize - 600, 'm').c_str());
  // The value alone would leave 600 characters free. Behind 1000 blanks it ends at 262544, beyond
  // the 262144 of the buffer.
  expect_errors({{"a condition far into its line", std::string(1000, ' ') + "if [MOST] == x\nendif\n",
                  kFailed, "@/main(1): line too long with its variables\n"}});
}

// Lines cut by the end of the buffer must be joined without losing or repeating any part. Each
// area carries its own number as -$m, so a line that is lost, doubled or out of order shows in the
// list.
TEST_F(FidoconfigReaderTest, LongFilesAreReadWholeAcrossTheBufferAndIncludes) {
  // Areas numbered by their -$m, lines of varied length, more than three
  // buffers of them, with includes of a short file spread among them.
  write_file("sub/one", place("NetmailArea ONE @/UPPER -b Squish\n"));
  std::string text;
  std::vector<Node> expected;
  // Three times 262144 plus 1000 makes the text end in a fourth buffer at least; the directory put
  // in for each "@" makes the file longer still.
  for (int i = 0; text.size() < 3 * kTextSize + 1000; ++i) {
    // The padding runs from 0 to 60 characters, 37 for i = 1 and 13 for i = 2, so the ends of the
    // buffer fall at different places within a line. It is in the comment and does not change the
    // area.
    text += "EchoArea TAG" + std::to_string(i) + " @/linux -b Squish -$m " + std::to_string(i) +
            " # " + std::string(static_cast<size_t>(i * 37 % 61), 'p') + "\n";
    expected.push_back(linux_base(0, i));
    // An include after every 2000 areas makes the reader leave the main file and find its place
    // again. The included area is a netmail one, whose tag may repeat.
    if (i % 2000 == 1999) {
      text += "include sub/one\n";
      expected.push_back(kUpper);
    }
  }
  EXPECT_EQ(read(text), ConfigStatus::ok);
  EXPECT_EQ(nodes(), expected);
  EXPECT_EQ(console(), "");
  expect_nothing_held();
  reset();
  // The tags of all those lines are still known: one of the first ones
  // again is found after the table has grown many times.
  const auto lines = static_cast<unsigned>(std::count(text.begin(), text.end(), '\n'));
  // tag7 collides with TAG7 from the eighth line: letter case does not count, and echo and local
  // areas share their tags. The line number also checks the count over the whole text, as the
  // added line is the one after its last line feed.
  EXPECT_EQ(read(text + "LocalArea tag7 @/UPPER\n"), ConfigStatus::failed);
  EXPECT_EQ(console(), "@/main(" + std::to_string(lines + 1) + "): area tag7 defined twice\n");
  expect_nothing_held();
}

TEST_F(FidoconfigReaderTest, UnreadableFilesAndShortMemoryEndTheRunWith4) {
  // For the main file there is no including line, so the message has no file and number in front.
  EXPECT_EQ(read_named(at("none")), ConfigStatus::failed);
  EXPECT_EQ(console(), "can't open @/none\n");
  reset();
  // A directory, a pipe and a device: each can be named but is no regular file. The pipe would
  // block a plain open, and the device has no end.
  for (const char* name : {"sub", "fifo-main", "/dev/zero"}) {
    if (std::string(name) == "fifo-main") {
      ASSERT_EQ(mkfifo(at(name).c_str(), 0644), 0);
    }
    const std::string path = name[0] == '/' ? name : at(name);
    EXPECT_EQ(read_named(path), ConfigStatus::failed) << name;
    // Compared without the "@" form, because the expected text is built from the real path, and
    // /dev/zero is outside the scratch directory.
    EXPECT_EQ(host_.console(), "can't open " + path + "\n");
    expect_nothing_held();
    reset();
  }

  write_file("sub/areas", place("EchoArea B @/UPPER -b Squish\n"));
  struct Fault {
    const char* what;
    HostOp op;
    const char* path;  // the file whose call fails
    std::string console;
  };
  // A read that fails names the file alone. Failing to learn what an include is counts as not
  // being able to open it, and is reported at the including line.
  const Fault faults[] = {
      {"reading the main file", HostOp::read_at, "main", "@/main read error\n"},
      {"reading an include", HostOp::read_at, "areas", "sub/areas read error\n"},
      {"what an include is", HostOp::file_info, "areas", "@/main(2): can't open sub/areas\n"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    host_.fail_on_path(f.op, f.path, 1, HostStatus::error);
    EXPECT_EQ(read("EchoArea A @/linux -b Squish\ninclude sub/areas\n"), ConfigStatus::failed);
    EXPECT_EQ(console(), f.console);
    expect_nothing_held();
    reset();
  }
  // Rereading the main file after the include.
  host_.fail_on_path(HostOp::read_at, "main", 2, HostStatus::error);
  // The second read of the main file fails. The buffer was used for the include in between, so
  // even this short file has to be read again. The area of the include is already listed, the one
  // behind it is not.
  EXPECT_EQ(read("include sub/areas\nEchoArea A @/linux -b Squish\n"), ConfigStatus::failed);
  EXPECT_EQ(console(), "@/main read error\n");
  EXPECT_EQ(nodes(), std::vector<Node>{kUpper});
  reset();

  // Every allocation of a reading in turn: the main file's name, the
  // store, the two blocks of the system's addresses, the two blocks of the
  // tags, a node, the include's name, a node.
  const std::string text =
      "Address 2:5020/1\nEchoArea A @/linux -b Squish\ninclude sub/areas\n";
  // The nine numbers follow the list above; a reader that allocates more or less needs another
  // bound. Numbers 7 and 9 fail in the list's own add_area(), which prints the message itself, so
  // the reader must not print a second one.
  for (int nth = 1; nth <= 9; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    host_.fail(HostOp::allocate, nth, HostStatus::error);
    EXPECT_EQ(read(text), ConfigStatus::low_memory);
    EXPECT_EQ(console(), "low memory\n");
    expect_nothing_held();
    reset();
  }
  // Without a fault the same text succeeds, which shows that nothing of the nine failed readings
  // stays behind.
  EXPECT_EQ(read(text), ConfigStatus::ok);
  EXPECT_EQ(nodes(), (std::vector<Node>{linux_base(), kUpper}));
}

TEST_F(FidoconfigReaderTest, NoFileStaysOpenWhereverTheReadingEnds) {
  // The main file includes sub/n2, which includes sub/n3, which includes
  // sub/n4 after an area: up to four files are open when the reading ends.
  write_file("sub/n2", "include sub/n3\n");
  write_file("sub/n3", place("EchoArea A @/linux -b Squish\ninclude sub/n4\n"));
  const std::string text = "include sub/n2\nEchoArea B @/UPPER -b Squish\n";
  struct Way {
    const char* what;
    const char* n4;  // the innermost file's text
    HostOp op;         // a call that fails, on the file named `path`
    const char* path;  // null: none fails
    // Which call on that file fails: 1 is the first, 2 the one after a nested include has ended.
    // It is not used when no path is given.
    int nth;
    ConfigStatus status;
    std::string console;
  };
  // The rows end the reading at different depths: before the main file is read, in the innermost
  // file, on the way back in sub/n3 and in main, and at the regular end. In the loop row sub/n4
  // includes sub/n2, which is open two levels above it, so the whole chain of open files has to be
  // searched and not just the including one.
  const Way ways[] = {
      {"what the main file is", "", HostOp::file_info, "main", 1, kFailed, "can't open @/main\n"},
      {"what the innermost include is", "", HostOp::file_info, "n4", 1, kFailed,
       "sub/n3(2): can't open sub/n4\n"},
      {"reading the innermost include", "", HostOp::read_at, "n4", 1, kFailed,
       "sub/n4 read error\n"},
      {"rereading an include after the one it holds", "", HostOp::read_at, "n3", 2, kFailed,
       "sub/n3 read error\n"},
      {"rereading the main file after the includes", "", HostOp::read_at, "main", 2, kFailed,
       "@/main read error\n"},
      {"an include loop three files deep", "include sub/n2\n", HostOp::read_at, nullptr, 0,
       kFailed, "sub/n4(1): sub/n2 is already being read\n"},
      {"an error in the innermost include", "endif\n", HostOp::read_at, nullptr, 0, kFailed,
       "sub/n4(1): unmatched endif\n"},
      {"the end of every file", "", HostOp::read_at, nullptr, 0, ConfigStatus::ok, ""},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    write_file("sub/n4", w.n4);
    if (w.path != nullptr) host_.fail_on_path(w.op, w.path, w.nth, HostStatus::error);
    EXPECT_EQ(read(text), w.status);
    EXPECT_EQ(console(), w.console);
    expect_nothing_held();
    reset();
  }
}

// A name that is given wins over everything. An empty one means that FIDOCONFIG is used if it has
// a value, and /etc/fido/config if not. The first line needs FIDOCONFIG to be undefined, which the
// environment set up by the fixture provides.
TEST_F(FidoconfigReaderTest, TheFileOfDashCIsNamedOrFromTheEnvironment) {
  EXPECT_STREQ(fidoconfig_name(host_, ""), "/etc/fido/config");
  EXPECT_STREQ(fidoconfig_name(host_, "mine"), "mine");
  // Set but empty is treated like not set, so the reader is not sent to a file without a name.
  host_.set_env("FIDOCONFIG", "");
  EXPECT_STREQ(fidoconfig_name(host_, ""), "/etc/fido/config");
  host_.set_env("FIDOCONFIG", "/home/fido/config");
  EXPECT_STREQ(fidoconfig_name(host_, ""), "/home/fido/config");
  EXPECT_STREQ(fidoconfig_name(host_, "mine"), "mine");
}

}  // namespace
}  // namespace velmora
