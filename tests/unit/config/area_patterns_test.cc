/*
 * Checks the wildcard matcher on its own, then the selection of area tags built on upper-casing
 * and matching. A test installs its patterns with set_area_patterns before it asks area_selected
 * about tags. Both calls rewrite the caller's strings in place when there are patterns, so each
 * table row is copied into writable storage and the strings are compared afterwards. An optional
 * array of marks records which patterns have matched some tag.
 */
#include "config/area_patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

struct MatchCase {
  const char* pattern;
  std::string text;
  int expected;
};

TEST(WildcardPatternTest, MatchesWholeTextByTheTable) {
  // Against many stars, a long run of A's without the final B makes a matcher that tries each way
  // of splitting the text run practically without end.
  const std::string many_a(200, 'A');
  // Some rules of the table are easy to break. An empty set matches nothing, and its negation
  // "[!]" any one byte. A range without an end runs to 0xff, and one written backwards, "[Z-A]",
  // matches just its first byte. In "[A-C-E]" the C ends one range and starts the next, so D
  // matches. A set that is not closed ends with the pattern, and a lone backslash at the end of a
  // pattern outside a set makes the match fail.
  const MatchCase cases[] = {
      // Stars, "?" and literals.
      {"*", "", 1},
      {"*", "ANY.TAG", 1},
      {"**", "", 1},
      {"", "", 1},
      {"", "A", 0},
      {"NEWS.*", "NEWS.LOCAL", 1},
      {"NEWS.*", "NEWS", 0},
      {"*.LOCAL", "NEWS.LOCAL", 1},
      {"?", "A", 1},
      {"?", "AB", 0},
      {"?", "", 0},
      {"?", "\xff", 1},
      {"A*", "A", 1},
      {"A", "a", 0},
      // A star has to give back bytes it took too early.
      {"*AB", "AAB", 1},
      {"A*B*C", "AXBYC", 1},
      {"A*B*C", "AXBYD", 0},
      {"*?B", "AB", 1},
      {"*[AB]C", "XBC", 1},
      {"*[!A]", "AAB", 1},
      {"*[!A]", "AAA", 0},
      {"*\\*", "AB*", 1},
      {"*A*A*A*A*A*A*A*A*B", many_a, 0},
      {"*A*A*A*A*A*A*A*A*B", many_a + "B", 1},
      // Escapes outside sets.
      {"A\\*B", "A*B", 1},
      {"A\\*B", "AXB", 0},
      {"A\\?", "AX", 0},
      {"\\[A]", "[A]", 1},
      {"A\\\\B", "A\\B", 1},
      {"AB\\", "AB", 0},
      {"AB\\", "AB\\", 0},
      // Sets and ranges.
      {"ECHO[0-9]", "ECHO5", 1},
      {"ECHO[0-9]", "ECHO10", 0},
      {"ECHO[0-9]", "ECHO", 0},
      {"[!A-M]*", "NEWS", 1},
      {"[!A-M]*", "ADMIN", 0},
      {"[]", "A", 0},
      {"[]", "]", 0},
      {"[]]", "]", 0},
      {"[!]", "A", 1},
      {"[!]", "]", 1},
      {"[!]A", "XA", 1},
      {"[-]", "A", 1},
      {"[-]", "\x01", 1},
      {"[-]", "\xff", 1},
      {"[!-Z]", "A", 0},
      {"[!-Z]", "a", 1},
      {"[A-]", "A", 1},
      {"[A-]", "B", 1},
      {"[A-]", "\xff", 1},
      {"[A-]", "@", 0},
      {"[A-]B]", "CB]", 1},
      {"[AB", "B", 1},
      {"[AB", "C", 0},
      {"[!AB", "C", 1},
      {"[!AB", "A", 0},
      {"[A\\]]", "A", 1},
      {"[A\\]]", "]", 1},
      {"[A\\]]", "A]", 0},
      {"[A\\]B]C", "BC", 1},
      {"[\\-]", "-", 1},
      {"[\\-]", "A", 0},
      {"[A\\", "A", 1},
      {"[A\\", "\\", 0},
      {"[A-\\]]", "[", 1},
      {"[A-\\]]", "^", 0},
      {"[A-\\", "\xff", 1},
      {"[Z-A]", "M", 0},
      {"[Z-A]", "Z", 1},
      {"[Z-A]", "A", 0},
      {"[A-C-E]", "D", 1},
      {"[A-C-E]", "F", 0},
      {"[[-B]", "0", 1},
      {"[[-B]", "C", 0},
      {"[\\[-B]", "0", 0},
      {"[\\[-B]", "[", 1},
      {"[*?[]", "[", 1},
      {"[*?[]", "A", 0},
      {"[A]", "", 0},
      {"[\x80-\xff]", "\xe9", 1},
      {"[\xe9]", "\xe9", 1},
      {"[\xf0-\xff]", "\xe9", 0},
      {"[A-[-C]", "0", 1},
      {"[!A-Z]", "\xc4", 1},
  };
  for (const MatchCase& c : cases) {
    std::string pattern = c.pattern;
    std::string text = c.text;
    EXPECT_EQ(wildcard_match(pattern.c_str(), text.c_str()), c.expected)
        << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
    // The matcher works on copies, so a change made through its pointers shows up against the
    // table.
    EXPECT_EQ(pattern, c.pattern) << "the matcher changed the pattern";
    EXPECT_EQ(text, c.text) << "the matcher changed the text";
  }
}

