// The purge limits of a base, as the command line or a configuration line
// gives them: one width and signedness for the three.
#pragma once

#include <cstdint>

namespace velmora {

// A negative skip protects nothing, and a max or days of 0 or below sets
// no limit: a nonsense value never deletes mail.
struct PurgeLimits {
  int32_t skip = 0;  // leading messages never purged
  int32_t max = 0;   // most messages kept
  int32_t days = 0;  // most days a message is kept
  // Whether the base's own header gives the limits instead; the run
  // decides it once for all its bases.
  bool from_header = false;
};

}  // namespace velmora
