#include "squish/damaged_copies.h"

#include <cstring>

#include "squish/base_files.h"

namespace velmora {

Ending DamagedCopies::choose_number(const char* data_target, const char* index_target) {
  char data[kPathCapacity];
  char index[kPathCapacity];
  if (!partial_copy_name(data_target, data) || !partial_copy_name(index_target, index)) {
    return Ending::copies_name_too_long;
  }
  for (unsigned number = 0; number <= kMostDamagedCopies; ++number) {
    if (!damaged_copy_name(data_target, number, data) ||
        !damaged_copy_name(index_target, number, index)) {
      return Ending::copies_name_too_long;
    }
    FileInfo info;
    if (host_.path_info(data, &info) == HostStatus::not_found &&
        host_.path_info(index, &info) == HostStatus::not_found) {
      number_ = number;
      return Ending::none;
    }
  }
  return Ending::create_error;
}

Ending DamagedCopies::copy(Workspace& w, int from, const char* target, bool index) {
  TempFile& copy = index ? index_ : data_;
  char partial[kPathCapacity];
  char path[kPathCapacity];
  if (!partial_copy_name(target, partial) || !damaged_copy_name(target, number_, path)) {
    return Ending::copies_name_too_long;
  }
  // A partial copy that a crash left holds nothing the base lacks: the
  // base's files are replaced only once their copies are whole. The copy
  // needs no lock or lease: no tosser opens it.
  if (!copy.create(partial, from, false)) return Ending::create_error;
  if (const Ending failure = write_copy(w, from, copy); failure != Ending::none) {
    copy.discard();
    return failure;
  }
  // A copy is never written over: the name must still be free.
  FileInfo info;
  if (host_.path_info(path, &info) != HostStatus::not_found ||
      copy.rename_to(path) != HostStatus::ok) {
    copy.discard();
    return Ending::create_error;
  }
  copy.close_file();
  return Ending::none;
}

Ending DamagedCopies::write_copy(Workspace& w, int from, TempFile& to) {
  uint8_t* buffer = w.buffers.read_buffer;
  for (uint64_t at = 0;;) {
    size_t got = 0;
    if (host_.read_at(from, buffer, kBufferSize, at, &got) != HostStatus::ok) {
      return Ending::copy_read_error;
    }
    if (got == 0) break;
    if (!write_whole_at(host_, to.handle(), buffer, got, at)) return Ending::write_error;
    at += got;
  }
  return host_.sync(to.handle()) == HostStatus::ok ? Ending::none : Ending::flush_error;
}

namespace {

// Whether the open file `copy` holds the bytes of the open file `own`.
bool same_bytes(Workspace& w, int own, int copy) {
  for (uint64_t at = 0;;) {
    size_t got_own = 0;
    size_t got_copy = 0;
    if (w.host.read_at(own, w.buffers.read_buffer, kBufferSize, at, &got_own) !=
            HostStatus::ok ||
        w.host.read_at(copy, w.buffers.write_buffers[0], kBufferSize, at, &got_copy) !=
            HostStatus::ok ||
        got_own != got_copy) {
      return false;
    }
    if (got_own == 0) return true;
    if (std::memcmp(w.buffers.read_buffer, w.buffers.write_buffers[0], got_own) != 0) {
      return false;
    }
    at += got_own;
  }
}

// Whether the copy `path`, which `info` describes, holds exactly the bytes
// of the open file `own`, `size` bytes long.
bool holds(Workspace& w, const char* path, const FileInfo& info, int own, uint64_t size) {
  if (!info.regular || info.size != size) return false;
  int handle = -1;
  if (w.host.open_file(path, FileAccess::read, FileCreate::existing, FileKind::regular,
                       &handle) != HostStatus::ok) {
    return false;
  }
  FileHandle copy(w.host);
  copy.reset(handle, false);
  return same_bytes(w, own, copy.get());
}

}  // namespace

bool has_damaged_copies(Workspace& w, const BaseState& b) {
  Host& host = w.host;
  const int index = b.index_handle();
  char data_copy[kPathCapacity];
  char index_copy[kPathCapacity];
  for (unsigned number = 0; number <= kMostDamagedCopies; ++number) {
    if (!damaged_copy_name(b.files.data_target, number, data_copy) ||
        !damaged_copy_name(b.files.index_target, number, index_copy)) {
      return false;
    }
    // Every repair copies the data file under the lowest number free for
    // both names: the copies of a repair of the base as it stands are
    // below the first number without a data file's copy.
    FileInfo data_info;
    if (host.path_info(data_copy, &data_info) == HostStatus::not_found) return false;
    if (!holds(w, data_copy, data_info, b.data_handle(), b.file_size)) continue;
    FileInfo index_info;
    const bool index_stands = host.path_info(index_copy, &index_info) != HostStatus::not_found;
    if (index < 0) {
      if (!index_stands) return true;
      continue;
    }
    FileInfo own_index;
    if (index_stands && host.file_info(index, &own_index) == HostStatus::ok &&
        holds(w, index_copy, index_info, index, own_index.size)) {
      return true;
    }
  }
  return false;
}

}  // namespace velmora
