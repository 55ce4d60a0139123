// Packing a base that purge selection chose for a rewrite: the packed data
// file and the rebuilt index under temporary names beside the base, both
// made durable, then put in place of the data file and the index by two
// renames that follow each other directly; then the size report.
#pragma once

#include <cstdint>

#include "squish/base_state.h"
#include "squish/engine.h"
#include "squish/file_owner.h"

namespace velmora {

// How a replacement ended.
enum class [[nodiscard]] Replacement {
  done,    // the packed pair is in place
  held,    // a writer waits for a data file that a snapshot shares: nothing
           // was renamed, the temporary files are gone, the line is ended
  failed,  // the line is ended with the failure's text
};

// What the packing steps hand on to one another.
struct PackState {
  explicit PackState(Host& host) : data_temp(host), index_temp(host) {}
  TempFile data_temp;             // <stem>.DqS: the packed data file
  TempFile index_temp;            // <stem>.IqS: the rebuilt index
  uint64_t old_size = 0;          // data file and index as they were
  uint64_t new_index_length = 0;  // bytes of the rebuilt index
  uint32_t records_made = 0;      // index records made for messages it lacked
  // A pack that mends an interrupted one: nothing on the status line but a
  // failure's text; the index records are taken from `records_from` where
  // they are in step and made for the rest, and the rebuilt index is
  // written under `index_temp_path`.
  bool mending = false;
  int records_from = -1;
  const char* index_temp_path = nullptr;
};

// Writes the packed data file and the rebuilt index and puts them in place
// of the data file and the index; prints the rest of the status line and
// adds the sizes to the engine's totals.
BaseOutcome pack_base(Engine& engine, BaseState& base);

// Rewrites the loaded base as a pack does with nothing dropped, its index
// rebuilt from the data file and the index `records` (records in step
// kept, the rest made), written under `index_temp_path` and put in place
// by the same steps as a pack's. Prints only a failure's text, or that the
// base is in use when a writer waits for a data file a snapshot shares.
// When done, the base's handles are those of its new files.
Replacement mend_base(Engine& engine, BaseState& base, int records, const char* index_temp_path);

// Ends a pack that failed before its first rename: the temporary files go
// (their owners delete them), the base's files are as they were; prints
// `message`. Returns Step::ended.
Step give_up_pack(Host& host, PackState& state, const char* message);

}  // namespace velmora
