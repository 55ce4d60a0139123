// The pair writer: the one place where a base's packed data file and its
// rebuilt index are written, for a pack, for the pack that mends an index
// beside a leftover, and for a repair. Given a plan (which index the
// records come from, under which name the rebuilt index goes), it writes
// the kept frames of the frame table in chain order behind a new header
// into <stem>.DqS, verifying them as they are written, rebuilds the index
// in memory and writes it into its temporary file. The two files are then
// complete, for the commit to flush and put in place (commit.h); the old
// files are only read.
#pragma once

#include <cstdint>

#include "host/file_owner.h"
#include "squish/base_state.h"
#include "squish/commit.h"
#include "squish/workspace.h"
#include "squish/pair_plan.h"
#include "squish/progress.h"

namespace velmora {

// The pair as written: both temporary files complete, and the base's sizes
// before and after.
struct PairFiles {
  explicit PairFiles(Host& host) : data_temp(host), index_temp(host) {}
  TempFile data_temp;          // <stem>.DqS
  TempFile index_temp;         // the rebuilt index
  uint64_t old_size = 0;       // data file and index as they were
  uint64_t new_size = 0;       // as they will be
  uint32_t records_made = 0;   // index records made for messages it lacked
  // Both temporary files go: nothing of the pair is left.
  void give_up() {
    data_temp.discard();
    index_temp.discard();
  }
};

// Writes the pair of the base, whose kept frames (base.kept of them) the
// frame table holds in chain order, as `plan` says, into `files`, telling
// `progress` of each step. Ending::none, or the failure: the temporary
// files are gone then and the base's files are as they were.
Ending write_pair(Workspace& work, BaseState& base, const PairPlan& plan, PairFiles& files,
                  Progress& progress);

// What write_pair would leave of the pair, worked out in memory with
// nothing written: the sizes and the records it would make, in `files`
// (whose temporary files stay closed), its progress told as the writer
// tells it. Ending::none, or the failure of the base's own index. The
// stored UMSGIDs of the messages whose records would be made are not
// known without reading their headers: such records count as made from
// the header's uid.
Ending preview_pair(Workspace& work, BaseState& base, const PairPlan& plan, PairFiles& files,
                    Progress& progress);

// The commit's files of `base`: `data_temp` (null when the data file
// stays) and `index_temp` over the base's data file and index.
CommitFiles commit_files_of(BaseState& base, TempFile* data_temp, TempFile& index_temp);

// How a written pair whose commit gave `verdict` ends (Ending::none when
// done); its temporary files are given up when nothing was committed.
Ending settle_pair(PairFiles& files, CommitVerdict verdict, const CommitFiles& commit);

// Writes the pair as write_pair does and commits it at once, as a base
// alone (its progress told when both files are flushed). Ending::none: the
// pair is in place. in_use: a writer waits for a data file that a snapshot
// shares, and nothing was renamed; anything else is the failure.
Ending write_and_commit(Workspace& work, BaseState& base, const PairPlan& plan,
                        PairFiles& files, Progress& progress);

}  // namespace velmora
