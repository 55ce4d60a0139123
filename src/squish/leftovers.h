// Judging the temporary files an earlier pack or repair left beside a
// base. A pack writes both temporary files completely and flushes them
// before it cuts or renames anything, and the two renames follow each
// other directly, so a crash can leave a data file and an index that do
// not match only with the temporary files that put them right beside
// them: both temporary files (the data file emptied just before the
// renames), or the index's alone (between the renames). Such a pair is put
// in place only when it is exactly what a pack writes: a tosser that wrote
// since the crash has changed the files, and renaming then would throw its
// messages away. The judging opens what it looks at into base.leftovers,
// and leaves the frame table holding the base's own frames unless the
// leftovers are to be put in place.
#pragma once

#include "host/file_owner.h"
#include "host/host.h"
#include "squish/base_state.h"
#include "squish/leftover_content.h"
#include "squish/workspace.h"
#include "squish/survey.h"

namespace velmora {

// Which of a base's temporary files stand, each looked up once, when first
// asked. A leftover is a regular file under the temporary name; a symbolic
// link planted there is none (a pack removes it before it makes its own).
class Standing {
 public:
  Standing(Host& host, const BaseFiles& files) : host_(host), files_(files) {}
  bool data() { return stands(files_.data_temp, data_); }
  bool index() { return stands(files_.index_temp, index_); }
  bool any() { return data() || index(); }

 private:
  enum class Known { unknown, yes, no };
  bool stands(const char* path, Known& known);

  Host& host_;
  const BaseFiles& files_;
  Known data_ = Known::unknown;
  Known index_ = Known::unknown;
};

// Leftovers beside a data file that is empty, as a pack leaves it just
// before its renames when a writer waits: what the base held is in them.
// `standing` has found some. none when they make no pair to put in place.
Leftovers judge_beside_emptied(Workspace& work, BaseState& base, Claim claim, Standing& standing);

// Leftovers beside a data file that loaded as damaged, or whose header a
// repair mends: a repair stopped before its renames (an exact pair, and
// copies kept aside under one number that hold the data file's and the
// index's bytes), a pair no repair of it left, or stale.
Leftovers judge_beside_damage(Workspace& work, BaseState& base, Claim claim, Standing& standing);

// Leftovers beside a data file that loaded sound and an index that fails
// its tests, or none: a repair of the index stopped before its renames
// (repair_pair, as above), leftovers the run may not open (denied), the data
// file no longer loading sound after them (unreadable), or none: they are
// no stopped repair of this pair, and are judged as beside any sound base.
Leftovers judge_stopped_index_repair(Workspace& work, BaseState& base, Claim claim,
                                     Standing& standing);

// Leftovers beside a sound data file whose index `index_fails` its tests
// or is not one record per message: the index's leftover may be the data
// file's pair (a pack stopped between its renames), or, beside a data file
// in packed form, the base of a rebuilt index. stale when they put
// nothing in place.
Leftovers judge_beside_sound(Workspace& work, BaseState& base, Claim claim, bool index_fails,
                             Standing& standing);

// A leftover data file that puts nothing in place, judged by what it
// holds against the base's data file, whose frames the frame table holds
// (`own` says which rows are its messages): stale_copy when every message
// in it stands in the data file with the same UMSGID and the same header
// and body bytes, keep_aside when it may hold mail the data file lacks (or
// cannot be read to tell), denied or no_handles when it may not be opened,
// none when none stands. Uses the frame table's room for sorting UMSGIDs,
// the read buffer and the first write buffer; the frames stay as they are.
Leftovers judge_by_content(Workspace& work, BaseState& base, Claim claim, Standing& standing,
                           OwnRows own);

}  // namespace velmora
