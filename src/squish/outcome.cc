/*
 * Sorts endings into three outcomes, with an ending not listed counting as broken, and sums pack
 * sizes.
 */
#include "squish/outcome.h"

namespace velmora {

BaseOutcome outcome_of(Ending ending) {
  switch (ending) {
    case Ending::cant_open:
    case Ending::in_use:
    case Ending::changed_while_packed: return BaseOutcome::not_opened;
    case Ending::ok: return BaseOutcome::unchanged;
    default: return BaseOutcome::broken;
  }
}

void add_packed(PackTotals& totals, uint64_t old_size, uint64_t new_size) {
  totals.old_bytes += static_cast<int64_t>(old_size);
  // Subtracted as signed values, so a base that grows from 100 to 120 bytes adds -20.
  totals.disposed_bytes += static_cast<int64_t>(old_size) - static_cast<int64_t>(new_size);
}

}  // namespace velmora
