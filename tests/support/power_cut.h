// What one directory would hold after a power cut at any moment of a run.
//
// A disk does not keep what a program did, only what it flushed: a file's
// contents last once the file has been synced, and the names in a
// directory (creations, renames, removals) once the directory has been
// synced. PowerCutDisk follows a run through FaultHost's observer and keeps
// both halves for the files of one directory, so that a test can stop the
// run at any call and write out what the disk would show after the cut.
//
//   PowerCutDisk disk(dir);          // all that stands in dir is on disk
//   host.observe([&](const HostCall& call) {
//     if (call.done) disk.note(call);
//   });
//   ...
//   disk.materialise(Durability::strict, image_dir);
//
// Files are followed by identity, not by name: a rename carries contents
// along, and an inode number that a deleted file leaves behind and a new
// file takes again is a new file here.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "fault_host.h"

namespace velmora {

// How much of what was not flushed a power cut keeps. Real file systems
// lie between the first and the other two.
enum class Durability {
  strict,         // all that was not flushed is lost
  data_survives,  // file contents survive; directory changes since the
                  // last directory flush are lost
  names_survive,  // directory changes survive; file contents written since
                  // the file's last flush are lost
};

// Short name of a model, for test output ("strict").
const char* durability_name(Durability model);

class PowerCutDisk {
 public:
  // Everything that stands in `dir` (regular files, not subdirectories) is
  // taken as flushed.
  explicit PowerCutDisk(std::string dir);

  // Takes in a finished call (HostCall::done) of the run: opens, writes,
  // cuts, flushes, renames and removals in the directory.
  void note(const HostCall& call);

  // Writes into the empty directory `out` what `dir` would hold after a
  // power cut now: each name that lasted, with the contents that lasted for
  // its file (a file that was never flushed is empty). False when `out`
  // cannot be written.
  [[nodiscard]] bool materialise(Durability model, const std::string& out);

 private:
  struct File {
    std::string current;  // the contents as the run left them
    std::string durable;  // the contents as of the file's last flush
  };

  bool in_dir(const std::string& path) const;
  // The names in the directory now, each with its inode number.
  std::map<std::string, ino_t> listing() const;
  // The names in the directory now, each with the file it names.
  std::map<std::string, size_t> named_files();
  size_t file_of_inode(ino_t inode, const std::string& name);
  void refresh(int handle);

  std::string dir_;
  std::vector<File> files_;
  std::map<ino_t, size_t> by_inode_;     // files that have a name now
  std::map<int, size_t> by_handle_;      // files the run has open
  std::map<std::string, size_t> durable_names_;
};

}  // namespace velmora
