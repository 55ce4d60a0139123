#include "squish/kept_leftovers.h"

#include "squish/host_failure.h"

namespace velmora {

namespace {

// Whether anything stands under `path` (a link that leads nowhere too).
bool stands(Host& host, const char* path) {
  FileInfo info;
  return host.path_info(path, &info) != HostStatus::not_found;
}

// Whether a regular file is the leftover under `path`, as a run judges
// one: a symbolic link planted there is none.
bool leftover_stands(Host& host, const char* path) {
  FileInfo info;
  return path[0] != '\0' && host.path_info(path, &info) == HostStatus::ok && info.regular &&
         !info.symlink;
}

// The ending of a rename of a leftover that returned `status`.
Ending rename_failure(HostStatus status) {
  return failure_ending(status,
                        status == HostStatus::denied ? Ending::access_denied : Ending::rename_error);
}

// Finds the lowest number whose pair of kept names is free, and writes the
// names into `kept`.
Ending free_names(Host& host, const BaseFiles& files, KeptPair* kept) {
  for (unsigned number = 1; number <= kMostKeptPairs; ++number) {
    if (!kept_pair_names(files.data_target, number, kept->data, kept->index)) {
      return Ending::name_too_long;
    }
    if (!stands(host, kept->data) && !stands(host, kept->index)) return Ending::none;
  }
  return Ending::rename_error;
}

}  // namespace

void drop_leftovers(Host& host, const BaseFiles& files) {
  if (files.data_temp[0] != '\0') (void)host.remove(files.data_temp);
  if (files.index_temp[0] != '\0') (void)host.remove(files.index_temp);
}

Ending keep_leftovers(Host& host, const BaseFiles& files, KeptPair* kept) {
  *kept = KeptPair{};
  if (const Ending failure = free_names(host, files, kept); failure != Ending::none) {
    return failure;
  }
  // The data file first: once it is kept, what stays under the temporary
  // names holds no message.
  if (const HostStatus status = host.rename(files.data_temp, kept->data); status != HostStatus::ok) {
    return rename_failure(status);
  }
  kept->data_kept = true;
  if (!leftover_stands(host, files.index_temp)) return Ending::none;
  if (const HostStatus status = host.rename(files.index_temp, kept->index);
      status != HostStatus::ok) {
    return rename_failure(status);
  }
  kept->index_kept = true;
  return Ending::none;
}

}  // namespace velmora
