#include "squish/frame_scan.h"

#include <cstring>

#include "squish/free_chain.h"
#include "squish/signature_search.h"
#include "squish/stamp.h"

namespace velmora {

namespace {

uint32_t stamp_seconds(uint32_t stamp) { return stamp == 0 ? 0 : dos_stamp_to_seconds(stamp); }

bool acceptable(const SQHDR& h, uint32_t file_size, uint32_t sz_sqhdr) {
  return h.next_frame < file_size && h.prev_frame < file_size &&
         h.frame_type == kFrameTypeMessage && h.msg_length < kFrameExtentLimit - sz_sqhdr;
}

// Fills the frame table with the candidates and notes the free frames,
// with the too-many verdict; tells of every 16th candidate until one
// begins inside the candidate before it.
class FrameRecorder final : public FrameSink {
 public:
  FrameRecorder(Host& host, FrameTable& table, uint32_t sz_sqhdr, Progress& progress)
      : host_(host), t_(table), sz_sqhdr_(sz_sqhdr), progress_(progress) {}

  // Why the recorder ended the scan.
  Ending verdict() const { return verdict_; }
  // The candidates told of.
  uint32_t shown() const { return overlap_seen_ ? shown_ : t_.count; }

  Step frame(const SQHDR& header, const uint8_t* frame, uint32_t offset) override {
    FrameTable& t = t_;
    const uint32_t sz_sqhdr = sz_sqhdr_;
    // The table grows as the base needs; only a base whose rows cannot be
    // had is too large.
    if (!fill_next_row(host_, t, header, offset)) return too_many();
    const uint32_t row = t.count;
    if (row > 0 && !overlap_seen_ &&
        offset < uint64_t{t.offset[row - 1]} + sz_sqhdr + t.length[row - 1]) {
      overlap_seen_ = true;
      shown_ = row;
    }
    t.time[row] = frame_time(frame, sz_sqhdr);
    t.new_offset[row] = header.frame_length;
    t.count = row + 1;
    if (t.count % 16 == 0 && !overlap_seen_) progress_.frames_found(t.count);
    return Step::go_on;
  }

  Step free_frame(const SQHDR& header, uint32_t offset) override {
    return note_free_frame(host_, t_, header, offset, sz_sqhdr_) ? Step::go_on : too_many();
  }

 private:
  Step too_many() {
    verdict_ = Ending::too_many_messages;
    return Step::ended;
  }

  Host& host_;
  FrameTable& t_;
  uint32_t sz_sqhdr_;
  Progress& progress_;
  Ending verdict_ = Ending::none;
  bool overlap_seen_ = false;
  uint32_t shown_ = 0;
};

}  // namespace

bool fill_next_row(Host& host, FrameTable& t, const SQHDR& header, uint32_t offset) {
  if (t.count == t.capacity && !reserve_frames(host, t, uint64_t{t.count} + 1)) return false;
  const uint32_t row = t.count;
  t.offset[row] = offset;
  t.next[row] = header.next_frame;
  t.prev[row] = header.prev_frame;
  t.length[row] = header.msg_length;
  return true;
}

uint32_t frame_time(const uint8_t* frame, uint32_t sz_sqhdr) {
  const XmsgStamps stamps = XmsgStamps::decode(frame + sz_sqhdr);
  const uint32_t written = stamp_seconds(stamps.date_written);
  const uint32_t arrived = stamp_seconds(stamps.date_arrived);
  return written > arrived ? written : arrived;
}

FrameScanner::FrameScanner(FrameSink& sink, uint64_t start, uint32_t file_size,
                           uint32_t sz_sqhdr, bool every_signature)
    : sink_(sink),
      position_(start),
      file_size_(file_size),
      sz_sqhdr_(sz_sqhdr),
      every_signature_(every_signature) {}

Step FrameScanner::feed(uint8_t* chunk, size_t n) {
  if (ended_) return Step::ended;
  uint8_t* buffer = chunk - carry_;
  std::memcpy(buffer, carried_, carry_);
  const uint64_t buffer_base = position_ - carry_;
  const size_t filled = carry_ + n;
  position_ += n;
  const bool at_end = buffer_base + filled >= file_size_;

  // A candidate needs its frame header and message header in the buffer;
  // at the very end of the file the message header as the API writes it
  // is enough. The bytes from the first candidate that may run on into the
  // next chunk are kept for it.
  const size_t room = size_t{sz_sqhdr_} + (at_end ? kXmsgWrittenSize : kXmsgSize);
  const size_t examine_end = filled >= room ? filled - room + 1 : 0;
  for (size_t s = find_signature(buffer, 0, examine_end); s < examine_end;
       s = find_signature(buffer, s + 1, examine_end)) {
    const uint8_t* frame = buffer + s;
    const SQHDR header = SQHDR::decode(frame);
    const auto offset = static_cast<uint32_t>(buffer_base + s);
    if (every_signature_ || acceptable(header, file_size_, sz_sqhdr_)) {
      if (sink_.frame(header, frame, offset) == Step::ended) return end();
    } else if (header.frame_type == kFrameTypeFree &&
               sink_.free_frame(header, offset) == Step::ended) {
      return end();
    }
  }
  carry_ = filled - examine_end;
  std::memcpy(carried_, buffer + examine_end, carry_);
  return Step::go_on;
}

ScanResult scan_file(Host& host, IoBuffers& buffers, int handle, uint64_t start,
                     uint32_t file_size, uint32_t sz_sqhdr, FrameSink& sink,
                     bool every_signature) {
  // Every read fills the page-aligned read buffer from its start; what a
  // chunk carries goes in front of it.
  uint8_t* buffer = buffers.read_buffer;
  FrameScanner scanner(sink, start, file_size, sz_sqhdr, every_signature);
  for (;;) {
    size_t got = 0;
    if (host.read_at(handle, buffer, kBufferSize, scanner.position(), &got) != HostStatus::ok) {
      return ScanResult::read_failed;
    }
    if (got == 0) return ScanResult::done;
    if (scanner.feed(buffer, got) == Step::ended) return ScanResult::stopped;
    // The chunk that reaches the file's end was examined as the end; the
    // base's files are held, so nothing can have grown behind it.
    if (scanner.position() >= file_size) return ScanResult::done;
  }
}

Ending scan_frames(Workspace& w, const SQBASE& header, uint32_t file_size, int handle,
                   Progress& progress, uint32_t* shown) {
  w.frames.count = 0;
  w.frames.free_count = 0;
  const uint32_t sz_sqhdr = header.sz_sqhdr();
  // Room for the messages the header counts, as far as the file can hold
  // them as the message API writes them, is taken at once, so that a sound
  // base needs no growth while it is scanned. When it cannot be had the
  // scan grows the table as it goes.
  const uint64_t most_in_file = file_size / (uint64_t{sz_sqhdr} + kXmsgWrittenSize);
  const uint64_t expected = header.num_msg() < most_in_file ? header.num_msg() : most_in_file;
  (void)reserve_frames(w.host, w.frames, expected);
  FrameRecorder recorder(w.host, w.frames, sz_sqhdr, progress);
  const ScanResult result =
      scan_file(w.host, w.buffers, handle, kSqBaseSize, file_size, sz_sqhdr, recorder);
  *shown = recorder.shown();
  switch (result) {
    case ScanResult::done: return Ending::none;
    case ScanResult::stopped: return recorder.verdict();
    case ScanResult::read_failed: break;
  }
  return Ending::read_error;
}

}  // namespace velmora
