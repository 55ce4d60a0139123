/*
 * Makes a scratch directory on construction and removes the tree on destruction; the methods reach
 * entries in it through operator/. Those that create entries use GoogleTest assertions, which
 * record a failure and leave the helper, while the calling test runs on unless it checks. The free
 * functions take complete paths and need no TempDir.
 */
#include "temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace velmora::testing {

TempDir::TempDir() {
  // Under TMPDIR when it is set: the test scripts point it at a folder they
  // remove, so that a test program that is killed or aborts leaves nothing.
  const char* parent = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR gives way to /tmp; "/work" gives
  // "/work/velmora-test-XXXXXX".
  std::string templ = std::string(parent != nullptr && parent[0] == '/' ? parent : "/tmp") +
                      "/velmora-test-XXXXXX";
  // mkdtemp replaces the X's in place, so path_ can be taken from templ only after this call.
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror(("mkdtemp " + templ).c_str());
    std::abort();
  }
  path_ = templ;
}

TempDir::~TempDir() {
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        (void)::remove(p);
        // Zero keeps the walk going past an entry that could not be removed.
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

void TempDir::file(const std::string& name, const std::string& content) const {
  const int fd = ::open((*this / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  // A short write counts as a failure too.
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

void TempDir::directory(const std::string& name) const {
  ASSERT_EQ(::mkdir((*this / name).c_str(), 0755), 0) << name;
}

void TempDir::fifo(const std::string& name) const {
  ASSERT_EQ(::mkfifo((*this / name).c_str(), 0644), 0) << name;
}

void TempDir::symlink(const std::string& target, const std::string& name) const {
  // The target is stored as given, not joined to the directory, so a relative or dangling link can
  // be made.
  ASSERT_EQ(::symlink(target.c_str(), (*this / name).c_str()), 0) << name;
}

std::string TempDir::content(const std::string& name) const {
  const int fd = ::open((*this / name).c_str(), O_RDONLY | O_CLOEXEC);
  // Keeps a file that cannot be opened apart from an empty one, which gives "".
  if (fd < 0) return "<missing>";
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void copy_file(const std::string& from, const std::string& to) {
  write_file(to, read_file(from));
  ::chmod(to.c_str(), 0644);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  // A directory that cannot be opened looks the same as an empty one.
  if (dir == nullptr) return names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmora::testing
