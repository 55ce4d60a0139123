// Finishing a pack that a crash interrupted. A pack writes both temporary
// files completely and flushes them before it renames the first, and the
// two renames follow each other directly, so a crash can leave a data file
// and an index that do not match only with the temporary files that put
// them right beside them: both temporary files (the data file emptied just
// before the renames), or the index's alone (between the renames). Such a
// pair is put in place only when it is exactly what a pack writes: a
// tosser that wrote since the crash has changed the files, and renaming
// then would throw its messages away.
#pragma once

#include "squish/base_state.h"
#include "squish/engine.h"

namespace velmora {

// Whether temporary files of an earlier pack stand beside the base.
bool has_leftovers(const Engine& engine, const BaseState& base);

enum class [[nodiscard]] Recovery {
  finished,  // the leftovers are in place; the base starts again
  ended,     // the line is ended and the base is broken
  held,      // a writer waits for a data file that a snapshot shares: the
             // line is ended, nothing was renamed, and the next run goes on
};

// Called when the data file and its index do not match (`data_loaded`:
// the data file is loaded and sound; otherwise it is empty): puts leftover
// temporary files that make an exact pair, with each other or with the
// other file, in place, and prints what it did. Under check_only, or when
// no exact pair is found, nothing is changed.
Recovery finish_interrupted_pack(Engine& engine, BaseState& base, bool data_loaded);

}  // namespace velmora
