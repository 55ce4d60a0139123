// Purge selection: marks the messages to drop by skip, max and days, lists
// each decision on request, and decides whether the base is rewritten.
#pragma once

#include <cstddef>
#include <cstdint>

#include "squish/base_state.h"
#include "squish/engine_state.h"
#include "squish/progress.h"

namespace velmora {

// What purge selection decided.
enum class [[nodiscard]] PurgeDecision { keep_as_is, rewrite };

// Marks the messages of `base` to drop by `limits` (or its header's, when
// they say so) and decides whether the base is
// rewritten. Under check_only nothing is marked and the base is kept as it
// is. Tells `progress` of each decision when the run lists them. Sets
// base.kept.
PurgeDecision select_for_purge(Engine& engine, BaseState& base, const PurgeLimits& limits,
                               Progress& progress);

// The listing's date text of a time in seconds: "Sun Mar 05 14:02:08 1995\n".
// `text` needs 26 bytes; returns the length (25).
size_t format_date_text(uint32_t seconds, char* text);

}  // namespace velmora
