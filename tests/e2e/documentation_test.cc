// The examples of the manual page and the README: a pattern is always
// quoted, so that the shell hands it to the tool, which matches any letter
// case (an unquoted *.sqd misses LINUX.SQD); and the crontab lines of the
// two are the same.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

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

TEST(Documentation, ThePatternsOfTheExamplesAreQuotedAndTheCrontabLinesAgree) {
  const std::string manual =
      as_shown(testing::read_file(std::string(VELMORA_SOURCE_DIR) + "/man/velmora.1"));
  const std::string readme = testing::read_file(std::string(VELMORA_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(readme.empty());

  const std::vector<std::string> manual_cron = lines_beginning(manual, "30 3 * * * ");
  const std::vector<std::string> readme_cron =
      lines_beginning(readme, "30 3 * * * /usr/bin/velmora ");
  // One for data-file names, one for the tossers' own configuration.
  ASSERT_EQ(manual_cron.size(), 2u);
  EXPECT_EQ(manual_cron, readme_cron);

  for (const std::string* text : {&manual, &readme}) {
    const std::string pattern = "/var/spool/fido/*.sqd";
    EXPECT_GT(count(*text, pattern), 0u);
    EXPECT_EQ(count(*text, "'" + pattern + "'"), count(*text, pattern))
        << (text == &manual ? "manual page" : "README");
  }
}

}  // namespace
}  // namespace velmora::e2e
