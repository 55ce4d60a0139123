// The whole course of one run, from the banner to the exit code.
#pragma once

#include "host/host.h"

namespace velmora {

// Runs the tool with the command line `argv` on `host`; returns the exit
// code.
int real_main(Host& host, int argc, char** argv);

}  // namespace velmora
