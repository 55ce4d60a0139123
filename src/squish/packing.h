// Packing a base that purge selection chose for a rewrite: the packed data
// file and the rebuilt index under temporary names beside the base, both
// made durable, then put in place of the data file and the index by two
// renames that follow each other directly.
#pragma once

#include <cstdint>

#include "squish/engine.h"

namespace velmora {

// Endings of a base whose replacement stopped between or after its renames:
// the next run finishes it.
inline constexpr const char kRenameLeftText[] = "rename error, next run finishes it\n";
inline constexpr const char kFlushLeftText[] = "flush error, next run finishes it\n";

// What the packing steps hand on to one another.
struct PackState {
  explicit PackState(Host& host) : data_temp(host), index_temp(host) {}
  TempFile data_temp;             // <stem>.DqS: the packed data file
  TempFile index_temp;            // <stem>.IqS: the rebuilt index
  uint64_t old_size = 0;          // data file and index as they were
  uint32_t new_index_length = 0;  // bytes of the rebuilt index
  uint32_t records_made = 0;      // index records made for messages it lacked
};

// Writes the packed data file and the rebuilt index and puts them in place
// of the data file and the index; prints the rest of the status line.
BaseOutcome pack_base(Engine& engine);

// Writes the header and the kept frames, relinked and trimmed, into the
// temporary data file; leaves each kept row's new offset in its `prev`.
Step write_packed_data_file(Engine& engine, PackState& state);

// Reads the index, tests it against the old offsets and builds the rebuilt
// index in the read buffer (nothing is written); advances the header's uid
// for the records it makes.
Step rebuild_index(Engine& engine, PackState& state);

// Writes the rebuilt index into its temporary file, makes both temporary
// files durable, and renames them over the data file and the index.
Step replace_data_file(Engine& engine, PackState& state);

// Flushes the directories that hold the data file and the index (once when
// they are the same), so that renames and new names in them last.
HostStatus sync_base_directories(Engine& engine);

// Cuts the data file `old_data` to length 0 when an open for writing waits
// for its lease: the message API then fails loudly instead of writing into
// a file that no name leads to any more. A waiting reader (a backup) gets
// the whole file. Returns false when the cut failed.
bool cut_for_waiting_writer(Engine& engine, FileHandle& old_data);

// Just before the data file is renamed over, while what replaces it is
// complete and flushed: when an open for writing waits for the data file's
// lease, flushes the directories (so that the temporary files' names last)
// and cuts the data file to length 0, so that no crash from here on can let
// the writer in on the whole file once it has no name. Returns the text of
// a failure ("flush error\n", "write error \n"; nothing is cut then) or
// null; *cut tells whether the data file was cut.
const char* cut_before_renames(Engine& engine, bool* cut);

// Ends a pack that failed before its first rename: the temporary files go
// (their owners delete them), the base's files are as they were; prints
// `message`. Returns Step::ended.
Step give_up_pack(Engine& engine, PackState& state, const char* message);

}  // namespace velmora
