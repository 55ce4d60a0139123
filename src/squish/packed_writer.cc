// The frames are read through the read buffer in runs of consecutive file
// bytes, gathered in the write buffers so that the file receives large
// writes, and scanned there as a check would scan the packed file.
#include "squish/packed_writer.h"

#include <cstring>

#include "squish/frame_scan.h"
#include "squish/host_failure.h"
#include "squish/progress.h"

namespace velmora {

namespace {

constexpr uint32_t kSectorSize = 512;
// The most bytes between two frames that one read takes in to bring both;
// a read of their own costs about as much as copying this many.
constexpr uint64_t kRunGap = 16384;

// A frame is read from the sector its first byte is in: the largest one
// and the start of its sector fit the read buffer, and its header fields
// fit behind the buffer's end when it ends there.
static_assert(kFrameExtentLimit + kSectorSize <= kBufferSize);
static_assert(kSqHdrFieldsSize <= kBufferTail);

// The output batching over the run's write buffers. Each buffer, once it
// holds its final bytes, is also handed to the scan that verifies the
// packed file, so the bytes are scanned in file order as they are written.
struct WriteBehind {
  explicit WriteBehind(FrameScanner& s) : verify(s) {}
  FrameScanner& verify;
  int current = 0;    // the buffer being filled
  size_t fill = 0;    // bytes in it
  uint64_t at = kSqBaseSize;  // where the first gathered byte goes in the file
};

// How the disk is to take a written stretch.
enum class Disk {
  // Started on it at once: the file is larger than the buffers, so that
  // the flush before the renames finds little left to wait for.
  start,
  // Left to the flush, which takes the last bytes of every file it flushes
  // together: started file by file, the small files of many bases would go
  // to the disk in as many small writes.
  with_flush,
};

// Writes a stretch of gathered bytes.
bool write_stretch(Workspace& w, WriteBehind& wb, int handle, const uint8_t* bytes, size_t n,
                   Disk disk) {
  if (!write_whole_at(w.host, handle, bytes, n, wb.at)) return false;
  if (disk == Disk::start) (void)w.host.start_writeback(handle, wb.at, n);
  wb.at += n;
  return true;
}

// Writes out the full buffers before the current one, in order.
bool write_full_buffers(Workspace& w, WriteBehind& wb, int handle, int count, Disk disk) {
  for (int i = 0; i < count; ++i) {
    if (!write_stretch(w, wb, handle, w.buffers.write_buffers[i], kBufferSize, disk)) {
      return false;
    }
  }
  return true;
}

// Gathers `n` bytes; a buffer that fills is written only once every buffer
// is full and more bytes must go in.
bool write_behind(Workspace& w, WriteBehind& wb, int handle, const uint8_t* bytes, size_t n) {
  IoBuffers& buffers = w.buffers;
  for (;;) {
    if (wb.current == buffers.write_buffer_count) {
      if (!write_full_buffers(w, wb, handle, buffers.write_buffer_count, Disk::start)) {
        return false;
      }
      wb.current = 0;
      wb.fill = 0;
    }
    const size_t room = kBufferSize - wb.fill;
    if (room >= n) {
      std::memcpy(buffers.write_buffers[wb.current] + wb.fill, bytes, n);
      wb.fill += n;
      return true;
    }
    std::memcpy(buffers.write_buffers[wb.current] + wb.fill, bytes, room);
    bytes += room;
    n -= room;
    // The full buffer's bytes are final; a mismatch is reported once the
    // copy is done.
    (void)wb.verify.feed(buffers.write_buffers[wb.current], kBufferSize);
    ++wb.current;
    wb.fill = 0;
  }
}

bool finish_write_behind(Workspace& w, WriteBehind& wb, int handle) {
  if (wb.fill != 0) (void)wb.verify.feed(w.buffers.write_buffers[wb.current], wb.fill);
  if (!write_full_buffers(w, wb, handle, wb.current, Disk::with_flush)) return false;
  if (wb.fill != 0 && !write_stretch(w, wb, handle, w.buffers.write_buffers[wb.current], wb.fill,
                                     Disk::with_flush)) {
    return false;
  }
  wb.current = 0;
  wb.fill = 0;
  return true;
}

// The data file's bytes in the read buffer: `length` bytes from file
// offset `start`, a multiple of the sector size.
struct ReadWindow {
  uint64_t start = 0;
  size_t length = 0;
};

// The frame of chain position k in the read buffer, or null when it cannot
// be read whole. A frame outside the window refills it from the sector that
// holds the frame's first byte, as far as the kept frames that follow in
// chain order lie within one buffer from there with gaps of at most
// kRunGap between them: a base in file order is read a buffer at a time, a
// shuffled one a frame at a time.
uint8_t* frame_in_window(Workspace& w, const BaseState& b, ReadWindow& window, uint32_t k) {
  const FrameTable& t = w.frames;
  const uint32_t sz_sqhdr = b.header.sz_sqhdr();
  const auto row = static_cast<uint32_t>(t.chain[k]);
  const uint64_t offset = t.offset[row];
  const uint64_t end = offset + sz_sqhdr + t.length[row];
  if (offset < window.start || end > window.start + window.length) {
    const uint64_t start = offset - offset % kSectorSize;
    const uint64_t limit = start + kBufferSize;
    uint64_t run_end = end;
    for (uint32_t j = k + 1; j <= t.count; ++j) {
      if (t.chain[j] == dropped) continue;
      const auto next = static_cast<uint32_t>(t.chain[j]);
      const uint64_t next_end = uint64_t{t.offset[next]} + sz_sqhdr + t.length[next];
      if (t.offset[next] < start || next_end > limit || t.offset[next] > run_end + kRunGap) break;
      if (next_end > run_end) run_end = next_end;
    }
    const size_t wanted = (run_end - start + kSectorSize - 1) / kSectorSize * kSectorSize;
    size_t got = 0;
    window.start = start;
    window.length = 0;
    if (w.host.read_at(b.data_handle(), w.buffers.read_buffer, wanted, start, &got) !=
            HostStatus::ok ||
        got < end - start) {
      return nullptr;
    }
    window.length = got;
  }
  return w.buffers.read_buffer + (offset - window.start);
}

// Sets the header's chain fields for the kept frames, from the table alone.
void set_packed_header(const FrameTable& t, BaseState& b) {
  SQBASE& h = b.header;
  const uint32_t sz_sqhdr = h.sz_sqhdr();
  uint32_t position = kSqBaseSize;
  uint32_t last = 0;
  for (uint32_t k = 1; k <= t.count; ++k) {
    if (t.chain[k] == dropped) continue;
    last = position;
    position += sz_sqhdr + t.length[t.chain[k]];
  }
  h.set_num_msg(b.kept);
  h.set_high_msg(b.kept);
  h.set_begin_frame(b.kept != 0 ? kSqBaseSize : 0);
  h.set_last_frame(last);
  h.set_free_frame(0);
  h.set_last_free_frame(0);
  h.set_end_frame(position);
}

// Compares the frames a scan of the packed bytes finds with the frames that
// were written: the same offsets, lengths and times, nothing more and
// nothing less. A frame whose message is shorter than a message header
// would otherwise make a base that checked sound come out of its pack as
// damaged. A frame header inside the message of the frame written before
// it is text, as a check of the packed file takes it.
class PackedFrameCheck final : public FrameSink {
 public:
  PackedFrameCheck(const FrameTable& t, const BaseState& b) : t_(t), b_(b) {}

