#include "squish/index_check.h"

#include <cstring>
#include <initializer_list>

#include "text/ascii.h"
#include "text/base_names.h"
#include "text/path.h"

namespace velmora {

namespace {

bool is_regular(Host& host, const char* path) {
  FileInfo info;
  return host.path_info(path, &info) == HostStatus::ok && info.regular;
}

// Looks through the directory for the names of one stem that the likely
// spellings missed: indexes whose stem is spelled exactly (an ending in an
// odd case), indexes and data files whose stem differs in letter case.
// Of several of a kind the lowest in byte order is kept, so that the same
// directory always gives the same choice.
class StemNames final : public FoundFileSink {
 public:
  StemNames(const char* stem, size_t stem_length, char* exact, char* other_case)
      : stem_(stem), stem_length_(stem_length), exact_(exact), other_case_(other_case) {}

  void found(const char* name, uint64_t) override {
    if (std::strlen(name) != stem_length_ + kExtensionLength || name[stem_length_] != '.') return;
    if (!equal_ignoring_case(name, stem_, stem_length_)) return;
    const char* ending = name + stem_length_;
    const bool exact_stem = std::memcmp(name, stem_, stem_length_) == 0;
    if (equal_ignoring_case(ending, kIndexExtensionHint)) {
      if (exact_stem) {
        keep_lowest(name, exact_, found_exact);
      } else {
        keep_lowest(name, other_case_, found_other_case);
      }
    } else if (equal_ignoring_case(ending, kDataExtensionHint) && !exact_stem) {
      twin_data_file = true;
    }
  }

  bool found_exact = false;
  bool found_other_case = false;
  bool twin_data_file = false;

 private:
  void keep_lowest(const char* name, char* kept, bool& found) const {
    if (found && std::strcmp(name, kept) >= 0) return;
    std::memcpy(kept, name, stem_length_ + kExtensionLength + 1);
    found = true;
  }

