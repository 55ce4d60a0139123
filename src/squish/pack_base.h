// Packing a base that purge selection chose for a rewrite: the packed data
// file and the rebuilt index under temporary names beside the base, both
// made durable, then put in place of the data file and the index by two
// renames that follow each other directly; then the size report.
#pragma once

#include <cstdint>

#include "squish/base_state.h"
#include "squish/engine_state.h"
#include "host/file_owner.h"
#include "squish/progress.h"

namespace velmora {

// Bytes in memory: where they begin and how many.
struct ByteSpan {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
};

// What the packing steps hand on to one another.
struct PackState {
  PackState(Host& host, Progress& p) : data_temp(host), index_temp(host), progress(p) {}
  TempFile data_temp;             // <stem>.DqS: the packed data file
  TempFile index_temp;            // <stem>.IqS: the rebuilt index
  uint64_t old_size = 0;          // data file and index as they were
  // The rebuilt index, which the rebuild leaves in the frame table's room
  // for records, for the replacement to write.
  ByteSpan rebuilt_index;
  uint32_t records_made = 0;      // index records made for messages it lacked
  Progress& progress;             // told of the pack's steps as they go
  // A pack that mends an interrupted one: the index records are taken
  // from `records_from` where they are in step and made for the rest, and
  // the rebuilt index is written under `index_temp_path`.
  bool mending = false;
  int records_from = -1;
  const char* index_temp_path = nullptr;
  // A repair: the index is not read; the records it carries over lie in
  // the frame table's room for records already, one per chain position of
  // a kept message (base.index_length long), and a record whose ofs is not
  // its message's old offset is made anew.
  bool records_laid_out = false;
};

// The sizes of a packed base: its data file and index before and after.
struct PackSizes {
  uint64_t old_size = 0;
  uint64_t new_size = 0;
};

// Writes the packed data file and the rebuilt index and puts them in place
// of the data file and the index, telling `progress` of each step. On
// Ending::none the base is packed, with `sizes`; in_use: a writer waits for
// a data file that a snapshot shares, nothing was renamed and the
// temporary files are gone; anything else is the failure.
Ending pack_base(Engine& engine, BaseState& base, Progress& progress, PackSizes* sizes);

// The pack's steps up to its commit, for a base whose commit waits for its
// group's: writes the packed data file and the rebuilt index, complete,
// into `state`'s temporary files, and gives the sizes the base will have.
// Ending::none, or the failure, after which they are gone.
Ending write_pack(Engine& engine, BaseState& base, PackState& state, PackSizes* sizes);

// Rewrites the loaded base as a pack does with nothing dropped, its index
// rebuilt from the data file and the index `records` (records in step
// kept, the rest made), written under `index_temp_path` and put in place
// by the same steps as a pack's, with no progress to show. Ends as
// pack_base does; on Ending::none the base's handles are those of its new
// files.
Ending mend_base(Engine& engine, BaseState& base, int records, const char* index_temp_path);

// Ends a pack that failed before its first rename: the temporary files go
// (their owners delete them), the base's files are as they were. Returns
// `ending`.
Ending give_up_pack(PackState& state, Ending ending);

}  // namespace velmora
