#include "config/config_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config_test_support.h"

namespace velmora {
namespace {

// One configuration line, the patterns given, and what reading it gives.
struct LineCase {
  const char* line;  // without its line end
  std::vector<std::string> patterns;
  std::vector<Node> expected;  // empty: no node
  const char* console;
};

class ConfigReaderTest : public ConfigTestBase {
 protected:
  // Writes `content` (with "@" placed) as the configuration file and reads it.
  ConfigStatus read(const std::string& content, bool area_list,
                    std::vector<std::string> patterns = {}) {
    write_file("areas.cfg", place(content));
    return read_named(at("areas.cfg"), area_list, std::move(patterns));
  }

  ConfigStatus read_named(const std::string& name, bool area_list,
                          std::vector<std::string> patterns) {
    char** pattern_words = words(std::move(patterns));
    return read_config_file(host_, buffers_, list_, name.c_str(), area_list, pattern_words,
                            word_count());
  }

  // Area lines of varied lengths, "-$m<i>" numbering them, up to exactly
  // `total` bytes; the last line is a comment that fills the rest.
  std::string numbered_areas(size_t total, int* count) const {
    std::string text;
    int i = 0;
    for (;;) {
      std::string line = "EchoArea TAG" + std::to_string(i) + " " + dir_ + "/linux -$m" +
                         std::to_string(i) + " ; " +
                         std::string(static_cast<size_t>(i * 37 % 61), 'p') + "\n";
      if (text.size() + line.size() + 2 > total) break;
      text += line;
      ++i;
    }
    // Appended piece by piece: a concatenation here trips a false warning
    // of g++ 12 at -O3.
    const size_t fill = total - text.size() - 2;
    text += ';';
    text.append(fill, 'f');
    text += '\n';
    *count = i;
    return text;
  }

  // Reads `content` and expects the reading to fail once `nodes` areas are
  // handed on and `shown` is printed, with no file left open.
  void expect_failed_read(const std::string& content, bool area_list,
                          std::vector<std::string> patterns, size_t nodes_before,
                          const std::string& shown) {
    EXPECT_EQ(read(content, area_list, std::move(patterns)), ConfigStatus::failed);
    EXPECT_EQ(nodes().size(), nodes_before);
    EXPECT_EQ(console(), shown);
    EXPECT_EQ(host_.open_handles(), 0u);
    reset();
  }