  const char* stem_;
  size_t stem_length_;
  char* exact_;
  char* other_case_;
};

}  // namespace

IndexFind find_index(Host& host, BaseFiles& b) {
  char candidate[kPathCapacity];
  const size_t stem_end = b.extension_at;
  std::memcpy(candidate, b.path, stem_end);

  // The likely spellings of the ending, with the stem as the data file has
  // it: the usual one, the case pattern of the data file's own ending, all
  // lower case, all upper case.
  char own[kExtensionLength + 1];
  std::memcpy(own, kIndexExtensionHint, sizeof own);
  for (size_t i = 1; i < kExtensionLength; ++i) {
    if (is_ascii_upper(b.path[stem_end + i])) own[i] = ascii_upper(own[i]);
  }
  for (const char* ending : {kIndexExtension, static_cast<const char*>(own), kIndexExtensionHint,
                             ".SQI"}) {
    std::memcpy(candidate + stem_end, ending, kExtensionLength + 1);
    if (is_regular(host, candidate)) {
      std::memcpy(b.index, candidate, stem_end + kExtensionLength + 1);
      return IndexFind::found;
    }
  }

  // None of them: read the directory once.
  const size_t prefix = directory_length(b.path);
  char directory[kPathCapacity];
  std::memcpy(directory, b.path, prefix);
  directory[prefix] = '\0';
  // The pattern is the stem and ".sq?"; the names it yields are compared
  // again exactly, since the stem may hold wildcard characters itself.
  char pattern[kPathCapacity];
  std::memcpy(pattern, b.path + prefix, stem_end - prefix);
  std::memcpy(pattern + stem_end - prefix, ".sq?", kExtensionLength + 1);
  StemNames names(b.path + prefix, stem_end - prefix, b.index + prefix,
                  candidate + prefix);
  if (host.find_files(directory, pattern, names) != HostStatus::ok) return IndexFind::none;
  std::memcpy(b.index, b.path, prefix);
  if (names.found_exact) return IndexFind::found;
  if (names.twin_data_file) return names.found_other_case ? IndexFind::untrusted : IndexFind::none;
  if (!names.found_other_case) return IndexFind::none;
  std::memcpy(b.index + prefix, candidate + prefix, stem_end - prefix + kExtensionLength + 1);
  return IndexFind::found;
}

namespace {

// Records read from the index behind the last message at a time, to learn
// whether they are all unwritten.
constexpr uint32_t kTailChunk = 256;

// Whether the records of the index `handle` from `from` up to `held` all
// lie at offset 0. False when they cannot be read.
bool unwritten_from(Host& host, int handle, uint64_t from, uint64_t held, bool* unwritten) {
  uint8_t chunk[kTailChunk * kSqIdxSize];
  *unwritten = true;
  for (uint64_t at = from; at < held && *unwritten; at += kTailChunk) {
    const uint64_t n = held - at < kTailChunk ? held - at : kTailChunk;
    const size_t length = static_cast<size_t>(n) * kSqIdxSize;
    size_t got = 0;
    if (host.read_at(handle, chunk, length, at * kSqIdxSize, &got) != HostStatus::ok ||
        got != length) {
      return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (SQIDX::decode(chunk, i).ofs != 0) *unwritten = false;
    }
  }
  return true;
}

// The number of the `read` records read (of `held` in the index) that lie
// before its unwritten tail: the records at offset 0 that end the index,
// which a writer that died holding the message API's lock leaves (its
// buffered records never written, the index grown ahead of them). Offset 0
// is the base header, never a frame. False when the index cannot be read.
bool written_records(Host& host, int handle, const uint8_t* records, uint32_t read,
                     uint64_t held, uint32_t* written) {
  uint32_t n = read;
  while (n > 0 && SQIDX::decode(records, n - 1).ofs == 0) --n;
  *written = n;
  if (n == read || held == read) return true;
  // The records behind the last message end the tail only when they are
  // unwritten too.
  bool unwritten = false;
  if (!unwritten_from(host, handle, read, held, &unwritten)) return false;
  if (!unwritten) *written = read;
  return true;
}

// The highest UMSGID a made record may take: the message API marks a record
// that names no message with 0xFFFFFFFF, and refuses a base whose header's
// uid, one above the last number handed out, is 0xFFFFFFFF.
constexpr uint32_t kHighestMadeUmsgid = 0xFFFFFFFD;

// Whether the kept messages behind the first `tested` chain positions,
// whose records a pack makes above the UMSGID `last`, could not all be
// numbered there.
bool no_room_above(const FrameTable& t, uint32_t tested, uint32_t last) {
  uint64_t missing = 0;
  for (uint32_t k = tested + 1; k <= t.count; ++k) {
    if (t.chain[k] != dropped) ++missing;
  }
  return uint64_t{last} + missing > kHighestMadeUmsgid;
}

}  // namespace

IndexVerdict test_index(Host& host, FrameTable& t, int handle, uint64_t* index_length,
                        RecordRule rule) {
  *index_length = 0;
  if (handle < 0) return IndexVerdict::cannot_open;
  FileInfo info;
  if (host.file_info(handle, &info) != HostStatus::ok || info.size % kSqIdxSize != 0) {
    return IndexVerdict::cannot_read;
  }
  // Records behind the last message are never tested: only those up to it
  // are read, into the table's room for one record per row.
  const uint64_t held = info.size / kSqIdxSize;
  const uint32_t read = held < t.count ? static_cast<uint32_t>(held) : t.count;
  const size_t length = size_t{read} * kSqIdxSize;
  uint8_t* records = t.records;
  size_t got = 0;
  uint32_t tested = 0;
  if ((length != 0 &&
       (host.read_at(handle, records, length, 0, &got) != HostStatus::ok || got != length)) ||
      !written_records(host, handle, records, read, held, &tested)) {
    return IndexVerdict::cannot_read;
  }
  *index_length = info.size;
  const bool ascending = rule == RecordRule::searched;
  uint32_t last_umsgid = 0;
  for (uint32_t i = 0; i < tested; ++i) {
    const int32_t row = t.chain[i + 1];
    if (row == dropped) continue;
    const SQIDX record = SQIDX::decode(records, i);
    if (record.ofs != t.offset[row] || (ascending && record.umsgid <= last_umsgid)) {
      return IndexVerdict::out_of_step;
    }
    last_umsgid = record.umsgid;
  }
  if (tested == t.count) return IndexVerdict::sound;
  // The missing records are made above the last one held, as the index
  // must ascend.
  return ascending && no_room_above(t, tested, last_umsgid) ? IndexVerdict::out_of_step
                                                            : IndexVerdict::short_index;
}

bool is_packed_form(const FrameTable& t, const SQBASE& h, uint32_t file_size) {
  uint32_t position = kSqBaseSize;
  for (uint32_t k = 1; k <= t.count; ++k) {
    const int32_t row = t.chain[k];
    if (row != static_cast<int32_t>(k - 1) || t.offset[row] != position) return false;
    position += h.sz_sqhdr() + t.length[row];
  }
  return h.free_frame() == 0 && h.last_free_frame() == 0 && h.end_frame() == position &&
         file_size == position && h.begin_frame() == (t.count != 0 ? kSqBaseSize : 0);
}

bool is_exact_pair(Host& host, FrameTable& t, const SQBASE& header, uint32_t file_size,
                   int handle) {
  if (!is_packed_form(t, header, file_size)) return false;
  // The index: one record per message, each at its message's offset.
  uint64_t length = 0;
  return test_index(host, t, handle, &length, RecordRule::placed) == IndexVerdict::sound &&
         length == uint64_t{t.count} * kSqIdxSize;
}

}  // namespace velmora
