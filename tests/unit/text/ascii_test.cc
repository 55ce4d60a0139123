#include "text/ascii.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ReadDecimalTest, ReadsBlanksASignAndDigitsAndRefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    DecimalStatus status;
    int32_t value;
    size_t end;  // where the digits stop
  };
  const Case cases[] = {
      {"500", DecimalStatus::ok, 500, 3},
      {"  42x", DecimalStatus::ok, 42, 4},
      {"\t 12", DecimalStatus::ok, 12, 4},
      {"+7", DecimalStatus::ok, 7, 2},
      {"-3 ", DecimalStatus::ok, -3, 2},
      {"0000000000000000000042", DecimalStatus::ok, 42, 22},
      {"2147483647", DecimalStatus::ok, 2147483647, 10},
      {"-2147483647", DecimalStatus::ok, -2147483647, 11},
      {"1,000", DecimalStatus::ok, 1, 1},
      {"", DecimalStatus::no_digits, 0, 0},
      {"x9", DecimalStatus::no_digits, 0, 0},
      {"- 5", DecimalStatus::no_digits, 0, 1},
      {"+-5", DecimalStatus::no_digits, 0, 1},
      {"\n5", DecimalStatus::no_digits, 0, 0},
      // Too large is refused whole, never wrapped.
      {"2147483648", DecimalStatus::too_large, 0, 10},
      {"-2147483648", DecimalStatus::too_large, 0, 11},
      {"4294967297", DecimalStatus::too_large, 0, 10},
      {"99999999999999999999x", DecimalStatus::too_large, 0, 20},
  };
  for (const auto& c : cases) {
    int32_t value = -99;
    const char* end = nullptr;
    EXPECT_EQ(read_decimal(c.text, &value, &end), c.status) << "'" << c.text << "'";
    EXPECT_EQ(value, c.value) << "'" << c.text << "'";
    EXPECT_EQ(end, c.text + c.end) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace velmora
