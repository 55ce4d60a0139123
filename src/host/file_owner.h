// Owners of open files: a handle that closes itself, and a temporary file
// that deletes itself on every way out unless it was put in place or must
// be kept for the next run. The engine holds a base's files through them;
// the run's log takes its file through a handle.
#pragma once

#include <cstddef>

#include "host/host.h"
#include "text/path.h"

namespace velmora {

// An open file, closed when the owner goes (which ends its lock and
// lease).
class FileHandle {
 public:
  explicit FileHandle(Host& host) : host_(host) {}
  ~FileHandle() { close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return handle_; }
  bool is_open() const { return handle_ >= 0; }
  // Whether an exclusive lease is held through the handle, so that
  // lease_waiter tells who waits.
  bool leased() const { return leased_; }

  // Takes `handle`, closing what it held before.
  void reset(int handle, bool leased);
  void close();
  // Exchanges what the two owners hold.
  void swap(FileHandle& other);
  // Hands the handle to the caller, who closes it; the owner holds none.
  int release();

 private:
  Host& host_;
  int handle_ = -1;
  bool leased_ = false;
};

// How a file of the base is taken: read only with neither lock nor lease,
// as a mail reader opens it (a dry run, which must hold no tosser back);
// read and shared (a check); or read and write and exclusive (a pack).
enum class Claim { none, shared, exclusive };

// Opens `path` (an existing regular file, or a new one under
// FileCreate::create_new) and shuts other programs out of it: a lock on
// byte 0 like the message API's, then a lease on the same handle that holds
// other opens back. busy when another process holds the lock or has the
// file open; a lease refused for any other reason (a file system or right
// without leases) leaves the lock alone in force. On ok `file` holds it.
HostStatus claim_file(Host& host, const char* path, FileCreate create, Claim claim,
                      FileHandle& file);

// A temporary file beside a base: created afresh, or a leftover of an
// interrupted pack opened for inspection. Deleted when the owner goes,
// unless it was put in place (renamed over the file it replaces) or kept.
class TempFile {
 public:
  explicit TempFile(Host& host) : host_(host), file_(host) {}
  ~TempFile() { discard(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Makes `path` afresh: a file left under the name goes first (the caller
  // knows it is stale), then it is created new (never through an existing
  // name or a link), claimed exclusively unless `claimed` is false, and
  // given the permission bits and, where allowed, the owner and group of
  // the open file `like`. False when a step fails; nothing is left then,
  // and failure() tells why.
  bool create(const char* path, int like, bool claimed = true);

  // Why the last create failed: name_too_long for a path that is empty (a
  // name that did not fit) or too long, else what the failed step returned.
  HostStatus failure() const { return failure_; }

  // Opens the leftover `path` and claims it; it is not deleted when the
  // owner goes. Returns what claim_file returned.
  HostStatus open_leftover(const char* path, Claim claim);

  // Renames the file over `target`; a rename that reports failure but was
  // made (the name `target` leads to this file) counts as made. On ok it
  // is no longer this owner's to delete; its handle stays open until the
  // owner goes.
  HostStatus put_in_place(const char* target);

  // Renames the file to `path` (over a file that stands there), which is
  // its name from then on; it stays this owner's. A rename that reports
  // failure but was made counts as made.
  HostStatus rename_to(const char* path);

  // Leaves the file on disk for the next run: it may be the only copy of
  // the base.
  void keep() { state_ = State::kept; }

  // Closes the handle (with its lock and lease); the file stays this
  // owner's, to delete or keep as before.
  void close_file() { file_.close(); }

  // Closes the file, and deletes it when this owner made it and it was
  // neither put in place nor kept.
  void discard();

  bool is_open() const { return file_.is_open(); }
  int handle() const { return file_.get(); }
  FileHandle& file() { return file_; }
  const char* path() const { return path_; }

 private:
  enum class State { none, made, placed, kept, leftover };

  // Renames the file to `target`; ok also when the rename reports failure
  // but `target` leads to the open file.
  HostStatus rename(const char* target);
  // Whether `name` leads to the open file (the same device and inode).
  bool is_named(const char* name);

  Host& host_;
  FileHandle file_;
  State state_ = State::none;
  HostStatus failure_ = HostStatus::ok;
  char path_[kPathCapacity] = {};
};

}  // namespace velmora
