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

namespace {

// The limits in force for a base: the run's, or its header's, in the same
// width (a header value above 2147483647 is negative there). A negative
// value is no limit and protects nothing: nonsense never deletes mail.
struct Limits {
  uint32_t skip = 0;
  uint32_t max = 0;
  uint32_t days = 0;
};

Limits limits_in_force(const PurgeLimits& limits, const SQBASE& h) {
  const int32_t skip = limits.from_header ? static_cast<int32_t>(h.skip_msg()) : limits.skip;
  const int32_t max = limits.from_header ? static_cast<int32_t>(h.max_msg()) : limits.max;
  const int32_t days = limits.from_header ? int32_t{h.keep_days()} : limits.days;
  auto at_least_0 = [](int32_t v) { return v < 0 ? 0u : static_cast<uint32_t>(v); };
  return Limits{at_least_0(skip), at_least_0(max), at_least_0(days)};
}

// Whether any message may be dropped: some lie beyond the skipped ones,
// and a limit is set.
bool may_drop(const FrameTable& t, const Limits& l) {
  return t.count > l.skip && (l.max != 0 || l.days != 0);
}

// Walks the chain positions after the skipped ones and decides each: by the
// count while more are kept than `max`, else by its age counted from
// `today`. Tells `decided` of each (position, dropped); returns the number
// kept.
template <typename Decided>
uint32_t walk_purge(const FrameTable& t, const Limits& l, uint32_t today, Decided decided) {
  uint32_t kept = t.count;
  for (uint32_t a = l.skip + 1; a <= t.count; ++a) {
    const int32_t row = t.chain[a];
    bool drop = false;
    if (l.max != 0 && l.max < kept) {
      drop = true;
    } else if (l.days != 0) {
      // A message dated after today has the age 0.
      const uint32_t day = t.time[row] / kSecondsPerDay;
      const uint32_t age = day > today ? 0 : today - day;
      drop = age >= l.days;
    }
    if (drop) --kept;
    decided(a, row, drop);
  }
  return kept;
}

PurgeDecision decision_for(const SQBASE& h, uint32_t kept) {
  if (h.free_frame() != 0 || kept != h.num_msg()) return PurgeDecision::rewrite;
  return PurgeDecision::keep_as_is;
}

}  // namespace

PurgeDecision count_for_purge(Host& host, const FrameTable& t, BaseState& b,
                              const PurgeLimits& limits, bool check_only) {
  if (check_only) return PurgeDecision::keep_as_is;
  const Limits l = limits_in_force(limits, b.header);
  uint32_t kept = t.count;
  if (may_drop(t, l)) {
    const int64_t now = host.now_local_seconds();
    b.today = now > 0 ? static_cast<uint32_t>(now / kSecondsPerDay) : 0;
    kept = walk_purge(t, l, b.today, [](uint32_t, int32_t, bool) {});
  }
  return decision_for(b.header, kept);
}

PurgeDecision select_for_purge(FrameTable& t, BaseState& b, const PurgeLimits& limits,
                               const PurgeRun& run, Progress& progress) {
  if (run.check_only) {
    b.kept = t.count;
    return PurgeDecision::keep_as_is;
  }
  const Limits l = limits_in_force(limits, b.header);
  uint32_t kept = t.count;
  if (may_drop(t, l)) {
    kept = walk_purge(t, l, b.today, [&t, &run, &progress](uint32_t a, int32_t row, bool drop) {
      if (drop) t.chain[a] = dropped;
      if (run.list_messages) progress.decided(a, drop, t.time[row]);
    });
  }
  b.kept = kept;
  return decision_for(b.header, kept);
}

}  // namespace velmora
