// The index rebuild: reads the index the plan names, tests it against the
// old frame offsets, and builds the index of the packed base in the frame
// table's room for records.
#pragma once

#include <cstdint>

#include "squish/base_state.h"
#include "squish/workspace.h"
#include "squish/pair_plan.h"
#include "squish/progress.h"

namespace velmora {

// The index a rebuild built, in the frame table's room for records.
struct RebuiltIndex {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  uint32_t made = 0;       // records made for messages the index lacked
  uint64_t old_size = 0;   // the data file and the index read, as they were
};

// Builds the rebuilt index (nothing is written; the old index is only
// read): the records of kept messages with their new offsets, in order,
// then records made for kept messages the index lacked, as the message API
// wrote them: the UMSGID the message keeps in its header when that is not
// 0, below the header's uid, used by no other record and between the
// UMSGIDs of the records before and behind it; else, before a record
// carried over, the number above the record before it where that fits;
// else the next number from the header's uid (which it advances, past the
// UMSGID of the record before it where that is not below it): the index
// ascends. The hash is that of the message's To name. The records come from where `plan` says. Tells
// `progress` of its start and of the records it makes. Ending::none, or
// the failure of the base's own index (open_error, read_error, sync_error).
Ending rebuild_index(Workspace& work, BaseState& base, const PairPlan& plan, RebuiltIndex* index,
                     Progress& progress);

}  // namespace velmora
