// Packing a base that purge selection chose for a rewrite: the packed data
// file under a temporary name, the index rebuilt to match, and the packed
// file put in place of the data file.
#pragma once

#include <cstdint>

#include "squish/engine.h"

namespace velmora {

// What the packing steps hand on to one another.
struct PackState {
  int temp_handle = -1;     // the packed data file, under its temporary name
  int index_handle = -1;
  uint64_t old_size = 0;    // data file and index as they were
  uint32_t index_length = 0;      // the index's length as read
  uint32_t new_index_length = 0;  // bytes of the rebuilt index
  uint32_t records_made = 0;      // index records made for messages it lacked
  char* replace_path = nullptr;   // the file the packed file replaces
};

// Writes the packed data file, rebuilds the index and puts the packed file
// in place of the data file; prints the rest of the status line. The data
// file stays open (engine.data_handle) for the caller to close.
BaseOutcome pack_base(Engine& engine);

// Writes the header and the kept frames, relinked and trimmed, into the
// temporary file; leaves each kept row's new offset in its `prev`.
Step write_packed_data_file(Engine& engine, PackState& state);

// Opens and reads the index, tests it against the old offsets and builds
// the rebuilt index in the read buffer (nothing is written); advances the
// header's uid for the records it makes.
Step rebuild_index(Engine& engine, PackState& state);

// Flushes the packed file, writes the rebuilt index, and renames the packed
// file over the data file; on a failure puts the index back as it was.
Step replace_data_file(Engine& engine, PackState& state);

// Closes and deletes the temporary file.
void discard_temp_file(Engine& engine, PackState& state);

// Closes the index when it is open.
void close_index(Engine& engine, PackState& state);

// Ends a pack that failed before the index was written, or whose index is
// back as it was: closes the index, deletes the temporary file, prints
// `message`. Returns Step::ended.
Step give_up_pack(Engine& engine, PackState& state, const char* message);

}  // namespace velmora
