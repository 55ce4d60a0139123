/*
 * Selects the messages a base drops and decides whether it must be rewritten, and separately turns
 * a time into fixed-width date text. Selection walks the loaded frame table in chain order past
 * the protected first messages and overwrites the chain entry of each dropped one. The packing
 * steps skip those entries and rely on the kept count left in the base, so selection has to run
 * before them.
 */
#include "squish/purge.h"

#include <cstdio>

namespace velmora {

namespace {

constexpr uint32_t kSecondsPerDay = 86400;

// Starts at Thursday because day 0, 1970-01-01, was one.
constexpr const char kWeekdays[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

size_t format_date_text(uint32_t seconds, char* text) {
  const uint32_t days = seconds / kSecondsPerDay;
  const uint32_t in_day = seconds % kSecondsPerDay;
  // Civil date from days since 1970-01-01, in a calendar of 400-year eras
  // that begin on the first of March.
  const uint32_t z = days + 719468;
  const uint32_t era = z / 146097;
  const uint32_t day_of_era = z - era * 146097;
  // The corrections take out leap days before dividing: day 1460, a 29 February, gives 1459 / 365
  // = 3, still the fourth year.
  const uint32_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const uint32_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // From March on, five months span 153 days. Day 31 gives 157 / 153 = 1, April, and then day 31 -
  // 31 + 1 = 1.
  const uint32_t month_index = (5 * day_of_year + 2) / 153;  // 0 is March
  const uint32_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const uint32_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const uint32_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  int n = std::snprintf(text, 26, "%s %s %02u %02u:%02u:%02u %04u\n", kWeekdays[days % 7],
                        kMonths[month - 1], day, in_day / 3600, in_day / 60 % 60, in_day % 60,
                        year);
  return static_cast<size_t>(n);
}

PurgeDecision select_for_purge(Engine& e, BaseState& b, const PurgeLimits& limits,
                               Progress& progress) {
  FrameTable& t = *e.frames;
  const SQBASE& h = b.header;
  if (e.options.check_only) {
    b.kept = t.count;
    return PurgeDecision::keep_as_is;
  }
  // The header's limits in the same width: a value above 2147483647 is
  // negative there.
  int32_t skip = limits.from_header ? static_cast<int32_t>(h.skip_msg()) : limits.skip;
  int32_t max = limits.from_header ? static_cast<int32_t>(h.max_msg()) : limits.max;
  int32_t days_limit = limits.from_header ? int32_t{h.keep_days()} : limits.days;
  // A negative value is no limit and protects nothing: nonsense never
  // deletes mail.
  if (skip < 0) skip = 0;
  if (max < 0) max = 0;
  const uint32_t days = days_limit < 0 ? 0 : static_cast<uint32_t>(days_limit);

  uint32_t kept = t.count;
  if (int64_t{t.count} > skip && (max != 0 || days != 0)) {
    const int64_t now = e.host.now_local_seconds();
    // A clock at or before 1970 makes every age 0, so nothing is dropped for its age.
    const uint32_t today = now > 0 ? static_cast<uint32_t>(now / kSecondsPerDay) : 0;
    for (uint32_t a = static_cast<uint32_t>(skip) + 1; a <= t.count; ++a) {
      const int32_t row = t.chain[a];
      bool drop = false;
      // The kept count falls with each drop and includes the skipped messages: of 10 with skip 2
      // and max 5, positions 3 to 7 go.
      if (max != 0 && int64_t{max} < int64_t{kept}) {
        drop = true;
      } else if (days != 0) {
        // A message dated after today has the age 0.
        const uint32_t day = t.time[row] / kSecondsPerDay;
        const uint32_t age = day > today ? 0 : today - day;
        drop = age >= days;
      }
      if (drop) {
        t.chain[a] = dropped;
        --kept;
      }
      if (e.options.list_messages) progress.decided(a, drop, t.time[row]);
    }
  }
  b.kept = kept;
  // Free frames or a wrong header count force a rewrite even when nothing was dropped.
  if (h.free_frame() != 0 || kept != h.num_msg()) return PurgeDecision::rewrite;
  return PurgeDecision::keep_as_is;
}

}  // namespace velmora
