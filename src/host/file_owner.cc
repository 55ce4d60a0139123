#include "host/file_owner.h"

#include <cstring>

#include "text/ascii.h"
#include "text/path.h"

namespace velmora {

void FileHandle::reset(int handle, bool leased) {
  close();
  handle_ = handle;
  leased_ = leased;
}

void FileHandle::close() {
  if (handle_ >= 0) host_.close(handle_);
  handle_ = -1;
  leased_ = false;
}

int FileHandle::release() {
  const int handle = handle_;
  handle_ = -1;
  leased_ = false;
  return handle;
}

void FileHandle::swap(FileHandle& other) {
  const int handle = handle_;
  const bool leased = leased_;
  handle_ = other.handle_;
  leased_ = other.leased_;
  other.handle_ = handle;
  other.leased_ = leased;
}

namespace {

// Takes the lock and the lease on the open `handle` and hands it to `file`;
// on a failure the handle is closed.
HostStatus shut_out(Host& host, int handle, Claim claim, FileHandle& file) {
  if (claim == Claim::none) {
    file.reset(handle, false);
    return HostStatus::ok;
  }
  const bool exclusive = claim == Claim::exclusive;
  const LockKind kind = exclusive ? LockKind::exclusive : LockKind::shared;
  HostStatus status = host.lock(handle, kind, 0, 1);
  if (status != HostStatus::ok) {
    host.close(handle);
    // Only another program's lock passes; a lock the system refuses for any
    // other reason (no locks on this file system) is refused every time.
    return status == HostStatus::busy ? HostStatus::busy : HostStatus::error;
  }
  // A lease refused because another process has the file open means the
  // file is in use, and the base is held; a file system or a right that
  // refuses leases altogether leaves the lock alone in force.
  status = host.lease(handle, kind);
  if (status == HostStatus::busy) {
    host.close(handle);
    return status;
  }
  file.reset(handle, exclusive && status == HostStatus::ok);
  return HostStatus::ok;
}

HostStatus open_for(Host& host, const char* path, FileCreate create, Claim claim, int* handle) {
  const FileAccess access = claim == Claim::exclusive ? FileAccess::read_write : FileAccess::read;
  return host.open_file(path, access, create, FileKind::regular, handle);
}

}  // namespace

HostStatus claim_file(Host& host, const char* path, FileCreate create, Claim claim,
                      FileHandle& file) {
  int handle = -1;
  const HostStatus status = open_for(host, path, create, claim, &handle);
  if (status != HostStatus::ok) return status;
  return shut_out(host, handle, claim, file);
}

bool TempFile::create(const char* path, int like, bool claimed) {
  discard();
  const size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof path_) {
    failure_ = HostStatus::name_too_long;
    return false;
  }
  std::memcpy(path_, path, length + 1);
  (void)host_.remove(path_);
  int handle = -1;
  failure_ = open_for(host_, path_, FileCreate::create_new, Claim::exclusive, &handle);
  if (failure_ != HostStatus::ok) {
    // An open that reports failure may still have made the file.
    (void)host_.remove(path_);
    return false;
  }
  // From here on the file is this owner's, and goes on any failure.
  state_ = State::made;
  if (claimed) {
    failure_ = shut_out(host_, handle, Claim::exclusive, file_);
  } else {
    file_.reset(handle, false);
  }
  if (failure_ == HostStatus::ok) failure_ = host_.copy_attributes(like, file_.get());
  if (failure_ != HostStatus::ok) {
    discard();
    return false;
  }
  return true;
}

HostStatus TempFile::open_leftover(const char* path, Claim claim) {
  discard();
  const size_t length = std::strlen(path);
  if (length >= sizeof path_) return HostStatus::not_found;
  std::memcpy(path_, path, length + 1);
  const HostStatus status = claim_file(host_, path_, FileCreate::existing, claim, file_);
  if (status == HostStatus::ok) state_ = State::leftover;
  return status;
}

HostStatus TempFile::put_in_place(const char* target) {
  const HostStatus status = rename(target);
  if (status == HostStatus::ok) state_ = State::placed;
  return status;
}

HostStatus TempFile::rename_to(const char* path) {
  const size_t length = std::strlen(path);
  if (length >= sizeof path_) return HostStatus::error;
  const HostStatus status = rename(path);
  if (status == HostStatus::ok) std::memcpy(path_, path, length + 1);
  return status;
}

HostStatus TempFile::rename(const char* target) {
  const HostStatus status = host_.rename(path_, target);
  // A rename that reports failure may still have been made (a network file
  // system whose answer was lost, some I/O errors): then the target's name
  // leads to this file, which is still open.
  if (status != HostStatus::ok && is_named(target)) return HostStatus::ok;
  return status;
}

bool TempFile::is_named(const char* name) {
  FileInfo held;
  FileInfo named;
  return file_.is_open() && host_.file_info(file_.get(), &held) == HostStatus::ok &&
         host_.path_info(name, &named) == HostStatus::ok && named.device == held.device &&
         named.inode == held.inode;
}

void TempFile::discard() {
  const bool remove = state_ == State::made;
  file_.close();
  if (remove) (void)host_.remove(path_);
  state_ = State::none;
}

}  // namespace velmora
