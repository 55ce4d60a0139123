#include "squish/leftover_content.h"

#include <algorithm>
#include <cstring>

#include "squish/byte_order.h"
#include "squish/io_buffers.h"
#include "squish/layout.h"

namespace velmora {

namespace {

// A file seen through one buffer: the bytes asked for are read from where
// they begin, a buffer's worth at once, when they are not in view already.
class FileWindow {
 public:
  FileWindow(Host& host, int handle, uint64_t size, uint8_t* buffer)
      : host_(host), handle_(handle), size_(size), buffer_(buffer) {}

  // The `n` bytes (at most kBufferSize) at `offset`, or null when they are
  // not all in the file or cannot be read.
  const uint8_t* at(uint64_t offset, size_t n) {
    if (offset + n > size_) return nullptr;
    if (offset < start_ || offset + n > start_ + held_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, size_ - offset));
      size_t got = 0;
      held_ = 0;
      if (host_.read_at(handle_, buffer_, want, offset, &got) != HostStatus::ok || got < n) {
        return nullptr;
      }
      start_ = offset;
      held_ = got;
    }
    return buffer_ + (offset - start_);
  }

 private:
  Host& host_;
  int handle_;
  uint64_t size_;
  uint8_t* buffer_;
  uint64_t start_ = 0;
  size_t held_ = 0;
};

// Sorts the UMSGID fields of the data file's messages, each with its row in
// the low half, into the table's room for sorting UMSGIDs; *count gets how
// many. The rows ascend by offset, so the data file is read front to back.
// False when it cannot be read.
bool sort_own(Workspace& w, const BaseState& b, OwnRows own, uint64_t* count) {
  FrameTable& t = w.frames;
  *count = 0;
  if (own == OwnRows::none) return true;
  FileWindow file(w.host, b.data_handle(), b.file_size, w.buffers.read_buffer);
  const uint64_t field = uint64_t{b.header.sz_sqhdr()} + xmsg::umsgid;
  for (uint32_t row = 0; row < t.count; ++row) {
    if (own == OwnRows::chain && !t.placed[row]) continue;
    const uint64_t at = t.offset[row] + field;
    // A frame cut off by the end of the file is no message to find.
    if (at + sizeof(uint32_t) > b.file_size) continue;
    const uint8_t* bytes = file.at(at, sizeof(uint32_t));
    if (bytes == nullptr) return false;
    t.umsgid_order[(*count)++] = (uint64_t{get_u32le(bytes)} << 32) | row;
  }
  std::sort(t.umsgid_order, t.umsgid_order + *count);
  return true;
}

// A message of the leftover: its UMSGID field, its msg_length, and the
// bytes of it that the leftover holds (`present` of them, at `start`).
struct LeftoverMessage {
  uint32_t umsgid;
  uint32_t length;
  uint64_t start;
  uint64_t present;
};

// Whether the data file's message at `row` holds the leftover message's
// bytes, compared a buffer at a time.
bool same_bytes(Workspace& w, const BaseState& b, FileWindow& leftover, uint32_t row,
                const LeftoverMessage& m) {
  const FrameTable& t = w.frames;
  const uint64_t own = uint64_t{t.offset[row]} + b.header.sz_sqhdr();
  if (t.length[row] != m.length || own + m.present > b.file_size) return false;
  uint8_t* const buffer = w.buffers.write_buffers[0];
  for (uint64_t done = 0; done < m.present;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBufferSize, m.present - done));
    const uint8_t* theirs = leftover.at(m.start + done, n);
    size_t got = 0;
    if (theirs == nullptr ||
        w.host.read_at(b.data_handle(), buffer, n, own + done, &got) != HostStatus::ok ||
        got != n || std::memcmp(theirs, buffer, n) != 0) {
      return false;
    }
    done += n;
  }
  return true;
}

