// How a failed call of the host shows on a base's line: the causes that
// name themselves, wherever they strike, and the step's own text for the
// rest.
#pragma once

#include "host/host.h"
#include "squish/progress.h"

namespace velmora {

// The ending of a step whose host call failed with `status`: a descriptor
// limit or a name too long as such, anything else as `otherwise`.
inline Ending failure_ending(HostStatus status, Ending otherwise) {
  switch (status) {
    case HostStatus::no_handles: return Ending::too_many_files;
    case HostStatus::name_too_long: return Ending::name_too_long;
    default: return otherwise;
  }
}

}  // namespace velmora
