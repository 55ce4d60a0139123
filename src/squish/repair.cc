// A repair trusts no link and invents nothing: a message frame is kept when
// its own two headers are sound, and the chain only decides the order of
// the frames it reaches soundly.
#include "squish/repair.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "squish/frame_scan.h"
#include "squish/index_rebuild.h"
#include "squish/pack_base.h"
#include "squish/packed_writer.h"
#include "squish/replace.h"
#include "text/ascii.h"
#include "text/base_names.h"

namespace velmora {

namespace {

// The ending of a copy kept aside, and how many numbered ones are tried
// behind the first.
constexpr char kDamagedEnding[] = ".damaged";
constexpr unsigned kMostDamagedCopies = 999;

// Takes every message frame that bears the signature into the frame table
// when its frame header and message header are sound in themselves: its
// message lies in the file, holds at least a whole message header and its
// control information, and fits the room its frame sets aside. Its links
// are not judged. Counts the message frames it finds, sound or not.
class RepairRecorder final : public FrameSink {
 public:
  RepairRecorder(Engine& e, uint32_t file_size, uint32_t sz_sqhdr)
      : e_(e), file_size_(file_size), sz_sqhdr_(sz_sqhdr) {}

  Step frame(const SQHDR& h, const uint8_t* frame, uint32_t offset) override {
    if (h.frame_type != kFrameTypeMessage) return Step::go_on;
    ++message_frames_;
    const uint64_t end = uint64_t{offset} + sz_sqhdr_ + h.msg_length;
    if (h.msg_length < kXmsgWrittenSize || h.msg_length >= kFrameExtentLimit - sz_sqhdr_ ||
        h.msg_length > h.frame_length ||
        uint64_t{kXmsgWrittenSize} + h.control_length > h.msg_length || end > file_size_) {
      return Step::go_on;
    }
    if (!fill_next_row(e_, h, offset)) {
      out_of_memory_ = true;
      return Step::ended;
    }
    FrameTable& t = *e_.frames;
    const uint32_t row = t.count;
    t.time[row] = frame_time(frame, sz_sqhdr_);
    const XmsgIdentity identity = XmsgIdentity::decode(frame + sz_sqhdr_);
    t.stored_umsgid[row] = identity.umsgid;
    t.to_hash[row] = identity.hash;
    t.count = row + 1;
    return Step::go_on;
  }

  uint32_t message_frames() const { return message_frames_; }
  bool out_of_memory() const { return out_of_memory_; }

