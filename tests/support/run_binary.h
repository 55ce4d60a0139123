// Runs the built velmora in a directory and captures what it prints.
#pragma once

#include <string>
#include <vector>

namespace velmora::testing {

struct RunResult {
  std::string output;  // standard output and standard error together
  int exit_code = -1;  // -1 when the process did not exit normally
};

// Environment changes for a run: "NAME=value" sets, "NAME" removes.
using EnvChanges = std::vector<std::string>;

// Runs velmora with `args` in `directory`, standard input from /dev/null.
RunResult run_velmora(const std::vector<std::string>& args, const std::string& directory,
                      const EnvChanges& env = {});

// Runs velmora on a pseudo-terminal. `keys` are typed before the run starts
// (the tool finds them waiting at its first poll). The output is what the
// terminal showed, with "\r\n" turned back into "\n".
RunResult run_velmora_on_terminal(const std::vector<std::string>& args,
                                  const std::string& directory, const std::string& keys);

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Small file helpers for tests.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
void copy_file(const std::string& from, const std::string& to);
// The names in a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

}  // namespace velmora::testing
