#include "squish/commit.h"

#include <cstring>

#include "text/path.h"

namespace velmora {

namespace {

// Whether an open for writing waits for the lease held through `file`.
bool writer_waits(Host& host, const FileHandle& file) {
  return file.leased() && host.lease_waiter(file.get()) == LeaseWaiter::writer;
}

}  // namespace

bool nothing_committed(CommitVerdict verdict, const CommitFiles& files) {
  switch (verdict) {
    case CommitVerdict::held:
    case CommitVerdict::flush_failed:
    case CommitVerdict::links_unknown:
    case CommitVerdict::cut_failed: return true;
    case CommitVerdict::not_renamed: return !files.cut;
    case CommitVerdict::done:
    case CommitVerdict::half_renamed:
    case CommitVerdict::directory_failed: return false;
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

CommitVerdict sync_directories(Host& host, const CommitFiles& f) {
  const HostStatus status = host.sync_directory(f.data_target);
  if (status != HostStatus::ok) return CommitVerdict::directory_failed;
  if (f.index_target[0] == '\0') return CommitVerdict::done;
  const size_t data_dir = directory_length(f.data_target);
  const size_t index_dir = directory_length(f.index_target);
  if (data_dir == index_dir && std::memcmp(f.data_target, f.index_target, data_dir) == 0) {
    return CommitVerdict::done;
  }
  return host.sync_directory(f.index_target) == HostStatus::ok ? CommitVerdict::done
                                                               : CommitVerdict::directory_failed;
}

CommitVerdict ask_before_renames(Host& host, CommitFiles& f) {
  f.cut = false;
  if (!writer_waits(host, *f.old_data)) return CommitVerdict::done;
  FileInfo info;
  if (host.file_info(f.old_data->get(), &info) != HostStatus::ok) {
    return CommitVerdict::links_unknown;
  }
  if (info.links > 1) return CommitVerdict::held;
  if (sync_directories(host, f) != CommitVerdict::done) return CommitVerdict::flush_failed;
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

CommitVerdict rename_pair(CommitFiles& f) {
  if (f.data_temp != nullptr && f.data_temp->put_in_place(f.data_target) != HostStatus::ok) {
    if (f.cut) {
      f.data_temp->keep();
      f.index_temp->keep();
    }
    return CommitVerdict::not_renamed;
  }
  HostStatus placed = HostStatus::ok;
  if (f.index_via != nullptr) placed = f.index_temp->rename_to(f.index_via);
  if (placed == HostStatus::ok) placed = f.index_temp->put_in_place(f.index_target);
  if (placed != HostStatus::ok) {
    if (f.data_temp == nullptr) return CommitVerdict::not_renamed;
    f.index_temp->keep();
    return CommitVerdict::half_renamed;
  }
  return CommitVerdict::done;
}

void ask_after_renames(Host& host, CommitFiles& f) {
  if (!writer_waits(host, *f.old_data)) return;
  (void)host.set_length(f.old_data->get(), 0);
}

CommitVerdict commit_base(Host& host, CommitFiles& f) {
  if (f.ask_first) {
    if (const CommitVerdict v = ask_before_renames(host, f); v != CommitVerdict::done) return v;
  }
  const CommitVerdict renamed = rename_pair(f);
  if (renamed == CommitVerdict::not_renamed) return renamed;
  // The flush makes whatever was renamed last, the data file's rename above
  // all, also when the index's failed.
  const CommitVerdict flushed = sync_directories(host, f);
  if (f.data_temp != nullptr) ask_after_renames(host, f);
  return renamed != CommitVerdict::done ? renamed : flushed;
}

}  // namespace velmora
