// What a base's ending means to the run: its outcome, and for a packed
// base the sizes its pack adds to the run's totals.
#pragma once

#include <cstdint>

#include "squish/engine.h"
#include "squish/progress.h"

namespace velmora {

// The outcome of a base whose line ended with `ending`: a base that another
// program holds, or that a writer waits for, is left for the next run,
// like one that is gone; "ok" is a base left as it is; anything else is
// broken.
BaseOutcome outcome_of(Ending ending);

// Adds a packed base's sizes, before and after, to the run's totals.
void add_packed(PackTotals& totals, uint64_t old_size, uint64_t new_size);

}  // namespace velmora
