#include "squish/stamp.h"

#include <array>

namespace velmora {

namespace {

constexpr bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to the first of March of `year`, minus one.
constexpr uint32_t days_to_march_first_less_one(int year) {
  uint32_t days = 0;
  for (int y = 1970; y < year; ++y) days += is_leap(y) ? 366 : 365;
  return days + 31 + (is_leap(year) ? 29 : 28) - 1;
}

// Entry i: for the March-based year that begins in 1979 + i.
constexpr std::array<uint32_t, 100> make_year_days() {
  std::array<uint32_t, 100> table{};
  for (int i = 0; i < 100; ++i) table[i] = days_to_march_first_less_one(1979 + i);
  return table;
}

constexpr std::array<uint32_t, 100> year_days = make_year_days();
static_assert(year_days[0] == 3345 && year_days[1] == 3711 && year_days[2] == 4076 &&
              year_days[99] == 39505);

// Days from the first of March to the first of each month, March to
// February.
constexpr std::array<uint32_t, 12> month_days = {0,   31,  61,  92,  122, 153,
                                                 184, 214, 245, 275, 306, 337};

}  // namespace

uint32_t dos_stamp_to_seconds(uint32_t stamp) {
  uint32_t month = (stamp >> 21) & 0x0F;
  uint32_t year = (stamp >> 25) + 1;
  if (month < 3) {
    year -= 1;
    month += 12;
  }
  if (year > 99) year = 99;
  // A month field of 15 names no month; it counts as the last table month.
  uint32_t month_index = month - 3;
  if (month_index >= month_days.size()) month_index = month_days.size() - 1;
  uint32_t days = year_days[year] + month_days[month_index] + ((stamp >> 16) & 0x1F);
  uint32_t hours = (stamp >> 11) & 0x1F;
  uint32_t minutes = (stamp >> 5) & 0x3F;
  uint32_t seconds = 2 * (stamp & 0x1F);
  return days * 86400u + hours * 3600u + minutes * 60u + seconds;
}

}  // namespace velmora
