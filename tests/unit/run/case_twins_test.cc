// Finding case twins among the listed bases: which nodes are marked, and
// that each folder is read once however its bases lie in the list.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fault_host.h"
#include "host/posix_host.h"
#include "run/base_list.h"
#include "run/case_twins.h"
#include "squish/io_buffers.h"
#include "temp_dir.h"

namespace velmora {
namespace {

class CaseTwinsTest : public ::testing::Test {
 protected:
  CaseTwinsTest() : host(real) {
    host.capture_console(true);
    EXPECT_TRUE(take_buffers(host, buffers));
    one.directory("a");
    one.directory("b");
    // Twins by their ending, by their stem, by both, among hidden names,
    // and by the stem of a name that has no data ending of its own.
    for (const char* name : {"a/b.sqd", "a/b.SQD", "a/Echo.sqd", "a/echo.sqd", "a/x.SQD",
                             "a/X.sqd", "a/.hid.sqd", "a/.HID.sqd", "a/alone.sqd", "a/alone.sqi",
                             "a/alone.DqS", "a/ALONE.SQI", "a/news.msg.sqd", "a/NEWS.MSG.sqd",
                             "b/b.sqd", "b/ECHO.SQD", "b/.solo.sqd"}) {
      one.file(name, "x");
    }
    // A directory is no data file.
    one.directory("b/B.SQD");
  }
  ~CaseTwinsTest() override {
    for (BaseNode* node = list.head; node != nullptr;) {
      BaseNode* next = node->next;
      host.release(node);
      node = next;
    }
    release_buffers(host, buffers);
  }

  void add(const std::string& path) {
    ASSERT_NE(append_base(host, list, buffers, (one.path() + "/" + path).c_str()), nullptr);
  }

  // Each listed path (behind the scratch folder) with its mark.
  std::vector<std::pair<std::string, bool>> marks() const {
    std::vector<std::pair<std::string, bool>> out;
    for (BaseNode* node = list.head; node != nullptr; node = node->next) {
      out.emplace_back(std::string(node->path).substr(one.path().size() + 1), node->case_twin);
    }
    return out;
  }

  testing::TempDir one;
  PosixHost real;
  FaultHost host;
  IoBuffers buffers;
  BaseList list;
};

// The bases of both folders, interleaved as a list sorted by size may hold
// them, in the forms the three ways of listing give: the name as found, the
// area path without an ending, and the path with ".SqD" added.
const std::vector<std::pair<std::string, bool>> kListed = {
    {"a/b.sqd", true},       {"b/b.sqd", false},     {"a/Echo", true},
    {"b/ECHO.SQD", false},   {"a/x.SQD", true},      {"a/alone.sqd", false},
    {"a/.hid.sqd", true},    {"b/.solo.sqd", false}, {"a/news.msg", true},
    {"a/b.SqD", true},       {"a/alone", false},     {"a/b.SQD", true},
};

TEST_F(CaseTwinsTest, TwinsAreMarkedWithOneSearchOfEachFolderAndOneMoreForItsHiddenNames) {
  for (const auto& [path, twin] : kListed) add(path);
  EXPECT_TRUE(mark_case_twins(host, list, buffers));
  EXPECT_EQ(marks(), kListed);
  // Folder a: its names and its hidden names; folder b the same.
  EXPECT_EQ(host.calls(HostOp::find_files), 4);
  EXPECT_EQ(host.console(), "");
}

TEST_F(CaseTwinsTest, AFolderSearchedWithoutHiddenBasesIsReadOnce) {
  for (const char* path : {"a/b.sqd", "a/alone.sqd", "a/Echo", "a/x.SQD"}) add(path);
  EXPECT_TRUE(mark_case_twins(host, list, buffers));
  EXPECT_EQ(host.calls(HostOp::find_files), 1);
  EXPECT_EQ(marks(), (std::vector<std::pair<std::string, bool>>{
                         {"a/b.sqd", true}, {"a/alone.sqd", false}, {"a/Echo", true},
                         {"a/x.SQD", true}}));
}

TEST_F(CaseTwinsTest, MemoryShortForThePassCostsWriteBuffersDownToTheLast) {
  struct Case {
    const char* what;
    HostOp op;
    int failures;  // calls in a row that find no memory
    bool whole;
    int buffers_left;
    const char* console;
  };
  const Case cases[] = {
      {"the table, once", HostOp::allocate, 1, true, 3, ""},
      {"the table, always", HostOp::allocate, 4, false, 1, "low memory\n"},
      {"a search, once", HostOp::find_files, 1, true, 3, ""},
      {"a search, always", HostOp::find_files, 4, false, 1, "low memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (list.head == nullptr) {
      for (const char* path : {"a/b.sqd", "a/alone.sqd"}) add(path);
    }
    while (buffers.write_buffer_count < kMaxWriteBuffers) {
      release_buffers(host, buffers);
      ASSERT_TRUE(take_buffers(host, buffers));
    }
    for (BaseNode* node = list.head; node != nullptr; node = node->next) node->case_twin = false;
    host.clear_faults();
    host.clear_console();
    for (int nth = 1; nth <= c.failures; ++nth) host.fail(c.op, nth, HostStatus::no_memory);
    EXPECT_EQ(mark_case_twins(host, list, buffers), c.whole);
    EXPECT_EQ(buffers.write_buffer_count, c.buffers_left);
    EXPECT_EQ(host.console(), c.console);
    EXPECT_EQ(list.head->case_twin, c.whole);
  }
}

}  // namespace
}  // namespace velmora
