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
#include "squish/commit.h"
#include "squish/engine_state.h"
#include "host/file_owner.h"
#include "squish/pack_base.h"

namespace velmora {

// Writes the rebuilt index into its temporary file, makes both temporary
// files durable, and commits them over the data file and the index.
// Ending::none, in_use, or the failure; the temporary files go unless the
// next run needs them.
Ending replace_data_file(Engine& engine, BaseState& base, PackState& state);

// The first half of that: writes the rebuilt index into its temporary
// file, made afresh, and the header into the packed data file again when
// records were made; both temporary files are then complete. Ending::none,
// or the failure, after which they are gone.
Ending complete_temporaries(Engine& engine, BaseState& base, PackState& state);

// The second half: makes both temporary files durable and commits them.
Ending commit_pack(Engine& engine, BaseState& base, PackState& state);

// How a pack whose commit gave `verdict` ends (Ending::none when done);
// its temporary files are given up when nothing was committed.
Ending settle_commit(PackState& state, CommitVerdict verdict, const CommitFiles& files);

// The commit's files of `base`: `data_temp` (null when the data file
// stays) and `index_temp` over the base's data file and index.
CommitFiles commit_files_of(BaseState& base, TempFile* data_temp, TempFile& index_temp);

// How a base whose commit gave `verdict` ends (Ending::none when done).
Ending commit_ending(CommitVerdict verdict, const CommitFiles& files);

}  // namespace velmora
