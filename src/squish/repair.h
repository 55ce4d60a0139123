// The repair of a damaged base: the message frames that are sound in
// themselves, found by their signature, written into a packed pair that
// takes the base's place through the same commit as a pack, after the
// damaged data file and index have been copied aside byte for byte.
#pragma once

#include <cstdint>

#include "squish/base_state.h"
#include "squish/engine_state.h"
#include "squish/index_check.h"

namespace velmora {

// Whether a base whose data file loaded with `ending` is damaged in a way a
// repair mends: its chain or its count. A header that is wrong, a file too
// large or unreadable, and a table that cannot grow are not.
bool repairs_data_damage(Ending ending);

// Whether a base whose index tests gave `verdict` has an index a repair
// mends: none at all beside the data file, one that is out of step, or one
// that is not a whole number of records. An index that cannot be read, or
// that may be another data file's, is not.
bool repairs_index_damage(Engine& engine, const BaseState& base, IndexVerdict verdict);

// Gives a base without an index of its own the names of the one a repair
// makes (base.index_path, index_target and index_temp_path): beside the
// data file, its stem and the data file's ending with "d" made "i" in the
// same letter case. False when they do not fit.
bool name_new_index(BaseState& base);

// What a repair kept: the messages, and the message frames left out.
struct RepairCounts {
  uint32_t kept = 0;
  uint32_t left_out = 0;
};

// Repairs the base, whose header is read and judged sound: scans the data
// file for every message frame, keeps the sound ones that overlap no frame
// kept before them (those on the chain from begin_frame first, as far as
// it runs soundly, then the others in file order), copies the data file and
// the index aside under the next free "<name>.damaged" or
// "<name>.damaged.N", then writes and commits the packed pair as a pack
// does, with no purge: index records carried over where an old record's
// offset is a kept frame's, made for the rest; the header's uid above every
// UMSGID kept. Ending::none with `counts`, or the failure; on a failure
// before the renames the copies go too and the base is as it was.
Ending repair_base(Engine& engine, BaseState& base, RepairCounts* counts);

// Whether a copy kept aside by a repair ("<data file>.damaged" or
// ".damaged.N") holds exactly the bytes of the base's data file, whose size
// is base.file_size. Uses the read buffer and the first write buffer.
bool has_damaged_copy(Engine& engine, const BaseState& base);

}  // namespace velmora
