#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "run/base_list.h"
#include "run/options.h"

namespace velmora {
namespace {

int parse(std::vector<std::string> args, RunOptions& options) {
  std::vector<char*> argv;
  static std::string program = "velmora";
  argv.push_back(program.data());
  static std::vector<std::string> keep;
  keep = std::move(args);
  for (auto& a : keep) argv.push_back(a.data());
  return parse_options(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(ReadOptionNumberTest, TakesOnlyAWholeDecimalNumberInRange) {
  struct Case {
    const char* text;
    bool taken;
    int32_t value;
  };
  const Case cases[] = {
      {"", true, 0},
      {"0", true, 0},
      {"500", true, 500},
      {" 42", true, 42},
      {"\t 12", true, 12},
      {"+7", true, 7},
      {"-3", true, -3},
      {"  -3", true, -3},
      {"0000000000000000000042", true, 42},
      {"2147483647", true, 2147483647},
      {"-2147483647", true, -2147483647},
      {"2147483648", false, 0},
      {"-2147483648", false, 0},
      {"4294967297", false, 0},
      {"99999999999999999999", false, 0},
      {"1,000", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"5 ", false, 0},
      {"5x", false, 0},
      {"x5", false, 0},
      {" ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"- 5", false, 0},
      {"+-5", false, 0},
      {"\n5", false, 0},
  };
  for (const Case& c : cases) {
    int32_t value = -99;
    EXPECT_EQ(read_option_number(c.text, &value), c.taken) << "'" << c.text << "'";
    EXPECT_EQ(value, c.value) << "'" << c.text << "'";
  }
}

TEST(OptionsTest, ANumberThatIsNotTakenWholeIsAnIllegalKey) {
  for (const char* bad : {"-D1.5", "-M1,000", "-S4294967297", "-M1e3"}) {
    RunOptions o;
    EXPECT_EQ(parse({"-t", bad, "name"}, o), -1) << bad;
  }
  RunOptions o;
  EXPECT_EQ(parse({"-D", "-M", "-S", "name"}, o), 4);
  EXPECT_EQ(o.limits.days, 0);
  EXPECT_EQ(o.limits.max, 0);
  EXPECT_EQ(o.limits.skip, 0);
}

// What the options set, in a few letters: the flags that are on (t q s d
// f r n), then b=FILE and c=FILE when given ("c=" for the usual file), then the
// numbers that are not 0.
std::string settings(const RunOptions& o) {
  std::string s;
  for (const auto& [on, letter] : {std::pair{o.engine.check_only, 't'},
                                   std::pair{o.engine.quiet, 'q'}, std::pair{o.by_size, 's'},
                                   std::pair{o.engine.list_messages, 'd'},
                                   std::pair{o.area_list_dialect, 'f'},
                                   std::pair{o.engine.repair, 'r'},
                                   std::pair{o.engine.dry_run, 'n'}}) {
    if (on) s += letter;
  }
  if (o.log_path != nullptr) s += std::string(" b=") + o.log_path;
  if (o.fidoconfig != nullptr) s += std::string(" c=") + o.fidoconfig;
  for (const auto& [value, letter] :
       {std::pair{o.limits.days, 'D'}, std::pair{o.limits.max, 'M'}, std::pair{o.limits.skip, 'S'}}) {
    if (value != 0) s += std::string(" ") + letter + "=" + std::to_string(value);
  }
  return s;
}

TEST(OptionsTest, CommandLinesSetWhatTheirKeysSay) {
  struct Case {
    std::vector<std::string> args;
    int first_name;        // -1: Illegal key
    std::string settings;  // when taken
  };
  const Case cases[] = {
      // One key per argument; the last value counts.
      {{"-t", "-D30", "-S-2", "-M500", "-M600", "-blog.txt", "-s", "-d", "-f", "x"},
       10, "tsdf b=log.txt D=30 M=600 S=-2"},
      // Flag keys bundle in any order; a bundle may end in a key with a
      // value, which takes the rest of the argument.
      {{"-qt", "x"}, 2, "tq"},
      {{"-tq", "x"}, 2, "tq"},
      {{"-tqs", "x"}, 2, "tqs"},
      {{"-dfsqt", "x"}, 2, "tqsdf"},
      {{"-r", "x"}, 2, "r"},
      {{"-qr", "x"}, 2, "qr"},
      {{"-rtq", "x"}, 2, "tqr"},
      {{"-rM500", "x"}, 2, "r M=500"},
      {{"-rR", "x"}, -1, ""},
      // The dry run bundles like the other flags, and has a long form that
      // stands among the keys.
      {{"-qn", "x"}, 2, "qn"},
      {{"-nrM5", "x"}, 2, "rn M=5"},
      {{"--dry-run", "-q", "x"}, 3, "qn"},
      {{"-q", "--dry-run", "x"}, 3, "qn"},
      {{"--dry-runx", "x"}, -1, ""},
      {{"-N", "x"}, -1, ""},
      {{"-qM500", "x"}, 2, "q M=500"},
      {{"-tqD30", "-qS5", "x"}, 3, "tq D=30 S=5"},
      {{"-qM", "x"}, 2, "q"},
      {{"-M500q", "x"}, -1, ""},
      {{"-qM5x", "x"}, -1, ""},
      {{"-qblog", "x"}, 2, "q b=log"},
      {{"-bq", "x"}, 2, " b=q"},  // the rest of the argument is the file
      {{"-tc/etc/fido/config"}, 2, "t c=/etc/fido/config"},
      {{"-qx", "x"}, -1, ""},
      {{"-tT", "x"}, -1, ""},
      {{"-t-q", "x"}, -1, ""},
      {{"-q", "-", "x"}, -1, ""},
      {{"--", "x"}, -1, ""},
      {{"-t ", "x"}, -1, ""},
      // -b with nothing attached takes the next argument, which must be
      // there and must not begin with "-".
      {{"-b", "damaged.log", "x"}, 3, " b=damaged.log"},
      {{"-qb", "damaged.log", "x"}, 3, "q b=damaged.log"},
      {{"-b", "/var/log/fido/damaged", "-t", "x"}, 4, "t b=/var/log/fido/damaged"},
      {{"-b", "x"}, 3, " b=x"},  // and then there is no name: usage
      {{"-b"}, -1, ""},
      {{"-t", "-b"}, -1, ""},
      {{"-b", "-t", "x"}, -1, ""},
      {{"-qb", "-x"}, -1, ""},
      // -c with nothing attached takes the next argument when it holds a
      // "/" and does not begin with "-"; else it reads the usual file and
      // the argument is an area pattern or a key.
      {{"-c", "/etc/fido/config", "LINUX.*"}, 3, " c=/etc/fido/config"},
      {{"-c", "./config"}, 3, " c=./config"},
      {{"-tc", "fido/config", "A*"}, 3, "t c=fido/config"},
      {{"-c", "LINUX.*"}, 2, " c="},
      {{"-c", "config"}, 2, " c="},
      {{"-c", "-t", "A*"}, 3, "t c="},
      {{"-c", "-t/x"}, -1, ""},  // a key, and "/" is none
      {{"-c/etc/fido/config", "LINUX.*"}, 2, " c=/etc/fido/config"},
      {{"-c"}, 2, " c="},
      {{"-cone", "-t", "-ctwo"}, 4, "t c=two"},
      {{"-t", "area"}, 2, "t"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "'" + a + "' ";
    RunOptions o;
    const int got = parse(c.args, o);
    if (c.first_name < 0) {
      EXPECT_EQ(got, -1) << shown;
      continue;
    }
    EXPECT_EQ(got, c.first_name) << shown;
    EXPECT_EQ(settings(o), c.settings) << shown;
  }
}

TEST(OptionsTest, OptionsEndAtTheFirstName) {
  RunOptions o;
  EXPECT_EQ(parse({"-q", "name", "-t"}, o), 2);
  EXPECT_TRUE(o.engine.quiet);
  EXPECT_FALSE(o.engine.check_only);
  RunOptions after_log;
  EXPECT_EQ(parse({"-b", "log", "name", "-b", "other"}, after_log), 3);
  EXPECT_STREQ(after_log.log_path, "log");
}

// The lines of the help text that show a key of the run: two blanks, "-"
// and a letter, and no long spelling beside it (as -h and --help have).
std::vector<std::string> help_key_lines() {
  std::vector<std::string> lines;
  std::string text = kHelpText;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.size() > 3 && line.rfind("  -", 0) == 0 && line[3] != '-' &&
        line.find(", --") == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(OptionsTest, TheHelpShowsEveryKeyOfTheParserAndNoOther) {
  const std::vector<std::string> lines = help_key_lines();
  std::string shown;
  for (const std::string& l : lines) shown += l + "\n";
  ASSERT_EQ(lines.size(), static_cast<size_t>(kOptionKeyCount)) << shown;
  for (int i = 0; i < kOptionKeyCount; ++i) {
    const OptionKey& key = kOptionKeys[i];
    SCOPED_TRACE(std::string("-") + key.letter);
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l[3] == key.letter;
    });
    ASSERT_NE(line, lines.end()) << shown;
    // A flag stands alone; a key with a value shows its argument's name
    // right behind the letter, as it is typed.
    const char after = (*line)[4];
    if (key.value == KeyValue::none) {
      EXPECT_EQ(after, ' ') << *line;
    } else {
      EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(after))) << *line;
    }
  }
  for (const char* info : {"\n  -h, --help ", "\n  -V, --version "}) {
    EXPECT_NE(std::string(kHelpText).find(info), std::string::npos) << info;
  }
}

TEST(OptionsTest, UnknownKeysAreRefused) {
  for (const char* bad : {"-x", "-", "-T", "-B", "-C"}) {
    RunOptions o;
    EXPECT_EQ(parse({bad, "name"}, o), -1) << bad;
  }
}

TEST(OptionsTest, HelpAndVersionAreAskedForOnlyByTheWholeFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    InfoRequest request;
  };
  const Case cases[] = {
      {{"--help"}, InfoRequest::help},
      {{"-h"}, InfoRequest::help},
      {{"-h", "area"}, InfoRequest::help},
      {{"-h", "-V"}, InfoRequest::help},
      {{"--version"}, InfoRequest::version},
      {{"-V"}, InfoRequest::version},
      {{"-V", "-h"}, InfoRequest::version},
      {{}, InfoRequest::none},
      {{"-H"}, InfoRequest::none},
      {{"-v"}, InfoRequest::none},
      {{"-hq"}, InfoRequest::none},
      {{"-qh"}, InfoRequest::none},
      {{"-Vt"}, InfoRequest::none},
      {{"-help"}, InfoRequest::none},
      {{"h"}, InfoRequest::none},
      {{"--h"}, InfoRequest::none},
      {{"-t", "-h"}, InfoRequest::none},
      {{"-t", "--version"}, InfoRequest::none},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keep = c.args;
    std::vector<char*> argv{const_cast<char*>("velmora")};
    for (std::string& a : keep) argv.push_back(a.data());
    std::string shown;
    for (const std::string& a : c.args) shown += "'" + a + "' ";
    EXPECT_EQ(info_request(static_cast<int>(argv.size()), argv.data()), c.request) << shown;
  }
}

// Console text gathered in a string.
class TextOut final : public ConsoleOut {
 public:
  void write(const char* text, size_t n) override { text_.append(text, n); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Every way a command line is refused, with the line that tells which key
// it was: the fault, the argument and the letter, the argument as typed
// (control characters shown as "?").
TEST(OptionsTest, ARefusedKeyIsNamedWithItsArgument) {
  struct Case {
    std::vector<std::string> args;
    KeyFault fault;
    int argument;
    int letter;
    std::string line;  // without "velmora: " and the tail
  };
  const Case cases[] = {
      {{"-qx", "foo"}, KeyFault::unknown_key, 1, 2, "unknown key 'x' in -qx"},
      {{"-x"}, KeyFault::unknown_key, 1, 1, "unknown key 'x' in -x"},
      {{"-t", "-T", "a"}, KeyFault::unknown_key, 2, 1, "unknown key 'T' in -T"},
      {{"-t-q", "a"}, KeyFault::unknown_key, 1, 2, "unknown key '-' in -t-q"},
      {{"-t ", "a"}, KeyFault::unknown_key, 1, 2, "unknown key '?' in -t "},
      {{"-q\x1b[2J", "a"}, KeyFault::unknown_key, 1, 2, "unknown key '?' in -q?[2J"},
      {{"-\xc3\xa9", "a"}, KeyFault::unknown_key, 1, 1, "unknown key '?' in -\xc3\xa9"},
      {{"-c", "-t/x"}, KeyFault::unknown_key, 2, 2, "unknown key '/' in -t/x"},
      {{"-q", "-", "a"}, KeyFault::lone_dash, 2, 0, "'-' alone is no key"},
      {{"--helpx"}, KeyFault::long_key, 1, 1, "unknown key --helpx"},
      {{"--"}, KeyFault::long_key, 1, 1, "unknown key --"},
      {{"-t", "--x\ty"}, KeyFault::long_key, 2, 1, "unknown key --x?y"},
      {{"-t", "--help"}, KeyFault::info_key, 2, 1, "--help counts only as the first argument"},
      {{"-q", "--version", "a"}, KeyFault::info_key, 2, 1,
       "--version counts only as the first argument"},
      {{"-th"}, KeyFault::info_key, 1, 2, "key 'h' in -th counts only alone, as the first argument"},
      {{"-hq"}, KeyFault::info_key, 1, 1, "key 'h' in -hq counts only alone, as the first argument"},
      {{"-t", "-V"}, KeyFault::info_key, 2, 1,
       "key 'V' in -V counts only alone, as the first argument"},
      {{"-qM1,000", "a"}, KeyFault::bad_number, 1, 2,
       "key 'M' in -qM1,000 takes a whole number up to 2147483647"},
      {{"-t", "-D1.5", "a"}, KeyFault::bad_number, 2, 1,
       "key 'D' in -D1.5 takes a whole number up to 2147483647"},
      {{"-b"}, KeyFault::missing_file, 1, 1, "key 'b' in -b needs a file"},
      {{"-qb", "-t", "a"}, KeyFault::missing_file, 1, 2, "key 'b' in -qb needs a file"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "'" + a + "' ";
    std::vector<std::string> keep = c.args;
    std::vector<char*> argv{const_cast<char*>("velmora")};
    for (std::string& a : keep) argv.push_back(a.data());
    RunOptions o;
    KeyError error;
    ASSERT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), o, &error), -1) << shown;
    EXPECT_EQ(error.fault, c.fault) << shown;
    EXPECT_EQ(error.argument, c.argument) << shown;
    EXPECT_EQ(error.letter, c.letter) << shown;
    TextOut out;
    write_key_error(out, error, argv.data());
    EXPECT_EQ(out.text(), "velmora: " + c.line + "; velmora --help lists the keys\n") << shown;
  }
}

TEST(OptionsTest, ConfigurationModeByEndingInAnyCase) {
  EXPECT_TRUE(names_config_file("squish.cfg"));
  EXPECT_TRUE(names_config_file("C:\\SQUISH\\SQUISH.CFG"));
  EXPECT_TRUE(names_config_file("/etc/fido/Squish.Cfg"));
  EXPECT_FALSE(names_config_file("squish.cfg.bak"));
  EXPECT_FALSE(names_config_file("cfg"));
  EXPECT_FALSE(names_config_file("dir.cfg/echo"));
}

}  // namespace
}  // namespace velmora
