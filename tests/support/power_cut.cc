#include "power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "temp_dir.h"

namespace velmora {
namespace {

// The whole file behind an open descriptor, read without moving its
// position: opening it again by name would break the run's own lease.
std::string read_descriptor(int fd) {
  std::string bytes;
  struct stat st;
  if (::fstat(fd, &st) != 0) return bytes;
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
    if (n <= 0) break;
    got += size_t(n);
  }
  bytes.resize(got);
  return bytes;
}

bool write_whole_file(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n <= 0) break;
    put += size_t(n);
  }
  return ::close(fd) == 0 && put == bytes.size();
}

}  // namespace

const char* durability_name(Durability model) {
  switch (model) {
    case Durability::strict: return "strict";
    case Durability::data_survives: return "data survives";
    case Durability::names_survive: return "names survive";
  }
  return "?";
}

PowerCutDisk::PowerCutDisk(std::string dir) : dir_(std::move(dir)) {
  durable_names_ = named_files();
}

bool PowerCutDisk::in_dir(const std::string& path) const {
  const size_t slash = path.rfind('/');
  return slash != std::string::npos && path.compare(0, slash, dir_) == 0 &&
         slash == dir_.size();
}

std::map<std::string, ino_t> PowerCutDisk::listing() const {
  std::map<std::string, ino_t> names;
  for (const std::string& name : testing::list_dir(dir_)) {
    struct stat st;
    if (::lstat((dir_ + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names[name] = st.st_ino;
    }
  }
  return names;
}

size_t PowerCutDisk::file_of_inode(ino_t inode, const std::string& name) {
  auto it = by_inode_.find(inode);
  if (it != by_inode_.end()) return it->second;
  // A file the run did not make: it stood there before, flushed.
  const std::string bytes = testing::read_file(dir_ + "/" + name);
  files_.push_back(File{bytes, bytes});
  by_inode_[inode] = files_.size() - 1;
  return files_.size() - 1;
}

std::map<std::string, size_t> PowerCutDisk::named_files() {
  std::map<std::string, size_t> names;
  for (const auto& [name, inode] : listing()) names[name] = file_of_inode(inode, name);
  return names;
}

void PowerCutDisk::refresh(int handle) {
  auto it = by_handle_.find(handle);
  if (it != by_handle_.end()) files_[it->second].current = read_descriptor(handle);
}

void PowerCutDisk::note(const HostCall& call) {
  switch (call.op) {
    case HostOp::open_file: {
      if (call.status != HostStatus::ok || !in_dir(call.path)) return;
      struct stat st;
      if (::fstat(call.handle, &st) != 0) return;
      auto it = by_inode_.find(st.st_ino);
      size_t file = 0;
      if (it != by_inode_.end()) {
        file = it->second;
      } else {
        // Made by this open: nothing of it is on the disk yet.
        files_.push_back(File{});
        file = files_.size() - 1;
        by_inode_[st.st_ino] = file;
      }
      by_handle_[call.handle] = file;
      refresh(call.handle);
      return;
    }
    case HostOp::append:
    case HostOp::write_at:
    case HostOp::set_length:
      refresh(call.handle);
      return;
    case HostOp::sync: {
      auto it = by_handle_.find(call.handle);
      if (call.status != HostStatus::ok || it == by_handle_.end()) return;
      refresh(call.handle);
      files_[it->second].durable = files_[it->second].current;
      return;
    }
    case HostOp::sync_file_system:
      // Every file's contents last; the names in the directory do not
      // (the run flushes the directory for them, as after its syncs).
      if (call.status != HostStatus::ok) return;
      for (const auto& [handle, file] : by_handle_) refresh(handle);
      for (File& f : files_) f.durable = f.current;
      return;
    case HostOp::close:
      by_handle_.erase(call.handle);
      return;
    case HostOp::rename:
    case HostOp::remove: {
      // A file that has lost its last name can no longer be found by one;
      // its inode number may go to a file made later.
      const std::map<std::string, ino_t> names = listing();
      for (auto it = by_inode_.begin(); it != by_inode_.end();) {
        bool named = false;
        for (const auto& entry : names) named = named || entry.second == it->first;
        it = named ? std::next(it) : by_inode_.erase(it);
      }
      return;
    }
    case HostOp::sync_directory:
      if (call.status == HostStatus::ok && in_dir(call.path)) durable_names_ = named_files();
      return;
    default:
      return;
  }
}

bool PowerCutDisk::materialise(Durability model, const std::string& out) {
  const std::map<std::string, size_t> names =
      model == Durability::names_survive ? named_files() : durable_names_;
  for (const auto& [name, file] : names) {
    const File& f = files_[file];
    if (!write_whole_file(out + "/" + name,
                          model == Durability::data_survives ? f.current : f.durable)) {
      return false;
    }
  }
  return true;
}

}  // namespace velmora
