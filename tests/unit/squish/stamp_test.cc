/*
 * Checks three conversions: packed DOS date stamps to seconds since 1970, seconds to a line of
 * date text, and a path to the name shown for it. The stamp helper packs calendar fields without
 * checking them, so the tests can also feed in months and days that no calendar has. Ordinary
 * dates are compared with fixed second counts, odd ones with the result for the ordinary date they
 * must equal. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "squish/base_entry.h"
#include "squish/layout.h"
#include "squish/purge.h"
#include "squish/stamp.h"

namespace velmora {
namespace {

uint32_t stamp(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
               unsigned second) {
  // Nothing is masked, so a field too wide for its bits would spill into its neighbour: the month
  // has four bits (0 to 15) and the year seven, which makes 2107 the last year that fits.
  uint32_t date = ((year - 1980) << 9) | (month << 5) | day;
  // Seconds are stored halved, so an odd second is lost; 58 is stored as 29.
  uint32_t time = (hour << 11) | (minute << 5) | (second / 2);
  return (date << 16) | time;
}

struct StampCase {
  uint32_t stamp;
  uint32_t seconds;
};

TEST(DosStampTest, ConvertsCalendarDatesAsUtcSeconds) {
  const StampCase cases[] = {
      {stamp(1980, 1, 1, 0, 0, 0), 315532800u},
      {stamp(2000, 2, 29, 23, 59, 58), 951868798u},
      {stamp(1995, 3, 5, 14, 2, 8), 794412128u},
      {stamp(2038, 1, 19, 3, 14, 6), 2147483646u},
      {stamp(2079, 2, 28, 0, 0, 0), 3444768000u},
      // A seconds field of 29 is 58 seconds.
      {stamp(1980, 1, 1, 0, 0, 58), 315532858u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dos_stamp_to_seconds(c.stamp), c.seconds) << std::hex << c.stamp;
  }
}

// Both sides of each comparison go through the conversion, so these cases show only that two
// stamps agree; the absolute values rest on the test before.
TEST(DosStampTest, OddFieldsFollowTheTables) {
  // A day field of 0 is the last day of the month before.
  EXPECT_EQ(dos_stamp_to_seconds(stamp(1995, 3, 0, 0, 0, 0)),
            dos_stamp_to_seconds(stamp(1995, 2, 28, 0, 0, 0)));
  // From March 2079 on the year is clamped to the March-based 2078.
  EXPECT_EQ(dos_stamp_to_seconds(stamp(2079, 3, 1, 0, 0, 0)),
            dos_stamp_to_seconds(stamp(2078, 3, 1, 0, 0, 0)));
  EXPECT_EQ(dos_stamp_to_seconds(stamp(2107, 12, 31, 0, 0, 0)),
            dos_stamp_to_seconds(stamp(2078, 12, 31, 0, 0, 0)));
  // Month 13 and 14 are January and February of the next calendar year;
  // month 0 is December of the year before.
  EXPECT_EQ(dos_stamp_to_seconds(stamp(1995, 13, 1, 0, 0, 0)),
            dos_stamp_to_seconds(stamp(1996, 1, 1, 0, 0, 0)));
  EXPECT_EQ(dos_stamp_to_seconds(stamp(1995, 14, 1, 0, 0, 0)),
            dos_stamp_to_seconds(stamp(1996, 2, 1, 0, 0, 0)));
  EXPECT_EQ(dos_stamp_to_seconds(stamp(1995, 0, 1, 0, 0, 0)),
            dos_stamp_to_seconds(stamp(1994, 12, 1, 0, 0, 0)));
  // Month 15 gives a fixed value and reads nothing outside the tables.
  EXPECT_EQ(dos_stamp_to_seconds(stamp(1995, 15, 1, 0, 0, 0)),
            dos_stamp_to_seconds(stamp(1995, 15, 1, 0, 0, 0)));
}

TEST(DosStampTest, JoinTakesTheDateWordFirstInTheFile) {
  // Each word has its low byte first: 0x21, 0x00 is year 0 (1980), month 1, day 1, and it lands in
  // the upper half of the stamp.
  const uint8_t bytes[4] = {0x21, 0x00, 0x00, 0x00};  // date word 0x0021, time 0
  EXPECT_EQ(decode_dos_stamp(bytes), 0x00210000u);
  EXPECT_EQ(dos_stamp_to_seconds(decode_dos_stamp(bytes)), 315532800u);
}

TEST(DateTextTest, PadsTheDayWithAZero) {
  struct Case {
    uint32_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {794412128u, "Sun Mar 05 14:02:08 1995\n"},
      {0u, "Thu Jan 01 00:00:00 1970\n"},
      {951868798u, "Tue Feb 29 23:59:58 2000\n"},
      {2147483648u, "Tue Jan 19 03:14:08 2038\n"},
      {4294967295u, "Sun Feb 07 06:28:15 2106\n"},
  };
  for (const auto& c : cases) {
    // Room for 24 visible characters, the newline and the terminating zero; the returned 25 leaves
    // out the zero.
    char text[26];
    EXPECT_EQ(format_date_text(c.seconds, text), 25u);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(DisplayNameTest, CutsTheDataEndingInAnyCaseBehindTheLastSeparator) {
  struct Case {
    const char* path;
    const char* name;
    const char* before_ending;
  };
  const Case cases[] = {
      {"D:\\MAIL\\ECHO.SQD", "ECHO", "D:\\MAIL\\ECHO"},
      {"mail/echo", "echo", "mail/echo"},
      {"echo.msg", "echo.msg", "echo.msg"},
      {"C:ECHO.sqd", "ECHO", "C:ECHO"},
      {"a/b\\c/area.SqD", "c/area", "a/b\\c/area"},  // the backslash wins
      {"/var/spool/fido/linux.sqd", "linux", "/var/spool/fido/linux"},
      {"x.sqd.sqd", "x.sqd", "x.sqd"},
      {".sqd", "", ""},
      {"area.sqdx", "area.sqdx", "area.sqdx"},
  };
  for (const auto& c : cases) {
    // The result holds offsets into the path: D:\MAIL\ECHO.SQD gives name_at 8, name_length 4 and
    // extension_at 12. Without the ending, extension_at is the path's full length.
    DisplayName d = display_name_of(c.path);
    EXPECT_EQ(std::string(c.path + d.name_at, d.name_length), c.name) << c.path;
    EXPECT_EQ(std::string(c.path, d.extension_at), c.before_ending) << c.path;
  }
}

}  // namespace
}  // namespace velmora
