#include "text/base_names.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// The one order in which every part of the tool looks for a base's data
// file before it reads a directory.
TEST(DataFileSpellingsTest, TheNameAsGivenFirstThenTheExactEnding) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"mail/echo.sqd", "mail/echo.sqd", "mail/echo.SqD"},
      {"mail/ECHO.SQD", "mail/ECHO.SQD", "mail/ECHO.SqD"},
      {"mail/echo.SqD", "mail/echo.SqD", "mail/echo.SqD"},
      {"mail/echo", "mail/echo.SqD", "mail/echo.sqd"},
      {"echo.msg", "echo.msg.SqD", "echo.msg.sqd"},
      {"AREA", "AREA.SqD", "AREA.sqd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const bool ended = name.ends_with(".sqd") || name.ends_with(".SQD") || name.ends_with(".SqD");
    const size_t length = name.size();
    char first[64];
    char second[64];
    data_file_spellings(c.name, ended ? length - kExtensionLength : length, first, second);
    EXPECT_STREQ(first, c.first);
    EXPECT_STREQ(second, c.second);
  }
}

}  // namespace
}  // namespace velmora
