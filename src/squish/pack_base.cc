#include "squish/pack_base.h"

#include "squish/index_rebuild.h"
#include "squish/packed_writer.h"
#include "squish/replace.h"

namespace velmora {

Step give_up_pack(Host& host, PackState& state, const char* message) {
  state.data_temp.discard();
  state.index_temp.discard();
  console_write(host, message);
  return Step::ended;
}

Replacement mend_base(Engine& e, BaseState& b, int records, const char* index_temp_path) {
  PackState state(e.host);
  state.mending = true;
  state.records_from = records;
  state.index_temp_path = index_temp_path;
  b.kept = e.frames->count;
  if (write_packed_data_file(e, b, state) == Step::ended ||
      rebuild_index(e, b, state) == Step::ended) {
    return Replacement::failed;
  }
  const Replacement replaced = replace_data_file(e, b, state);
  if (replaced != Replacement::done) return replaced;
  b.data.swap(state.data_temp.file());
  b.index.swap(state.index_temp.file());
  return Replacement::done;
}

BaseOutcome pack_base(Engine& e, BaseState& b) {
  Host& host = e.host;
  PackState state(host);
  if (write_packed_data_file(e, b, state) == Step::ended) return BaseOutcome::broken;
  if (rebuild_index(e, b, state) == Step::ended) return BaseOutcome::broken;
  const uint64_t new_size = uint64_t{b.header.end_frame()} + state.new_index_length;
  switch (replace_data_file(e, b, state)) {
    case Replacement::failed: return BaseOutcome::broken;
    // The writer goes first; like a base another program holds, the next
    // run may well pack it.
    case Replacement::held: return BaseOutcome::not_opened;
    case Replacement::done: break;
  }

  const uint64_t old_size = state.old_size;
  console_print(host, "%4lluK -> %4lluK (%llu%%)\n", static_cast<unsigned long long>(old_size >> 10),
                static_cast<unsigned long long>(new_size >> 10),
                static_cast<unsigned long long>(new_size * 100 / old_size));
  e.totals.old_bytes += static_cast<int64_t>(old_size);
  e.totals.disposed_bytes += static_cast<int64_t>(old_size) - static_cast<int64_t>(new_size);
  return BaseOutcome::packed;
}

}  // namespace velmora
