// Run-wide state: the options, the totals and the exit codes. One instance
// of each lives for the whole run.
#pragma once

#include <cstdint>

#include "squish/engine.h"
#include "text/purge_limits.h"

namespace velmora {

// The options of the command line. The engine's own (-t, -d, -q, -r) are
// handed to the engine as they are; where the purge limits come from the
// mode of the run settles.
struct RunOptions {
  EngineOptions engine;
  bool area_list_dialect = false;  // -f
  bool by_size = false;            // -s
  PurgeLimits limits;              // -S, -M and -D
  const char* log_path = nullptr;  // -b
  const char* fidoconfig = nullptr;  // -c: the file after the letter ("" for
                                     // the usual one); the names are patterns
};

// What the summary reports: the bytes the engine's packs add up, and the
// bases packed, repaired and found broken.
struct RunTotals {
  PackTotals bytes;
  uint32_t packed_count = 0;
  uint32_t repaired_count = 0;
  uint32_t broken_count = 0;
};

// Exit codes of the run.
inline constexpr int kExitPacked = 0;
inline constexpr int kExitNothing = 1;
inline constexpr int kExitBroken = 2;
inline constexpr int kExitUsage = 3;
inline constexpr int kExitMemory = 4;
inline constexpr int kExitLongLine = 99;
// A run that lists no base at all while a name or an area was not found.
inline constexpr int kExitNoDataFile = 3;  // data-file names
inline constexpr int kExitNoArea = 4;      // a configuration
// --help and --version.
inline constexpr int kExitInfo = 0;

}  // namespace velmora
