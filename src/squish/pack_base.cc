/*
 * Runs the steps of a pack in order, each handing its results on through one PackState and the
 * first failure ending the run. write_pack stops with complete temporaries, which pack_base
 * commits at once; mend_base goes from the rebuild straight to the replacement.
 */
#include "squish/pack_base.h"

#include "squish/index_rebuild.h"
#include "squish/packed_writer.h"
#include "squish/replace.h"

namespace velmora {

Ending give_up_pack(PackState& state, Ending ending) {
  state.data_temp.discard();
  state.index_temp.discard();
  return ending;
}

Ending mend_base(Engine& e, BaseState& b, int records, const char* index_temp_path) {
  Progress silent;
  PackState state(e.host, silent);
  state.mending = true;
  state.records_from = records;
  state.index_temp_path = index_temp_path;
  // Every chain position counts as kept, since mending drops nothing.
  b.kept = e.frames->count;
  if (const Ending failure = write_packed_data_file(e, b, state); failure != Ending::none) {
    return failure;
  }
  if (const Ending failure = rebuild_index(e, b, state); failure != Ending::none) return failure;
  if (const Ending failure = replace_data_file(e, b, state); failure != Ending::none) {
    return failure;
  }
  // After the swaps the base holds the new files' handles, and its former ones go to `state`,
  // which ends with this function.
  b.data.swap(state.data_temp.file());
  b.index.swap(state.index_temp.file());
  return Ending::none;
}

Ending pack_base(Engine& e, BaseState& b, Progress& progress, PackSizes* sizes) {
  PackState state(e.host, progress);
  if (const Ending failure = write_pack(e, b, state, sizes); failure != Ending::none) {
    return failure;
  }
  return commit_pack(e, b, state);
}

Ending write_pack(Engine& e, BaseState& b, PackState& state, PackSizes* sizes) {
  if (const Ending failure = write_packed_data_file(e, b, state); failure != Ending::none) {
    return failure;
  }
  if (const Ending failure = rebuild_index(e, b, state); failure != Ending::none) return failure;
  // Both sizes need the rebuild done, as it sets old_size and rebuilt_index: an end_frame of 10000
  // with three 12-byte records gives 10036.
  sizes->old_size = state.old_size;
  sizes->new_size = uint64_t{b.header.end_frame()} + state.rebuilt_index.length;
  return complete_temporaries(e, b, state);
}

}  // namespace velmora
