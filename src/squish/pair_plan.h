// What the pair writer is to write: which index the records of the
// rebuilt index come from, and under which names it goes.
#pragma once

namespace velmora {

// Where the records of the rebuilt index come from.
enum class IndexRecords {
  own,       // the base's own index, tested as a pack tests it: a record
             // out of step ends the pack
  leftover,  // the leftover index `records_from`: records in step are
             // kept, the others made anew
  laid_out,  // the repair's, laid out in the frame table's room for
             // records already, one per kept message (zero where none)
};

// What the pair writer is to write.
struct PairPlan {
  IndexRecords records = IndexRecords::own;
  int records_from = -1;            // the leftover index (IndexRecords::leftover)
  const char* index_temp = nullptr;  // the rebuilt index's temporary name
  // A name the rebuilt index goes to before it goes over the index, over a
  // leftover there (null: straight over the index).
  const char* index_via = nullptr;
};

}  // namespace velmora
