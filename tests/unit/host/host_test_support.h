// A scratch directory under /tmp for host tests, removed with all it holds,
// and small helpers to put files, directories, pipes and links in it.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace velmora {

class ScratchDirectory {
 public:
  ScratchDirectory() {
    char name[] = "/tmp/velmora-host-XXXXXX";
    if (::mkdtemp(name) != nullptr) root_ = name;
  }
  ~ScratchDirectory() {
    if (!root_.empty()) {
      ::nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

  void file(const std::string& name, const std::string& content = "") const {
    int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  void directory(const std::string& name) const {
    ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0) << name;
  }
  void fifo(const std::string& name) const {
    ASSERT_EQ(::mkfifo(path(name).c_str(), 0644), 0) << name;
  }
  void symlink(const std::string& target, const std::string& name) const {
    ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0) << name;
  }
  std::string content(const std::string& name) const {
    std::string text;
    int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(fd);
    return text;
  }

 private:
  static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
  }

  std::string root_;
};

// Runs `body` in a child process and returns its exit status (the value it
// returns), or -1 when the child did not end normally.
template <typename Body>
int run_in_child(Body body) {
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velmora
