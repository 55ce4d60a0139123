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

// What the packing steps hand on to one another.
struct PackState {
  explicit PackState(Host& host) : data_temp(host), index_temp(host) {}
  TempFile data_temp;             // <stem>.DqS: the packed data file
  TempFile index_temp;            // <stem>.IqS: the rebuilt index
  uint64_t old_size = 0;          // data file and index as they were
  uint64_t new_index_length = 0;  // bytes of the rebuilt index
  uint32_t records_made = 0;      // index records made for messages it lacked
};

// Writes the packed data file and the rebuilt index and puts them in place
// of the data file and the index; prints the rest of the status line and
// adds the sizes to the engine's totals.
BaseOutcome pack_base(Engine& engine, BaseState& base);

// Ends a pack that failed before its first rename: the temporary files go
// (their owners delete them), the base's files are as they were; prints
// `message`. Returns Step::ended.
Step give_up_pack(Host& host, PackState& state, const char* message);

}  // namespace velmora