  Step frame(const SQHDR& header, const uint8_t* frame, uint32_t offset) override {
    const FrameTable& t = t_;
    if (offset < text_end_) return Step::go_on;
    while (position_ <= t.count && t.chain[position_] == dropped) ++position_;
    if (position_ > t.count) return mismatch();
    const auto row = static_cast<uint32_t>(t.chain[position_]);
    if (offset != t.new_offset[row] || header.msg_length != t.length[row] ||
        frame_time(frame, b_.header.sz_sqhdr()) != t.time[row]) {
      return mismatch();
    }
    ++position_;
    ++found_;
    text_end_ = uint64_t{offset} + b_.header.sz_sqhdr() + header.msg_length;
    return Step::go_on;
  }

  bool matches() const { return !mismatch_ && found_ == b_.kept; }

 private:
  Step mismatch() {
    mismatch_ = true;
    return Step::ended;
  }

  const FrameTable& t_;
  const BaseState& b_;
  uint32_t position_ = 1;
  uint32_t found_ = 0;
  bool mismatch_ = false;
  uint64_t text_end_ = 0;  // where the message of the frame matched last ends
};

// The last kept chain position, which ends the packed chain; 0 when none
// is kept.
uint32_t last_kept_position(const FrameTable& t) {
  for (uint32_t k = t.count; k >= 1; --k) {
    if (t.chain[k] != dropped) return k;
  }
  return 0;
}

// Copies the kept frames in chain order into the temporary data file
// `temp`, relinked and cut to their messages, through the write buffers,
// whose bytes `wb` hands to the verifying scan; leaves each kept row's new
// offset in its `new_offset`; tells `progress` of every 16th frame copied.
// Ending::none, or the failure.
Ending copy_kept_frames(Workspace& w, const BaseState& b, int temp, WriteBehind& wb,
                        Progress& progress) {
  FrameTable& t = w.frames;
  const uint32_t sz_sqhdr = b.header.sz_sqhdr();
  const uint32_t last_kept = last_kept_position(t);
  ReadWindow window;
  uint32_t position = kSqBaseSize;
  uint32_t previous = 0;
  uint32_t number = 1;
  uint32_t copied = 0;
  for (uint32_t k = 1; k <= t.count; ++k) {
    if (t.chain[k] == dropped) continue;
    const auto row = static_cast<uint32_t>(t.chain[k]);
    if (copied % 16 == 0) progress.copying(k, number);
    ++copied;
    const uint32_t span = sz_sqhdr + t.length[row];
    uint8_t* frame = frame_in_window(w, b, window, k);
    if (frame == nullptr) return Ending::copy_read_error;
    t.new_offset[row] = position;
    // What an index record made for the message takes from its header,
    // read before the frame header is rewritten (a small sz_sqhdr lets the
    // two share bytes). A message shorter than the header the message API
    // writes has none of its own.
    const XmsgIdentity identity = t.length[row] >= kXmsgWrittenSize
                                      ? XmsgIdentity::decode(frame + sz_sqhdr)
                                      : XmsgIdentity{};
    t.stored_umsgid[row] = identity.umsgid;
    t.to_hash[row] = identity.hash;
    // Relinked, its allotment cut to its message; every other byte of the
    // frame header stays as it was.
    SQHDR header = SQHDR::decode(frame);
    header.frame_length = t.length[row];
    header.prev_frame = previous;
    header.next_frame = k == last_kept ? 0 : position + span;
    header.encode(frame);
    if (!write_behind(w, wb, temp, frame, span)) return Ending::write_error;
    previous = position;
    position += span;
    ++number;
  }
  if (!finish_write_behind(w, wb, temp)) return Ending::write_error;
  return Ending::none;
}

}  // namespace

void place_packed_frames(FrameTable& t, BaseState& b, Progress& progress) {
  progress.pack_begins(b.kept);
  set_packed_header(t, b);
  const uint32_t sz_sqhdr = b.header.sz_sqhdr();
  uint32_t position = kSqBaseSize;
  uint32_t number = 1;
  for (uint32_t k = 1; k <= t.count; ++k) {
    if (t.chain[k] == dropped) continue;
    const auto row = static_cast<uint32_t>(t.chain[k]);
    if ((number - 1) % 16 == 0) progress.copying(k, number);
    t.new_offset[row] = position;
    // The message headers are not read: a made record would number from
    // the header's uid.
    t.stored_umsgid[row] = 0;
    t.to_hash[row] = 0;
    position += sz_sqhdr + t.length[row];
    ++number;
  }
}

Ending write_packed_data_file(Workspace& w, BaseState& b, TempFile& data_temp,
                              Progress& progress) {
  Host& host = w.host;
  progress.pack_begins(b.kept);
  // A file left under the temporary name by an earlier run is stale here:
  // the data file and its index are what the base is.
  if (!data_temp.create(b.files.data_temp, b.data_handle())) {
    return failure_ending(data_temp.failure(), Ending::create_error);
  }
  const int temp = data_temp.handle();
  set_packed_header(w.frames, b);
  if (!write_whole_at(host, temp, b.header.bytes, kSqBaseSize, 0)) return Ending::write_error;
  // The packed file is scanned as a check would scan it, as it is written.
  PackedFrameCheck check(w.frames, b);
  FrameScanner verify(check, kSqBaseSize, b.header.end_frame(), b.header.sz_sqhdr());
  WriteBehind wb(verify);
  if (const Ending failure = copy_kept_frames(w, b, temp, wb, progress); failure != Ending::none) {
    return failure;
  }
  if (!check.matches()) return Ending::verify_error;
  progress.data_written();
  return Ending::none;
}

}  // namespace velmora
