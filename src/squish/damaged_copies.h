// The copies a repair keeps aside of a damaged base's data file and index,
// byte for byte, before anything of the repair is written: a crash from
// then on leaves them, or them and the repaired pair. Both copies of one
// repair take one number, so that they are put back as the pair they were.
#pragma once

#include "host/file_owner.h"
#include "squish/base_state.h"
#include "squish/workspace.h"
#include "squish/progress.h"

namespace velmora {

// The copies of one repair, deleted again when their owner goes unless
// the repair has renamed something (keep).
class DamagedCopies {
 public:
  explicit DamagedCopies(Host& host) : host_(host), data_(host), index_(host) {}

  // Takes the number both copies go under: the lowest (0 for
  // "<target>.damaged", else ".damaged.N") under which neither a copy of
  // `data_target` nor one of `index_target` stands, so that the two names
  // tell which copies belong together even when only the data file is
  // copied. Ending::none; copies_name_too_long when a name the copies need is
  // longer than a file name may be; create_error when every number is
  // taken.
  Ending choose_number(const char* data_target, const char* index_target);

  // The number choose_number took.
  unsigned number() const { return number_; }

  // Copies the open file `from` beside `target` under the number taken,
  // with its permission bits: written and flushed under the partial name
  // first and renamed then, so that a copy under a name of its own is
  // always whole; the index's copy with `index`. Uses the read buffer.
  // Ending::none, or the failure (nothing is left of that copy then).
  Ending copy(Workspace& work, int from, const char* target, bool index);

  // The copies stay: the base's files may be renamed over from here on.
  void keep() {
    data_.keep();
    index_.keep();
  }

 private:
  Ending write_copy(Workspace& work, int from, TempFile& to);

  Host& host_;
  TempFile data_;
  TempFile index_;
  unsigned number_ = 0;
};

// Whether copies kept aside by a repair under one number hold exactly the
// bytes of the base's data file (base.file_size bytes) and of its index,
// or, for a base without an index of its own, the data file's with no
// index copy beside it: the copies that a repair of the base as it stands
// made. Uses the read buffer and the first write buffer.
bool has_damaged_copies(Workspace& work, const BaseState& base);

}  // namespace velmora
