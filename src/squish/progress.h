// The progress counters of a base's status line, printed in place.
#pragma once

#include "host/host.h"

namespace velmora {

// Prints the counter that `format` gives (a count in five columns, or
// wider when it has more digits), then as many backspaces as it has
// characters, so that the next piece of the line is printed over it.
void print_progress(Host& host, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velmora
