#include "text/ascii.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ReadDecimalTest, ReadsLikeTheUsualConversion) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {{"500", 500},  {"  42x", 42}, {"+7", 7},    {"-3", -3},
                        {"", 0},       {"x9", 0},     {"\t 12", 12}, {"- 5", 0},
                        {"4294967297", 1}};
  for (const auto& c : cases) EXPECT_EQ(read_decimal(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace velmora
