// The index rebuild: reads the whole index, tests it against the old frame
// offsets, and builds the index of the packed base in the read buffer: the
// records of kept messages with their new offsets, in order, then records
// made for kept messages the index lacked.
#include <cstring>

#include "squish/packing.h"

namespace velmora {

namespace {

// The index's name as the data file's own name suggests it: its ending in
// the case pattern of the data file's ending ("area.sqd" gives "area.sqi").
void make_index_hint(const char* data_path, size_t extension_at, char* hint) {
  std::strcpy(hint, data_path);
  static constexpr char kIndexLetters[] = "sqi";
  for (size_t i = 0; i < 3; ++i) {
    const char c = data_path[extension_at + 1 + i];
    const bool upper = c >= 'A' && c <= 'Z';
    hint[extension_at + 1 + i] = upper ? static_cast<char>(kIndexLetters[i] - 32) : kIndexLetters[i];
  }
}

}  // namespace

Step rebuild_index(Engine& e, PackState& state) {
  Host& host = e.host;
  FrameTable& t = *e.frames;
  console_print(host, "SQI ");

  // <stem>.SqI beside the data file, found in whatever case it stands.
  std::memcpy(e.index_path, e.path, e.extension_at);
  std::strcpy(e.index_path + e.extension_at, kIndexExtension);
  make_index_hint(e.path, e.extension_at, e.name_hint);
  int handle = -1;
  if (host.resolve_name(e.index_path, e.name_hint, e.name_found) != HostStatus::ok ||
      host.open_file(e.name_found, FileAccess::read_write, FileCreate::existing,
                     FileKind::regular, &handle) != HostStatus::ok) {
    return give_up_pack(e, state, "open error\n");
  }
  std::strcpy(e.index_path, e.name_found);
  state.index_handle = handle;

  FileInfo info;
  if (host.file_info(handle, &info) != HostStatus::ok || info.size > kBufferSize ||
      info.size % kSqIdxSize != 0) {
    return give_up_pack(e, state, "read error\n");
  }
  const auto length = static_cast<uint32_t>(info.size);
  uint8_t* records = e.buffers.read_buffer;
  size_t got = 0;
  if (length != 0 &&
      (host.read(handle, records, length, &got) != HostStatus::ok || got != length)) {
    return give_up_pack(e, state, "read error\n");
  }
  state.index_length = length;
  state.old_size = uint64_t{e.file_size} + length;

  // The index as it was, kept until the base has ended so that it can be
  // put back; the write buffers are free once the packed file is written.
  std::memcpy(e.buffers.write_buffers[0], records, length);

  // Records of kept messages move to the front, with their new offsets.
  const uint32_t held = length / kSqIdxSize;
  uint32_t carried = 0;
  for (uint32_t i = 0; i < held && i + 1 <= t.count; ++i) {
    const int32_t row = t.chain[i + 1];
    if (row == dropped) continue;
    uint8_t* record = records + size_t{i} * kSqIdxSize;
    if (get_u32le(record + sqidx::ofs) != t.offset[row]) {
      return give_up_pack(e, state, "sync error\n");
    }
    put_u32le(record + sqidx::ofs, t.prev[row]);
    std::memmove(records + size_t{carried} * kSqIdxSize, record, kSqIdxSize);
    ++carried;
  }

  // Records for the kept messages beyond the index's end, numbered from
  // the header's uid.
  uint32_t made = 0;
  uint32_t uid = e.header.uid();
  for (uint32_t k = held + 1; k <= t.count; ++k) {
    const int32_t row = t.chain[k];
    if (row == dropped) continue;
    uint8_t* record = records + size_t{carried + made} * kSqIdxSize;
    put_u32le(record + sqidx::ofs, t.prev[row]);
    put_u32le(record + sqidx::umsgid, uid++);
    put_u32le(record + sqidx::hash, 0);
    ++made;
  }
  e.header.set_u32(sqbase::uid, uid);
  state.records_made = made;
  state.new_index_length = (carried + made) * static_cast<uint32_t>(kSqIdxSize);
  if (made != 0) console_print(host, "add %u - ", made);
  return Step::go_on;
}

}  // namespace velmora
