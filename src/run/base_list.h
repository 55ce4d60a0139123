// The list of bases a run processes, in the order it processes them.
#pragma once

#include <cstdint>

#include "config/area_sink.h"
#include "host/host.h"
#include "run/run_types.h"
#include "squish/io_buffers.h"

namespace velmora {

// One base to process, listed with the name under which its data file was
// found, so that no later step looks it up again. Node and paths are one
// allocation.
struct BaseNode {
  int64_t size = 0;   // data file size when listed; the key under -s
  PurgeLimits limits;  // handed to process_base
  // Another data file in the same folder has the same name but for letter
  // case (mark_case_twins finds them): checked, never packed.
  bool case_twin = false;
  BaseNode* next = nullptr;
  // The path as listed: as a search of the command line's name found it,
  // or as a configuration writes it (a squish.cfg path without its ending,
  // the stem in any letter case). The list is sorted by it, and the status
  // line shows its display name.
  char* path = nullptr;
  // The path under which the data file stood when it was listed: `path`
  // itself, or the spelling found on disk behind it in the node's block.
  // The engine opens it, and the damaged-base log writes it.
  char* data_file = nullptr;
};

// A file by what names it on its file system, whatever path leads to it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The configuration files a list was read from, the main file and every
// include, so that the damaged-base log never writes over one. The first
// ones are held here; a table for the others grows as they are read and is
// kept for the run.
struct ReadFiles {
  static constexpr uint32_t kHeld = 16;
  FileIdentity held[kHeld];       // the first files read
  FileIdentity* more = nullptr;   // the later ones: a block of more_capacity
  uint32_t more_capacity = 0;
  uint32_t count = 0;             // files kept, in held and then in more
  bool incomplete = false;        // memory ran short: a file is not kept

  const FileIdentity& operator[](uint32_t i) const {
    return i < kHeld ? held[i] : more[i - kHeld];
  }
};

// The run's one list; nodes live until the program ends. A run that lists
// no base at all while something named was not found must not end as if
// all were well, so the builders count what they did not find.
struct BaseList {
  BaseNode* head = nullptr;
  BaseNode* tail = nullptr;
  // Command-line names that matched no data file; from a configuration,
  // its selected areas without a data file and the area patterns that
  // selected no area.
  uint32_t not_found = 0;
  bool from_configuration = false;  // squish.cfg, -f or -c
  // Whether each base's header gives its purge limits, not its node:
  // decided once for the run, when the list is built.
  bool limits_from_header = true;
  ReadFiles read_files;
};

// Appends a node for `path` with every number 0, whose data file stands
// under `data_file` (null: under `path` itself). When memory runs short it
// gives back write buffers one at a time (never the last) and tries again;
// when that cannot help it prints "low memory\n" and returns null.
BaseNode* append_base(Host& host, BaseList& list, IoBuffers& buffers, const char* path,
                      const char* data_file = nullptr);

// Appends a node for every area a configuration hands on, with the data
// file's size and the area's purge values; when memory runs short it takes
// append_base's way.
class ListedAreas final : public AreaSink {
 public:
  ListedAreas(Host& host, BaseList& list, IoBuffers& buffers)
      : host_(host), list_(list), buffers_(buffers) {}
  bool add_area(const char* path, const char* data_file, int64_t size,
                const PurgeLimits& limits) override;
  void area_named() override { ++named_; }
  void area_missing() override { ++list_.not_found; }
  // Keeps the file in list.read_files.
  void file_read(uint64_t device, uint64_t inode) override;
  // Whether the configuration named any area the run can take, selected or
  // not, its data file there or not.
  bool named_any() const { return named_ != 0; }

 private:
  Host& host_;
  BaseList& list_;
  IoBuffers& buffers_;
  uint64_t named_ = 0;
};

// Appends one node per data file that the command-line `name` matches, with
// the purge values of `options`; prints "%s not found\n" when nothing
// matches, and counts it in list.not_found. Returns true when a node could
// not be allocated.
bool expand_data_file_name(Host& host, const RunOptions& options, BaseList& list,
                           IoBuffers& buffers, const char* name);

// Returns the chain starting at `first` sorted stably by path (letters
// folded to upper case, bytes compared as signed) or, with `by_size`, by
// size.
BaseNode* sort_bases(BaseNode* first, bool by_size);

}  // namespace velmora
