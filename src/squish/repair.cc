// A repair trusts no link and invents nothing: a message frame is kept when
// its own two headers are sound, the chain only decides the order of the
// frames it reaches soundly, and a frame header that stands inside a frame
// kept, or inside a free frame, is text and never a frame of its own.
#include "squish/repair.h"

#include <algorithm>
#include <cstring>

#include "squish/damaged_copies.h"
#include "squish/frame_scan.h"
#include "squish/pair_writer.h"
#include "squish/repair_numbering.h"
#include "squish/signature_search.h"

namespace velmora {

namespace {

// msg_length the frame table holds for a message frame the repair cannot
// keep: one whose frame header or message header does not hold up, or that
// the end of the file cuts off; and for one found to be text, as it begins
// inside a free frame. A message kept holds at least a message header, so
// no frame kept has either.
constexpr uint32_t kCannotKeep = 0;
constexpr uint32_t kIsText = 1;

// The frame header size the message API writes, which a rebuilt header
// takes.
constexpr uint16_t kApiSqHdrSize = kSqHdrFieldsSize;

// The uid that makes the message API refuse a base.
constexpr uint32_t kUnusableUid = 0xFFFFFFFF;

// Whether the `n` bytes at `bytes` are all zero.
bool all_zero(const uint8_t* bytes, size_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

// Adds the message frame at `offset`, with the frame header `h`, as the
// frame table's next row: with what its message header (in `frame`, the
// frame's bytes) holds, or, with `frame` null, as a frame the repair
// cannot keep. False when the table cannot grow.
bool add_row(Workspace& w, const SQHDR& h, uint32_t offset, const uint8_t* frame,
             uint32_t sz_sqhdr) {
  FrameTable& t = w.frames;
  if (!fill_next_row(w.host, t, h, offset)) return false;
  const uint32_t row = t.count;
  // Until the frames are chosen, new_offset holds frame_length.
  t.new_offset[row] = h.frame_length;
  XmsgIdentity identity;
  t.time[row] = 0;
  if (frame != nullptr) {
    t.time[row] = frame_time(frame, sz_sqhdr);
    identity = XmsgIdentity::decode(frame + sz_sqhdr);
  } else {
    t.length[row] = kCannotKeep;
  }
  t.stored_umsgid[row] = identity.umsgid;
  t.to_hash[row] = identity.hash;
  t.count = row + 1;
  return true;
}

// Takes every frame header that bears the signature and is of the message
// type into the frame table, the sound ones with their message: its
// message lies in the file, holds a whole message header that is not all
// zero bytes (a writer that stopped before it wrote one leaves that) and
// its control information, and fits the room its frame sets aside. Its
// links are not judged. Notes whether a message frame begins inside a free
// frame found by its signature.
class RepairRecorder final : public FrameSink {
 public:
  RepairRecorder(Workspace& w, uint32_t file_size, uint32_t sz_sqhdr)
      : w_(w), file_size_(file_size), sz_sqhdr_(sz_sqhdr) {}

  Step frame(const SQHDR& h, const uint8_t* frame, uint32_t offset) override {
    if (h.frame_type == kFrameTypeFree) {
      free_end_ = std::max(free_end_, uint64_t{offset} + sz_sqhdr_ +
                                          std::max(h.frame_length, h.msg_length));
      return Step::go_on;
    }
    if (h.frame_type != kFrameTypeMessage) return Step::go_on;
    if (offset < free_end_) in_free_frame_ = true;
    if (!add_row(w_, h, offset, sound(h, frame, offset) ? frame : nullptr, sz_sqhdr_)) {
      out_of_memory_ = true;
      return Step::ended;
    }
    return Step::go_on;
  }

  bool out_of_memory() const { return out_of_memory_; }
  bool in_free_frame() const { return in_free_frame_; }

 private:
  bool sound(const SQHDR& h, const uint8_t* frame, uint32_t offset) const {
    const uint64_t end = uint64_t{offset} + sz_sqhdr_ + h.msg_length;
    return h.msg_length >= kXmsgWrittenSize && h.msg_length < kFrameExtentLimit - sz_sqhdr_ &&
           h.msg_length <= h.frame_length &&
           uint64_t{kXmsgWrittenSize} + h.control_length <= h.msg_length && end <= file_size_ &&
           !all_zero(frame + sz_sqhdr_, kXmsgWrittenSize);
  }

  Workspace& w_;
  uint32_t file_size_;
  uint32_t sz_sqhdr_;
  uint64_t free_end_ = 0;  // where the free frames found so far end, at most
  bool in_free_frame_ = false;
  bool out_of_memory_ = false;
};

// Adds the message frames whose headers stand in the last bytes of the
// file, too near its end for the scan to examine them (their message
// header would run past it): frames the end of the file cuts off.
Ending add_cut_off_frames(Workspace& w, const BaseState& b, uint32_t sz_sqhdr) {
  const uint64_t reach = uint64_t{sz_sqhdr} + kXmsgWrittenSize;
  const uint64_t start =
      std::max<uint64_t>(kSqBaseSize, b.file_size >= reach ? b.file_size - reach + 1 : 0);
  if (start + kSqHdrFieldsSize > b.file_size) return Ending::none;
  const size_t n = static_cast<size_t>(b.file_size - start);
  uint8_t* bytes = w.buffers.read_buffer;
  size_t got = 0;
  if (w.host.read_at(b.data_handle(), bytes, n, start, &got) != HostStatus::ok || got != n) {
    return Ending::read_error;
  }
  const size_t end = n - kSqHdrFieldsSize + 1;
  for (size_t s = find_signature(bytes, 0, end); s < end; s = find_signature(bytes, s + 1, end)) {
    const SQHDR h = SQHDR::decode(bytes + s);
    if (h.frame_type == kFrameTypeMessage &&
        !add_row(w, h, static_cast<uint32_t>(start + s), nullptr, sz_sqhdr)) {
      return Ending::too_many_messages;
    }
  }
  return Ending::none;
}

// The row whose frame starts at `offset`, or -1; rows are in ascending
// offset.
int64_t row_at(const FrameTable& t, uint32_t offset) {
  const uint32_t* begin = t.offset;
  const uint32_t* end = begin + t.count;
  const uint32_t* at = std::lower_bound(begin, end, offset);
  return at != end && *at == offset ? at - begin : -1;
}

// Where the frame of `row` ends as its frame header sets room aside: behind
// the larger of its message and its allotment. Bytes up to there are its.
uint64_t frame_end(const FrameTable& t, uint32_t sz_sqhdr, uint32_t row) {
  return uint64_t{t.offset[row]} + sz_sqhdr + std::max(t.new_offset[row], t.length[row]);
}

// Whether the frame of `row` overlaps a frame kept that begins behind it.
bool overlaps_later_kept(const FrameTable& t, uint32_t sz_sqhdr, uint32_t row) {
  const uint64_t end = uint64_t{t.offset[row]} + sz_sqhdr + t.length[row];
  for (uint32_t i = row + 1; i < t.count && t.offset[i] < end; ++i) {
    if (t.placed[i]) return true;
  }
  return false;
}

// Whether the frame of `row` begins inside the message of a frame kept
// before it. Kept frames do not overlap one another, so the nearest kept
// frame before it reaches furthest of those before it; and no frame's
// message reaches kFrameExtentLimit bytes or more.
bool overlaps_earlier_kept(const FrameTable& t, uint32_t sz_sqhdr, uint32_t row) {
  const uint32_t start = t.offset[row];
  for (uint32_t i = row; i-- > 0 && start - t.offset[i] < kFrameExtentLimit;) {
    if (t.placed[i]) return uint64_t{t.offset[i]} + sz_sqhdr + t.length[i] > start;
  }
  return false;
}

// Whether `offset` lies inside a frame kept (no frame reaches
// kFrameExtentLimit bytes with its message; room set aside beyond that is
// not looked at).
bool inside_kept(const FrameTable& t, uint32_t sz_sqhdr, uint32_t offset) {
  const auto after = static_cast<uint32_t>(std::upper_bound(t.offset, t.offset + t.count, offset) -
                                           t.offset);
  for (uint32_t i = after; i-- > 0 && offset - t.offset[i] < kFrameExtentLimit;) {
    if (t.placed[i]) return offset < frame_end(t, sz_sqhdr, i);
  }
  return false;
}

// Marks as text each frame not kept that begins inside a free frame: a
// killed message's old bytes may hold a frame header. A free frame is one
// of the free type found by its signature, not itself inside a frame kept
// (where it is text too) and inside the file; links are not trusted, so a
// free chain that is broken, or a header made anew, changes nothing. A
// free frame's text ends where a frame kept begins.
class FreeText final : public FrameSink {
 public:
  FreeText(FrameTable& t, uint32_t sz_sqhdr, uint32_t file_size)
      : t_(t), sz_sqhdr_(sz_sqhdr), file_size_(file_size) {}

  Step frame(const SQHDR& h, const uint8_t* /*frame*/, uint32_t offset) override {
    FrameTable& t = t_;
    const uint64_t end = uint64_t{offset} + sz_sqhdr_ + std::max(h.frame_length, h.msg_length);
    // A free frame that would run past the end of the file is none.
    if (h.frame_type != kFrameTypeFree || end > file_size_ || inside_kept(t, sz_sqhdr_, offset)) {
      return Step::go_on;
    }
    auto row = static_cast<uint32_t>(std::upper_bound(t.offset, t.offset + t.count, offset) -
                                     t.offset);
    for (; row < t.count && t.offset[row] < end && !t.placed[row]; ++row) t.length[row] = kIsText;
    return Step::go_on;
  }

 private:
  FrameTable& t_;
  uint32_t sz_sqhdr_;
  uint32_t file_size_;
};

// Keeps the chain from begin_frame, as far as each link leads to a frame
// it can keep, not kept yet, whose back link names the frame before it and
// whose message overlaps none kept (a chain frame may begin in the room
// that the frame before it sets aside). Returns the number kept, at chain positions from
// 1.
uint32_t keep_chain(FrameTable& t, const SQBASE& h) {
  const uint32_t sz_sqhdr = h.sz_sqhdr();
  uint32_t kept = 0;
  uint32_t previous = 0;
  for (uint32_t expected = h.begin_frame(); expected != 0 && kept < t.count;) {
    const int64_t found = row_at(t, expected);
    if (found < 0) break;
    const auto row = static_cast<uint32_t>(found);
    if (t.length[row] < kXmsgWrittenSize || t.placed[row] || t.prev[row] != previous ||
        overlaps_earlier_kept(t, sz_sqhdr, row) || overlaps_later_kept(t, sz_sqhdr, row)) {
      break;
    }
    t.chain[++kept] = static_cast<int32_t>(row);
    t.placed[row] = true;
    previous = expected;
    expected = t.next[row];
  }
  return kept;
}

// Keeps, in file order behind the `kept` kept already, every frame it can
// keep that is no text and overlaps no frame kept; a frame not kept that
// begins inside the nearest frame kept before it is text. Returns the
// number kept; adds the frames of text to `text`.
uint32_t keep_in_file_order(FrameTable& t, uint32_t sz_sqhdr, uint32_t kept, uint32_t* text) {
  uint64_t kept_end = 0;
  for (uint32_t row = 0; row < t.count; ++row) {
    if (t.placed[row]) {
      kept_end = frame_end(t, sz_sqhdr, row);
      continue;
    }
    if (t.length[row] == kIsText || t.offset[row] < kept_end) {
      ++*text;
      continue;
    }
    if (t.length[row] < kXmsgWrittenSize || overlaps_later_kept(t, sz_sqhdr, row)) continue;
    t.chain[++kept] = static_cast<int32_t>(row);
    t.placed[row] = true;
    kept_end = frame_end(t, sz_sqhdr, row);
  }
  for (uint32_t k = kept + 1; k <= t.count; ++k) t.chain[k] = dropped;
  return kept;
}

// Finds the frames of the data file and chooses those to keep and their
// order, into base.kept and chain positions 1 to it; `text` receives the
// number of frames that are text. Ending::none, or the failure.
Ending choose_frames(Workspace& w, BaseState& b, uint32_t* text) {
  FrameTable& t = w.frames;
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
  if (const Ending failure = add_cut_off_frames(w, b, sz_sqhdr); failure != Ending::none) {
    return failure;
  }
  std::memset(t.placed, 0, t.count * sizeof t.placed[0]);
  const uint32_t on_chain = keep_chain(t, b.header);
  // The file is read again only where a message frame may be a free
  // frame's text.
  if (recorder.in_free_frame()) {
    FreeText free_text(t, sz_sqhdr, b.file_size);
    if (scan_file(w.host, w.buffers, b.data_handle(), kSqBaseSize, b.file_size, sz_sqhdr,
                  free_text, true) != ScanResult::done) {
      return Ending::read_error;
    }
  }
  *text = 0;
  b.kept = keep_in_file_order(t, sz_sqhdr, on_chain, text);
  return Ending::none;
}

// Lays the old index's records of the kept messages out at their chain
// positions in the frame table's room for records: the first record whose
// ofs is a kept frame's offset, wherever it stands; ofs 0, which no frame
// has, where none is. The index `handle` (-1: none) is read through the
// read buffer. False when it cannot be read.
bool lay_out_old_records(Workspace& w, int handle, uint32_t kept) {
  FrameTable& t = w.frames;
  uint8_t* records = t.records;
  std::memset(records, 0, size_t{kept} * kSqIdxSize);
  if (handle < 0) return true;
  // Until the pack writes the frames, new_offset holds each kept row's
  // chain position.
  for (uint32_t k = 1; k <= kept; ++k) t.new_offset[t.chain[k]] = k;
  uint8_t* buffer = w.buffers.read_buffer;
  constexpr size_t kChunk = kBufferSize / kSqIdxSize * kSqIdxSize;
  for (uint64_t at = 0;; at += kChunk) {
    size_t got = 0;
    if (w.host.read_at(handle, buffer, kChunk, at, &got) != HostStatus::ok) return false;
    for (uint32_t i = 0; i < got / kSqIdxSize; ++i) {
      const SQIDX record = SQIDX::decode(buffer, i);
      const int64_t row = row_at(t, record.ofs);
      if (row < 0 || !t.placed[row]) continue;
      const uint32_t slot = t.new_offset[row] - 1;
      if (SQIDX::decode(records, slot).ofs == 0) record.encode(records, slot);
    }
    if (got < kChunk) return true;
  }
}

// Copies the damaged data file and index aside under one number and makes
// their names last. Ending::none, or the failure (the copies go with
// `copies` then).
Ending keep_copies(Workspace& w, BaseState& b, DamagedCopies& copies) {
  if (const Ending failure = copies.choose_number(b.files.data_target, b.files.index_target);
      failure != Ending::none) {
    return failure;
  }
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

// A header made anew for a base whose own fails altogether, as the message
// API makes one for an empty base: every byte 0 but len and the frame
// header size; no purge limits. The pack sets the rest from the frames.
void rebuild_header(SQBASE& h) {
  h = SQBASE{};
  put_u16le(h.bytes + sqbase::len, kSqBaseSize);
  put_u16le(h.bytes + sqbase::sz_sqhdr, kApiSqHdrSize);
}

// Chooses the frames, numbers them and lays out their records, and sets
// the header's uid: one above the last number, or an old header's higher
// one that the message API takes. `text` as for choose_frames.
Ending lay_out(Workspace& w, BaseState& b, uint32_t* text) {
  const bool rebuilt = b.survey.header_repair == HeaderRepair::rebuilt;
  if (rebuilt) rebuild_header(b.header);
  if (const Ending failure = choose_frames(w, b, text); failure != Ending::none) return failure;
  // A file whose header is gone and that holds no message may be no base
  // at all: it is not made into an empty one.
  if (rebuilt && b.kept == 0) return Ending::no_message_found;
  if (!lay_out_old_records(w, b.index_handle(), b.kept)) return Ending::read_error;
  const uint32_t next = number_messages(w.frames, b.kept);
  const uint32_t old_uid = b.header.uid();
  const bool keeps_old = !rebuilt && old_uid != kUnusableUid && old_uid > next;
  b.header.set_uid(keeps_old ? old_uid : next);
  b.index_length = uint64_t{b.kept} * kSqIdxSize;
  return Ending::none;
}

}  // namespace

HeaderRepair header_repair_of(const SQBASE& h) {
  if (h.len() != kSqBaseSize || h.sz_sqhdr() > kMaxSqHdrSize) return HeaderRepair::rebuilt;
  return h.num_msg() != h.high_msg() ? HeaderRepair::counts : HeaderRepair::none;
}

namespace {

// What the repair keeps, chosen, numbered and laid out; *text gets the
// candidates that are text. Ending::none, or why the base is not repaired.
Ending choose_repair(Workspace& w, BaseState& b, uint32_t* text) {
  // An index of another letter case that may be another data file's is
  // neither read nor replaced: the repaired base gets one of its own stem.
  if (b.files.index_temp[0] == '\0') return Ending::create_error;
  // An index of its own that the run could not open could be neither
  // copied aside nor carried over: it is not replaced.
  if (b.index_find == IndexFind::found && b.index_handle() < 0) return Ending::open_error;
  return lay_out(w, b, text);
}

}  // namespace

Ending repair_base(Workspace& w, BaseState& b, RepairCounts* counts) {
  uint32_t text = 0;
  if (const Ending failure = choose_repair(w, b, &text); failure != Ending::none) return failure;

  // The damaged files are kept before anything of the repair is written:
  // a crash from here on leaves them, or them and the repaired pair.
  DamagedCopies copies(w.host);
  if (const Ending failure = keep_copies(w, b, copies); failure != Ending::none) return failure;
  Progress silent;
  PairFiles files(w.host);
  PairPlan plan;
  plan.records = IndexRecords::laid_out;
  plan.index_temp = b.files.index_temp;
  const Ending ending = write_and_commit(w, b, plan, files, silent);
  // Once something is renamed, the copies are what the base was.
  if (ending == Ending::none || ending == Ending::rename_left || ending == Ending::flush_left) {
    copies.keep();
  }
  if (ending != Ending::none) return ending;
  counts->kept = b.kept;
  counts->left_out = w.frames.count - b.kept - text;
  counts->copies = copies.number();
  return Ending::none;
}

Ending preview_repair(Workspace& w, BaseState& b, RepairCounts* counts) {
  uint32_t text = 0;
  if (const Ending failure = choose_repair(w, b, &text); failure != Ending::none) return failure;
  // The number the copies would take, looked up and nothing made.
  DamagedCopies copies(w.host);
  if (const Ending failure = copies.choose_number(b.files.data_target, b.files.index_target);
      failure != Ending::none) {
    return failure;
  }
  counts->kept = b.kept;
  counts->left_out = w.frames.count - b.kept - text;
  counts->copies = copies.number();
  return Ending::none;
}

}  // namespace velmora
