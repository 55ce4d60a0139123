#include "squish/recovery.h"

#include "squish/base_entry.h"
#include "squish/pack_base.h"
#include "squish/repair.h"
#include "squish/replace.h"
#include "text/base_names.h"

namespace velmora {

namespace {

// A leftover is a regular file under the temporary name; a symbolic link
// planted there is none (a pack removes it before it makes its own).
bool exists(Host& host, const char* path) {
  FileInfo info;
  return path[0] != '\0' && host.path_info(path, &info) == HostStatus::ok && info.regular &&
         !info.symlink;
}

// Which files put the base right.
enum class Pair {
  index_temp,  // the data file as it stands and the leftover index
  both_temps,  // both leftovers, over a data file a pack emptied
  mended,      // the leftover data file and a rebuilt index, likewise
};

// The name of the index rebuilt from a data file and a leftover index.
bool mended_index_path(const BaseState& b, char* path) {
  return b.index_target[0] != '\0' &&
         make_temp_name(b.index_target, kIndexExtensionHint, kMendedIndexTempExtension, path);
}

// The base ends with `why`.
Recovery end_line(Ending* ending, Ending why) {
  *ending = why;
  return Recovery::ended;
}

// Opens the leftover `path` as the run claims the base's files. False when
// the run may not open it (another owner, its permission bits): that lasts
// until someone puts it right, and the base cannot be judged without it.
// A leftover that cannot be opened for another reason stays closed and
// completes no pair.
bool open_leftover(Engine& e, TempFile& file, const char* path) {
  const Claim claim = e.options.check_only ? Claim::shared : Claim::exclusive;
  return file.open_leftover(path, claim) != HostStatus::denied;
}

// Whether the open leftovers are an exact pair of each other. Loads the
// leftover data file in place of the base's own; its loading is no part of
// the status line.
bool leftovers_pair(Engine& e, BaseState& b, TempFile& data_temp, TempFile& index_temp) {
  Progress silent;
  return data_temp.is_open() && index_temp.is_open() &&
         load_data_file(e, b, data_temp.handle(), silent) == Ending::none &&
         is_exact_pair(e, b, index_temp.handle());
}

// Puts the pair in place by the pack's commit, without its first
// question: the only data file renamed over is one that a pack emptied,
// and the leftovers were flushed before that pack cut or renamed anything.
// The leftovers are kept on every failure: they may be the base.
Recovery put_pair_in_place(Engine& e, BaseState& b, Pair pair, TempFile& data_temp,
                           TempFile& index_temp, Ending* ending) {
  if (e.options.check_only) return end_line(ending, Ending::not_finished);
  const bool both = pair != Pair::index_temp;
  CommitFiles files = commit_files_of(b, both ? &data_temp : nullptr, index_temp);
  files.ask_first = false;
  if (pair == Pair::mended) files.index_via = b.index_temp_path;
  const CommitVerdict verdict = commit_base(e.host, files);
  if (verdict != CommitVerdict::done) return end_line(ending, commit_ending(verdict, files));
  if (both) b.data.swap(data_temp.file());
  b.index.swap(index_temp.file());
  return Recovery::finished;
}

// Rebuilds the index of the loaded data file, which is in packed form,
// from the records of the leftover index that are in step with it and
// made ones for the rest, and puts it in place with a packed copy of the
// data file (made records advance its uid) by the same steps as a pack;
// the rebuilt index goes under a name of its own, so that the leftover
// stands until the rebuilt one is complete and flushed, and then over the
// leftover and the index in turn.
Recovery mend_index(Engine& e, BaseState& b, TempFile& index_temp, Ending* ending) {
  if (e.options.check_only) return end_line(ending, Ending::not_finished);
  char mended_path[kPathCapacity];
  if (!mended_index_path(b, mended_path)) return end_line(ending, Ending::create_error);
  const int records = index_temp.is_open() ? index_temp.handle() : -1;
  *ending = mend_base(e, b, records, mended_path);
  switch (*ending) {
    case Ending::none: break;
    // The writer goes first; the leftover index stays for the next run.
    case Ending::in_use: return Recovery::held;
    default: return Recovery::ended;
  }
  return Recovery::finished;
}

}  // namespace

bool has_leftover(const Engine& e, const char* path) { return exists(e.host, path); }

bool has_leftovers(const Engine& e, const BaseState& b) {
  return exists(e.host, b.data_temp_path) || exists(e.host, b.index_temp_path);
}

bool may_be_interrupted(const Engine& e, const BaseState& b, IndexVerdict verdict) {
  switch (verdict) {
    // A base without an index of its own is no interrupted pack.
    case IndexVerdict::cannot_open: return false;
    case IndexVerdict::cannot_read:
    case IndexVerdict::out_of_step: return true;
    // Between the renames the data file is the packed one: only then can
    // a leftover index complete the pair.
    case IndexVerdict::sound:
    case IndexVerdict::short_index:
      return b.index_length != uint64_t{e.frames->count} * kSqIdxSize && is_packed_form(e, b);
  }
  return false;
}

Recovery finish_interrupted_pack(Engine& e, BaseState& b, OwnPair own, Ending* ending) {
  Host& host = e.host;
  TempFile data_temp(host);
  TempFile index_temp(host);
  const bool data_left = exists(host, b.data_temp_path);
  const bool index_left = exists(host, b.index_temp_path);

  if (own == OwnPair::emptied) {
    // Emptied just before the renames: what the base held is in the
    // leftovers, or at least in the leftover data file.
    if (data_left && !open_leftover(e, data_temp, b.data_temp_path)) {
      return end_line(ending, Ending::access_denied);
    }
    if (index_left && !open_leftover(e, index_temp, b.index_temp_path)) {
      return end_line(ending, Ending::access_denied);
    }
    if (leftovers_pair(e, b, data_temp, index_temp)) {
      return put_pair_in_place(e, b, Pair::both_temps, data_temp, index_temp, ending);
    }
    // A rebuild of the index that was stopped after the cut: the index it
    // made is the leftover data file's pair.
    TempFile mended(host);
    char mended_path[kPathCapacity];
    if (data_temp.is_open() && mended_index_path(b, mended_path) && exists(host, mended_path)) {
      if (!open_leftover(e, mended, mended_path)) return end_line(ending, Ending::access_denied);
      if (leftovers_pair(e, b, data_temp, mended)) {
        return put_pair_in_place(e, b, Pair::mended, data_temp, mended, ending);
      }
    }
    // Nothing is renamed and nothing deleted: the leftover data file may
    // be the only copy of the base's messages.
    return end_line(ending, Ending::needs_a_person);
  }

  if (!index_left) {
    // The first rename takes the leftover data file, and the data file is
    // cut only just before it: while the leftover stands alone beside a
    // data file with messages, that data file is the one the pack read,
    // and the leftover holds nothing it lacks.
    return Recovery::stale;
  }
  if (!open_leftover(e, index_temp, b.index_temp_path)) return end_line(ending, Ending::access_denied);
  if (data_left) {
    // Both leftovers: the first rename never came, and they hold nothing
    // the data file lacks, unless they are a pair beside an index that
    // fails its tests (a pack writes none for such a base), which tells of
    // something else that a person must look at. Leftovers held by
    // another program, or unreadable, cannot be judged. A pair beside an
    // index that passes is what a pack killed before its renames leaves.
    if (own == OwnPair::not_exact) return Recovery::stale;
    if (!open_leftover(e, data_temp, b.data_temp_path)) return end_line(ending, Ending::access_denied);
    if (!data_temp.is_open() || !index_temp.is_open() ||
        leftovers_pair(e, b, data_temp, index_temp)) {
      return end_line(ending, Ending::needs_a_person);
    }
    // The frame table holds the leftover's frames, or some of them: the
    // base's own are loaded again. The leftover data file is stale; the
    // leftover index is judged as if it stood alone.
    Progress silent;
    if (load_data_file(e, b, b.data_handle(), silent) != Ending::none) {
      return end_line(ending, Ending::read_error);
    }
  }
  if (index_temp.is_open() && is_exact_pair(e, b, index_temp.handle())) {
    return put_pair_in_place(e, b, Pair::index_temp, data_temp, index_temp, ending);
  }
  // A leftover index beside a data file in packed form that it is not the
  // pair of: a tosser wrote between the renames and this run. The data
  // file holds every message; the index is rebuilt from it.
  if (is_packed_form(e, b)) return mend_index(e, b, index_temp, ending);
  // Otherwise the leftover is stale: an index holds no message, and the
  // data file holds them all.
  return Recovery::stale;
}

Recovery finish_interrupted_repair(Engine& e, BaseState& b, Ending* ending) {
  Host& host = e.host;
  if (!exists(host, b.data_temp_path) || !exists(host, b.index_temp_path)) {
    return Recovery::stale;
  }
  // The copy is compared while the base's own size is at hand: the
  // leftovers are loaded in its place.
  const bool copied = has_damaged_copy(e, b);
  TempFile data_temp(host);
  TempFile index_temp(host);
  if (!open_leftover(e, data_temp, b.data_temp_path) ||
      !open_leftover(e, index_temp, b.index_temp_path)) {
    return end_line(ending, Ending::access_denied);
  }
  const bool repairing = e.options.repair && !e.options.check_only;
  const bool pair = leftovers_pair(e, b, data_temp, index_temp);
  if (pair && copied) {
    if (!repairing) return end_line(ending, Ending::not_finished);
    CommitFiles files = commit_files_of(b, &data_temp, index_temp);
    // Unlike a pack's, a repair's leftovers may be stopped before their
    // flush; the data file they replace is kept aside, so a writer that
    // waits may be cut off it.
    if (flush_temporaries(host, files) != CommitVerdict::done) {
      return end_line(ending, Ending::flush_error);
    }
    const CommitVerdict verdict = commit_base(host, files);
    if (verdict == CommitVerdict::held) {
      *ending = Ending::in_use;
      return Recovery::held;
    }
    if (verdict != CommitVerdict::done) return end_line(ending, commit_ending(verdict, files));
    b.data.swap(data_temp.file());
    b.index.swap(index_temp.file());
    return Recovery::finished;
  }
  // The base's own data file goes on as it stood, damaged as before.
  Progress silent;
  if (!repairs_data_damage(load_data_file(e, b, b.data_handle(), silent))) {
    return end_line(ending, Ending::read_error);
  }
  // A pair that no repair of this data file left may hold messages the
  // data file lacks: a repair would write over it.
  if (pair && repairing) return end_line(ending, Ending::needs_a_person);
  return Recovery::stale;
}

}  // namespace velmora
