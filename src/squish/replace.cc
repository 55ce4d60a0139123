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

HostStatus put_mended_index_in_place(const BaseState& b, TempFile& index) {
  const HostStatus status = index.rename_to(b.index_temp_path);
  return status != HostStatus::ok ? status : index.put_in_place(b.index_target);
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

FirstQuestion cut_before_renames(Host& host, BaseState& b, bool* cut, const char** failure) {
  *cut = false;
  *failure = nullptr;
  if (!writer_waits(host, b.data)) return FirstQuestion::rename;
  FileInfo info;
  if (host.file_info(b.data_handle(), &info) != HostStatus::ok) {
    *failure = kReadErrorText;
    return FirstQuestion::failed;
  }
  if (info.links > 1) return FirstQuestion::held;
  if (sync_base_directories(host, b) != HostStatus::ok) {
    *failure = kFlushErrorText;
    return FirstQuestion::failed;
  }
  if (host.set_length(b.data_handle(), 0) != HostStatus::ok) {
    // A cut that reports failure may still have been made: unless the data
    // file plainly keeps its bytes, the temporary files are the base now,
    // and the replacement goes on as after a cut (the question after the
    // renames cuts the old file off a writer in any case).
    if (host.file_info(b.data_handle(), &info) == HostStatus::ok && info.size != 0) {
      *failure = kWriteErrorText;
      return FirstQuestion::failed;
    }
  }
  *cut = true;
  return FirstQuestion::rename;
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
  const char* index_temp_path = state.mending ? state.index_temp_path : b.index_temp_path;
  if (!index_temp.create(index_temp_path, b.index_handle())) return kCreateErrorText;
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
  const HostStatus index_placed = state.mending
                                      ? put_mended_index_in_place(b, index_temp)
                                      : index_temp.put_in_place(b.index_target);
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

Replacement replace_data_file(Engine& e, BaseState& b, PackState& state) {
  Host& host = e.host;
  if (const char* failure = complete_temporary_files(e, b, state)) {
    (void)give_up_pack(host, state, failure);
    return Replacement::failed;
  }
  if (!state.mending) console_write(host, kIndexWrittenText);

  // A writer held back by the lease would be let in on the old data file
  // once it has no name, and its messages would be lost without a word.
  // Cut it now, while both temporary files are complete, flushed and (by
  // the directory flush) under names that last: from here on a crash
  // leaves them for the next run to put in place. When a snapshot shares
  // the old data file, the pack gives way to the writer instead.
  bool cut = false;
  const char* failure = nullptr;
  switch (cut_before_renames(host, b, &cut, &failure)) {
    case FirstQuestion::held:
      (void)give_up_pack(host, state, kInUseText);
      return Replacement::held;
    case FirstQuestion::failed:
      (void)give_up_pack(host, state, failure);
      return Replacement::failed;
    case FirstQuestion::rename:
      break;
  }
  return put_pair_in_place(host, b, state, cut) == Step::go_on ? Replacement::done
                                                               : Replacement::failed;
}

}  // namespace velmora
