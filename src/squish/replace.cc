// The replacement: the packed data file is made durable before the index
// is touched; the index is rewritten and flushed; then one rename puts the
// packed file over the data file. Until the rename, any failure puts the
// index back as it was, so data file and index always match: both old or
// both new.
#include <cstring>

#include "squish/packing.h"

namespace velmora {

namespace {

// How far a write of the whole index got.
enum class IndexWrite {
  done,     // bytes, length and flush
  whole,    // bytes and length, but the flush failed
  partial,  // some bytes or the length are missing
};

// How a restore of the original index ended.
enum class Restore {
  restored,   // the original bytes and length are back
  untouched,  // the first write failed before a byte was written
  damaged,    // the index holds neither the old nor the new records
};

bool write_whole_at(Host& host, int handle, const uint8_t* bytes, size_t n, uint64_t offset,
                    size_t* put) {
  *put = 0;
  return host.write_at(handle, bytes, n, offset, put) == HostStatus::ok && *put == n;
}

IndexWrite write_index(Host& host, int handle, const uint8_t* records, size_t n) {
  size_t put = 0;
  if ((n != 0 && !write_whole_at(host, handle, records, n, 0, &put)) ||
      host.set_length(handle, n) != HostStatus::ok) {
    return IndexWrite::partial;
  }
  return host.sync(handle) == HostStatus::ok ? IndexWrite::done : IndexWrite::whole;
}

// Puts the index back to the bytes and length it had. A failed flush of
// the restored bytes is not retried: they stand in the file, and the base
// is reported broken anyway.
Restore restore_index(Engine& e, PackState& state) {
  Host& host = e.host;
  const uint32_t n = state.index_length;
  size_t put = 0;
  if (n != 0 && !write_whole_at(host, state.index_handle, e.buffers.write_buffers[0], n, 0, &put)) {
    return put == 0 ? Restore::untouched : Restore::damaged;
  }
  if (host.set_length(state.index_handle, n) != HostStatus::ok) return Restore::damaged;
  (void)host.sync(state.index_handle);
  return Restore::restored;
}

// Ends a failed replacement whose index could not be put back: the packed
// file stays under its temporary name for the sysop.
Step keep_packed_file(Engine& e, PackState& state) {
  close_index(e, state);
  e.host.close(state.temp_handle);
  state.temp_handle = -1;
  console_print(e.host, "restore error, packed file kept as .DqS\n");
  return Step::ended;
}

// After the rename: cut the old, now nameless data file so that a program
// that still holds it fails loudly instead of writing where no one reads,
// then make the new name durable.
bool settle_renamed(Engine& e, PackState& state) {
  Host& host = e.host;
  close_index(e, state);
  host.close(state.temp_handle);
  state.temp_handle = -1;
  FileInfo old_info;
  if (host.file_info(e.data_handle, &old_info) == HostStatus::ok && old_info.links == 0) {
    (void)host.set_length(e.data_handle, 0);
  }
  return host.sync_directory(state.replace_path) == HostStatus::ok;
}

}  // namespace

Step replace_data_file(Engine& e, PackState& state) {
  Host& host = e.host;

  // The packed file, with its final header, is on the disk before the
  // index changes.
  size_t put = 0;
  if (state.records_made != 0 &&
      !write_whole_at(host, state.temp_handle, e.header.bytes, kSqBaseSize, 0, &put)) {
    return give_up_pack(e, state, "write error \n");
  }
  if (host.sync(state.temp_handle) != HostStatus::ok) return give_up_pack(e, state, "flush error\n");

  const IndexWrite written =
      write_index(host, state.index_handle, e.buffers.read_buffer, state.new_index_length);
  if (written != IndexWrite::done) {
    const Restore restore = restore_index(e, state);
    if (restore == Restore::restored) {
      return give_up_pack(e, state, written == IndexWrite::whole ? "flush error\n" : "write error \n");
    }
    if (restore == Restore::damaged || written == IndexWrite::partial) {
      return keep_packed_file(e, state);
    }
    // The new index stands whole and the packed file matches it: finish.
    if (host.rename(e.temp_path, state.replace_path) != HostStatus::ok) {
      return keep_packed_file(e, state);
    }
    (void)settle_renamed(e, state);
    console_print(host, "restore error\n");
    return Step::ended;
  }
  console_print(host, "done: ");

  if (host.rename(e.temp_path, state.replace_path) != HostStatus::ok) {
    const Restore restore = restore_index(e, state);
    if (restore == Restore::restored) return give_up_pack(e, state, "rename error\n");
    return keep_packed_file(e, state);
  }
  if (!settle_renamed(e, state)) {
    console_print(host, "flush error\n");
    return Step::ended;
  }
  return Step::go_on;
}

}  // namespace velmora