 private:
  Engine& e_;
  uint32_t file_size_;
  uint32_t sz_sqhdr_;
  uint32_t message_frames_ = 0;
  bool out_of_memory_ = false;
};

// The row whose frame starts at `offset`, or -1; rows are in ascending
// offset.
int64_t row_at(const FrameTable& t, uint32_t offset) {
  const uint32_t* begin = t.offset;
  const uint32_t* end = begin + t.count;
  const uint32_t* at = std::lower_bound(begin, end, offset);
  return at != end && *at == offset ? at - begin : -1;
}

// Whether the frame of `row` overlaps a frame kept already. Kept frames do
// not overlap one another, so the nearest kept frame before it reaches
// furthest of those before it; and no frame reaches kFrameExtentLimit
// bytes or more.
bool overlaps_kept(const FrameTable& t, uint32_t sz_sqhdr, uint32_t row) {
  const uint64_t start = t.offset[row];
  const uint64_t end = start + sz_sqhdr + t.length[row];
  for (uint32_t i = row; i-- > 0 && start - t.offset[i] < kFrameExtentLimit;) {
    if (t.placed[i]) {
      if (uint64_t{t.offset[i]} + sz_sqhdr + t.length[i] > start) return true;
      break;
    }
  }
  for (uint32_t i = row + 1; i < t.count && t.offset[i] < end; ++i) {
    if (t.placed[i]) return true;
  }
  return false;
}

// Chooses the frames to keep and their order, into chain positions 1 to
// the number kept; the positions behind are marked dropped. The chain from
// begin_frame comes first, as far as each link leads to a sound frame not
// kept yet whose back link names the frame before it and that overlaps
// none kept; then every other sound frame that overlaps none kept, in file
// order. Returns the number kept.
uint32_t choose_frames(FrameTable& t, const SQBASE& h) {
  const uint32_t sz_sqhdr = h.sz_sqhdr();
  std::memset(t.placed, 0, t.count * sizeof t.placed[0]);
  uint32_t kept = 0;
  auto keep = [&t, &kept](uint32_t row) {
    t.chain[++kept] = static_cast<int32_t>(row);
    t.placed[row] = true;
  };
  uint32_t previous = 0;
  for (uint32_t expected = h.begin_frame(); expected != 0 && kept < t.count;) {
    const int64_t row = row_at(t, expected);
    if (row < 0 || t.placed[row] || t.prev[row] != previous ||
        overlaps_kept(t, sz_sqhdr, static_cast<uint32_t>(row))) {
      break;
    }
    keep(static_cast<uint32_t>(row));
    previous = expected;
    expected = t.next[row];
  }
  for (uint32_t row = 0; row < t.count; ++row) {
    if (!t.placed[row] && !overlaps_kept(t, sz_sqhdr, row)) keep(row);
  }
  for (uint32_t k = kept + 1; k <= t.count; ++k) t.chain[k] = dropped;
  return kept;
}

// Lays the old index's records of the kept messages out at their chain
// positions in the frame table's room for records: the first record whose
// ofs is a kept frame's offset, wherever it stands; the others get ofs 0,
// which no frame has, and are made. The index `handle` (-1: none) is read
// through the read buffer. Then sets the header's uid above every UMSGID
// kept, in a carried record or in a message header. False when the index
// cannot be read.
bool lay_out_records(Engine& e, BaseState& b, int handle, uint32_t kept) {
  Host& host = e.host;
  FrameTable& t = *e.frames;
  uint8_t* records = t.records;
  std::memset(records, 0, size_t{kept} * kSqIdxSize);
  // Until the pack writes the frames, new_offset holds each kept row's
  // chain position.
  for (uint32_t k = 1; k <= kept; ++k) t.new_offset[t.chain[k]] = k;
  if (handle >= 0) {
    uint8_t* buffer = e.buffers.read_buffer;
    constexpr size_t kChunk = kBufferSize / kSqIdxSize * kSqIdxSize;
    for (uint64_t at = 0;; at += kChunk) {
      size_t got = 0;
      if (host.read_at(handle, buffer, kChunk, at, &got) != HostStatus::ok) return false;
      for (uint32_t i = 0; i < got / kSqIdxSize; ++i) {
        const SQIDX record = SQIDX::decode(buffer, i);
        const int64_t row = row_at(t, record.ofs);
        if (row < 0 || !t.placed[row]) continue;
        const uint32_t slot = t.new_offset[row] - 1;
        if (SQIDX::decode(records, slot).ofs == 0) record.encode(records, slot);
      }
      if (got < kChunk) break;
    }
  }
  uint32_t highest = 0;
  for (uint32_t k = 1; k <= kept; ++k) {
    const SQIDX record = SQIDX::decode(records, k - 1);
    const uint32_t umsgid = record.ofs != 0 ? record.umsgid : t.stored_umsgid[t.chain[k]];
    highest = std::max(highest, umsgid);
  }
  if (highest != UINT32_MAX && b.header.uid() <= highest) b.header.set_uid(highest + 1);
  b.index_length = uint64_t{kept} * kSqIdxSize;
  return true;
}

// Writes into `path` the name "<target>.damaged", or with `number` not 0
// "<target>.damaged.<number>". False when it does not fit.
bool damaged_name(const char* target, unsigned number, char* path) {
  const int n = number == 0
                    ? std::snprintf(path, kPathCapacity, "%s%s", target, kDamagedEnding)
                    : std::snprintf(path, kPathCapacity, "%s%s.%u", target, kDamagedEnding, number);
  return n > 0 && static_cast<size_t>(n) < kPathCapacity;
}

// Writes into `path` the name a copy of `target` is written under until it
// is whole: "<target>.damaged.0", which no whole copy takes. False when it
// does not fit.
bool partial_name(const char* target, char* path) {
  const int n = std::snprintf(path, kPathCapacity, "%s%s.0", target, kDamagedEnding);
  return n > 0 && static_cast<size_t>(n) < kPathCapacity;
}

// The copies a repair keeps aside, deleted again unless the repair has
// renamed something.
class DamagedCopies {
 public:
  explicit DamagedCopies(Host& host) : host_(host) { data_[0] = index_[0] = '\0'; }
  ~DamagedCopies() {
    if (keep_) return;
    if (data_[0] != '\0') (void)host_.remove(data_);
    if (index_[0] != '\0') (void)host_.remove(index_);
  }
  DamagedCopies(const DamagedCopies&) = delete;
  DamagedCopies& operator=(const DamagedCopies&) = delete;

