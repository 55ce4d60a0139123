#include "squish/replace.h"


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

Ending commit_ending(CommitVerdict verdict, const CommitFiles& files) {
  switch (verdict) {
    case CommitVerdict::done: return Ending::none;
    case CommitVerdict::held: return Ending::in_use;
    case CommitVerdict::flush_failed: return Ending::flush_error;
    case CommitVerdict::links_unknown: return Ending::read_error;
    case CommitVerdict::cut_failed: return Ending::write_error;
    // After a cut the temporary files are the base: the next run puts them
    // in place.
    case CommitVerdict::not_renamed: return files.cut ? Ending::rename_left : Ending::rename_error;
    case CommitVerdict::half_renamed: return Ending::rename_left;
    case CommitVerdict::directory_failed: return Ending::flush_left;
  }
  return Ending::write_error;
}

namespace {

// Writes the rebuilt index into its temporary file, made afresh, and the
// header into the packed data file again when records were made (it
// carries the advanced uid). Ending::none, or the failure.
Ending complete_temporary_files(Engine& e, BaseState& b, PackState& state) {
  Host& host = e.host;
  TempFile& data_temp = state.data_temp;
  TempFile& index_temp = state.index_temp;
  const char* index_temp_path = state.mending ? state.index_temp_path : b.index_temp_path;
  // A base repaired without an index gives its new one the data file's
  // permission bits.
  const int like = b.index_handle() >= 0 ? b.index_handle() : b.data_handle();
  if (!index_temp.create(index_temp_path, like)) return Ending::create_error;
  const ByteSpan& index = state.rebuilt_index;
  if (index.length != 0) {
    if (!write_whole_at(host, index_temp.handle(), index.bytes, index.length, 0)) {
      return Ending::write_error;
    }
    // The disk can take a large index while the packed file is flushed; a
    // small one goes with the flush.
    if (index.length >= kBufferSize) (void)host.start_writeback(index_temp.handle(), 0, index.length);
  }
  if (state.records_made != 0 &&
      !write_whole_at(host, data_temp.handle(), b.header.bytes, kSqBaseSize, 0)) {
    return Ending::write_error;
  }
  return Ending::none;
}

}  // namespace

Ending complete_temporaries(Engine& e, BaseState& b, PackState& state) {
  if (const Ending failure = complete_temporary_files(e, b, state); failure != Ending::none) {
    return give_up_pack(state, failure);
  }
  return Ending::none;
}

Ending settle_commit(PackState& state, CommitVerdict verdict, const CommitFiles& files) {
  const Ending ending = commit_ending(verdict, files);
  return nothing_committed(verdict, files) ? give_up_pack(state, ending) : ending;
}

Ending replace_data_file(Engine& e, BaseState& b, PackState& state) {
  if (const Ending failure = complete_temporaries(e, b, state); failure != Ending::none) {
    return failure;
  }
  return commit_pack(e, b, state);
}

Ending commit_pack(Engine& e, BaseState& b, PackState& state) {
  Host& host = e.host;
  CommitFiles files = commit_files_of(b, &state.data_temp, state.index_temp);
  if (state.mending) files.index_via = b.index_temp_path;
  if (flush_temporaries(host, files) != CommitVerdict::done) {
    return give_up_pack(state, Ending::flush_error);
  }
  state.progress.files_flushed();

  // A writer held back by the lease would be let in on the old data file
  // once it has no name, and its messages would be lost without a word:
  // the commit cuts it off, or gives way to it when a snapshot shares the
  // old data file.
  return settle_commit(state, commit_base(host, files), files);
}

}  // namespace velmora
