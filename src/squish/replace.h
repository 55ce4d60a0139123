// The replacement. Neither old file is ever written: the rebuilt index goes
// to its own temporary file beside the packed data file, both are flushed
// to the disk, and then two renames back to back put them over the data
// file and the index, and the directory is flushed. A failure before the
// first rename deletes the temporary files and leaves the base exactly as
// it was; a crash anywhere leaves either the old pair, the new pair, or a
// state that the next run finishes from the temporary files.
#pragma once

#include "host/host.h"
#include "squish/base_state.h"
#include "squish/engine.h"
#include "squish/file_owner.h"
#include "squish/pack_base.h"

namespace velmora {

// Writes the rebuilt index into its temporary file, makes both temporary
// files durable, and renames them over the data file and the index.
Replacement replace_data_file(Engine& engine, BaseState& base, PackState& state);

// Flushes the directories that hold the data file and the index of `base`
// (once when they are the same), so that renames and new names in them
// last.
HostStatus sync_base_directories(Host& host, const BaseState& base);

// Puts the index rebuilt from a data file and a leftover index in place:
// first over that leftover, then over the index, so that no stale
// leftover remains once the base stands, and a stop between the two
// renames leaves what a pack stopped between its renames leaves.
HostStatus put_mended_index_in_place(const BaseState& base, TempFile& index);

// Cuts the data file `old_data` to length 0 when an open for writing waits
// for its lease: the message API then fails loudly instead of writing into
// a file that no name leads to any more. A waiting reader (a backup) gets
// the whole file. Returns false when the cut failed.
bool cut_for_waiting_writer(Host& host, FileHandle& old_data);

// What the question just before the first rename decided.
enum class [[nodiscard]] FirstQuestion {
  rename,  // go on with the renames
  held,    // a writer waits, and the data file has another name: nothing was
           // cut, and nothing may be renamed
  failed,  // the flush or the cut failed: nothing was cut
};

// Just before the data file is renamed over, while what replaces it is
// complete and flushed: when an open for writing waits for the data file's
// lease, flushes the directories (so that the temporary files' names last)
// and cuts the data file to length 0, so that no crash from here on can let
// the writer in on the whole file once it has no name. A data file with
// more than one name is never cut: a hard-linked snapshot shares it, and
// would keep an empty data file beside its index; the base is then left
// as it is, and the writer gets it once the lease is let go. *cut tells
// whether the data file was cut (or may have been: a cut that reported
// failure and left it empty, or of a length unknown); on failed, *failure
// holds the text ("read error\n" when the names cannot be counted,
// "flush error\n", "write error \n"; nothing is cut then).
FirstQuestion cut_before_renames(Host& host, BaseState& base, bool* cut, const char** failure);

}  // namespace velmora
