#include "squish/damaged_copies.h"

#include <cstring>

#include "squish/base_files.h"

namespace velmora {

Ending DamagedCopies::copy(Workspace& w, int from, const char* target, bool index) {
  TempFile& copy = index ? index_ : data_;
  char partial[kPathCapacity];
  char path[kPathCapacity];
  if (!partial_copy_name(target, partial) || !free_name(target, path)) {
    return Ending::create_error;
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

bool DamagedCopies::free_name(const char* target, char* path) {
  for (unsigned number = 0; number <= kMostDamagedCopies; ++number) {
    FileInfo info;
    if (!damaged_copy_name(target, number, path)) return false;
    if (host_.path_info(path, &info) == HostStatus::not_found) return true;
  }
  return false;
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

}  // namespace

bool has_damaged_copy(Workspace& w, const BaseState& b) {
  Host& host = w.host;
  char path[kPathCapacity];
  for (unsigned number = 0; number <= kMostDamagedCopies; ++number) {
    if (!damaged_copy_name(b.files.data_target, number, path)) return false;
    FileInfo info;
    if (host.path_info(path, &info) != HostStatus::ok) return false;
    if (!info.regular || info.size != b.file_size) continue;
    int handle = -1;
    if (host.open_file(path, FileAccess::read, FileCreate::existing, FileKind::regular,
                       &handle) != HostStatus::ok) {
      continue;
    }
    FileHandle copy(host);
    copy.reset(handle, false);
    if (same_bytes(w, b.data_handle(), copy.get())) return true;
  }
  return false;
}

}  // namespace velmora
