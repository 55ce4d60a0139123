#include "squish/pair_writer.h"

#include "squish/host_failure.h"
#include "squish/index_rebuild.h"
#include "squish/packed_writer.h"

namespace velmora {

namespace {

// Writes the rebuilt index into its temporary file, made afresh, and the
// header into the packed data file again when records were made (it
// carries the advanced uid): both temporary files are then complete.
// Ending::none, or the failure.
Ending complete_pair(Workspace& w, BaseState& b, const PairPlan& plan, const RebuiltIndex& index,
                     PairFiles& files) {
  Host& host = w.host;
  // A base repaired without an index gives its new one the data file's
  // permission bits.
  const int like = b.index_handle() >= 0 ? b.index_handle() : b.data_handle();
  if (!files.index_temp.create(plan.index_temp, like)) {
    return failure_ending(files.index_temp.failure(), Ending::create_error);
  }
  if (index.length != 0) {
    if (!write_whole_at(host, files.index_temp.handle(), index.bytes, index.length, 0)) {
      return Ending::write_error;
    }
    // The disk can take a large index while the packed file is flushed; a
    // small one goes with the flush.
    if (index.length >= kBufferSize) {
      (void)host.start_writeback(files.index_temp.handle(), 0, index.length);
    }
  }
  if (index.made != 0 &&
      !write_whole_at(host, files.data_temp.handle(), b.header.bytes, kSqBaseSize, 0)) {
    return Ending::write_error;
  }
  return Ending::none;
}

// Rebuilds the index the plan names into `index`, and gives `files` the
// sizes before and after and the records made. Ending::none, or the own
// index's failure.
Ending rebuild_and_size(Workspace& w, BaseState& b, const PairPlan& plan, RebuiltIndex& index,
                        PairFiles& files, Progress& progress) {
  if (const Ending failure = rebuild_index(w, b, plan, &index, progress); failure != Ending::none) {
    return failure;
  }
  files.old_size = index.old_size;
  files.new_size = uint64_t{b.header.end_frame()} + index.length;
  files.records_made = index.made;
  return Ending::none;
}

Ending write_files(Workspace& w, BaseState& b, const PairPlan& plan, PairFiles& files,
                   Progress& progress) {
  if (const Ending failure = write_packed_data_file(w, b, files.data_temp, progress);
      failure != Ending::none) {
    return failure;
  }
  RebuiltIndex index;
  if (const Ending failure = rebuild_and_size(w, b, plan, index, files, progress);
      failure != Ending::none) {
    return failure;
  }
  return complete_pair(w, b, plan, index, files);
}

}  // namespace

Ending write_pair(Workspace& w, BaseState& b, const PairPlan& plan, PairFiles& files,
                  Progress& progress) {
  const Ending ending = write_files(w, b, plan, files, progress);
  if (ending != Ending::none) files.give_up();
  return ending;
}

Ending preview_pair(Workspace& w, BaseState& b, const PairPlan& plan, PairFiles& files,
                    Progress& progress) {
  place_packed_frames(w.frames, b, progress);
  progress.data_written();
  RebuiltIndex index;
  if (const Ending failure = rebuild_and_size(w, b, plan, index, files, progress);
      failure != Ending::none) {
    return failure;
  }
  progress.files_flushed();
  return Ending::none;
}

CommitFiles commit_files_of(BaseState& b, TempFile* data_temp, TempFile& index_temp) {
  CommitFiles files;
  files.old_data = &b.data;
  files.old_index = &b.index;
  files.data_temp = data_temp;
  files.index_temp = &index_temp;
  files.data_target = b.files.data_target;
  files.index_target = b.files.index_target;
  return files;
}

Ending settle_pair(PairFiles& files, CommitVerdict verdict, const CommitFiles& commit) {
  const Ending ending = commit_ending(verdict, commit);
  if (nothing_committed(verdict, commit)) files.give_up();
  return ending;
}

Ending write_and_commit(Workspace& w, BaseState& b, const PairPlan& plan, PairFiles& files,
                        Progress& progress) {
  if (const Ending failure = write_pair(w, b, plan, files, progress); failure != Ending::none) {
    return failure;
  }
  CommitFiles commit = commit_files_of(b, &files.data_temp, files.index_temp);
  commit.index_via = plan.index_via;
  commit.told = &progress;
  CommitFiles* one = &commit;
  CommitVerdict verdict = CommitVerdict::done;
  // A writer held back by the lease would be let in on the old data file
  // once it has no name, and its messages would be lost without a word:
  // the commit cuts it off, or gives way to it when a snapshot shares the
  // old data file.
  commit_pairs(w.host, &one, &verdict, 1);
  return settle_pair(files, verdict, commit);
}

}  // namespace velmora
