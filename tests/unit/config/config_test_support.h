// What the tests of the configuration readers share: a scratch directory
// with data files in the spellings Linux bases have, the buffers a reading
// works in, a list of the areas handed on, and that list and the console as
// a test compares them, with the directory written as "@".
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "config/area_sink.h"
#include "fault_host.h"
#include "host/posix_host.h"
#include "temp_dir.h"

namespace velmora {

// A node as the test compares it; "@" in a path stands for the test's
// directory.
struct Node {
  std::string path;
  int64_t size = 0;
  int32_t days = 0;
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

// The size of the buffers the run reads a configuration through.
inline constexpr size_t kTextSize = 262144;

// The areas handed on, in order. Each takes a block of the host's, as a
// list node does, so that a failed allocation refuses it ("low memory\n").
class ListedNodes final : public AreaSink {
 public:
  explicit ListedNodes(Host& host) : host_(host) {}
  ~ListedNodes() override { clear(); }

  bool add_area(const char* path, const char* data_file, int64_t size,
                const PurgeLimits& values) override {
    void* block = host_.allocate(64);
    if (block == nullptr) {
      console_print(host_, "low memory\n");
      return false;
    }
    blocks_.push_back(block);
    nodes_.push_back(Node{path, size, values.days, values.max, values.skip});
    data_files_.push_back(data_file);
    return true;
  }

  void area_named() override { ++named_; }
  void area_missing() override { ++missing_; }

  const std::vector<Node>& nodes() const { return nodes_; }
  // The name each node's data file was found under, in the same order.
  const std::vector<std::string>& data_files() const { return data_files_; }
  // The selected areas whose data file does not stand.
  int missing() const { return missing_; }
  // The areas the dialect takes, selected or not.
  int named() const { return named_; }

  void clear() {
    for (void* block : blocks_) host_.release(block);
    blocks_.clear();
    nodes_.clear();
    data_files_.clear();
    missing_ = 0;
    named_ = 0;
  }

 private:
  Host& host_;
  std::vector<void*> blocks_;
  std::vector<Node> nodes_;
  std::vector<std::string> data_files_;
  int missing_ = 0;
  int named_ = 0;
};

class ConfigTestBase : public ::testing::Test {
 protected:
  ConfigTestBase() : host_(real_), text_(kTextSize), statement_(kTextSize), list_(host_) {}

  void SetUp() override {
    dir_ = temp_.path();
    host_.capture_console(true);
    host_.set_recording(false);
    buffers_ = ConfigBuffers{text_.data(), statement_.data(), kTextSize};
    // The data files the configurations name; on disk in the spellings
    // Linux bases usually have.
    write_file("linux.sqd", std::string(kLinuxSize, 'x'));
    write_file("UPPER.SQD", std::string(kUpperSize, 'x'));
    ASSERT_EQ(mkdir((dir_ + "/adir.sqd").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/null", (dir_ + "/null.sqd").c_str()), 0);
  }

  void TearDown() override { list_.clear(); }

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
    std::vector<Node> out = list_.nodes();
    for (Node& n : out) {
      if (n.path.compare(0, dir_.size(), dir_) != 0) continue;
      // Built piece by piece, like console().
      std::string shown = "@";
      shown.append(n.path, dir_.size(), std::string::npos);
      n.path = std::move(shown);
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

  void reset() {
    list_.clear();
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
  std::vector<char> text_;
  std::vector<char> statement_;
  ConfigBuffers buffers_;
  ListedNodes list_;
  testing::TempDir temp_;
  std::string dir_;
  std::vector<std::string> patterns_;
  std::vector<char*> words_;
};

}  // namespace velmora
