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
  b.kept = e.frames->count;
  if (const Ending failure = write_packed_data_file(e, b, state); failure != Ending::none) {
    return failure;
  }
  if (const Ending failure = rebuild_index(e, b, state); failure != Ending::none) return failure;
  if (const Ending failure = replace_data_file(e, b, state); failure != Ending::none) {
    return failure;
  }
  b.data.swap(state.data_temp.file());
  b.index.swap(state.index_temp.file());
  return Ending::none;
}

Ending pack_base(Engine& e, BaseState& b, Progress& progress, PackSizes* sizes) {
  PackState state(e.host, progress);
  if (const Ending failure = write_packed_data_file(e, b, state); failure != Ending::none) {
    return failure;
  }
  if (const Ending failure = rebuild_index(e, b, state); failure != Ending::none) return failure;
  const uint64_t new_size = uint64_t{b.header.end_frame()} + state.rebuilt_index.length;
  if (const Ending failure = replace_data_file(e, b, state); failure != Ending::none) {
    return failure;
  }
  sizes->old_size = state.old_size;
  sizes->new_size = new_size;
  return Ending::none;
}

}  // namespace velmora
