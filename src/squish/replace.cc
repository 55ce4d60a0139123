#include "squish/replace.h"

#include "squish/status_text.h"

namespace velmora {

CommitFiles commit_files_of(BaseState& b, TempFile* data_temp, TempFile& index_temp) {
  CommitFiles files;
  files.old_data = &b.data;
  files.data_temp = data_temp;
  files.index_temp = &index_temp;
  files.data_target = b.data_target;
  files.index_target = b.index_target;
  return files;
}

const char* commit_failure_text(CommitVerdict verdict, const CommitFiles& files) {
  switch (verdict) {
    case CommitVerdict::held: return kInUseText;
    case CommitVerdict::flush_failed: return kFlushErrorText;
    case CommitVerdict::links_unknown: return kReadErrorText;
    case CommitVerdict::cut_failed: return kWriteErrorText;
    // After a cut the temporary files are the base: the next run puts them
    // in place.
    case CommitVerdict::not_renamed: return files.cut ? kRenameLeftText : kRenameErrorText;
    case CommitVerdict::half_renamed: return kRenameLeftText;
    case CommitVerdict::directory_failed: return kFlushLeftText;
    case CommitVerdict::done: break;
  }
  return nullptr;
}

namespace {

// Writes the rebuilt index into its temporary file, made afresh, and the
// header into the packed data file again when records were made (it
// carries the advanced uid). The text of a failure, or null.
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
  return nullptr;
}

}  // namespace

Replacement replace_data_file(Engine& e, BaseState& b, PackState& state) {
  Host& host = e.host;
  if (const char* failure = complete_temporary_files(e, b, state)) {
    (void)give_up_pack(host, state, failure);
    return Replacement::failed;
  }
  CommitFiles files = commit_files_of(b, &state.data_temp, state.index_temp);
  if (state.mending) files.index_via = b.index_temp_path;
  if (flush_temporaries(host, files) != CommitVerdict::done) {
    (void)give_up_pack(host, state, kFlushErrorText);
    return Replacement::failed;
  }
  if (!state.mending) console_write(host, kIndexWrittenText);

  // A writer held back by the lease would be let in on the old data file
  // once it has no name, and its messages would be lost without a word:
  // the commit cuts it off, or gives way to it when a snapshot shares the
  // old data file.
  const CommitVerdict verdict = commit_base(host, files);
  if (verdict == CommitVerdict::done) return Replacement::done;
  const char* failure = commit_failure_text(verdict, files);
  if (nothing_committed(verdict, files)) {
    (void)give_up_pack(host, state, failure);
  } else {
    console_write(host, failure);
  }
  return verdict == CommitVerdict::held ? Replacement::held : Replacement::failed;
}

}  // namespace velmora
