// The examples of the manual page, the README and the crontab example: a
// pattern is always quoted, so that the shell hands it to the tool, which
// matches any letter case (an unquoted *.sqd misses LINUX.SQD); the crontab
// lines of the three agree; and every crontab line runs as shown on an
// account that has nothing yet, leaving the logs it names.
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

// The lines of `text` that begin with `start`.
std::vector<std::string> lines_beginning(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(start, 0) == 0) found.push_back(line);
  }
  return found;
}

// How often `what` stands in `text`.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kCron = "30 3 * * * ";

std::string manual_text() { return as_shown(testing::read_file(kSource + "/man/velmora.1")); }
std::string readme_text() { return testing::read_file(kSource + "/README.md"); }
std::string crontab_text() { return testing::read_file(kSource + "/packaging/examples/crontab"); }

std::set<std::string> as_set(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

TEST(Documentation, ThePatternsOfTheExamplesAreQuotedAndTheCrontabLinesAgree) {
  const std::string manual = manual_text();
  const std::string readme = readme_text();
  const std::string crontab = crontab_text();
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

// Each crontab line, run by the shell as cron runs it, in a home that holds
// nothing yet, over a spool and a fidoconfig that stand where the line
// names /var/spool/fido and $FIDOCONFIG: the line makes what it writes to,
// the run reaches the damaged base, and the logs hold what they promise.
TEST(Documentation, EveryCrontabLineRunsAsShownOnAFreshAccount) {
  std::set<std::string> lines = as_set(lines_beginning(readme_text(), kCron));
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& cron : lines) {
    SCOPED_TRACE(cron);
    // Nothing in the system's own folders is touched by the test.
    ASSERT_EQ(cron.find("/var/log"), std::string::npos);
    testing::TempDir dir;
    dir.directory("home");
    dir.directory("spool");
    ASSERT_TRUE(base_with_free_frame(3, 1).write_files(dir / "spool", "alpha"));
    builder::Base bad = small_base(4, 2);
    bad.orphan(2);
    ASSERT_TRUE(bad.write_files_named(dir / "spool", "Bad.SQD", "Bad.SQI"));
    dir.file("config", "EchoArea ALPHA " + dir / "spool/alpha -b Squish\n" + "EchoArea BAD " +
                           dir / "spool/Bad -b Squish\n");

    std::string command = cron.substr(kCron.size());
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"/usr/local/bin/velmora-nightly", kSource + "/packaging/examples/velmora-nightly"},
             {"/usr/bin/velmora", VELMORA_BINARY},
             {"/var/spool/fido", dir / "spool"}}) {
      for (size_t at = command.find(from); at != std::string::npos; at = command.find(from, at + to.size())) {
        command.replace(at, from.size(), to);
      }
    }
    testing::ChildSetup setup;
    setup.directory = dir / "home";
    setup.env = {"HOME=" + dir / "home", "FIDOCONFIG=" + dir / "config",
                 std::string("VELMORA=") + VELMORA_BINARY, "VELMORA_LOG_DIR"};
    const RunResult r = testing::finish_child(testing::start_child("/bin/sh", {"-c", command}, setup));
    EXPECT_EQ(r.exit_code, 2) << r.output;

    const std::string log = testing::read_file(dir / "home/log/velmora.log");
    EXPECT_NE(log.find(line("Bad", "lost frames, use SQFIX\n")), std::string::npos) << log;
    EXPECT_NE(log.find("1 base packed"), std::string::npos) << log;
    std::string damaged = testing::read_file(dir / "home/log/damaged.log");
    std::erase(damaged, '\r');
    EXPECT_EQ(damaged, dir / "spool/Bad.SQD\n");
    // What cron would mail: nothing from velmora alone, whose output goes to
    // its log; the report from the script.
    if (cron.find("velmora-nightly") == std::string::npos) {
      EXPECT_EQ(r.output, "");
    } else {
      EXPECT_NE(r.output.find(dir / "spool/Bad.SQD"), std::string::npos) << r.output;
    }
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
