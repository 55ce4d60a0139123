// The examples of the manual page, the README and the crontab example: a
// pattern is always quoted, so that the shell hands it to the tool, which
// matches any letter case (an unquoted *.sqd misses LINUX.SQD); the crontab
// lines of the three agree; the scripts, files and sections that the README
// and the pages of docs/ name are there; and the README's way to rebuild an
// index works as written.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base_damage.h"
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

// The anchor a Markdown heading gets: lower case, blanks as "-", and every
// character but letters, digits, "-" and "_" left out.
std::string heading_anchor(const std::string& heading) {
  std::string anchor;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      anchor += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

// The anchors of the headings of a Markdown text, outside code blocks.
std::set<std::string> heading_anchors(const std::string& text) {
  std::set<std::string> anchors;
  std::istringstream lines(text);
  bool in_code = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("```", 0) == 0) in_code = !in_code;
    if (in_code || line.empty() || line[0] != '#') continue;
    const size_t text_at = line.find_first_not_of('#');
    if (text_at == std::string::npos || line[text_at] != ' ') continue;
    anchors.insert(heading_anchor(line.substr(text_at + 1)));
  }
  return anchors;
}

// The README and the pages of docs/ it links send the reader to scripts,
// tools and sections that are there: every scripts/ and tools/ file they
// name exists, and every link leads to a file of the tree and a heading in
// it (the benchmark, the reliability figures and the test scripts moved out
// of the README, and their links must still hold).
TEST(Documentation, TheFilesAndSectionsTheDocumentsNameExist) {
  std::vector<std::string> pages = {"README.md"};
  for (const std::string& name : testing::list_dir(kSource + "/docs")) {
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) pages.push_back("docs/" + name);
  }
  ASSERT_GE(pages.size(), 4u);  // the README, benchmarks, reliability, testing
  const std::regex named_file(R"((?:^|[^A-Za-z0-9_./-])((?:scripts|tools)/[A-Za-z0-9_./-]*[A-Za-z0-9_]))");
  const std::regex link(R"(\]\(([^)\s]+)\))");
  size_t links = 0;
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const std::string text = testing::read_file(kSource + "/" + page);
    ASSERT_FALSE(text.empty());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), named_file); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      EXPECT_TRUE(testing::file_exists(kSource + "/" + name)) << name;
    }
    const std::string folder = page.find('/') == std::string::npos ? "" : page.substr(0, page.rfind('/') + 1);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1];
      if (target.rfind("http", 0) == 0) continue;
      ++links;
      const size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const std::string linked = file.empty() ? page : folder + file;
      const std::string linked_text = testing::read_file(kSource + "/" + linked);
      ASSERT_FALSE(linked_text.empty()) << target;
      if (hash != std::string::npos) {
        EXPECT_EQ(heading_anchors(linked_text).count(target.substr(hash + 1)), 1u) << target;
      }
    }
  }
  EXPECT_GT(links, 10u);
}

// The README's way out of "sync error" and of a missing index, which needs
// no repair program: an empty index beside a data file that checks sound,
// and a pack makes a record for every message; the messages stay as they
// were, and the base then checks sound.
TEST(Documentation, AnEmptyIndexAndAPackRebuildTheIndexOfASoundDataFile) {
  struct Case {
    std::string stem;
    bool remove_index;  // else two of its records are swapped: their
                        // UMSGIDs no longer ascend
    std::string verdict;
  };
  const std::vector<Case> cases = {{"echo", false, "  230 - sync error\n"},
                                   {"echo", true, " - open error\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    testing::TempDir dir;
    copy_fixture_bases(dir.path(), {c.stem});
    if (c.remove_index) {
      ASSERT_EQ(::unlink((dir / c.stem + ".sqi").c_str()), 0);
    } else {
      ASSERT_TRUE(damage::swap_records(dir / c.stem, 3, 4));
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
