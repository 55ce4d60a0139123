#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/base_list.h"
#include "run/options.h"

namespace velmora {
namespace {

int parse(std::vector<std::string> args, RunOptions& options) {
  std::vector<char*> argv;
  static std::string program = "velmora";
  argv.push_back(program.data());
  static std::vector<std::string> keep;
  keep = std::move(args);
  for (auto& a : keep) argv.push_back(a.data());
  return parse_options(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(ReadOptionNumberTest, TakesOnlyAWholeDecimalNumberInRange) {
  struct Case {
    const char* text;
    bool taken;
    int32_t value;
  };
  const Case cases[] = {
      {"", true, 0},
      {"0", true, 0},
      {"500", true, 500},
      {" 42", true, 42},
      {"\t 12", true, 12},
      {"+7", true, 7},
      {"-3", true, -3},
      {"  -3", true, -3},
      {"0000000000000000000042", true, 42},
      {"2147483647", true, 2147483647},
      {"-2147483647", true, -2147483647},
      {"2147483648", false, 0},
      {"-2147483648", false, 0},
      {"4294967297", false, 0},
      {"99999999999999999999", false, 0},
      {"1,000", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"5 ", false, 0},
      {"5x", false, 0},
      {"x5", false, 0},
      {" ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"- 5", false, 0},
      {"+-5", false, 0},
      {"\n5", false, 0},
  };
  for (const Case& c : cases) {
    int32_t value = -99;
    EXPECT_EQ(read_option_number(c.text, &value), c.taken) << "'" << c.text << "'";
    EXPECT_EQ(value, c.value) << "'" << c.text << "'";
  }
}

TEST(OptionsTest, ANumberThatIsNotTakenWholeIsAnIllegalKey) {
  for (const char* bad : {"-D1.5", "-M1,000", "-S4294967297", "-M1e3"}) {
    RunOptions o;
    EXPECT_EQ(parse({"-t", bad, "name"}, o), -1) << bad;
  }
  RunOptions o;
  EXPECT_EQ(parse({"-D", "-M", "-S", "name"}, o), 4);
  EXPECT_EQ(o.days, 0);
  EXPECT_EQ(o.max, 0);
  EXPECT_EQ(o.skip, 0);
}

TEST(OptionsTest, EachOptionActsOnItsOwnArgument) {
  RunOptions o;
  EXPECT_EQ(parse({"-tq", "-D30", "-S-2", "-M500", "-M600", "-blog.txt", "-s", "-d", "-f", "x"}, o),
            10);
  EXPECT_TRUE(o.engine.check_only);
  EXPECT_FALSE(o.engine.quiet);  // -tq sets only check_only
  EXPECT_EQ(o.days, 30);
  EXPECT_EQ(o.skip, -2);
  EXPECT_EQ(o.max, 600);  // the last value counts
  EXPECT_STREQ(o.log_path, "log.txt");
  EXPECT_TRUE(o.by_size && o.engine.list_messages && o.area_list_dialect);
}

TEST(OptionsTest, OptionsEndAtTheFirstName) {
  RunOptions o;
  EXPECT_EQ(parse({"-q", "name", "-t"}, o), 2);
  EXPECT_TRUE(o.engine.quiet);
  EXPECT_FALSE(o.engine.check_only);
  RunOptions empty_log;
  EXPECT_EQ(parse({"-b"}, empty_log), 2);
  EXPECT_STREQ(empty_log.log_path, "");
}

TEST(OptionsTest, FidoconfigKeyTakesTheRestOfItsArgument) {
  struct Case {
    std::vector<std::string> args;
    const char* fidoconfig;  // null: not given
    int first_name;
  };
  const Case cases[] = {
      {{"-c"}, "", 2},
      {{"-c/etc/fido/config", "LINUX.*"}, "/etc/fido/config", 2},
      {{"-cone", "-t", "-ctwo"}, "two", 4},  // the last one counts
      {{"-t", "area"}, nullptr, 2},
  };
  for (const Case& c : cases) {
    RunOptions o;
    EXPECT_EQ(parse(c.args, o), c.first_name) << c.args[0];
    if (c.fidoconfig == nullptr) {
      EXPECT_EQ(o.fidoconfig, nullptr);
    } else {
      EXPECT_STREQ(o.fidoconfig, c.fidoconfig) << c.args[0];
    }
  }
}

TEST(OptionsTest, UnknownKeysAreRefused) {
  for (const char* bad : {"-x", "-", "-T", "-B", "-C"}) {
    RunOptions o;
    EXPECT_EQ(parse({bad, "name"}, o), -1) << bad;
  }
}

TEST(OptionsTest, ConfigurationModeByEndingInAnyCase) {
  EXPECT_TRUE(names_config_file("squish.cfg"));
  EXPECT_TRUE(names_config_file("C:\\SQUISH\\SQUISH.CFG"));
  EXPECT_TRUE(names_config_file("/etc/fido/Squish.Cfg"));
  EXPECT_FALSE(names_config_file("squish.cfg.bak"));
  EXPECT_FALSE(names_config_file("cfg"));
  EXPECT_FALSE(names_config_file("dir.cfg/echo"));
}

}  // namespace
}  // namespace velmora
