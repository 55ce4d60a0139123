// Which index belongs to a data file, driven through process_base under -t:
// the right index is written in step with the data file and every other
// candidate out of step, so the verdict shows which one was taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::write_file;

class IndexPairingTest : public EngineTest {};

TEST_F(IndexPairingTest, IndexOfTheSameStemFirstThenOneOfAnotherCaseUnlessATwinStandsBeside) {
  struct Case {
    const char* what;
    const char* data;                  // the data file checked
    std::vector<const char*> others;   // further data files (copies of it)
    const char* right;                 // the index in step; null: none is
    std::vector<const char*> wrong;    // indexes out of step
    const char* tail;                  // the line's ending
  };
  const std::string ok = count_field(3) + "ok   \n";
  const std::string open_error = count_field(3) + "open error\n";
  const std::string sync_error = count_field(3) + "sync error\n";
  const Case cases[] = {
      {"the usual pair", "echo.sqd", {}, "echo.sqi", {}, ok.c_str()},
      {"upper-case ending", "echo.sqd", {}, "echo.SQI", {}, ok.c_str()},
      {"an odd ending found by reading the directory", "echo.sqd", {}, "echo.sQi", {},
       ok.c_str()},
      {"two endings: the usual spelling wins", "echo.sqd", {}, "echo.SqI", {"echo.sqi"},
       ok.c_str()},
      {"the data file's own ending case next", "echo.SQD", {}, "echo.SQI", {"echo.sqi"},
       ok.c_str()},
      {"the exact stem before another case", "ECHO.SQD", {}, "ECHO.sqi", {"echo.sqi"},
       ok.c_str()},
      {"another case when no twin stands beside", "ECHO.SQD", {}, "echo.sqi", {}, ok.c_str()},
      {"two of another case: always the same one", "ECHO.SQD", {}, "Echo.sqi", {"eCHO.sqi"},
       ok.c_str()},
      // A stale copy beside the live base must not be checked, or packed,
      // against the live base's index.
      {"a case twin takes no index of another case", "ECHO.SQD", {"echo.sqd"}, nullptr,
       {"echo.sqi"}, open_error.c_str()},
      {"the live one of the twins keeps its own", "echo.sqd", {"ECHO.SQD"}, "echo.sqi", {},
       ok.c_str()},
      {"no index at all", "echo.sqd", {}, nullptr, {}, open_error.c_str()},
      {"only a wrong one of the same stem", "echo.sqd", {}, nullptr, {"echo.sqi"},
       sync_error.c_str()},
  };
  const b::Base base = b::layout(b::sound_plan(3, 41));
  const std::string data(base.data_bytes().begin(), base.data_bytes().end());
  const std::string index(base.index_bytes().begin(), base.index_bytes().end());
  std::string wrong_index = index;
  wrong_index[0] = static_cast<char>(wrong_index[0] ^ 0x40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmora::testing::TempDir scratch;
    auto in = [&scratch](const char* name) { return scratch / name; };
    write_file(in(c.data), data);
    for (const char* other : c.others) write_file(in(other), data);
    if (c.right != nullptr) write_file(in(c.right), index);
    for (const char* w : c.wrong) write_file(in(w), wrong_index);
    const RunResult r = run(in(c.data));
    EXPECT_EQ(r.console, name_field(std::string(c.data).substr(0, 4)) + c.tail);
  }
}

}  // namespace
}  // namespace velmora::enginetest
