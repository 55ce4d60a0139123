#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/base_list.h"

namespace velmora {
namespace {

// Nodes made on the stack: the sort only relinks them.
struct Nodes {
  explicit Nodes(std::vector<std::pair<std::string, int64_t>> items) : names(items.size()) {
    nodes.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      names[i] = items[i].first;
      nodes[i].path = names[i].data();
      nodes[i].size = items[i].second;
      nodes[i].skip = static_cast<int32_t>(i);  // append order, to check stability
      nodes[i].next = i + 1 < items.size() ? &nodes[i + 1] : nullptr;
    }
  }
  BaseNode* head() { return nodes.empty() ? nullptr : &nodes[0]; }
  std::vector<std::string> names;
  std::vector<BaseNode> nodes;
};

std::vector<std::string> order(BaseNode* node) {
  std::vector<std::string> out;
  for (; node != nullptr; node = node->next) out.push_back(node->path + std::string("#") + std::to_string(node->skip));
  return out;
}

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
    for (size_t i = 0; i < count; ++i) items.push_back({"n", static_cast<int64_t>((i * 7) % 5)});
    Nodes n(items);
    BaseNode* sorted = sort_bases(n.head(), true);
    size_t seen = 0;
    for (BaseNode* node = sorted; node != nullptr; node = node->next, ++seen) {
      if (node->next != nullptr) {
        ASSERT_TRUE(node->size < node->next->size ||
                    (node->size == node->next->size && node->skip < node->next->skip));
      }
    }
    EXPECT_EQ(seen, count);
  }
}

}  // namespace
}  // namespace velmora
