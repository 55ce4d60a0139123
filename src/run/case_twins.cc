#include "run/case_twins.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"
#include "text/base_names.h"
#include "text/path.h"

namespace velmora {

namespace {

// One listed base, as the pass sorts and counts it.
struct TwinEntry {
  BaseNode* node;
  size_t folder;       // length of the folder part of the path, its "/" included
  size_t stem_end;     // where the data file's ending begins (the path's end when it has none)
  unsigned spellings;  // names in the folder that spell the data file's name
};

TwinEntry entry_of(BaseNode* node) {
  const char* path = node->path;
  const size_t length = std::strlen(path);
  const size_t folder = directory_length(path);
  const size_t stem_end = ends_with_ignoring_case(path + folder, kDataExtensionHint)
                              ? length - kExtensionLength
                              : length;
  return TwinEntry{node, folder, stem_end, 0};
}

// Byte order of two texts of the given lengths, the ASCII letters folded.
int compare_folded(const char* a, size_t a_length, const char* b, size_t b_length) {
  const size_t n = a_length < b_length ? a_length : b_length;
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a_length == b_length ? 0 : (a_length < b_length ? -1 : 1);
}

// The order of the entry's stem, folded, against the `length` bytes at
// `stem`.
int compare_stem(const TwinEntry& e, const char* stem, size_t length) {
  return compare_folded(e.node->path + e.folder, e.stem_end - e.folder, stem, length);
}

bool same_folder(const TwinEntry& a, const TwinEntry& b) {
  return a.folder == b.folder && std::memcmp(a.node->path, b.node->path, a.folder) == 0;
}

// By folder (exactly as written), then by the data file's stem, folded.
bool entry_less(const TwinEntry& a, const TwinEntry& b) {
  const size_t n = a.folder < b.folder ? a.folder : b.folder;
  if (const int c = std::memcmp(a.node->path, b.node->path, n); c != 0) return c < 0;
  if (a.folder != b.folder) return a.folder < b.folder;
  return compare_stem(a, b.node->path + b.folder, b.stem_end - b.folder) < 0;
}

// Whether the data file's name begins with "." (the folder's search
// finds it only with a pattern that does).
bool hidden(const TwinEntry& e) {
  return e.stem_end == e.folder || e.node->path[e.folder] == '.';
}

// Counts, for the listed bases of one folder (sorted by stem), every name
// of a data file that the folder's search yields and that spells theirs.
class Spellings final : public FoundFileSink {
 public:
  Spellings(TwinEntry* first, TwinEntry* last) : first_(first), last_(last) {}

  void found(const char* name, uint64_t) override {
    if (!ends_with_ignoring_case(name, kDataExtensionHint)) return;
    const size_t stem_length = std::strlen(name) - kExtensionLength;
    const auto below = [name, stem_length](const TwinEntry& e) {
      return compare_stem(e, name, stem_length) < 0;
    };
    for (TwinEntry* e = std::partition_point(first_, last_, below);
         e != last_ && compare_stem(*e, name, stem_length) == 0; ++e) {
      ++e->spellings;
    }
  }

 private:
  TwinEntry* first_;
  TwinEntry* last_;
};

// Searches the folder for `pattern`; a search that finds no memory to
// begin costs a write buffer, down to the last one. A folder that cannot
// be read leaves its bases as they are: no twin beside them is known.
bool search_folder(Host& host, IoBuffers& buffers, const char* folder, const char* pattern,
                   Spellings& spellings) {
  while (host.find_files(folder, pattern, spellings) == HostStatus::no_memory) {
    if (!give_back_write_buffer(host, buffers)) return false;
  }
  return true;
}

// Counts the spellings of the bases [first, last) of one folder.
bool read_folder(Host& host, IoBuffers& buffers, TwinEntry* first, TwinEntry* last) {
  char folder[kPathCapacity];
  if (first->folder >= sizeof folder) return true;  // no system opens such a path
  std::memcpy(folder, first->node->path, first->folder);
  folder[first->folder] = '\0';
  Spellings spellings(first, last);
  if (!search_folder(host, buffers, folder, "*.sqd", spellings)) return false;
  if (std::any_of(first, last, hidden) && !search_folder(host, buffers, folder, ".*", spellings)) {
    return false;
  }
  return true;
}

TwinEntry* allocate_entries(Host& host, IoBuffers& buffers, size_t count) {
  for (;;) {
    if (void* block = host.allocate(count * sizeof(TwinEntry))) {
      return static_cast<TwinEntry*>(block);
    }
    if (!give_back_write_buffer(host, buffers)) return nullptr;
  }
}

}  // namespace

bool mark_case_twins(Host& host, BaseList& list, IoBuffers& buffers) {
  size_t count = 0;
  for (BaseNode* node = list.head; node != nullptr; node = node->next) ++count;
  if (count == 0) return true;
  TwinEntry* entries = allocate_entries(host, buffers, count);
  if (entries == nullptr) {
    console_print(host, "low memory\n");
    return false;
  }
  size_t filled = 0;
  for (BaseNode* node = list.head; node != nullptr; node = node->next) {
    entries[filled++] = entry_of(node);
  }
  TwinEntry* const end = entries + count;
  std::sort(entries, end, entry_less);

  bool whole = true;
  for (TwinEntry* first = entries; first != end && whole;) {
    TwinEntry* last = first + 1;
    while (last != end && same_folder(*first, *last)) ++last;
    whole = read_folder(host, buffers, first, last);
    first = last;
  }
  for (TwinEntry* e = entries; e != end; ++e) e->node->case_twin = e->spellings > 1;
  host.release(entries);
  if (!whole) console_print(host, "low memory\n");
  return whole;
}

}  // namespace velmora
