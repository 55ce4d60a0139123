// The course of packing one base, and its size report.
#include <cstring>

#include "squish/packing.h"

namespace velmora {

void close_index(Engine& e, PackState& state) {
  if (state.index_handle >= 0) {
    e.host.close(state.index_handle);
    state.index_handle = -1;
  }
}

Step give_up_pack(Engine& e, PackState& state, const char* message) {
  close_index(e, state);
  discard_temp_file(e, state);
  console_print(e.host, "%s", message);
  return Step::ended;
}

BaseOutcome pack_base(Engine& e) {
  Host& host = e.host;
  PackState state;
  // A data file that is a symbolic link: the file it points to is the one
  // replaced, and the link stays.
  if (host.link_target(e.path, e.replace_path, kPathCapacity) != HostStatus::ok) {
    std::strcpy(e.replace_path, e.path);
  }
  state.replace_path = e.replace_path;

  if (write_packed_data_file(e, state) == Step::ended) return BaseOutcome::broken;
  if (rebuild_index(e, state) == Step::ended) return BaseOutcome::broken;
  const uint64_t new_size = uint64_t{e.header.end_frame()} + state.new_index_length;
  if (replace_data_file(e, state) == Step::ended) return BaseOutcome::broken;

  const uint64_t old_size = state.old_size;
  console_print(host, "%4lluK -> %4lluK (%llu%%)\n", static_cast<unsigned long long>(old_size >> 10),
                static_cast<unsigned long long>(new_size >> 10),
                static_cast<unsigned long long>(new_size * 100 / old_size));
  e.totals.old_bytes += static_cast<int64_t>(old_size);
  e.totals.disposed_bytes += static_cast<int64_t>(old_size) - static_cast<int64_t>(new_size);
  return BaseOutcome::packed;
}

}  // namespace velmora
