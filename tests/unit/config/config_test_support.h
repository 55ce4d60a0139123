// What the tests of the configuration readers share: a scratch directory
// with data files in the spellings Linux bases have, the run's buffers and
// list, and the list and console as a test compares them, with the
// directory written as "@".
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "fault_host.h"
#include "host/posix_host.h"
#include "run/base_list.h"
#include "run/run_types.h"

namespace velmora {

// A node as the test compares it; "@" in a path stands for the test's
// directory.
struct Node {
  std::string path;
  int64_t size = 0;
  uint32_t days = 0;
  int32_t max = 0;
  int32_t skip = 0;
  bool operator==(const Node& other) const {
    return path == other.path && size == other.size && days == other.days && max == other.max &&
           skip == other.skip;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Node& n) {
  return out << "{" << n.path << " size " << n.size << " days " << n.days << " max " << n.max
             << " skip " << n.skip << "}";
}

inline constexpr int64_t kLinuxSize = 10;
inline constexpr int64_t kUpperSize = 3;

class ConfigTestBase : public ::testing::Test {
 protected:
  ConfigTestBase() : host_(real_), read_buffer_(kBufferSize) {}

  void SetUp() override {
    char templ[] = "/tmp/velmora-config-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    host_.capture_console(true);
    host_.set_recording(false);
    buffers_.read_buffer = read_buffer_.data();
    buffers_.write_buffers[0] = static_cast<uint8_t*>(real_.allocate(kBufferSize));
    buffers_.write_buffer_count = 1;
    // The data files the configurations name; on disk in the spellings
    // Linux bases usually have.
    write_file("linux.sqd", std::string(kLinuxSize, 'x'));
    write_file("UPPER.SQD", std::string(kUpperSize, 'x'));
    ASSERT_EQ(mkdir((dir_ + "/adir.sqd").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/null", (dir_ + "/null.sqd").c_str()), 0);
  }

  void TearDown() override {
    free_list();
    for (int i = 0; i < buffers_.write_buffer_count; ++i) real_.release(buffers_.write_buffers[i]);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  // Replaces every "@" by the test's directory.
  std::string place(const std::string& text) const {
    std::string out;
    for (char c : text) {
      if (c == '@') {
        out += dir_;
      } else {
        out += c;
      }
    }
    return out;
  }

  void write_file(const std::string& name, const std::string& content) {
    FILE* f = std::fopen(at(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  }

  // The list with the directory written back as "@".
  std::vector<Node> nodes() const {
    std::vector<Node> out;
    for (BaseNode* n = list_.head; n != nullptr; n = n->next) {
      std::string path = n->path;
      if (path.compare(0, dir_.size(), dir_) == 0) path = "@" + path.substr(dir_.size());
      out.push_back(Node{path, n->size, n->days, n->max, n->skip});
    }
    return out;
  }

  // The console text with every occurrence of the directory shown as "@".
  // Built piece by piece: an in-place replace here trips a false warning of
  // g++ 12 at -O3.
  std::string console() const {
    const std::string text = host_.console();
    std::string shown;
    size_t from = 0;
    for (size_t at = text.find(dir_); at != std::string::npos; at = text.find(dir_, from)) {
      shown.append(text, from, at - from);
      shown += '@';
      from = at + dir_.size();
    }
    shown.append(text, from, std::string::npos);
    return shown;
  }

  // Gives the nodes back through the host that counts them.
  void free_list() {
    for (BaseNode* n = list_.head; n != nullptr;) {
      BaseNode* next = n->next;
      host_.release(n);
      n = next;
    }
    list_ = BaseList{};
  }

  void reset() {
    free_list();
    host_.clear_console();
    host_.clear_faults();
  }

  // The pattern words as the reader takes them: kept here for the reading.
  char** words(std::vector<std::string> patterns) {
    patterns_ = std::move(patterns);
    words_.clear();
    for (std::string& p : patterns_) words_.push_back(p.data());
    return words_.data();
  }
  int word_count() const { return static_cast<int>(words_.size()); }

  PosixHost real_;
  FaultHost host_;
  std::vector<uint8_t> read_buffer_;
  IoBuffers buffers_;
  BaseList list_;
  std::string dir_;
  std::vector<std::string> patterns_;
  std::vector<char*> words_;
};

}  // namespace velmora
