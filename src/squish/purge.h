// Purge selection: marks the messages to drop by skip, max and days, lists
// each decision on request, and decides whether the base is rewritten.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "squish/base_state.h"
#include "squish/frame_table.h"
#include "squish/progress.h"
#include "text/purge_limits.h"

namespace velmora {

// What purge selection decided.
enum class [[nodiscard]] PurgeDecision { keep_as_is, rewrite };

// What purge selection takes from the run.
struct PurgeRun {
  bool check_only = false;     // nothing is dropped
  bool list_messages = false;  // each decision is told to the progress
};

// Decides, as select_for_purge would, whether the base is rewritten, and
// marks nothing. Reads the clock once where an age counts, into
// base.today, which select_for_purge then counts from.
PurgeDecision count_for_purge(Host& host, const FrameTable& table, BaseState& base,
                              const PurgeLimits& limits, bool check_only);

// Marks the messages of `base` to drop by `limits` (or its header's, when
// they say so), their ages counted from base.today, and decides whether
// the base is rewritten. Under check_only nothing is marked and the base is
// kept as it is. Tells `progress` of each decision when the run lists them.
// Sets base.kept.
PurgeDecision select_for_purge(FrameTable& table, BaseState& base, const PurgeLimits& limits,
                               const PurgeRun& run, Progress& progress);

// The listing's date text of a time in seconds: "Sun Mar 05 14:02:08 1995\n".
// `text` needs 26 bytes; returns the length (25).
size_t format_date_text(uint32_t seconds, char* text);

}  // namespace velmora
