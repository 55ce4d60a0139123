// A scratch directory for a test, and small helpers for the files in it.
#pragma once

#include <string>
#include <vector>

namespace velmora::testing {

// A fresh directory under /tmp, removed with everything in it at the end.
// The process ends at once when none can be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Puts into it, under `name`, a file with `content`, a directory, a named
  // pipe, or a symbolic link to `target`; a failure fails the test.
  void file(const std::string& name, const std::string& content = "") const;
  void directory(const std::string& name) const;
  void fifo(const std::string& name) const;
  void symlink(const std::string& target, const std::string& name) const;

  // The bytes of the file `name` in it, or "<missing>" when it cannot be
  // read.
  std::string content(const std::string& name) const;

 private:
  std::string path_;
};

// The bytes of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
// Whether anything, a dangling link included, stands under the name.
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
void copy_file(const std::string& from, const std::string& to);
// The names in a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

}  // namespace velmora::testing