  // Copies the open file `from` beside `target` under the next free name,
  // with its permission bits: written and flushed under the partial name
  // first and renamed then, so that a copy under a name of its own is
  // always whole. Ending::none, or the failure (nothing is left of the copy
  // then).
  Ending copy(Engine& e, int from, const char* target, bool index) {
    char* path = index ? index_ : data_;
    char partial[kPathCapacity];
    if (!partial_name(target, partial) || !free_name(target, path)) {
      path[0] = '\0';
      return Ending::create_error;
    }
    // A partial copy that a crash left holds nothing the base lacks: the
    // base's files are replaced only once their copies are whole.
    (void)host_.remove(partial);
    int to = -1;
    if (host_.open_file(partial, FileAccess::read_write, FileCreate::create_new,
                        FileKind::regular, &to) != HostStatus::ok) {
      // An open that reports failure may still have made the file.
      (void)host_.remove(partial);
      path[0] = '\0';
      return Ending::create_error;
    }
    Ending result = write_copy(e, from, to);
    host_.close(to);
    if (result == Ending::none && !rename_copy(partial, path)) result = Ending::create_error;
    if (result != Ending::none) {
      (void)host_.remove(partial);
      path[0] = '\0';
    }
    return result;
  }

  // The copies stay: the base's files may be renamed over from here on.
  void keep() { keep_ = true; }

 private:
  // Writes the bytes of `from` into `to` and flushes them.
  Ending write_copy(Engine& e, int from, int to) {
    if (host_.copy_attributes(from, to) != HostStatus::ok) return Ending::create_error;
    uint8_t* buffer = e.buffers.read_buffer;
    for (uint64_t at = 0;;) {
      size_t got = 0;
      if (host_.read_at(from, buffer, kBufferSize, at, &got) != HostStatus::ok) {
        return Ending::copy_read_error;
      }
      if (got == 0) break;
      if (!write_whole_at(host_, to, buffer, got, at)) return Ending::write_error;
      at += got;
    }
    return host_.sync(to) == HostStatus::ok ? Ending::none : Ending::flush_error;
  }

  // Writes the first free name of a copy of `target` into `path`.
  bool free_name(const char* target, char* path) {
    for (unsigned number = 0; number <= kMostDamagedCopies; ++number) {
      FileInfo info;
      if (!damaged_name(target, number, path)) return false;
      if (host_.path_info(path, &info) == HostStatus::not_found) return true;
    }
    return false;
  }

  // Renames the whole copy `partial` to `path`, which must still be free:
  // a copy is never written over. A rename that reports failure but was
  // made counts as made.
  bool rename_copy(const char* partial, const char* path) {
    FileInfo info;
    if (host_.path_info(path, &info) != HostStatus::not_found) return false;
    if (host_.rename(partial, path) == HostStatus::ok) return true;
    return host_.path_info(partial, &info) == HostStatus::not_found &&
           host_.path_info(path, &info) == HostStatus::ok;
  }

