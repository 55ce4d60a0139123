// A repair trusts no link and invents nothing: a message frame is kept when
// its own two headers are sound, and the chain only decides the order of
// the frames it reaches soundly.
#include "squish/repair.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "squish/damaged_copies.h"
#include "squish/frame_scan.h"
#include "squish/pair_writer.h"

namespace velmora {

namespace {

// Takes every message frame that bears the signature into the frame table
// when its frame header and message header are sound in themselves: its
// message lies in the file, holds at least a whole message header and its
// control information, and fits the room its frame sets aside. Its links
// are not judged. Counts the message frames it finds, sound or not.
class RepairRecorder final : public FrameSink {
 public:
  RepairRecorder(Workspace& w, uint32_t file_size, uint32_t sz_sqhdr)
      : w_(w), file_size_(file_size), sz_sqhdr_(sz_sqhdr) {}

  Step frame(const SQHDR& h, const uint8_t* frame, uint32_t offset) override {
    if (h.frame_type != kFrameTypeMessage) return Step::go_on;
    ++message_frames_;
    const uint64_t end = uint64_t{offset} + sz_sqhdr_ + h.msg_length;
    if (h.msg_length < kXmsgWrittenSize || h.msg_length >= kFrameExtentLimit - sz_sqhdr_ ||
        h.msg_length > h.frame_length ||
        uint64_t{kXmsgWrittenSize} + h.control_length > h.msg_length || end > file_size_) {
      return Step::go_on;
    }
    if (!fill_next_row(w_.host, w_.frames, h, offset)) {
      out_of_memory_ = true;
      return Step::ended;
    }
    FrameTable& t = w_.frames;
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
  Workspace& w_;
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
bool lay_out_records(Workspace& w, BaseState& b, int handle, uint32_t kept) {
  Host& host = w.host;
  FrameTable& t = w.frames;
  uint8_t* records = t.records;
  std::memset(records, 0, size_t{kept} * kSqIdxSize);
  // Until the pack writes the frames, new_offset holds each kept row's
  // chain position.
  for (uint32_t k = 1; k <= kept; ++k) t.new_offset[t.chain[k]] = k;
  if (handle >= 0) {
    uint8_t* buffer = w.buffers.read_buffer;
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

// Copies the damaged data file and index aside and makes their names
// last. Ending::none, or the failure (the copies go with `copies` then).
Ending keep_copies(Workspace& w, BaseState& b, DamagedCopies& copies) {
  if (const Ending failure = copies.copy(w, b.data_handle(), b.files.data_target, false);
      failure != Ending::none) {
    return failure;
  }
  if (b.index_handle() >= 0) {
    if (const Ending failure = copies.copy(w, b.index_handle(), b.files.index_target, true);
        failure != Ending::none) {
      return failure;
    }
  }
  if (w.host.sync_directory(b.files.data_target) != HostStatus::ok ||
      w.host.sync_directory(b.files.index_target) != HostStatus::ok) {
    return Ending::flush_error;
  }
  return Ending::none;
}

}  // namespace

namespace {

// Chooses what the repair keeps: scans the data file for every message
// frame, keeps the sound ones as repair_base says and lays out the old
// index's records; `counts` gets the messages kept and the frames left out.
// Ending::none, or why the base cannot be repaired.
Ending choose_repair(Workspace& w, BaseState& b, RepairCounts* counts) {
  FrameTable& t = w.frames;
  // An index of another letter case that may be another data file's is
  // neither read nor replaced: the repaired base gets one of its own stem.
  if (b.files.index_temp[0] == '\0') return Ending::create_error;
  // An index of its own that the run could not open could be neither
  // copied aside nor carried over: it is not replaced.
  if (b.index_find == IndexFind::found && b.index_handle() < 0) return Ending::open_error;

  t.count = 0;
  const uint32_t sz_sqhdr = b.header.sz_sqhdr();
  RepairRecorder recorder(w, b.file_size, sz_sqhdr);
  switch (scan_file(w.host, w.buffers, b.data_handle(), kSqBaseSize, b.file_size, sz_sqhdr,
                    recorder, true)) {
    case ScanResult::done: break;
    case ScanResult::stopped:
      return recorder.out_of_memory() ? Ending::too_many_messages : Ending::read_error;
    case ScanResult::read_failed: return Ending::read_error;
  }
  b.kept = choose_frames(t, b.header);
  if (!lay_out_records(w, b, b.index_handle(), b.kept)) return Ending::read_error;
  counts->kept = b.kept;
  counts->left_out = recorder.message_frames() - b.kept;
  return Ending::none;
}

}  // namespace

Ending repair_base(Workspace& w, BaseState& b, RepairCounts* counts) {
  Host& host = w.host;
  RepairCounts chosen;
  if (const Ending failure = choose_repair(w, b, &chosen); failure != Ending::none) {
    return failure;
  }
  // The damaged files are kept before anything of the repair is written:
  // a crash from here on leaves them, or them and the repaired pair.
  DamagedCopies copies(host);
  if (const Ending failure = keep_copies(w, b, copies); failure != Ending::none) return failure;
  Progress silent;
  PairFiles files(host);
  PairPlan plan;
  plan.records = IndexRecords::laid_out;
  plan.index_temp = b.files.index_temp;
  const Ending ending = write_and_commit(w, b, plan, files, silent);
  // Once something is renamed, the copies are what the base was.
  if (ending == Ending::none || ending == Ending::rename_left || ending == Ending::flush_left) {
    copies.keep();
  }
  if (ending != Ending::none) return ending;
  *counts = chosen;
  return Ending::none;
}

Ending preview_repair(Workspace& w, BaseState& b, RepairCounts* counts) {
  return choose_repair(w, b, counts);
}

}  // namespace velmora
