// The examples of the manual page, the README and the crontab example: a
// pattern is always quoted, so that the shell hands it to the tool, which
// matches any letter case (an unquoted *.sqd misses LINUX.SQD); the crontab
// lines of the three agree; and the README's way to rebuild an index works
// as written.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"

#ifndef VELMORA_SOURCE_DIR
#define VELMORA_SOURCE_DIR "."
#endif

namespace velmora::e2e {
namespace {

// The manual page's text as a reader sees it: "\-" a minus, "\(aq" an
// apostrophe.
std::string as_shown(std::string roff) {
  for (const auto& [escape, shown] : std::vector<std::pair<std::string, std::string>>{
           {"\\-", "-"}, {"\\(aq", "'"}}) {
    for (size_t at = roff.find(escape); at != std::string::npos;
         at = roff.find(escape, at + shown.size())) {
      roff.replace(at, escape.size(), shown);
    }
  }
  return roff;
}

// How often `what` stands in `text`.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kCron = "30 3 * * * ";

std::set<std::string> as_set(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

TEST(Documentation, ThePatternsOfTheExamplesAreQuotedAndTheCrontabLinesAgree) {
  const std::string manual = as_shown(testing::read_file(kSource + "/man/velmora.1"));
  const std::string readme = testing::read_file(kSource + "/README.md");
  const std::string crontab = testing::read_file(kSource + "/packaging/examples/crontab");
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(crontab.empty());

  const std::set<std::string> manual_cron = as_set(lines_beginning(manual, kCron));
  const std::set<std::string> example_cron = as_set(lines_beginning(crontab, kCron));
  // The manual: one line for data-file names, one for the tossers' own
  // configuration; the example: the report script and velmora alone.
  ASSERT_EQ(manual_cron.size(), 2u);
  ASSERT_EQ(example_cron.size(), 2u);
  std::set<std::string> both = manual_cron;
  both.insert(example_cron.begin(), example_cron.end());
  EXPECT_EQ(as_set(lines_beginning(readme, kCron)), both);

  for (const std::string* text : {&manual, &readme, &crontab}) {
    const std::string pattern = "/var/spool/fido/*.sqd";
    EXPECT_GT(count(*text, pattern), 0u);
    EXPECT_EQ(count(*text, "'" + pattern + "'"), count(*text, pattern))
        << (text == &manual ? "manual page" : text == &readme ? "README" : "crontab example");
  }
}

// The README's way out of "sync error" and of a missing index, which needs
// no repair program: an empty index beside a data file that checks sound,
// and a pack makes a record for every message; the messages stay as they
// were, and the base then checks sound.
TEST(Documentation, AnEmptyIndexAndAPackRebuildTheIndexOfASoundDataFile) {
  struct Case {
    std::string stem;
    bool remove_index;  // else the index is there but does not match
    std::string verdict;
  };
  const std::vector<Case> cases = {{"crashed", false, "   43 - sync error\n"},
                                   {"echo", true, " - open error\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    testing::TempDir dir;
    copy_fixture_bases(dir.path(), {c.stem});
    if (c.remove_index) {
      ASSERT_EQ(::unlink((dir / c.stem + ".sqi").c_str()), 0);
    }
    const std::string data = testing::read_file(dir / c.stem + ".sqd");
    const std::vector<std::string> messages = chain_messages(data);
    ASSERT_FALSE(messages.empty());

    RunResult r = run_velmora({"-t", "-q", c.stem}, dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.output.find(c.verdict), std::string::npos) << r.output;

    testing::write_file(dir / c.stem + ".sqi", "");  // : > STEM.sqi
    r = run_velmora({"-q", c.stem}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find(text("SQI add %u - done: ", static_cast<unsigned>(messages.size()))),
              std::string::npos)
        << r.output;
    EXPECT_EQ(chain_messages(testing::read_file(dir / c.stem + ".sqd")), messages);
    EXPECT_EQ(testing::read_file(dir / c.stem + ".sqi").size(), 12 * messages.size());

    r = run_velmora({"-t", "-q", c.stem}, dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.output;
  }
}

}  // namespace
}  // namespace velmora::e2e