// Whether a message of the data file, among the `count` sorted, holds the
// leftover message under the same UMSGID.
bool stands_in_own(Workspace& w, const BaseState& b, uint64_t count, FileWindow& leftover,
                   const LeftoverMessage& m) {
  const uint64_t* const order = w.frames.umsgid_order;
  const uint64_t key = uint64_t{m.umsgid} << 32;
  for (const uint64_t* at = std::lower_bound(order, order + count, key);
       at != order + count && (*at >> 32) == m.umsgid; ++at) {
    if (same_bytes(w, b, leftover, static_cast<uint32_t>(*at), m)) return true;
  }
  return false;
}

// Whether no frame header's signature stands in the file from `from` on:
// then no message does either.
bool no_signature_from(FileWindow& file, uint64_t size, uint64_t from) {
  uint8_t signature[sizeof(uint32_t)];
  put_u32le(signature, kSqHdrId);
  for (uint64_t pos = from; pos + sizeof signature <= size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBufferSize, size - pos));
    const uint8_t* bytes = file.at(pos, n);
    if (bytes == nullptr) return false;
    for (const uint8_t* at = bytes; at + sizeof signature <= bytes + n; ++at) {
      at = static_cast<const uint8_t*>(std::memchr(at, signature[0], bytes + n - at));
      if (at == nullptr) break;
      if (at + sizeof signature <= bytes + n && std::memcmp(at, signature, sizeof signature) == 0) {
        return false;
      }
    }
    if (pos + n >= size) break;
    pos += n - (sizeof signature - 1);  // a signature across the end is found in the next
  }
  return true;
}

// What the leftover holds from `pos` on, where it does not read as a pack
// writes frames: nothing when no frame header's signature stands there.
LeftoverContent unreadable_from(FileWindow& file, uint64_t size, uint64_t pos) {
  return no_signature_from(file, size, pos) ? LeftoverContent::held : LeftoverContent::more;
}

// Walks the leftover's frames, back to back from its header on, and finds
// each message in the data file.
LeftoverContent walk(Workspace& w, const BaseState& b, uint64_t count, FileWindow& file,
                     uint64_t size) {
  const uint8_t* head = file.at(0, kSqBaseSize);
  if (head == nullptr) return LeftoverContent::more;
  SQBASE h;
  std::memcpy(h.bytes, head, kSqBaseSize);
  const uint32_t sz = h.sz_sqhdr();
  if (h.len() != kSqBaseSize || sz > kMaxSqHdrSize ||
      (h.begin_frame() != 0 && h.begin_frame() != kSqBaseSize)) {
    return unreadable_from(file, size, 0);
  }
  const size_t head_bytes = std::max<size_t>(kSqHdrFieldsSize, sz + kXmsgWrittenSize);
  for (uint64_t pos = kSqBaseSize; pos < size;) {
    // Cut off before its message header is whole: no message.
    if (pos + head_bytes > size) return LeftoverContent::held;
    const uint8_t* frame = file.at(pos, head_bytes);
    if (frame == nullptr) return LeftoverContent::more;
    const SQHDR fh = SQHDR::decode(frame);
    if (fh.id != kSqHdrId || fh.frame_type != kFrameTypeMessage ||
        fh.msg_length < kXmsgWrittenSize || fh.frame_length < fh.msg_length) {
      return unreadable_from(file, size, pos);
    }
    const uint64_t start = pos + sz;
    const LeftoverMessage m{get_u32le(frame + sz + xmsg::umsgid), fh.msg_length, start,
                            std::min<uint64_t>(fh.msg_length, size - start)};
    if (!stands_in_own(w, b, count, file, m)) return LeftoverContent::more;
    pos = start + fh.frame_length;
  }
  return LeftoverContent::held;
}

}  // namespace

LeftoverContent compare_leftover(Workspace& w, const BaseState& b, OwnRows own, int leftover) {
  FileInfo info;
  if (w.host.file_info(leftover, &info) != HostStatus::ok) return LeftoverContent::more;
  // Shorter than a header: cut off before any message.
  if (info.size < kSqBaseSize) return LeftoverContent::held;
  uint64_t count = 0;
  if (!sort_own(w, b, own, &count)) return LeftoverContent::more;
  FileWindow file(w.host, leftover, info.size, w.buffers.read_buffer);
  return walk(w, b, count, file, info.size);
}

}  // namespace velmora
