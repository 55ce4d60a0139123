/*
 * Checks how a list of bases is put in order, grown by a wildcard search, and how the
 * configuration files read are remembered. The sorting tests link nodes on the stack and number
 * them, so that the result shows both the order and whether ties kept their places. The expansion
 * tests stack a fault-injecting host on a directory with fixed contents, then look at the list,
 * the write buffers left and the console. The last test makes one table allocation fail at a time
 * and compares what was kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_host.h"
#include "host/posix_host.h"
#include "run/base_list.h"
#include "squish/io_buffers.h"

namespace velmora {
namespace {

// Nodes made on the stack: the sort only relinks them.
struct Nodes {
  // Both vectors get their full size before an address is taken, because the nodes point into
  // `names` and at each other; growing either one later would leave those pointers dangling.
  explicit Nodes(std::vector<std::pair<std::string, int64_t>> items) : names(items.size()) {
    nodes.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      names[i] = items[i].first;
      nodes[i].path = names[i].data();
      nodes[i].size = items[i].second;
      nodes[i].limits.skip = static_cast<int32_t>(i);  // append order, to check stability
      nodes[i].next = i + 1 < items.size() ? &nodes[i + 1] : nullptr;
    }
  }
  BaseNode* head() { return nodes.empty() ? nullptr : &nodes[0]; }
  std::vector<std::string> names;
  std::vector<BaseNode> nodes;
};

std::vector<std::string> order(BaseNode* node) {
  std::vector<std::string> out;
  for (; node != nullptr; node = node->next) out.push_back(node->path + std::string("#") + std::to_string(node->limits.skip));
  return out;
}

// The expected order pins folding to upper case: "AB" comes before "a\b" and "A_B" because 'B'
// (0x42) is below '\' (0x5C) and '_' (0x5F), while 'b' (0x62) would be above both. Names equal
// after folding, such as "a.SqD" and "A.SqD", keep their append order.
TEST(SortBasesTest, OrdersPathsWithFoldedLettersAndSignedBytes) {
  Nodes n({{"b.SqD", 0},
           {"A_B.SqD", 0},
           {"AB.SqD", 0},
           {"a.SqD", 0},
           {"A.SqD", 0},
           {"\xC4rger.SqD", 0},
           {"a\\b.SqD", 0},
           {"Ab.SqD", 0}});
  EXPECT_EQ(order(sort_bases(n.head(), false)),
            (std::vector<std::string>{"\xC4rger.SqD#5", "a.SqD#3", "A.SqD#4", "AB.SqD#2",
                                      "Ab.SqD#7", "a\\b.SqD#6", "A_B.SqD#1", "b.SqD#0"}));
}

TEST(SortBasesTest, PrefixSortsFirstUnlessTheLongerGoesOnWithAHighByte) {
  // As a signed byte 0xE9 is negative, so it sorts below the terminating zero of "ab", and 'c'
  // sorts above it.
  Nodes n({{"abc", 0}, {"ab", 0}, {"ab\xE9", 0}});
  EXPECT_EQ(order(sort_bases(n.head(), false)),
            (std::vector<std::string>{"ab\xE9#2", "ab#1", "abc#0"}));
}

TEST(SortBasesTest, BySizeIsStable) {
  Nodes n({{"a", 30}, {"b", 10}, {"c", 30}, {"d", 10}, {"e", 20}});
  EXPECT_EQ(order(sort_bases(n.head(), true)),
            (std::vector<std::string>{"b#1", "d#3", "e#4", "a#0", "c#2"}));
}

TEST(SortBasesTest, EveryLengthSortsStably) {
  // Keys with many ties, for every list length up to 40.
  for (size_t count = 0; count <= 40; ++count) {
    std::vector<std::pair<std::string, int64_t>> items;
    // The sizes run 0, 2, 4, 1, 3 and repeat, so a list of 40 has eight nodes of each size.
    for (size_t i = 0; i < count; ++i) items.push_back({"n", static_cast<int64_t>((i * 7) % 5)});
    Nodes n(items);
    BaseNode* sorted = sort_bases(n.head(), true);
    size_t seen = 0;
    for (BaseNode* node = sorted; node != nullptr; node = node->next, ++seen) {
      if (node->next != nullptr) {
        // Equal sizes need a strictly rising append number, which also stops the walk if the
        // sorted list loops back on itself.
        ASSERT_TRUE(node->size < node->next->size ||
                    (node->size == node->next->size && node->limits.skip < node->next->limits.skip));
      }
    }
    // Catches nodes dropped from the list, which the order check alone would miss.
    EXPECT_EQ(seen, count);
  }
}

// ---- Expanding a wildcarded name ------------------------------------------------------

// A directory whose search yields `names` (each 100 bytes long) in the
// order given, as a directory holds them, not in any sorted order.
class ScrambledDirectory : public ForwardingHost {
 public:
  ScrambledDirectory(Host& target, std::vector<std::string> names)
      : ForwardingHost(target), names_(std::move(names)) {}
  // Ignores the folder and pattern asked for, and hands over bare names; the "dir/" in the
  // expected paths is put there by the expansion.
  HostStatus find_files(const char*, const char*, FoundFileSink& sink) override {
    for (const std::string& name : names_) sink.found(name.c_str(), 100);
    return HostStatus::ok;
  }

 private:
  std::vector<std::string> names_;
};

// One list being built, on a directory whose search yields its names out
// of order; four write buffers to give back.
struct Expanding {
  Expanding() : directory(real, {"c.sqd", "A.SQD", "b.sqd", "a.sqd", "\xC4.sqd"}), host(directory) {
    host.capture_console(true);
    EXPECT_TRUE(take_buffers(host, buffers));
    EXPECT_EQ(buffers.write_buffer_count, kMaxWriteBuffers);
  }
  ~Expanding() {
    for (BaseNode* node = list.head; node != nullptr;) {
      BaseNode* next = node->next;
      host.release(node);
      node = next;
    }
    release_buffers(host, buffers);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (BaseNode* node = list.head; node != nullptr; node = node->next) out.push_back(node->path);
    return out;
  }

  // The order of these three matters: each host is built on the one before it, and members are
  // destroyed in reverse.
  PosixHost real;
  ScrambledDirectory directory;
  FaultHost host;
  RunOptions options;
  IoBuffers buffers;
  BaseList list;
};

// Here bytes compare unsigned and unfolded, so "A.SQD" precedes "a.sqd" and 0xC4 comes last, where
// sort_bases puts it first. Only the matches are ordered among themselves; bases appended before
// and after the search stay in place.
TEST(ExpandDataFileNameTest, TheMatchesOfOneSearchAreListedInByteOrderWhateverTheDirectorysOrder) {
  Expanding e;
  ASSERT_NE(append_base(e.host, e.list, e.buffers, "first.SqD"), nullptr);
  EXPECT_FALSE(expand_data_file_name(e.host, e.options, e.list, e.buffers, "dir/*"));
  ASSERT_NE(append_base(e.host, e.list, e.buffers, "last.SqD"), nullptr);
  EXPECT_EQ(e.paths(),
            (std::vector<std::string>{"first.SqD", "dir/A.SQD", "dir/a.sqd", "dir/b.sqd",
                                      "dir/c.sqd", "dir/\xC4.sqd", "last.SqD"}));
  // Sorting the matches must leave `tail` on the real last node, or the next append would cut the
  // list or link in the wrong place.
  EXPECT_EQ(e.list.tail->next, nullptr);
  EXPECT_STREQ(e.list.tail->path, "last.SqD");
  EXPECT_EQ(e.list.head->next->size, 100);
  EXPECT_EQ(e.host.console(), "");
}

// Each failed search gives up one write buffer and tries again, but the last buffer is kept. With
// four buffers, three failures leave one and the fourth search succeeds; a fourth failure finds
// nothing to give up, so the call returns true and lists nothing.
TEST(ExpandDataFileNameTest, ASearchWithoutMemoryCostsAWriteBufferDownToTheLast) {
  struct Case {
    int failures;  // searches in a row that find no memory
    bool failed;   // what expand_data_file_name reports
    int buffers_left;
    const char* console;
    size_t listed;
  };
  const Case cases[] = {
      {1, false, 3, "", 5},
      {3, false, 1, "", 5},
      {4, true, 1, "low memory\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    Expanding e;
    for (int nth = 1; nth <= c.failures; ++nth) {
      e.host.fail(HostOp::find_files, nth, HostStatus::no_memory);
    }
    EXPECT_EQ(expand_data_file_name(e.host, e.options, e.list, e.buffers, "dir/*"), c.failed);
    EXPECT_EQ(e.buffers.write_buffer_count, c.buffers_left);
    EXPECT_EQ(e.host.console(), c.console);
    EXPECT_EQ(e.paths().size(), c.listed);
  }
}

TEST(ListedAreasTest, EveryConfigurationFileReadIsKeptOrTheTableSaysItIsIncomplete) {
  struct Case {
    int failed_allocation;  // 0: none fails
    uint32_t kept;
    bool incomplete;
  };
  // The first 16 need no memory; the table for the others starts with room
  // for 8 and doubles: 40 files take three allocations.
  const Case cases[] = {{0, 40, false}, {1, 16, true}, {2, 24, true}, {3, 32, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed_allocation);
    PosixHost real;
    FaultHost host(real);
    BaseList list;
    // Left untaken, so the table's allocations are the first the host counts.
    IoBuffers buffers;
    if (c.failed_allocation != 0) {
      host.fail(HostOp::allocate, c.failed_allocation, HostStatus::no_memory);
    }
    ListedAreas areas(host, list, buffers);
    for (uint64_t i = 1; i <= 40; ++i) areas.file_read(100 + i, 1000 + i);
    const ReadFiles& read = list.read_files;
    EXPECT_EQ(read.incomplete, c.incomplete);
    // Only a lower bound, since just one allocation fails and files read after it may still be
    // kept.
    ASSERT_GE(read.count, c.kept);
    for (uint32_t i = 0; i < c.kept; ++i) {
      EXPECT_EQ(read[i].device, 101 + i);
      EXPECT_EQ(read[i].inode, 1001 + i);
    }
    host.release(read.more);
    // Only the final table is released by the test, so a zero here also shows that the outgrown
    // ones were given back.
    EXPECT_EQ(host.live_blocks(), 0);
  }
}

}  // namespace
}  // namespace velmora
