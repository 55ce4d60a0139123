/*
 * Runs real_main on a POSIX host; its result becomes the exit status.
 */
#include "host/posix_host.h"
#include "run/run.h"

int main(int argc, char** argv) {
  velmora::PosixHost host;
  return velmora::real_main(host, argc, argv);
}
