#include "squish/leftovers.h"

#include "squish/base_entry.h"
#include "squish/course.h"
#include "squish/damaged_copies.h"
#include "squish/index_check.h"
#include "squish/leftover_content.h"

namespace velmora {

bool Standing::stands(const char* path, Known& known) {
  if (known == Known::unknown) {
    FileInfo info;
    const bool regular = path[0] != '\0' && host_.path_info(path, &info) == HostStatus::ok &&
                         info.regular && !info.symlink;
    known = regular ? Known::yes : Known::no;
  }
  return known == Known::yes;
}

namespace {

// Opens the leftover `path` into `file` as the run claims the base's files.
// False when the run may not open it (another owner, its permission bits):
// that lasts until someone puts it right, and the base cannot be judged
// without it. A leftover that cannot be opened for another reason stays
// closed and completes no pair.
bool open_leftover(TempFile& file, const char* path, Claim claim) {
  return file.open_leftover(path, claim) != HostStatus::denied;
}

// Whether the open leftovers are an exact pair of each other. Loads the
// leftover data file in place of the base's own.
bool pair_of(Workspace& w, BaseState& b, TempFile& data, TempFile& index) {
  Progress silent;
  return data.is_open() && index.is_open() &&
         load_data_file(w, b, data.handle(), silent) == Ending::none &&
         is_exact_pair(w.host, w.frames, b.header, b.file_size, index.handle());
}

// Loads the base's own data file again, after a leftover's.
Ending reload_own(Workspace& w, BaseState& b) {
  Progress silent;
  return load_data_file(w, b, b.data_handle(), silent);
}

// Whether the leftovers judged `verdict` are put in place, so that their
// files stay open for it; the others are closed at once.
bool used(Leftovers verdict) {
  switch (verdict) {
    case Leftovers::pair:
    case Leftovers::mended_pair:
    case Leftovers::repair_pair:
    case Leftovers::index_pair:
    case Leftovers::index_to_mend: return true;
    default: return false;
  }
}

Leftovers settled(BaseState& b, Leftovers verdict) {
  if (!used(verdict)) b.leftovers.close();
  return verdict;
}

Leftovers emptied_pair(Workspace& w, BaseState& b, Claim claim) {
  LeftoverFiles& l = b.leftovers;
  if (pair_of(w, b, l.data, l.index)) return Leftovers::pair;
  // A rebuild of the index that was stopped after the cut: the index it
  // made is the leftover data file's pair.
  FileInfo info;
  const char* mended = b.files.mended_index;
  if (l.data.is_open() && mended[0] != '\0' && w.host.path_info(mended, &info) == HostStatus::ok &&
      info.regular && !info.symlink) {
    if (!open_leftover(l.mended, mended, claim)) return Leftovers::denied;
    if (pair_of(w, b, l.data, l.mended)) return Leftovers::mended_pair;
  }
  // No pair: the leftover data file is judged by what it holds.
  return Leftovers::none;
}

}  // namespace

Leftovers judge_beside_emptied(Workspace& w, BaseState& b, Claim claim, Standing& standing) {
  LeftoverFiles& l = b.leftovers;
  if (standing.data() && !open_leftover(l.data, b.files.data_temp, claim)) {
    return settled(b, Leftovers::denied);
  }
  if (standing.index() && !open_leftover(l.index, b.files.index_temp, claim)) {
    return settled(b, Leftovers::denied);
  }
  return settled(b, emptied_pair(w, b, claim));
}

namespace {

// Both leftovers beside a base a repair mends, judged against whether
// copies kept aside hold the base's files (`copied`): an exact pair beside
// them is what a repair stopped before its renames left (repair_pair); an
// exact pair without them is `foreign`, anything else `no_pair`. Leaves
// the base's own header and frames loaded again unless the leftovers are
// to be put in place; unreadable when the data file no longer loads as it
// did.
Leftovers judge_repair_pair(Workspace& w, BaseState& b, Claim claim, bool copied,
                            Leftovers foreign, Leftovers no_pair) {
  LeftoverFiles& l = b.leftovers;
  if (!open_leftover(l.data, b.files.data_temp, claim) ||
      !open_leftover(l.index, b.files.index_temp, claim)) {
    return Leftovers::denied;
  }
  const bool pair = pair_of(w, b, l.data, l.index);
  if (pair && copied) return Leftovers::repair_pair;
  // The base's own data file goes on as it stood, damaged as before.
  const BaseSurvey& s = b.survey;
  if (reload_own(w, b) != (s.header != Ending::none ? s.header : s.data)) {
    return Leftovers::unreadable;
  }
  return pair ? foreign : no_pair;
}

}  // namespace

Leftovers judge_beside_damage(Workspace& w, BaseState& b, Claim claim, Standing& standing) {
  if (!standing.data() || !standing.index()) return Leftovers::stale;
  // The copies are compared while the base's own size is at hand: the
  // leftovers are loaded in its place. A pair that no repair of this data
  // file left may hold messages the data file lacks: a repair would write
  // over it.
  const bool copied = has_damaged_copies(w, b);
  return settled(
      b, judge_repair_pair(w, b, claim, copied, Leftovers::foreign_pair, Leftovers::stale));
}

Leftovers judge_stopped_index_repair(Workspace& w, BaseState& b, Claim claim,
                                     Standing& standing) {
  if (!standing.data() || !standing.index() || !has_damaged_copies(w, b)) {
    return Leftovers::none;
  }
  return settled(b, judge_repair_pair(w, b, claim, true, Leftovers::none, Leftovers::none));
}

namespace {

// Both leftovers beside a sound data file whose index fails: the first
// rename never came. When they are a pair, the leftover data file is
// judged by what it holds, with its index (stale); otherwise the leftover
// index is judged as if it stood alone (none). Leftovers held by another
// program cannot be judged. Leaves the base's own frames loaded again.
Leftovers both_beside_failing(Workspace& w, BaseState& b, Claim claim) {
  LeftoverFiles& l = b.leftovers;
  if (!open_leftover(l.data, b.files.data_temp, claim)) return Leftovers::denied;
  if (!l.data.is_open() || !l.index.is_open()) return Leftovers::stale;
  const bool pair = pair_of(w, b, l.data, l.index);
  if (reload_own(w, b) != Ending::none) return Leftovers::unreadable;
  return pair ? Leftovers::stale : Leftovers::none;
}

Leftovers beside_sound(Workspace& w, BaseState& b, Claim claim, bool index_fails,
                       Standing& standing) {
  // The first rename takes the leftover data file, and the data file is
  // cut only just before it: while the leftover stands alone beside a data
  // file with messages, that data file is the one the pack read. It is
  // judged by what it holds.
  if (!standing.index()) return Leftovers::stale;
  LeftoverFiles& l = b.leftovers;
  if (!open_leftover(l.index, b.files.index_temp, claim)) return Leftovers::denied;
  if (standing.data()) {
    // A pair beside an index that passes is what a pack killed before its
    // renames leaves.
    if (!index_fails) return Leftovers::stale;
    if (const Leftovers verdict = both_beside_failing(w, b, claim); verdict != Leftovers::none) {
      return verdict;
    }
  }
  if (l.index.is_open() &&
      is_exact_pair(w.host, w.frames, b.header, b.file_size, l.index.handle())) {
    return Leftovers::index_pair;
  }
  // A leftover index beside a data file in packed form that it is not the
  // pair of: a tosser wrote between the renames and this run. The data
  // file holds every message; the index is rebuilt from it. Otherwise the
  // leftover is stale: an index holds no message, and the data file holds
  // them all.
  return is_packed_form(w.frames, b.header, b.file_size) ? Leftovers::index_to_mend
                                                         : Leftovers::stale;
}

}  // namespace

Leftovers judge_beside_sound(Workspace& w, BaseState& b, Claim claim, bool index_fails,
                             Standing& standing) {
  return settled(b, beside_sound(w, b, claim, index_fails, standing));
}

}  // namespace velmora

namespace velmora {

Leftovers judge_by_content(Workspace& w, BaseState& b, Claim claim, Standing& standing,
                           OwnRows own) {
  if (!standing.data()) return Leftovers::none;
  TempFile& leftover = b.leftovers.data;
  if (!leftover.is_open()) {
    switch (leftover.open_leftover(b.files.data_temp, claim)) {
      case HostStatus::ok: break;
      case HostStatus::denied: return Leftovers::denied;
      case HostStatus::no_handles: return Leftovers::no_handles;
      // Whatever keeps it from being read keeps it from being proved stale.
      default: return Leftovers::keep_aside;
    }
  }
  const LeftoverContent content = compare_leftover(w, b, own, leftover.handle());
  leftover.discard();
  return content == LeftoverContent::held ? Leftovers::stale_copy : Leftovers::keep_aside;
}

}  // namespace velmora
