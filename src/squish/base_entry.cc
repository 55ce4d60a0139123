// The start of a base: its display name, the opening of its data file and
// index with their locks and leases, and the header checks before the scan.
#include "squish/base_entry.h"

#include <cstring>

#include "squish/chain_check.h"
#include "squish/frame_scan.h"
#include "squish/index_check.h"
#include "text/ascii.h"
#include "text/base_names.h"
#include "text/path.h"

namespace velmora {

Ending read_header(Host& host, BaseState& b, int handle) {
  FileInfo info;
  if (host.file_info(handle, &info) != HostStatus::ok) return Ending::read_error;
  // Offsets are 32-bit: a larger file cannot be a sound base.
  if (info.size > UINT32_MAX) return Ending::too_large;
  b.file_size = static_cast<uint32_t>(info.size);
  size_t got = 0;
  if (host.read_at(handle, b.header.bytes, kSqBaseSize, 0, &got) != HostStatus::ok ||
      got != kSqBaseSize) {
    return Ending::read_error;
  }
  if (b.header.len() != kSqBaseSize || b.header.high_msg() != b.header.num_msg() ||
      b.header.sz_sqhdr() > kMaxSqHdrSize) {
    return Ending::bad_header;
  }
  return Ending::none;
}

namespace {

// The file a pack replaces for `path`: the file its symbolic link names, or
// the path itself.
void find_target(Host& host, const char* path, char* target) {
  if (host.link_target(path, target, kPathCapacity) != HostStatus::ok) {
    std::strcpy(target, path);
  }
}

}  // namespace

DisplayName display_name_of(const char* path) {
  const size_t part_at = written_directory_length(path);
  const size_t path_length = std::strlen(path);
  // The ending holds no separator, so it lies within the file part.
  if (ends_with_ignoring_case(path + part_at, kDataExtensionHint)) {
    const size_t dot_at = path_length - kExtensionLength;
    return DisplayName{part_at, dot_at - part_at, dot_at};
  }
  return DisplayName{part_at, path_length - part_at, path_length};
}

namespace {

// How a base whose data file cannot be had by the reason `status` ends. A
// file that is gone, or that another program has open or locked right
// now, may well be had by the next run: cant_open. Every other reason
// lasts, and a batch job must hear of it: access_denied or open_error.
Ending data_file_refused(HostStatus status) {
  switch (status) {
    case HostStatus::not_found:
    case HostStatus::busy: return Ending::cant_open;
    case HostStatus::denied: return Ending::access_denied;
    default: return Ending::open_error;
  }
}

}  // namespace

Ending open_base(Engine& e, BaseState& b) {
  Host& host = e.host;
  const Claim claim = e.options.check_only ? Claim::shared : Claim::exclusive;
  if (const HostStatus status = claim_file(host, b.path, FileCreate::existing, claim, b.data);
      status != HostStatus::ok) {
    return data_file_refused(status);
  }
  find_target(host, b.path, b.data_target);
  if (!make_temp_name(b.data_target, kDataExtensionHint, kTempExtension, b.data_temp_path)) {
    b.data_temp_path[0] = '\0';
  }
  b.index_find = find_index(e, b);
  b.index_target[0] = '\0';
  b.index_temp_path[0] = '\0';
  if (b.index_find != IndexFind::found) return Ending::none;
  // An index that cannot be opened fails the index tests later; one that
  // another program holds is the base held.
  if (claim_file(host, b.index_path, FileCreate::existing, claim, b.index) == HostStatus::busy) {
    return Ending::cant_open;
  }
  find_target(host, b.index_path, b.index_target);
  if (!make_temp_name(b.index_target, kIndexExtensionHint, kIndexTempExtension,
                      b.index_temp_path)) {
    b.index_temp_path[0] = '\0';
  }
  return Ending::none;
}

Ending load_data_file(Engine& e, BaseState& b, int handle, Progress& progress) {
  if (const Ending failure = read_header(e.host, b, handle); failure != Ending::none) {
    return failure;
  }
  return load_frames(e, b, handle, progress);
}

Ending load_frames(Engine& e, BaseState& b, int handle, Progress& progress) {
  if (const Ending failure = scan_frames(e, b, handle, progress); failure != Ending::none) {
    return failure;
  }
  return verify_chain(e, b);
}

}  // namespace velmora
