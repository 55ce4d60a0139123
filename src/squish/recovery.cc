#include "squish/recovery.h"

#include "squish/base_entry.h"
#include "squish/replace.h"
#include "squish/status_text.h"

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
};

Recovery end_line(Engine& e, const char* text) {
  console_write(e.host, text);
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
// leftover data file in place of the base's own.
bool leftovers_pair(Engine& e, BaseState& b, TempFile& data_temp, TempFile& index_temp) {
  return data_temp.is_open() && index_temp.is_open() &&
         load_data_file(e, b, data_temp.handle(), false) == Step::go_on &&
         is_exact_pair(e, b, index_temp.handle());
}

// Puts the pair in place by the same steps as a pack's: the renames, data
// file first, back to back; then the directory flush, and the question
// whether a writer waits for the file that lost its name. No writer needs
// cutting off before the renames: the only data file renamed over is one
// that a pack emptied.
Recovery put_pair_in_place(Engine& e, BaseState& b, Pair pair, TempFile& data_temp,
                           TempFile& index_temp) {
  if (e.options.check_only) return end_line(e, kInterruptedNotFinishedText);
  Host& host = e.host;
  const bool both = pair == Pair::both_temps;
  if (both && data_temp.put_in_place(b.data_target) != HostStatus::ok) {
    return end_line(e, kRenameErrorText);
  }
  if (index_temp.put_in_place(b.index_target) != HostStatus::ok) {
    return end_line(e, both ? kRenameLeftText : kRenameErrorText);
  }
  const HostStatus flushed = sync_base_directories(host, b);
  if (both) (void)cut_for_waiting_writer(host, b.data);
  if (flushed != HostStatus::ok) return end_line(e, kFlushLeftText);
  if (both) b.data.swap(data_temp.file());
  b.index.swap(index_temp.file());
  console_write(host, kInterruptedFinishedText);
  return Recovery::finished;
}

}  // namespace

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

Recovery finish_interrupted_pack(Engine& e, BaseState& b, OwnPair own) {
  Host& host = e.host;
  TempFile data_temp(host);
  TempFile index_temp(host);
  const bool data_left = exists(host, b.data_temp_path);
  const bool index_left = exists(host, b.index_temp_path);

  if (own == OwnPair::emptied) {
    // Emptied just before the renames: what the base held is in the
    // leftovers, or at least in the leftover data file.
    if (data_left && !open_leftover(e, data_temp, b.data_temp_path)) {
      return end_line(e, kAccessDeniedText);
    }
    if (index_left && !open_leftover(e, index_temp, b.index_temp_path)) {
      return end_line(e, kAccessDeniedText);
    }
    if (leftovers_pair(e, b, data_temp, index_temp)) {
      return put_pair_in_place(e, b, Pair::both_temps, data_temp, index_temp);
    }
    // Nothing is renamed and nothing deleted: the leftover data file may
    // be the only copy of the base's messages.
    return end_line(e, kInterruptedNeedsPersonText);
  }

  if (data_left) {
    // The first rename takes the leftover data file, and the data file is
    // cut only just before it: while the leftover stands beside a data
    // file with messages, that data file is the one the pack read, and
    // the leftovers hold nothing it lacks. Only a pair of them beside an
    // index that fails its tests (a pack writes none for such a base)
    // tells of something else, which a person must look at.
    if (own != OwnPair::index_fails || !index_left) return Recovery::stale;
    if (!open_leftover(e, data_temp, b.data_temp_path) ||
        !open_leftover(e, index_temp, b.index_temp_path)) {
      return end_line(e, kAccessDeniedText);
    }
    // Leftovers held by another program, or unreadable, cannot be judged.
    if (!data_temp.is_open() || !index_temp.is_open() ||
        leftovers_pair(e, b, data_temp, index_temp)) {
      return end_line(e, kInterruptedNeedsPersonText);
    }
    // The frame table holds the leftover's frames, or some of them: the
    // base's own are loaded again.
    if (load_data_file(e, b, b.data_handle(), false) != Step::go_on) {
      return end_line(e, kReadErrorText);
    }
    return Recovery::stale;
  }

  if (!index_left) return Recovery::stale;
  if (!open_leftover(e, index_temp, b.index_temp_path)) return end_line(e, kAccessDeniedText);
  if (index_temp.is_open() && is_exact_pair(e, b, index_temp.handle())) {
    return put_pair_in_place(e, b, Pair::index_temp, data_temp, index_temp);
  }
  // A data file in packed form beside a leftover index that is not its
  // pair: a tosser wrote between the renames and the next run, and the
  // index needs a person. Otherwise the leftover is stale: an index holds
  // no message, and the data file holds them all.
  if (is_packed_form(e, b)) return end_line(e, kInterruptedNeedsPersonText);
  return Recovery::stale;
}

}  // namespace velmora
