#include "squish/commit.h"

#include <cstring>

#include "text/path.h"

namespace velmora {

namespace {

// Whether an open for writing waits for the lease held through `file`.
bool writer_waits(Host& host, const FileHandle& file) {
  return file.leased() && host.lease_waiter(file.get()) == LeaseWaiter::writer;
}

// Whether a base's commit got as far as its renames.
bool renamed(CommitVerdict verdict) {
  return verdict == CommitVerdict::done || verdict == CommitVerdict::half_renamed ||
         verdict == CommitVerdict::directory_failed || verdict == CommitVerdict::changed_index;
}

// The file an owner holds, by its device and inode; `held` false when it
// holds none.
struct Identity {
  bool held = false;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The identity of the file `file` holds (none for a null or closed one);
// false when it cannot be had.
bool identity_of(Host& host, const FileHandle* file, Identity* identity) {
  *identity = Identity{};
  if (file == nullptr || !file->is_open()) return true;
  FileInfo info;
  if (host.file_info(file->get(), &info) != HostStatus::ok) return false;
  *identity = Identity{true, info.device, info.inode};
  return true;
}

// What a name leads to, against the file the run opened.
enum class Named {
  opened,   // that file, or nothing where the run opened none
  changed,  // removed, or another file put under the name
  unknown,  // the name could not be looked up
};

// What `target` leads to, against the file `opened`.
Named named(Host& host, const Identity& opened, const char* target) {
  FileInfo info;
  const HostStatus status = host.path_info(target, &info);
  if (status != HostStatus::ok && status != HostStatus::not_found) return Named::unknown;
  const bool same = opened.held ? status == HostStatus::ok && info.device == opened.device &&
                                      info.inode == opened.inode
                                : status == HostStatus::not_found;
  return same ? Named::opened : Named::changed;
}

// The verdict of a commit whose first rename is not made because its
// target is `what` (not Named::opened).
CommitVerdict not_named(Named what) {
  return what == Named::changed ? CommitVerdict::changed : CommitVerdict::links_unknown;
}

// Whether the directory of `target` is that of `other`.
bool same_directory(const char* target, const char* other) {
  const size_t length = directory_length(target);
  return length == directory_length(other) && std::memcmp(target, other, length) == 0;
}

// Flushes the directory of `target` for the base files[i], unless an
// earlier base of the group that `took_part` in the same round of flushes
// has a target in it: then that flush serves (`result(earlier, by_data)`
// tells whether it went through), or its failure counts. True when
// flushed; a flush that failed for want of a descriptor is noted.
template <typename TookPart, typename Result>
bool flush_directory_once(Host& host, CommitFiles* const* files, size_t i, const char* target,
                          TookPart took_part, Result result) {
  CommitFiles& f = *files[i];
  for (size_t j = 0; j < i; ++j) {
    if (!took_part(j)) continue;
    const CommitFiles& earlier = *files[j];
    const bool by_data = same_directory(target, earlier.data_target);
    if (by_data ||
        (earlier.index_target[0] != '\0' && same_directory(target, earlier.index_target))) {
      const bool flushed = result(earlier, by_data);
      if (!flushed && earlier.out_of_handles) f.out_of_handles = true;
      return flushed;
    }
  }
  const HostStatus status = host.sync_directory(target);
  if (status == HostStatus::no_handles) f.out_of_handles = true;
  return status == HostStatus::ok;
}

// Flushes the directories of both targets of files[i], as
// flush_directory_once does: the index's only when it is elsewhere, and
// not after the data file's failed.
template <typename TookPart, typename Result>
void flush_both_once(Host& host, CommitFiles* const* files, size_t i, TookPart took_part,
                     Result result, bool* data_flushed, bool* index_flushed) {
  const CommitFiles& f = *files[i];
  *data_flushed = flush_directory_once(host, files, i, f.data_target, took_part, result);
  *index_flushed =
      *data_flushed &&
      (f.index_target[0] == '\0' || same_directory(f.index_target, f.data_target) ||
       flush_directory_once(host, files, i, f.index_target, took_part, result));
}

}  // namespace

Ending commit_ending(CommitVerdict verdict, const CommitFiles& files) {
  switch (verdict) {
    case CommitVerdict::done: return Ending::none;
    case CommitVerdict::held: return Ending::in_use;
    case CommitVerdict::flush_failed:
      return files.out_of_handles ? Ending::too_many_files : Ending::flush_error;
    // After a cut the temporary files are the base: the next run puts them
    // in place.
    case CommitVerdict::links_unknown: return files.cut ? Ending::rename_left : Ending::read_error;
    case CommitVerdict::cut_failed: return Ending::write_error;
    // After a cut the temporary files are the base: the next run puts them
    // in place.
    case CommitVerdict::not_renamed: return files.cut ? Ending::rename_left : Ending::rename_error;
    case CommitVerdict::half_renamed: return Ending::rename_left;
    case CommitVerdict::directory_failed:
      return files.out_of_handles ? Ending::too_many_files : Ending::flush_left;
    case CommitVerdict::changed:
    case CommitVerdict::changed_index: return Ending::changed_while_packed;
  }
  return Ending::write_error;
}

bool nothing_committed(CommitVerdict verdict, const CommitFiles& files) {
  switch (verdict) {
    case CommitVerdict::held:
    case CommitVerdict::flush_failed:
    case CommitVerdict::cut_failed: return true;
    case CommitVerdict::links_unknown:
    case CommitVerdict::not_renamed:
    case CommitVerdict::changed: return !files.cut;
    case CommitVerdict::done:
    case CommitVerdict::half_renamed:
    case CommitVerdict::directory_failed:
    case CommitVerdict::changed_index: return false;
  }
  return false;
}

CommitVerdict flush_temporaries(Host& host, CommitFiles& f) {
  if (f.data_temp != nullptr && host.sync(f.data_temp->handle()) != HostStatus::ok) {
    return CommitVerdict::flush_failed;
  }
  if (host.sync(f.index_temp->handle()) != HostStatus::ok) return CommitVerdict::flush_failed;
  return CommitVerdict::done;
}

namespace {

// The file systems a group's temporary files are on, each flushed once.
struct FileSystems {
  static constexpr size_t kMost = 8;  // more are flushed file by file
  uint64_t device[kMost];
  bool flushed[kMost];
  size_t count = 0;
};

// Whether the file system of temporary file `file` was flushed whole, the
// first time through the file itself: its handle was opened before any
// later one of the group, so the flush reports every failure to write back
// the group's files there.
bool flushed_whole(Host& host, FileSystems& systems, TempFile* file) {
  if (file == nullptr) return true;
  FileInfo info;
  if (host.file_info(file->handle(), &info) != HostStatus::ok) return false;
  for (size_t i = 0; i < systems.count; ++i) {
    if (systems.device[i] == info.device) return systems.flushed[i];
  }
  if (systems.count == FileSystems::kMost) return false;
  const size_t i = systems.count++;
  systems.device[i] = info.device;
  systems.flushed[i] = host.sync_file_system(file->handle()) == HostStatus::ok;
  return systems.flushed[i];
}

}  // namespace

void flush_all_temporaries(Host& host, CommitFiles* const* files, size_t count) {
  FileSystems systems;
  for (size_t i = 0; i < count; ++i) {
    CommitFiles& f = *files[i];
    if (!f.flush) {
      f.flushed = true;
      continue;
    }
    f.flushed = count > 1 && flushed_whole(host, systems, f.data_temp) &&
                flushed_whole(host, systems, f.index_temp);
    if (!f.flushed) f.flushed = flush_temporaries(host, f) == CommitVerdict::done;
    if (f.flushed && f.told != nullptr) f.told->files_flushed();
  }
}

CommitVerdict ask_before_renames(Host& host, CommitFiles& f) {
  f.cut = false;
  if (!writer_waits(host, *f.old_data)) return CommitVerdict::done;
  FileInfo info;
  if (host.file_info(f.old_data->get(), &info) != HostStatus::ok) {
    return CommitVerdict::links_unknown;
  }
  if (info.links > 1) return CommitVerdict::held;
  // A data file moved away, or one that another file has taken the name
  // of, is the sysop's now: never cut.
  if (const Named what = named(host, Identity{true, info.device, info.inode}, f.data_target);
      what != Named::opened) {
    return not_named(what);
  }
  if (host.set_length(f.old_data->get(), 0) != HostStatus::ok) {
    // A cut that reports failure may still have been made: unless the data
    // file plainly keeps its bytes, the temporary files are the base now,
    // and the commit goes on as after a cut (the question after the
    // renames cuts the old file off a writer in any case).
    if (host.file_info(f.old_data->get(), &info) == HostStatus::ok && info.size != 0) {
      return CommitVerdict::cut_failed;
    }
  }
  f.cut = true;
  return CommitVerdict::done;
}

namespace {

// The first rename did not come (it failed, or its target changed): after
// a cut both temporary files are the base, and the next run puts them in
// place.
CommitVerdict first_not_renamed(CommitFiles& f, CommitVerdict verdict) {
  if (f.cut) {
    if (f.data_temp != nullptr) f.data_temp->keep();
    f.index_temp->keep();
  }
  return verdict;
}

// Renames the index's temporary file over the index (through index_via
// when set), once `index` is still what the index's name leads to. Behind
// the data file's rename, a name that cannot be looked up leaves the
// index's temporary file for the next run, as a failed rename does.
CommitVerdict rename_index(Host& host, CommitFiles& f, const Identity& index) {
  const bool first = f.data_temp == nullptr;
  if (const Named what = named(host, index, f.index_target); what != Named::opened) {
    if (first) return first_not_renamed(f, not_named(what));
    if (what == Named::changed) return CommitVerdict::changed_index;
    f.index_temp->keep();
    return CommitVerdict::half_renamed;
  }
  HostStatus placed = HostStatus::ok;
  if (f.index_via != nullptr) placed = f.index_temp->rename_to(f.index_via);
  if (placed == HostStatus::ok) placed = f.index_temp->put_in_place(f.index_target);
  if (placed == HostStatus::ok) return CommitVerdict::done;
  if (first) return CommitVerdict::not_renamed;
  f.index_temp->keep();
  return CommitVerdict::half_renamed;
}

}  // namespace

CommitVerdict rename_pair(Host& host, CommitFiles& f) {
  // Both files' identities are had first, so that nothing but a look at
  // the index's name stands between the two renames.
  Identity data;
  Identity index;
  if (!identity_of(host, f.old_data, &data) || !identity_of(host, f.old_index, &index)) {
    return first_not_renamed(f, CommitVerdict::links_unknown);
  }
  if (f.data_temp != nullptr) {
    if (const Named what = named(host, data, f.data_target); what != Named::opened) {
      return first_not_renamed(f, not_named(what));
    }
    if (f.data_temp->put_in_place(f.data_target) != HostStatus::ok) {
      return first_not_renamed(f, CommitVerdict::not_renamed);
    }
  }
  return rename_index(host, f, index);
}

void ask_after_renames(Host& host, CommitFiles& f) {
  // Without a lease nobody is held back, and what has the file open reads
  // it now.
  if (!f.old_data->leased()) return;
  const LeaseWaiter waiter = host.lease_waiter(f.old_data->get());
  if (waiter == LeaseWaiter::readers) return;
  if (waiter == LeaseWaiter::none) {
    FileInfo info;
    if (host.file_info(f.old_data->get(), &info) != HostStatus::ok || info.links != 0) return;
  }
  (void)host.set_length(f.old_data->get(), 0);
}

namespace {

// The names of the temporary files of every base whose data file is to be
// renamed over are made durable: once they are, an old data file may be
// cut, and a crash that loses the renames leaves the leftovers that put
// the base in place.
void flush_temporary_names(Host& host, CommitFiles* const* files, size_t count) {
  auto took_part = [files](size_t j) {
    return files[j]->flushed && files[j]->data_temp != nullptr;
  };
  auto result = [](const CommitFiles& earlier, bool) { return earlier.names_flushed; };
  for (size_t i = 0; i < count; ++i) {
    CommitFiles& f = *files[i];
    if (!took_part(i)) continue;
    bool data = false;
    bool index = false;
    flush_both_once(host, files, i, took_part, result, &data, &index);
    f.names_flushed = data && index;
  }
}

}  // namespace

void commit_pairs(Host& host, CommitFiles* const* files, CommitVerdict* verdicts, size_t count) {
  // Every temporary file, and its name, is made durable before any base's
  // question or rename.
  flush_all_temporaries(host, files, count);
  flush_temporary_names(host, files, count);
  for (size_t i = 0; i < count; ++i) {
    CommitFiles& f = *files[i];
    if (!f.flushed || (f.data_temp != nullptr && !f.names_flushed)) {
      verdicts[i] = CommitVerdict::flush_failed;
      continue;
    }
    verdicts[i] = f.ask_first ? ask_before_renames(host, f) : CommitVerdict::done;
    if (verdicts[i] == CommitVerdict::done) verdicts[i] = rename_pair(host, f);
    // The second question comes at once: an open that found the data
    // file's name before its rename must meet a cut file, whatever the
    // rest of the group still has to do.
    if (renamed(verdicts[i]) && f.data_temp != nullptr) ask_after_renames(host, f);
  }
  // The flush makes whatever was renamed last, the data file's rename above
  // all, also when the index's failed; one flush serves every base with a
  // file in the directory.
  auto took_part = [verdicts](size_t j) { return renamed(verdicts[j]); };
  auto result = [](const CommitFiles& earlier, bool by_data) {
    return by_data ? earlier.data_directory_flushed : earlier.index_directory_flushed;
  };
  for (size_t i = 0; i < count; ++i) {
    if (!took_part(i)) continue;
    CommitFiles& f = *files[i];
    flush_both_once(host, files, i, took_part, result, &f.data_directory_flushed,
                    &f.index_directory_flushed);
    if (verdicts[i] == CommitVerdict::done &&
        !(f.data_directory_flushed && f.index_directory_flushed)) {
      verdicts[i] = CommitVerdict::directory_failed;
    }
  }
}

}  // namespace velmora
