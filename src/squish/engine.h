// The base engine's interface: everything done to one base, from opening
// its data file to reporting its new size. What the run holds of it lasts
// for the whole run; process_base is its only entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "squish/io_buffers.h"
#include "text/path.h"
#include "text/purge_limits.h"

namespace velmora {

// What the run asks of the engine, the same for every base.
struct EngineOptions {
  bool check_only = false;      // check every base, pack none
  bool list_messages = false;   // list every purge decision with its message's date
  bool quiet = false;           // no progress counters on the status line
  bool repair = false;          // a packing run repairs a damaged base
  // A packing run that shows what it would do and changes nothing: no
  // file is written, cut, renamed or deleted, and no lock or lease holds a
  // tosser back.
  bool dry_run = false;
  // Commit the packs of several bases together (enter_base), in groups as
  // large as the descriptors the process may open allow.
  bool group_commit = false;
};

// What the packs of a run add up to. 64-bit so that no run can overflow
// them.
struct PackTotals {
  int64_t old_bytes = 0;       // data files and indexes before their packs
  int64_t disposed_bytes = 0;  // less their sizes after
};

// The result of processing one base.
enum class [[nodiscard]] BaseOutcome : int {
  packed = 0,
  unchanged = 1,
  repaired = 2,  // damaged, and replaced by a packed pair of its sound messages
  broken = -1,
  not_opened = -2,
};

// The engine's state for the run (squish/engine_state.h): the steps' own.
struct Engine;

// Takes the engine and its frame table of kInitialFrames rows once for the
// run, with a copy of `options`; null when memory is short. The buffers
// and totals must outlive the engine.
Engine* make_engine(Host& host, const EngineOptions& options, IoBuffers& buffers,
                    PackTotals& totals);

// Gives back what make_engine took (null is ignored).
void destroy_engine(Host& host, Engine* engine);

// A listed base by its two spellings: the path as the run listed it, whose
// display name the status line shows (a configuration's path may be a stem,
// or differ in letter case from the file), and the path under which the
// data file was found when the base was listed, which the engine opens as
// it stands and never looks up again.
struct BaseName {
  const char* listed = nullptr;
  char* data_file = nullptr;
};

// Checks one base and, unless only checking, packs it. Prints the base's
// status line, which shows the display name of name.listed, and opens
// name.data_file: a data file that is gone, or whose name changed, since it
// was listed cannot be opened, like any other. A path of kPathCapacity
// bytes or more is no base. `limits` are used unless they say that the
// base's header gives them. `case_twin`: another data
// file in the same folder has the same name but for letter case; the two
// would share their temporary names, so a packing run checks the base but
// neither packs it nor finishes a pack beside it, and touches no file.
BaseOutcome process_base(Engine& engine, const BaseName& name, const PurgeLimits& limits,
                         bool case_twin);

// Told how each base given to enter_base ended, in the order the bases
// were given, once its status line is written.
class BaseEndSink {
 public:
  virtual ~BaseEndSink() = default;
  // `path` is the base's name.data_file.
  virtual void base_ended(char* path, BaseOutcome outcome) = 0;
};

// Processes one base as process_base does, but in the engine's group when
// it has one: a base to be packed keeps its files, complete, and waits for
// the group's commit; its line, and those of the bases after it, are
// written when the group ends. The group ends when it is full, before a
// line that would not fit its text, and at finish_group; whenever a base
// has ended, `sink` is told.
void enter_base(Engine& engine, const BaseName& name, const PurgeLimits& limits, bool case_twin,
                BaseEndSink& sink);

// Makes the commits of the bases that wait and ends their lines; the sink
// given to enter_base is told of them. Nothing when none waits.
void finish_group(Engine& engine);

}  // namespace velmora
