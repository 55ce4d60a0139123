#include "squish/base_files.h"

#include <cstdio>
#include <cstring>

#include "text/ascii.h"
#include "text/base_names.h"

namespace velmora {

namespace {

constexpr char kDamagedEnding[] = ".damaged";
// Behind the stem of a pair of leftovers kept aside, before its number.
constexpr char kKeptMark[] = ".kept";

// The file a pack replaces for `path`: the file its symbolic link names, or
// the path itself.
void find_target(Host& host, const char* path, char* target) {
  if (host.link_target(path, target, kPathCapacity) != HostStatus::ok) {
    std::strcpy(target, path);
  }
}

// Writes `target` with the temporary ending in place of `ending` into `out`,
// or "" when it does not fit or there is no target.
void name_temp(const char* target, const char* ending, const char* temp_ending, char* out) {
  if (target[0] == '\0' || !make_temp_name(target, ending, temp_ending, out)) out[0] = '\0';
}

// The new index's name: the data file's stem and ending, its last letter
// "i" in the same case as the "d" it replaces.
void name_new_index(BaseFiles& f) {
  const size_t length = f.extension_at + kExtensionLength;
  std::memcpy(f.index, f.path, length + 1);
  char& last = f.index[length - 1];
  last = is_ascii_upper(last) ? 'I' : 'i';
  std::memcpy(f.index_target, f.index, length + 1);
}

}  // namespace

void name_base_files(Host& host, BaseFiles& f, bool index_found) {
  find_target(host, f.path, f.data_target);
  name_temp(f.data_target, kDataExtensionHint, kTempExtension, f.data_temp);
  if (index_found) {
    find_target(host, f.index, f.index_target);
  } else {
    name_new_index(f);
  }
  name_temp(f.index_target, kIndexExtensionHint, kIndexTempExtension, f.index_temp);
  name_temp(f.index_target, kIndexExtensionHint, kMendedIndexTempExtension, f.mended_index);
}

namespace {

// Whether a name that snprintf wrote `n` bytes of into `out` is whole and
// one the file system takes: its file part no longer than a name may be.
bool fits(int n, const char* out) {
  if (n <= 0 || static_cast<size_t>(n) >= kPathCapacity) return false;
  return std::strlen(out + directory_length(out)) <= kMostNameBytes;
}

}  // namespace

bool damaged_copy_name(const char* target, unsigned number, char* out) {
  const int n = number == 0
                    ? std::snprintf(out, kPathCapacity, "%s%s", target, kDamagedEnding)
                    : std::snprintf(out, kPathCapacity, "%s%s.%u", target, kDamagedEnding, number);
  return fits(n, out);
}

bool partial_copy_name(const char* target, char* out) {
  const int n = std::snprintf(out, kPathCapacity, "%s%s.0", target, kDamagedEnding);
  return fits(n, out);
}

bool kept_pair_names(const char* target, unsigned number, char* data, char* index) {
  const size_t length = std::strlen(target);
  const bool has_ending = ends_with_ignoring_case(target + directory_length(target),
                                                  kDataExtensionHint);
  const size_t stem = has_ending ? length - kExtensionLength : length;
  const char* ending = has_ending ? target + stem : kDataExtensionHint;
  const int n = std::snprintf(data, kPathCapacity, "%.*s%s%u%s", static_cast<int>(stem), target,
                              kKeptMark, number, ending);
  if (n <= 0 || static_cast<size_t>(n) >= kPathCapacity) return false;
  std::memcpy(index, data, static_cast<size_t>(n) + 1);
  char& last = index[n - 1];
  last = is_ascii_upper(last) ? 'I' : 'i';
  return true;
}

bool make_temp_name(const char* target, const char* ending, const char* temp_ending,
                    char* out) {
  size_t length = std::strlen(target);
  if (ends_with_ignoring_case(target + directory_length(target), ending)) {
    length -= std::strlen(ending);
  }
  const size_t temp_length = std::strlen(temp_ending);
  if (length + temp_length + 1 > kPathCapacity) return false;
  std::memcpy(out, target, length);
  std::memcpy(out + length, temp_ending, temp_length + 1);
  return true;
}

}  // namespace velmora