  Host& host_;
  bool keep_ = false;
  char data_[kPathCapacity];
  char index_[kPathCapacity];
};


}  // namespace

bool repairs_data_damage(Ending ending) {
  switch (ending) {
    case Ending::lost_frames:
    case Ending::base_damaged:
    case Ending::overlapped_frames:
    case Ending::wrong_count: return true;
    default: return false;
  }
}

bool repairs_index_damage(Engine& e, const BaseState& b, IndexVerdict verdict) {
  switch (verdict) {
    case IndexVerdict::cannot_open: return b.index_find == IndexFind::none;
    case IndexVerdict::out_of_step: return true;
    case IndexVerdict::cannot_read: {
      FileInfo info;
      return b.index_handle() >= 0 &&
             e.host.file_info(b.index_handle(), &info) == HostStatus::ok &&
             info.size % kSqIdxSize != 0;
    }
    case IndexVerdict::sound:
    case IndexVerdict::short_index: return false;
  }
  return false;
}

bool name_new_index(BaseState& b) {
  const size_t length = b.extension_at + kExtensionLength;
  if (length + 1 > kPathCapacity) return false;
  std::memcpy(b.index_path, b.path, length + 1);
  char& last = b.index_path[length - 1];
  last = is_ascii_upper(last) ? 'I' : 'i';
  std::memcpy(b.index_target, b.index_path, length + 1);
  return make_temp_name(b.index_target, kIndexExtensionHint, kIndexTempExtension,
                        b.index_temp_path);
}

Ending repair_base(Engine& e, BaseState& b, RepairCounts* counts) {
  Host& host = e.host;
  FrameTable& t = *e.frames;
  // An index of another letter case that may be another data file's is
  // neither read nor replaced: the repaired base gets one of its own stem.
  if (b.index_find != IndexFind::found && !name_new_index(b)) return Ending::create_error;
  // An index of its own that the run could not open could be neither
  // copied aside nor carried over: it is not replaced.
  if (b.index_find == IndexFind::found && b.index_handle() < 0) return Ending::open_error;

  t.count = 0;
  const uint32_t sz_sqhdr = b.header.sz_sqhdr();
  RepairRecorder recorder(e, b.file_size, sz_sqhdr);
  switch (scan_file(e, b.data_handle(), kSqBaseSize, b.file_size, sz_sqhdr, recorder, true)) {
    case ScanResult::done: break;
    case ScanResult::stopped:
      return recorder.out_of_memory() ? Ending::too_many_messages : Ending::read_error;
    case ScanResult::read_failed: return Ending::read_error;
  }
  b.kept = choose_frames(t, b.header);
  if (!lay_out_records(e, b, b.index_handle(), b.kept)) return Ending::read_error;

  // The damaged files are kept before anything of the repair is written:
  // a crash from here on leaves them, or them and the repaired pair.
  DamagedCopies copies(host);
  if (const Ending failure = copies.copy(e, b.data_handle(), b.data_target, false);
      failure != Ending::none) {
    return failure;
  }
  if (b.index_handle() >= 0) {
    if (const Ending failure = copies.copy(e, b.index_handle(), b.index_target, true);
        failure != Ending::none) {
      return failure;
    }
  }
  if (host.sync_directory(b.data_target) != HostStatus::ok ||
      host.sync_directory(b.index_target) != HostStatus::ok) {
    return Ending::flush_error;
  }

  Progress silent;
  PackState state(host, silent);
  state.records_laid_out = true;
  if (const Ending failure = write_packed_data_file(e, b, state); failure != Ending::none) {
    return failure;
  }
  if (const Ending failure = rebuild_index(e, b, state); failure != Ending::none) return failure;
  const Ending ending = replace_data_file(e, b, state);
  // Once something is renamed, the copies are what the base was.
  if (ending == Ending::none || ending == Ending::rename_left || ending == Ending::flush_left) {
    copies.keep();
  }
  if (ending != Ending::none) return ending;
  counts->kept = b.kept;
  counts->left_out = recorder.message_frames() - b.kept;
  return Ending::none;
}

bool has_damaged_copy(Engine& e, const BaseState& b) {
  Host& host = e.host;
  char path[kPathCapacity];
  for (unsigned number = 0; number <= kMostDamagedCopies; ++number) {
    if (!damaged_name(b.data_target, number, path)) return false;
    FileInfo info;
    if (host.path_info(path, &info) != HostStatus::ok) return false;
    if (!info.regular || info.size != b.file_size) continue;
    int copy = -1;
    if (host.open_file(path, FileAccess::read, FileCreate::existing, FileKind::regular, &copy) !=
        HostStatus::ok) {
      continue;
    }
    bool same = true;
    for (uint64_t at = 0; same;) {
      size_t own = 0;
      size_t kept = 0;
      if (host.read_at(b.data_handle(), e.buffers.read_buffer, kBufferSize, at, &own) !=
              HostStatus::ok ||
          host.read_at(copy, e.buffers.write_buffers[0], kBufferSize, at, &kept) !=
              HostStatus::ok ||
          own != kept) {
        same = false;
        break;
      }
      if (own == 0) break;
      same = std::memcmp(e.buffers.read_buffer, e.buffers.write_buffers[0], own) == 0;
      at += own;
    }
    host.close(copy);
    if (same) return true;
  }
  return false;
}

}  // namespace velmora
