// What the POSIX host's files and its terminal share: system calls run
// again when a signal interrupts them.
#pragma once

#include <cerrno>

namespace velmora {

// Runs a system call again as long as a signal interrupts it.
template <typename Call>
auto retry(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace velmora
