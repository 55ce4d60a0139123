// Where a path divides into its directory and its file name.
#pragma once

#include <climits>
#include <cstddef>

namespace velmora {

// Room for the longest path the system takes, its terminator, and an ending
// that the tool puts in place of another.
inline constexpr size_t kPathCapacity = PATH_MAX + 8;

// Length of the directory part of a Linux path: up to and including its
// last "/", 0 when it has none.
size_t directory_length(const char* path);

// Length of the directory part of a name as a person writes it on the
// command line, in the DOS way or the Linux way: up to and including its
// last backslash, else its last "/", else its last ":"; 0 when it has none
// of them.
size_t written_directory_length(const char* name);

}  // namespace velmora
