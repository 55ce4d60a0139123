// The packed data file: a new header, then the kept frames in chain order,
// back to back, each cut to the bytes its message uses, gathered in the
// write buffers so that the file receives large writes.
#include <cstring>

#include "squish/packing.h"

namespace velmora {

namespace {

constexpr uint32_t kSectorSize = 512;

// The output batching over the run's write buffers.
struct WriteBehind {
  int current = 0;    // the buffer being filled
  size_t fill = 0;    // bytes in it
  uint64_t at = kSqBaseSize;  // where the first gathered byte goes in the file
};

bool write_whole(Host& host, int handle, const uint8_t* bytes, size_t n, uint64_t offset) {
  size_t put = 0;
  return host.write_at(handle, bytes, n, offset, &put) == HostStatus::ok && put == n;
}

// Writes out the full buffers before the current one, in order.
bool write_full_buffers(Engine& e, WriteBehind& wb, int handle, int count) {
  for (int i = 0; i < count; ++i) {
    if (!write_whole(e.host, handle, e.buffers.write_buffers[i], kBufferSize, wb.at)) return false;
    wb.at += kBufferSize;
  }
  return true;
}

// Gathers `n` bytes; a buffer that fills is written only once every buffer
// is full and more bytes must go in.
bool write_behind(Engine& e, WriteBehind& wb, int handle, const uint8_t* bytes, size_t n) {
  IoBuffers& buffers = e.buffers;
  for (;;) {
    if (wb.current == buffers.write_buffer_count) {
      if (!write_full_buffers(e, wb, handle, buffers.write_buffer_count)) return false;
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
    ++wb.current;
    wb.fill = 0;
  }
}

bool finish_write_behind(Engine& e, WriteBehind& wb, int handle) {
  if (!write_full_buffers(e, wb, handle, wb.current)) return false;
  if (wb.fill != 0 &&
      !write_whole(e.host, handle, e.buffers.write_buffers[wb.current], wb.fill, wb.at)) {
    return false;
  }
  wb.current = 0;
  wb.fill = 0;
  return true;
}

// Sets the header's chain fields for the kept frames, from the table alone.
void set_packed_header(Engine& e) {
  const FrameTable& t = *e.frames;
  SQBASE& h = e.header;
  const uint32_t sz_sqhdr = h.sz_sqhdr();
  uint32_t position = kSqBaseSize;
  uint32_t last = 0;
  for (uint32_t k = 1; k <= t.count; ++k) {
    if (t.chain[k] == dropped) continue;
    last = position;
    position += sz_sqhdr + t.length[t.chain[k]];
  }
  h.set_u32(sqbase::num_msg, e.kept);
  h.set_u32(sqbase::high_msg, e.kept);
  h.set_u32(sqbase::begin_frame, e.kept != 0 ? kSqBaseSize : 0);
  h.set_u32(sqbase::last_frame, last);
  h.set_u32(sqbase::free_frame, 0);
  h.set_u32(sqbase::last_free_frame, 0);
  h.set_u32(sqbase::end_frame, position);
}

// Compares the frames a scan of the packed file finds with the frames that
// were written: the same offsets, lengths and times, nothing more and
// nothing less. A frame whose message is shorter than a message header, or
// a quoted frame header that moves into view, would otherwise make a base
// that checked sound come out of its pack as damaged.
class PackedFrameCheck final : public FrameSink {
 public:
  explicit PackedFrameCheck(Engine& e) : e_(e) {}

  Step frame(const uint8_t* frame, uint32_t offset) override {
    const FrameTable& t = *e_.frames;
    while (position_ <= t.count && t.chain[position_] == dropped) ++position_;
    if (position_ > t.count) return mismatch();
    const auto row = static_cast<uint32_t>(t.chain[position_]);
    if (offset != t.prev[row] || get_u32le(frame + sqhdr::msg_length) != t.length[row] ||
        frame_time(frame, e_.header.sz_sqhdr()) != t.time[row]) {
      return mismatch();
    }
    ++position_;
    ++found_;
    return Step::go_on;
  }

  bool matches() const { return !mismatch_ && found_ == e_.kept; }

 private:
  Step mismatch() {
    mismatch_ = true;
    return Step::ended;
  }

  Engine& e_;
  uint32_t position_ = 1;
  uint32_t found_ = 0;
  bool mismatch_ = false;
};

// Scans the packed file as a check would. Returns the failure's message,
// or null when the file holds exactly the frames written.
const char* verify_packed_file(Engine& e, PackState& state) {
  PackedFrameCheck check(e);
  if (scan_file(e, state.data_temp.handle(), kSqBaseSize, e.header.end_frame(), check) ==
      ScanResult::read_failed) {
    return "read error  \n";
  }
  return check.matches() ? nullptr : "verify error\n";
}

}  // namespace

Step write_packed_data_file(Engine& e, PackState& state) {
  Host& host = e.host;
  FrameTable& t = *e.frames;
  console_print(host, "\b> %5u: SQD ", e.kept);
  // A file left under the temporary name by an earlier run is stale here:
  // the data file and its index are what the base is.
  if (!state.data_temp.create(e.data_temp_path, e.data_handle())) {
    return give_up_pack(e, state, "create error\n");
  }
  const int temp = state.data_temp.handle();
  set_packed_header(e);
  if (!write_whole(host, temp, e.header.bytes, kSqBaseSize, 0)) {
    return give_up_pack(e, state, "write error \n");
  }

  const uint32_t sz_sqhdr = e.header.sz_sqhdr();
  uint8_t* buffer = e.buffers.read_buffer;
  WriteBehind wb;
  uint32_t position = kSqBaseSize;
  uint32_t previous = 0;
  uint32_t number = 1;
  uint32_t copied = 0;
  // The last kept position, to know which frame ends the chain.
  uint32_t last_kept = 0;
  for (uint32_t k = t.count; k >= 1; --k) {
    if (t.chain[k] != dropped) {
      last_kept = k;
      break;
    }
  }
  for (uint32_t k = 1; k <= t.count; ++k) {
    if (t.chain[k] == dropped) continue;
    const auto row = static_cast<uint32_t>(t.chain[k]);
    if (copied % 16 == 0 && !e.options.quiet) {
      console_print(host, "%5u -> %5u\b\b\b\b\b\b\b\b\b\b\b\b\b\b", k, number);
    }
    ++copied;
    // Whole sectors from the one that holds the frame's first byte.
    const uint32_t span = sz_sqhdr + t.length[row];
    const uint32_t lead = t.offset[row] % kSectorSize;
    const size_t wanted = (size_t{span} + lead) / kSectorSize * kSectorSize + kSectorSize;
    size_t got = 0;
    if (host.read_at(e.data_handle(), buffer, wanted, t.offset[row] - lead, &got) != HostStatus::ok ||
        got < size_t{span} + lead) {
      return give_up_pack(e, state, "read error  \n");
    }
    uint8_t* frame = buffer + lead;
    t.prev[row] = position;
    put_u32le(frame + sqhdr::frame_length, t.length[row]);
    put_u32le(frame + sqhdr::prev_frame, previous);
    put_u32le(frame + sqhdr::next_frame, k == last_kept ? 0 : position + span);
    if (!write_behind(e, wb, temp, frame, span)) {
      return give_up_pack(e, state, "write error \n");
    }
    previous = position;
    position += span;
    ++number;
  }
  if (!finish_write_behind(e, wb, temp)) {
    return give_up_pack(e, state, "write error \n");
  }
  if (const char* failure = verify_packed_file(e, state)) return give_up_pack(e, state, failure);
  console_print(host, "done - ");
  return Step::go_on;
}

}  // namespace velmora
