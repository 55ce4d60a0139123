#include "squish/replace.h"

#include <cstring>

#include "squish/status_text.h"
#include "text/path.h"

namespace velmora {

HostStatus sync_base_directories(Host& host, const BaseState& b) {
  const HostStatus status = host.sync_directory(b.data_target);
  if (status != HostStatus::ok || b.index_target[0] == '\0') return status;
  const size_t data_dir = directory_length(b.data_target);
  const size_t index_dir = directory_length(b.index_target);
  if (data_dir == index_dir && std::memcmp(b.data_target, b.index_target, data_dir) == 0) {
    return status;
  }
  return host.sync_directory(b.index_target);
}

namespace {

// Whether an open for writing waits for the lease held through `file`.
bool writer_waits(Host& host, const FileHandle& file) {
  return file.leased() && host.lease_waiter(file.get()) == LeaseWaiter::writer;
}

}  // namespace

bool cut_for_waiting_writer(Host& host, FileHandle& old_data) {
  if (!writer_waits(host, old_data)) return true;
  return host.set_length(old_data.get(), 0) == HostStatus::ok;
}

const char* cut_before_renames(Host& host, BaseState& b, bool* cut) {
  *cut = false;
  if (!writer_waits(host, b.data)) return nullptr;
  if (sync_base_directories(host, b) != HostStatus::ok) return kFlushErrorText;
  if (host.set_length(b.data_handle(), 0) != HostStatus::ok) return kWriteErrorText;
  *cut = true;
  return nullptr;
}

namespace {

// Writes the rebuilt index into its temporary file, made afresh, and the
// header into the packed data file again when records were made (it
// carries the advanced uid), then flushes both. The text of a failure, or
// null.
const char* complete_temporary_files(Engine& e, BaseState& b, PackState& state) {
  Host& host = e.host;
  TempFile& data_temp = state.data_temp;
  TempFile& index_temp = state.index_temp;
  if (!index_temp.create(b.index_temp_path, b.index_handle())) return kCreateErrorText;
  if (state.new_index_length != 0) {
    if (!write_whole_at(host, index_temp.handle(), e.frames->records, state.new_index_length, 0)) {
      return kWriteErrorText;
    }
    // The disk can take the index while the packed file is flushed.
    (void)host.start_writeback(index_temp.handle(), 0, state.new_index_length);
  }
  if (state.records_made != 0 &&
      !write_whole_at(host, data_temp.handle(), b.header.bytes, kSqBaseSize, 0)) {
    return kWriteErrorText;
  }
  // Never retried: after a failed flush the unwritten pages may be gone.
  if (host.sync(data_temp.handle()) != HostStatus::ok ||
      host.sync(index_temp.handle()) != HostStatus::ok) {
    return kFlushErrorText;
  }
  return nullptr;
}

// The two renames back to back, data file first, and the directory flush.
// `cut`: the old data file was cut for a waiting writer, so that it holds
// nothing now and the temporary files are the base.
Step put_pair_in_place(Host& host, BaseState& b, PackState& state, bool cut) {
  TempFile& data_temp = state.data_temp;
  TempFile& index_temp = state.index_temp;
  if (data_temp.put_in_place(b.data_target) != HostStatus::ok) {
    if (!cut) return give_up_pack(host, state, kRenameErrorText);
    data_temp.keep();
    index_temp.keep();
    console_write(host, kRenameLeftText);
    return Step::ended;
  }
  const HostStatus index_placed = index_temp.put_in_place(b.index_target);
  // The flush makes whatever was renamed last, the data file's rename above
  // all, also when the index's failed. Then a writer that came since the
  // first question, and waits on a file that no name leads to now, is cut
  // off however the rest went: what that file held stands under the data
  // file's name.
  const HostStatus flushed = sync_base_directories(host, b);
  (void)cut_for_waiting_writer(host, b.data);
  if (index_placed != HostStatus::ok) {
    index_temp.keep();
    console_write(host, kRenameLeftText);
    return Step::ended;
  }
  if (flushed != HostStatus::ok) {
    console_write(host, kFlushLeftText);
    return Step::ended;
  }
  return Step::go_on;
}

}  // namespace

Step replace_data_file(Engine& e, BaseState& b, PackState& state) {
  Host& host = e.host;
  if (const char* failure = complete_temporary_files(e, b, state)) {
    return give_up_pack(host, state, failure);
  }
  console_write(host, kIndexWrittenText);

  // A writer held back by the lease would be let in on the old data file
  // once it has no name, and its messages would be lost without a word.
  // Cut it now, while both temporary files are complete, flushed and (by
  // the directory flush) under names that last: from here on a crash
  // leaves them for the next run to put in place.
  bool cut = false;
  if (const char* failure = cut_before_renames(host, b, &cut)) {
    return give_up_pack(host, state, failure);
  }
  return put_pair_in_place(host, b, state, cut);
}

}  // namespace velmora