TEST(WildcardPatternTest, LongStarRunsNeedNoDeepStack) {
  std::string pattern;
  // Each "?" needs one byte and each star may take none, so 100000 pairs match 100000 bytes and
  // fail on 99999. A matcher that called itself for each star would go 100000 calls deep.
  for (int i = 0; i < 100000; ++i) pattern += "*?";
  EXPECT_EQ(wildcard_match(pattern.c_str(), std::string(100000, 'X').c_str()), 1);
  EXPECT_EQ(wildcard_match(pattern.c_str(), std::string(99999, 'X').c_str()), 0);
}

struct SelectCase {
  std::vector<std::string> patterns;   // as typed on the command line
  std::vector<std::string> installed;  // the words after installing
  std::string tag;                     // as written in the configuration
  bool selected;
  // The tag as area_selected leaves it: upper-cased even when not selected, but untouched when
  // there are no patterns.
  std::string tag_after;
};

TEST(AreaPatternTest, SelectsTagsByAnyPatternIgnoringAsciiCase) {
  const SelectCase cases[] = {
      // No pattern: every tag, left as written.
      {{}, {}, "News.Local", true, "News.Local"},
      {{}, {}, "", true, ""},
      // Patterns and tags are upper-cased alike.
      {{"news.*"}, {"NEWS.*"}, "News.Local", true, "NEWS.LOCAL"},
      {{"news.*"}, {"NEWS.*"}, "Net.Local", false, "NET.LOCAL"},
      {{"[a-c]x"}, {"[A-C]X"}, "bx", true, "BX"},
      // 0-z becomes 0-Z: letters fall in it, "[" to "`" do not.
      {{"[0-z]*"}, {"[0-Z]*"}, "q1", true, "Q1"},
      {{"[0-z]*"}, {"[0-Z]*"}, "_q", false, "_Q"},
      {{"[0-z]*"}, {"[0-Z]*"}, "^", false, "^"},
      // Bytes from 128 up are never folded.
      {{"\xe9*"}, {"\xe9*"}, "\xe9t\xe9", true, "\xe9T\xe9"},
      {{"\xe9*"}, {"\xe9*"}, "\xc9T\xc9", false, "\xc9T\xc9"},
      {{"~{z}*"}, {"~{Z}*"}, "~{z}a", true, "~{Z}A"},
      // Several patterns select the union.
      {{"a*", "b*"}, {"A*", "B*"}, "alpha", true, "ALPHA"},
      {{"a*", "b*"}, {"A*", "B*"}, "beta", true, "BETA"},
      {{"b*", "a*"}, {"B*", "A*"}, "alpha", true, "ALPHA"},
      {{"a*", "b*"}, {"A*", "B*"}, "gamma", false, "GAMMA"},
  };
  for (const SelectCase& c : cases) {
    std::vector<std::string> storage = c.patterns;
    std::vector<char*> words;
    // The words point into storage, which therefore must not grow or go away while they are in
    // use.
    for (std::string& s : storage) words.push_back(s.data());
    AreaPatterns patterns;
    set_area_patterns(patterns, words.data(), static_cast<int>(words.size()));
    for (size_t i = 0; i < storage.size(); ++i) {
      // Upper-casing happens in the caller's own words, so the result can be read back through the
      // same pointers.
      EXPECT_STREQ(words[i], c.installed[i].c_str());
    }
    std::string tag = c.tag;
    EXPECT_EQ(area_selected(patterns, tag.data()), c.selected) << "tag \"" << c.tag << "\"";
    EXPECT_EQ(tag, c.tag_after);
  }
}

TEST(AreaPatternTest, MarksEveryPatternThatMatchesATagNotOnlyTheFirst) {
  struct Case {
    const char* what;
    std::vector<std::string> tags;  // asked about in this order
    std::vector<bool> marks;        // of the patterns below, afterwards
  };
  // The second pattern selects only what the first selects too; the third
  // only what the second does; the last selects nothing.
  const std::vector<std::string> typed = {"linux*", "LINUX.G?R", "linux.ger", "nope"};
  const Case cases[] = {
      {"no tag asked about", {}, {false, false, false, false}},
      {"a tag that one matches", {"Linux.Dev"}, {true, false, false, false}},
      {"a tag that three match", {"linux.ger"}, {true, true, true, false}},
      {"a marked pattern keeps its mark", {"LINUX.GER", "news", "linux.x"}, {true, true, true, false}},
      {"a tag no pattern matches", {"news"}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> storage = typed;
    std::vector<char*> words;
    for (std::string& w : storage) words.push_back(w.data());
    // Starting from true shows that installing clears the marks; from false, a missing reset would
    // go unnoticed.
    bool marks[4] = {true, true, true, true};  // cleared when installed
    AreaPatterns patterns;
    set_area_patterns(patterns, words.data(), static_cast<int>(words.size()), marks);
    for (const std::string& t : c.tags) {
      std::string tag = t;
      // Among the tags in the table, "news" is the one that no pattern matches.
      EXPECT_EQ(area_selected(patterns, tag.data()), t != "news") << t;
    }
    EXPECT_EQ(std::vector<bool>(marks, marks + 4), c.marks);
  }

  // Without room for marks, or without patterns, nothing is marked.
  std::string word = "a*";
  char* one[] = {word.data()};
  AreaPatterns unmarked;
  // The marks argument may be left out, and selection works the same without it.
  set_area_patterns(unmarked, one, 1);
  std::string tag = "alpha";
  EXPECT_TRUE(area_selected(unmarked, tag.data()));
  bool untouched = false;
  AreaPatterns none;
  // With no patterns every tag is selected, yet no pattern did the selecting, so the flag must
  // stay false.
  set_area_patterns(none, nullptr, 0, &untouched);
  EXPECT_TRUE(area_selected(none, tag.data()));
  EXPECT_FALSE(untouched);
}

}  // namespace
}  // namespace velmora
