/*
 * Two table-driven tests pin down how text becomes a signed 32-bit number. The first treats
 * read_decimal as a prefix reader that reports a status, a value and the place where it stopped,
 * so trailing text is no error. The second treats read_number as a yes-or-no reader, where the
 * chosen syntax decides whether the same text is taken. Both tests walk a table of rows and name
 * the input in the failure output.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(ReadDecimalTest, ReadsBlanksASignAndDigitsAndRefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    DecimalStatus status;
    int32_t value;
    // An offset from text that is checked on refusals too: "- 5" stops at 1, behind the sign,
    // while "\n5" stops at 0 because a newline is not a blank to skip.
    size_t end;  // where the digits stop
  };
  // Magnitude decides the fit, not digit count: 22 digits with leading zeros still give 42. The
  // accepted range is symmetric, so -2147483648 is too_large although an int32_t could hold it.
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
    // No row expects -99, so a reader that leaves its output untouched on a refusal fails here;
    // refusals must store 0.
    int32_t value = -99;
    const char* end = nullptr;
    EXPECT_EQ(read_decimal(c.text, &value, &end), c.status) << "'" << c.text << "'";
    EXPECT_EQ(value, c.value) << "'" << c.text << "'";
    // This compares addresses, so end must point into the caller's own text. An oversized number
    // is still consumed to its last digit: the 20 nines stop at the x.
    EXPECT_EQ(end, c.text + c.end) << "'" << c.text << "'";
  }
}

// Every syntax the tool reads its purge limits in, side by side: the same
// text may be taken by one and refused by another, and no syntax ever
// wraps a magnitude above 2147483647.
TEST(ReadNumberTest, EachSyntaxTakesWhatItsReadersWriteAndRefusesTheRest) {
  constexpr auto kCommandLine = NumberSyntax::command_line;
  constexpr auto kSquishCfg = NumberSyntax::squish_cfg;
  constexpr auto kFidoconfig = NumberSyntax::fidoconfig;
  struct Case {
    const char* text;
    NumberSyntax syntax;
    // When this is false the value must still come back as 0, so no partial result leaks out, such
    // as the 1 of "1,000".
    bool taken;
    int32_t value;
  };
  // Base 0 makes "010" octal 8 and "0x1e" 30 under fidoconfig, and "020000000000" is 2147483648,
  // one above the limit.
  const Case cases[] = {
      // The command line: blanks, a sign, digits, nothing else.
      {"", kCommandLine, true, 0},
      {"30", kCommandLine, true, 30},
      {" \t+7", kCommandLine, true, 7},
      {"-5", kCommandLine, true, -5},
      {"2147483647", kCommandLine, true, 2147483647},
      {"-2147483647", kCommandLine, true, -2147483647},
      {"2147483648", kCommandLine, false, 0},
      {"4294967297", kCommandLine, false, 0},
      {"1,000", kCommandLine, false, 0},
      {"1.5", kCommandLine, false, 0},
      {"10 ", kCommandLine, false, 0},
      {" ", kCommandLine, false, 0},
      {"-", kCommandLine, false, 0},
      {"0x10", kCommandLine, false, 0},
      // squish.cfg: the same number, then a blank, the end or d, m, s.
      {"500", kSquishCfg, true, 500},
      {"500 ", kSquishCfg, true, 500},
      {"500s10", kSquishCfg, true, 500},
      {"14D", kSquishCfg, true, 14},
      {" -3m", kSquishCfg, true, -3},
      {"", kSquishCfg, true, 0},
      {"x", kSquishCfg, true, 0},
      {"-", kSquishCfg, true, 0},
      {"1,000", kSquishCfg, false, 0},
      {"1.5", kSquishCfg, false, 0},
      {"1e3", kSquishCfg, false, 0},
      {"2147483647", kSquishCfg, true, 2147483647},
      {"2147483648", kSquishCfg, false, 0},
      // fidoconfig: strtol with base 0 over the whole word, nothing
      // negative but 0.
      {"30", kFidoconfig, true, 30},
      {"010", kFidoconfig, true, 8},
      {"0x1e", kFidoconfig, true, 30},
      {"0X1E", kFidoconfig, true, 30},
      {"0", kFidoconfig, true, 0},
      {"+12", kFidoconfig, true, 12},
      {"-0", kFidoconfig, true, 0},
      {"-5", kFidoconfig, false, 0},
      {"08", kFidoconfig, false, 0},
      {"0x", kFidoconfig, false, 0},
      {"12d", kFidoconfig, false, 0},
      {" 12", kFidoconfig, false, 0},
      {"", kFidoconfig, false, 0},
      {nullptr, kFidoconfig, false, 0},
      {"2147483647", kFidoconfig, true, 2147483647},
      {"0x7fffffff", kFidoconfig, true, 2147483647},
      {"0x80000000", kFidoconfig, false, 0},
      {"020000000000", kFidoconfig, false, 0},
  };
  for (const Case& c : cases) {
    // A std::string must not be built from a null pointer, so the trace gets a substitute;
    // read_number below still receives the null itself.
    const std::string shown = c.text == nullptr ? "(none)" : c.text;
    SCOPED_TRACE("'" + shown + "' syntax " + std::to_string(static_cast<int>(c.syntax)));
    int32_t value = -99;
    EXPECT_EQ(read_number(c.text, c.syntax, &value), c.taken);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
}  // namespace velmora
