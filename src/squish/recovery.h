// Finishing a pack that a crash interrupted. A pack writes both temporary
// files completely and flushes them before it renames the first, and the
// two renames follow each other directly, so a crash can leave a data file
// and an index that do not match only with the temporary files that put
// them right beside them: both temporary files (the data file emptied just
// before the renames), or the index's alone (between the renames). Such a
// pair is put in place only when it is exactly what a pack writes: a
// tosser that wrote since the crash has changed the files, and renaming
// then would throw its messages away. When the tosser wrote to the packed
// data file, that file holds every message, and the index is rebuilt from
// it and the leftover index.
#pragma once

#include "squish/base_state.h"
#include "squish/engine_state.h"
#include "squish/index_check.h"
#include "squish/progress.h"

namespace velmora {

// Whether temporary files of an earlier pack stand beside the base.
bool has_leftovers(const Engine& engine, const BaseState& base);

// Whether a leftover temporary file stands under `path` ("" for none).
bool has_leftover(const Engine& engine, const char* path);

// What the base's own pair is, where leftovers may put it right.
enum class OwnPair {
  emptied,      // the data file is empty, as a pack leaves it for a writer
  index_fails,  // the data file is loaded and sound; the index tests fail
  not_exact,    // the data file is loaded and in packed form; the index
                // passes its tests but is not one record per message
};

// Whether the loaded data file and its index, tested with `verdict`, may be
// the pair of a pack that stopped between its renames, so that leftovers
// beside them are worth a look. A base that needs no look costs no call.
bool may_be_interrupted(const Engine& engine, const BaseState& base, IndexVerdict verdict);

enum class [[nodiscard]] Recovery {
  finished,  // the leftovers are in place; the base starts again
  ended,     // the base is broken, for the reason given
  held,      // a writer waits for a data file that a snapshot shares
             // (Ending::in_use): nothing was renamed, and the next run goes on
  stale,     // the leftovers put nothing right and hold nothing the base
             // lacks: the base goes on as if they were not there (its
             // data file is loaded as before, its index is to be tested
             // again)
};

// Puts leftover temporary files that make an exact pair, with each other
// or with the base's own data file, in place, or rebuilds the index of a
// packed data file beside a leftover index that is not its pair. Under
// check_only nothing is changed (Ending::not_finished). Leftovers that may
// hold a message the data file lacks are left for a person
// (needs_a_person); leftovers the run may not open end the base
// (access_denied). On ended and held, `ending` tells why.
Recovery finish_interrupted_pack(Engine& engine, BaseState& base, OwnPair own, Ending* ending);

// Leftover temporary files beside a data file that loaded as damaged. When
// they are an exact pair and a copy kept aside by a repair holds exactly
// the data file's bytes, a repair was stopped before its renames: a
// packing run that repairs puts the pair in place by a pack's commit
// (finished, or held for a waiting writer); any other run leaves it
// (Ending::not_finished). An exact pair without such a copy is left for a
// person in a run that repairs, since it may hold messages the data file
// lacks; anything else is stale. On stale the base's own data file is
// loaded again, as before; on ended and held, `ending` tells why.
Recovery finish_interrupted_repair(Engine& engine, BaseState& base, Ending* ending);

}  // namespace velmora