  // Reads each case as a one-line file, once ending in LF, once in CR LF.
  void expect_lines(const std::vector<LineCase>& cases, bool area_list) {
    for (const LineCase& c : cases) {
      for (const char* ending : {"\n", "\r\n"}) {
        SCOPED_TRACE(std::string("line \"") + c.line + "\" ending " +
                     (ending[0] == '\r' ? "CR LF" : "LF"));
        EXPECT_EQ(read(std::string(c.line) + ending, area_list, c.patterns), ConfigStatus::ok);
        EXPECT_EQ(nodes(), c.expected);
        EXPECT_EQ(console(), c.console);
        EXPECT_EQ(host_.open_handles(), 0u);
        reset();
      }
    }
  }
};

TEST_F(ConfigReaderTest, ReadsSquishConfigLines) {
  const Node linux{"@/linux", kLinuxSize};
  auto with = [&](int32_t days, int32_t max, int32_t skip) {
    Node n = linux;
    n.days = days;
    n.max = max;
    n.skip = skip;
    return n;
  };
  const std::vector<LineCase> cases = {
      // The four area keywords, in any case, with any separators.
      {"echoarea LINUX @/linux -$", {}, {linux}, ""},
      {"EchoArea LINUX @/linux -$", {}, {linux}, ""},
      {"  NETAREA\tLINUX \t @/linux\t\t-$d3  ", {}, {with(3, 0, 0)}, ""},
      {"badarea BAD @/linux -$", {}, {linux}, ""},
      {"dupearea DUPES @/linux -$", {}, {linux}, ""},
      // Not area lines of a Squish base.
      {"localarea LINUX @/linux -$", {}, {}, ""},
      {"echoareax LINUX @/linux -$", {}, {}, ""},
      {"; echoarea LINUX @/linux -$", {}, {}, ""},
      {"$@/linux LINUX", {}, {}, ""},
      {"echoarea", {}, {}, ""},
      {"echoarea LINUX", {}, {}, ""},
      {"echoarea LINUX @/linux", {}, {}, ""},
      {"echoarea LINUX @/linux -p -x", {}, {}, ""},
      {"echoarea LINUX @/linux -p-$m5", {}, {}, ""},
      {"echoarea LINUX @/linux -$m500 -0", {}, {}, ""},
      {"echoarea LINUX @/linux -0 -$m500", {}, {}, ""},
      {"echoarea LINUX @/linux -$m500 ; kept as -0 for now", {}, {}, ""},
      // The purge values: the first letter after each "-$" counts.
      {"echoarea LINUX @/linux -$m500 -$d30 -$s10", {}, {with(30, 500, 10)}, ""},
      {"echoarea LINUX @/linux -$M500 -$D30 -$S10", {}, {with(30, 500, 10)}, ""},
      {"echoarea LINUX @/linux -$m 500", {}, {with(0, 500, 0)}, ""},
      {"echoarea LINUX @/linux -$x5", {}, {linux}, ""},
      {"echoarea LINUX @/linux -$m500 -$m200", {}, {with(0, 200, 0)}, ""},
      {"echoarea LINUX @/linux -$m500 -$mx", {}, {with(0, 0, 0)}, ""},
      {"echoarea LINUX @/linux -$m500s10", {}, {with(0, 500, 0)}, ""},
      {"echoarea LINUX @/linux -$m500D3 -$s2M9", {}, {with(0, 500, 2)}, ""},
      {"echoarea LINUX @/linux -$m-5 -$s+7", {}, {with(0, -5, 7)}, ""},
      // Whole numbers in range; no digit is 0, whatever follows.
      {"echoarea LINUX @/linux -$m2147483647 -$s-2147483647", {}, {with(0, 2147483647, -2147483647)},
       ""},
      {"echoarea LINUX @/linux -$d0000000000030", {}, {with(30, 0, 0)}, ""},
      {"echoarea LINUX @/linux -$m -$d30", {}, {with(30, 0, 0)}, ""},
      {"echoarea LINUX @/linux -$m500 -$m,5 -$s", {}, {with(0, 0, 0)}, ""},
      {"echoarea LINUX @/linux -$m5 -$x1,000", {}, {with(0, 5, 0)}, ""},
      // A typo in a line the run does not take is not looked at.
      {"echoarea OTHER @/linux -$m1,000", {"linux"}, {}, ""},
      {"echoarea LINUX @/linux -$m1,000 -0", {}, {}, ""},
      {"localarea LINUX @/linux -$m1,000", {}, {}, ""},
      {"echoarea LINUX @/linux -p -$ -$d9 ; -$s4", {}, {with(9, 0, 4)}, ""},
      // Patterns select by tag, before the data file is looked for.
      {"echoarea Linux.Dev @/linux -$", {"linux.*"}, {linux}, ""},
      {"echoarea OTHER @/linux -$", {"linux.*"}, {}, ""},
      {"echoarea OTHER @/missing -$", {"linux.*"}, {}, ""},
      // The data file in another case on disk; missing, a directory or a
      // device is not found, named by the completed path.
      {"echoarea UP @/UPPER -$", {}, {{"@/UPPER", kUpperSize}}, ""},
      {"echoarea GONE @/missing -$m5", {}, {}, "@/missing.SqD not found\n"},
      {"echoarea DIR @/adir -$", {}, {}, "@/adir.SqD not found\n"},
      {"echoarea DEV @/null -$", {}, {}, "@/null.SqD not found\n"},
  };
  expect_lines(cases, false);
}

TEST_F(ConfigReaderTest, ABadPurgeValueInASelectedAreaEndsTheReadingAtItsLine) {
  // Each value as the third line, behind an area that is taken and one
  // whose data file is missing: what they print comes first.
  const char* values[] = {
      "-$m1,000",     "-$m1.5",     "-$m1e3",      "-$d1,5",         "-$M1.5",
      "-$s10x",       "-$m 1,000",  "-$m5-$s3",    "-$m2147483648",  "-$m-2147483648",
      "-$d4294967297", "-$s99999999999999999999", "-$m500 -$d1.5", "-$m500 ; was -$m1,000",
      "-$d7\x80",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    const std::string content = std::string("echoarea A @/linux -$m1\r\n"
                                            "echoarea B @/missing -$m2\n"
                                            "echoarea C @/linux ") +
                                value +
                                "\n"
                                "echoarea D @/UPPER -$m4\n";
    expect_failed_read(content, false, {"[a-c]"}, 1,
                       "@/missing.SqD not found\n@/areas.cfg(3): bad purge value\n");
  }
  // The data file need not stand, and the name is the one given.
  write_file("typo.cfg", place("echoarea GONE @/missing -$m1,000\n"));
  EXPECT_EQ(read_named(at("./typo.cfg"), false, {}), ConfigStatus::failed);
  EXPECT_EQ(console(), "@/./typo.cfg(1): bad purge value\n");
  reset();

  // Lines are counted across the blocks the file is read in, a line cut
  // by a block's end counted once.
  int count = 0;
  std::string big = numbered_areas(3 * kTextSize + 12345, &count);
  big += "echoarea LAST @/linux -$d1.5\n";
  expect_failed_read(big, false, {}, static_cast<size_t>(count),
                     "@/areas.cfg(" + std::to_string(count + 2) + "): bad purge value\n");
}

TEST_F(ConfigReaderTest, ANulByteAnywhereEndsTheReadingAtItsLine) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    bool area_list;
    std::string content;
    size_t nodes;  // taken before the line
    const char* console;
  };
  const std::string area = "echoarea A @/linux -$m1\n";
  const std::string listed = "$@/linux A\n";
  const Case cases[] = {
      {"a blank of a purge value", false, area + "echoarea B @/linux -$m 2\0 0\n"s + area, 1,
       "@/areas.cfg(2): NUL byte in line\n"},
      {"a comment", false, area + "\n; old\0 areas\n"s + area, 1,
       "@/areas.cfg(3): NUL byte in line\n"},
      {"another program's keyword", false, "Origin \0\0\0\r\n"s + area, 0,
       "@/areas.cfg(1): NUL byte in line\n"},
      {"before the carriage return", false, area + area + "echoarea C @/linux -$\0\r\n"s, 2,
       "@/areas.cfg(3): NUL byte in line\n"},
      {"an area the patterns leave out", false, area + "echoarea OTHER @/missing -$\0\n"s, 1,
       "@/areas.cfg(2): NUL byte in line\n"},
      {"behind the last line feed, after every line", false,
       area + "echoarea B @/missing -$\n" + area + "\0\0\0\0"s, 2,
       "@/missing.SqD not found\n@/areas.cfg(4): NUL byte in line\n"},
      {"a file of nothing else", false, std::string(1000, '\0'), 0,
       "@/areas.cfg(1): NUL byte in line\n"},
      {"the list's first line", true, "My BBS\0\n"s + listed, 0,
       "@/areas.cfg(1): NUL byte in line\n"},
      {"an area of the list", true, listed + "$@/linux\0B\n"s, 1,
       "@/areas.cfg(2): NUL byte in line\n"},
      {"behind the list's last line feed", true, listed + "$@/linux B\0"s, 1,
       "@/areas.cfg(2): NUL byte in line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_failed_read(c.content, c.area_list, {"A", "B", "C"}, c.nodes, c.console);
  }
}

TEST_F(ConfigReaderTest, ANulByteIsFoundInEveryBlockAndInALineThatFillsTheBuffer) {
  struct Case {
    const char* what;
    std::string content;
    size_t nodes;
    std::string console;
  };
  int count = 0;
  const std::string big = numbered_areas(2 * kTextSize + 777, &count);
  // The first line cut by the first block's end.
  const size_t cut = big.rfind('\n', kTextSize - 1) + 1;
  const int before_cut = static_cast<int>(std::count(big.begin(), big.begin() + cut, '\n'));
  std::vector<Case> cases = {
      {"in the last block", big + std::string("\0\n", 2), static_cast<size_t>(count),
       "@/areas.cfg(" + std::to_string(count + 2) + "): NUL byte in line\n"},
      {"no line feed in the whole buffer", std::string(kTextSize + 10, '\0'), 0,
       "@/areas.cfg(1): NUL byte in line\n"},
      {"the only feed first", std::string("\n").append(kTextSize, '\0'), 0,
       "@/areas.cfg(2): NUL byte in line\n"},
      {"a long line behind an area",
       place("echoarea A @/linux -$\n") + std::string(1000, 'x') + std::string(1, '\0') +
           std::string(kTextSize, 'x'),
       1, "@/areas.cfg(2): NUL byte in line\n"},
  };
  // A NUL early in the line the first block's end cuts, which is carried
  // over into the second.
  std::string in_cut_line = big;
  in_cut_line[cut + 2] = '\0';
  cases.push_back({"in the line the first block cut", in_cut_line,
                   static_cast<size_t>(before_cut),
                   "@/areas.cfg(" + std::to_string(before_cut + 1) + "): NUL byte in line\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_failed_read(c.content, false, {}, c.nodes, c.console);
  }
}

TEST_F(ConfigReaderTest, ReadsAreaListLines) {
  const Node linux{"@/linux.SqD", kLinuxSize};
  const std::vector<LineCase> cases = {
      {"$@/linux LINUX", {}, {linux}, ""},
      {"$ @/linux LINUX", {}, {linux}, ""},
      {"  $@/linux\tLINUX  more words -$m5", {}, {linux}, ""},
      {"$@/UPPER UP", {}, {{"@/UPPER.SqD", kUpperSize}}, ""},
      // Patterns: a line without a tag is taken whatever they say.
      {"$@/linux linux.dev", {"LINUX.*"}, {linux}, ""},
      {"$@/linux OTHER", {"LINUX.*"}, {}, ""},
      {"$@/linux", {"NO.SUCH.TAG"}, {linux}, ""},
      {"$@/missing OTHER", {"LINUX.*"}, {}, ""},
      // Not an area line.
      {"@/linux LINUX", {}, {}, ""},
      {"; $@/linux LINUX", {}, {}, ""},
      {"echoarea LINUX @/linux -$", {}, {}, ""},
      // Not found.
      {"$@/missing LINUX", {}, {}, "@/missing.SqD not found\n"},
      {"$@/adir", {}, {}, "@/adir.SqD not found\n"},
      {"$ @/null NULL", {}, {}, "@/null.SqD not found\n"},
  };
  expect_lines(cases, true);
}

TEST_F(ConfigReaderTest, HandsOnTheNameTheDataFileWasFoundUnderLookedUpOnce) {
  struct Case {
    const char* line;
    bool area_list;
    const char* path;       // the node's path, "@" the directory
    const char* data_file;  // the name its data file stands under
  };
  const Case cases[] = {
      {"echoarea L @/LINUX -$", false, "@/LINUX", "@/linux.sqd"},
      {"echoarea U @/upper -$", false, "@/upper", "@/UPPER.SQD"},
      // A squish.cfg path is the base's without its ending, even when it
      // ends like a data file: the file found is the one the engine opens.
      {"echoarea E @/echo.sqd -$", false, "@/echo.sqd", "@/echo.sqd.SQD"},
      {"$@/Linux", true, "@/Linux.SqD", "@/linux.sqd"},
      // Of two spellings, the one every base's name tries first: the exact
      // name, then all lower case.
      {"$@/Twin", true, "@/Twin.SqD", "@/twin.sqd"},
      {"echoarea T @/Twin -$", false, "@/Twin", "@/Twin.sqd"},
  };
  write_file("echo.sqd", "not this one");
  write_file("echo.sqd.SQD", "xy");
  write_file("Twin.sqd", "x");
  write_file("twin.sqd", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const int lookups = host_.calls(HostOp::resolve_name);
    EXPECT_EQ(read(std::string(c.line) + "\n", c.area_list), ConfigStatus::ok);
    EXPECT_EQ(host_.calls(HostOp::resolve_name), lookups + 1);
    ASSERT_EQ(nodes().size(), 1u);
    EXPECT_EQ(nodes()[0].path, c.path);
    ASSERT_EQ(list_.data_files().size(), 1u);
    EXPECT_EQ(list_.data_files()[0], place(c.data_file));
    EXPECT_EQ(console(), "");
    reset();
  }
}

TEST_F(ConfigReaderTest, MarksThePatternsThatSelectAnAreaTheDialectTakes) {
  struct Case {
    bool area_list;
    const char* content;
    std::vector<std::string> patterns;
    std::vector<bool> marks;
  };
  const Case cases[] = {
      // An area without its data file is still one the dialect takes.
      {false,
       "echoarea LINUX @/linux -$\n"
       "echoarea GONE @/missing -$m5\n"
       "echoarea PASS @/linux -$ -0\n"
       "echoarea JAM @/linux -j\n"
       "localarea LOCAL @/linux -$\n"
       "echoarea NOOPT @/linux\n",
       {"linux", "gone", "pass", "jam", "local", "noopt", "?o*", "*"},
       {true, true, false, false, false, false, true, true}},
      // A line without a tag is taken without asking the patterns.
      {true,
       "$@/linux LINUX\n"
       "$@/missing GONE\n"
       "$@/UPPER\n"
       "echoarea JAM @/linux -$\n",
       {"linux", "gone", "upper", "jam"},
       {true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area_list ? "area list" : "squish.cfg");
    bool marks[8];
    buffers_.pattern_marks = marks;
    EXPECT_EQ(read(c.content, c.area_list, c.patterns), ConfigStatus::ok);
    EXPECT_EQ(std::vector<bool>(marks, marks + c.marks.size()), c.marks);
    EXPECT_EQ(console(), "@/missing.SqD not found\n");
    EXPECT_EQ(list_.missing(), 1);
    reset();
  }
}

TEST_F(ConfigReaderTest, TellsOfEveryAreaTheDialectTakesSelectedOrNot) {
  struct Case {
    bool area_list;
    const char* content;
    std::vector<std::string> patterns;
    int named;
  };
  const Case cases[] = {
      {false, "", {}, 0},
      {false, "; comment\nOrigin x\nlocalarea L @/linux -$\nechoarea J @/linux -j\n"
              "echoarea P @/linux -$ -0\nechoarea N @/linux\n", {}, 0},
      {false, "echoarea A @/linux -$\nnetarea G @/missing -$m5\n", {}, 2},
      {false, "echoarea A @/linux -$\nbadarea B @/linux -$\n", {"none"}, 2},
      {true, "My BBS\n/jam/x X\n", {}, 0},
      {true, "My BBS\n$@/linux A\n$@/missing\n$@/UPPER U\n", {"none"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(read(c.content, c.area_list, c.patterns), ConfigStatus::ok);
    EXPECT_EQ(list_.named(), c.named);
    reset();
  }
}

TEST_F(ConfigReaderTest, AByteOrderMarkAtTheStartEndsTheReadingAtLine1) {
  const std::string mark = "\xEF\xBB\xBF";
  for (bool area_list : {false, true}) {
    SCOPED_TRACE(area_list ? "area list" : "squish.cfg");
    const std::string area = area_list ? "$@/linux A\n" : "echoarea A @/linux -$\n";
    for (const std::string& content : {mark + area, mark + "; first\n" + area, mark}) {
      expect_failed_read(content, area_list, {}, 0, "@/areas.cfg(1): byte order mark\n");
    }
    // Elsewhere, or but a part of it, it only makes its line no area line.
    for (const std::string& content : {area + mark + area, "\xEF\xBB" + area + area}) {
      EXPECT_EQ(read(content, area_list), ConfigStatus::ok);
      EXPECT_EQ(nodes().size(), 1u);
      EXPECT_EQ(console(), "");
      reset();
    }
  }
}

TEST_F(ConfigReaderTest, ReadsEveryLineInOrderAndIgnoresALastLineWithoutFeed) {
  struct Case {
    bool area_list;
    const char* content;
    std::vector<Node> expected;
    const char* console;
  };
  const Case cases[] = {
      {false,
       "echoarea A @/linux -$m1\r\n"
       "echoarea B @/missing -$m2\n"
       "\n"
       "echoarea C @/UPPER -$m3\n"
       "echoarea A @/linux -$m4\n"
       "echoarea D @/linux -$m5",
       {{"@/linux", kLinuxSize, 0, 1},
        {"@/UPPER", kUpperSize, 0, 3},
        {"@/linux", kLinuxSize, 0, 4}},
       "@/missing.SqD not found\n"},
      {true,
       "Areas of this system\n"
       "$@/linux A\n"
       "$@/missing B\n"
       "$@/UPPER C\r\n"
       "$@/linux A\n"
       "$@/linux D",
       {{"@/linux.SqD", kLinuxSize}, {"@/UPPER.SqD", kUpperSize}, {"@/linux.SqD", kLinuxSize}},
       "@/missing.SqD not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area_list ? "area list" : "squish.cfg");
    EXPECT_EQ(read(c.content, c.area_list), ConfigStatus::ok);
    EXPECT_EQ(nodes(), c.expected);
    EXPECT_EQ(console(), c.console);
    EXPECT_EQ(host_.open_handles(), 0u);
    reset();
  }
}

TEST_F(ConfigReaderTest, ReadsLinesAcrossBufferBoundariesOnce) {
  for (size_t total : {kTextSize, kTextSize + 2, 3 * kTextSize + 12345}) {
    SCOPED_TRACE("file of " + std::to_string(total) + " bytes");
    int count = 0;
    std::string content = numbered_areas(total, &count);
    ASSERT_EQ(content.size(), total);
    if (total > kTextSize + 2) {
      // The first boundary falls inside an area line.
      ASSERT_NE(content[kTextSize - 1], '\n');
      ASSERT_EQ(content.compare(content.rfind('\n', kTextSize - 1) + 1, 8, "EchoArea"), 0);
    }
    EXPECT_EQ(read(content, false), ConfigStatus::ok);
    std::vector<Node> got = nodes();
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(got[i].max, i);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(host_.open_handles(), 0u);
    reset();
  }
}

TEST_F(ConfigReaderTest, EndsAsALongLineWhenALineFillsTheBuffer) {
  struct Case {
    const char* name;
    std::string content;
    size_t nodes;
    std::string console;  // the file and the line that does not fit
  };
  int count = 0;
  const std::string big = numbered_areas(2 * kTextSize + 777, &count);
  const Case cases[] = {
      {"no feed at all", std::string(kTextSize, 'x'), 0, "@/areas.cfg(1): line too long\n"},
      {"no feed in a longer file", std::string(kTextSize + 100, 'x') + "\n", 0,
       "@/areas.cfg(1): line too long\n"},
      {"the only feed first", std::string("\n").append(kTextSize - 1, 'x'), 0,
       "@/areas.cfg(2): line too long\n"},
      {"a long line after an area",
       place("echoarea A @/linux -$\n") + std::string(kTextSize, 'x'), 1,
       "@/areas.cfg(2): line too long\n"},
      // Counted across the blocks, what earlier lines print first.
      {"after blocks of areas",
       place("echoarea B @/missing -$\n") + big + std::string(kTextSize, 'x'),
       static_cast<size_t>(count),
       "@/missing.SqD not found\n@/areas.cfg(" + std::to_string(count + 3) + "): line too long\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.content, false), ConfigStatus::long_line);
    EXPECT_EQ(nodes().size(), c.nodes);
    EXPECT_EQ(console(), c.console);
    EXPECT_EQ(host_.open_handles(), 0u);
    reset();
  }
  // A line that ends with the buffer's last byte fits.
  EXPECT_EQ(
      read(std::string(kTextSize - 1, 'x') + "\n" + place("echoarea A @/linux -$\n"), false),
      ConfigStatus::ok);
  EXPECT_EQ(nodes().size(), 1u);
}

TEST_F(ConfigReaderTest, FailsWhenTheFileCannotBeOpenedOrRead) {
  EXPECT_EQ(read_named(at("none.cfg"), false, {}), ConfigStatus::failed);
  EXPECT_EQ(console(), "can't open @/none.cfg\n");
  reset();

  EXPECT_EQ(read_named(at("adir.sqd"), false, {}), ConfigStatus::failed);
  EXPECT_EQ(console(), "can't open @/adir.sqd\n");
  reset();

  // The first read, and a read after a full buffer whose areas are listed.
  int count = 0;
  std::string big = numbered_areas(kTextSize + 1000, &count);
  for (int nth : {1, 2}) {
    SCOPED_TRACE("failing read " + std::to_string(nth));
    host_.fail(HostOp::read_at, nth, HostStatus::error);
    EXPECT_EQ(read(big, false), ConfigStatus::failed);
    EXPECT_EQ(console(), "@/areas.cfg read error\n");
    EXPECT_EQ(host_.open_handles(), 0u);
    // Only the areas of the full buffer before the failing read are listed.
    EXPECT_EQ(nodes().empty(), nth == 1);
    reset();
  }
}

TEST_F(ConfigReaderTest, EndsForLowMemoryWhenAnAreaIsRefused) {
  // The second node fails; the third line is never reached.
  host_.fail(HostOp::allocate, 2, HostStatus::error);
  EXPECT_EQ(read("echoarea A @/linux -$m1\n"
                 "echoarea B @/linux -$m2\n"
                 "echoarea C @/missing -$m3\n",
                 false),
            ConfigStatus::low_memory);
  EXPECT_EQ(nodes(), (std::vector<Node>{{"@/linux", kLinuxSize, 0, 1}}));
  EXPECT_EQ(console(), "low memory\n");
  EXPECT_EQ(host_.open_handles(), 0u);
  reset();

  // In a block before the last one: the run stops there, and the file is
  // not read on.
  int count = 0;
  std::string big = numbered_areas(2 * kTextSize, &count);
  int in_first_block = 0;
  for (size_t feed = big.find('\n'); feed < kTextSize; feed = big.find('\n', feed + 1)) {
    ++in_first_block;
  }
  host_.fail(HostOp::allocate, in_first_block, HostStatus::error);
  int reads_before = host_.calls(HostOp::read_at);
  EXPECT_EQ(read(big, false), ConfigStatus::low_memory);
  EXPECT_EQ(nodes().size(), static_cast<size_t>(in_first_block - 1));
  EXPECT_EQ(host_.calls(HostOp::read_at) - reads_before, 1);
  EXPECT_EQ(console(), "low memory\n");
  EXPECT_EQ(host_.open_handles(), 0u);
}

TEST_F(ConfigReaderTest, ParsesOnlyLinesThatEndInsideTheBlock) {
  std::string text = place("echoarea A @/linux -$m1\necho");
  std::string tail = text.substr(text.find('\n') + 1);
  ConfigReader reader(host_, list_);
  EXPECT_EQ(parse_config_block(reader, text.data(), text.size(), false), ConfigStatus::ok);
  EXPECT_EQ(nodes(), (std::vector<Node>{{"@/linux", kLinuxSize, 0, 1}}));
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(reader.line, 1u);

  // A length that stops short of a line's feed leaves that line alone.
  std::string two = place("echoarea A @/linux -$m1\nechoarea B @/linux -$m2\n");
  EXPECT_EQ(parse_config_block(reader, two.data(), two.size() - 1, false), ConfigStatus::ok);
  EXPECT_EQ(nodes().size(), 2u);
  EXPECT_EQ(reader.line, 2u);
}

}  // namespace
}  // namespace velmora
