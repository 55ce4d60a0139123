// The index of a base: which file it is, and whether it is in step with the
// data file. A check and a pack run the same tests, so that a check never
// calls "ok" a base that a pack would refuse.
#pragma once

#include <cstdint>

#include "squish/base_state.h"
#include "squish/engine_state.h"
#include "squish/progress.h"

namespace velmora {

// Finds the index that belongs to the data file base.path and writes its
// name into base.index_path: the one whose stem is spelled like the data
// file's, its ending in any case (".SqI" first); only when there is none,
// and no other data file of that stem in another letter case stands beside
// it, one whose whole name differs only in letter case.
IndexFind find_index(Engine& engine, BaseState& base);

// What the index tests found.
enum class IndexVerdict {
  sound,        // every record up to the number of messages is in step
  short_index,  // sound, but fewer records than messages: a pack makes them
  cannot_open,  // there is no index that belongs to the data file
  cannot_read,  // unreadable, or not whole records
  out_of_step,  // a record's offset is not its message's
};

// Reads the index `handle` (-1: none) up to the number of messages into
// the frame table's room for records, sets base.index_length to the
// index's whole length, and tests every record it read against the chain
// in the frame table; positions marked dropped are not tested.
IndexVerdict test_index(Engine& engine, BaseState& base, int handle);

// How a base whose index tests gave `verdict` ends: open_error,
// read_error or sync_error, or Ending::none when they passed.
Ending index_failure(IndexVerdict verdict);

// Whether the loaded data file of `base` is in the form a pack writes:
// frames back to back from the header on, in chain order, no free frames,
// the file ending where the last frame does. Reads nothing.
bool is_packed_form(const Engine& engine, const BaseState& base);

// Whether the loaded data file of `base` and the index `handle` are exactly
// what a pack writes: the data file in packed form, and the index one
// record per message, each at its message's offset. Uses the frame table's
// room for records.
bool is_exact_pair(Engine& engine, BaseState& base, int handle);

}  // namespace velmora
