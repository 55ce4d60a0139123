// The copies a repair keeps aside of a damaged base's data file and index,
// byte for byte, before anything of the repair is written: a crash from
// then on leaves them, or them and the repaired pair.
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

  // Copies the open file `from` beside `target` under the next free name
  // (files.h: "<target>.damaged", else ".damaged.N"), with its permission
  // bits: written and flushed under the partial name first and renamed
  // then, so that a copy under a name of its own is always whole; the index's
  // copy with `index`. Uses the read buffer. Ending::none, or the failure
  // (nothing is left of that copy then).
  Ending copy(Workspace& work, int from, const char* target, bool index);

  // The copies stay: the base's files may be renamed over from here on.
  void keep() {
    data_.keep();
    index_.keep();
  }

 private:
  Ending write_copy(Workspace& work, int from, TempFile& to);
  bool free_name(const char* target, char* path);

  Host& host_;
  TempFile data_;
  TempFile index_;
};

// Whether a copy kept aside by a repair ("<data file>.damaged" or
// ".damaged.N") holds exactly the bytes of the base's data file, whose size
// is base.file_size. Uses the read buffer and the first write buffer.
bool has_damaged_copy(Workspace& work, const BaseState& base);

}  // namespace velmora
