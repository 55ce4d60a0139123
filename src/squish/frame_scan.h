// The frame scan: examines file bytes in large chunks, in file order, and
// hands every acceptable message frame, found by its signature, to a sink:
// the frame table when a data file is read and checked, a comparison with
// the frames written when the bytes of a packed file pass through the
// write buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "squish/workspace.h"
#include "squish/io_buffers.h"
#include "squish/layout.h"
#include "squish/progress.h"

namespace velmora {

// Result of a sink that may end the scan.
enum class [[nodiscard]] Step { go_on, ended };

// Receives the acceptable message frames a scan finds, in ascending
// offset: the frame's header fields, and where it stands in the bytes fed
// (its frame header and message header behind it) and in the file; and,
// in the same order, the frame headers of the free type (unless the scan
// hands every signature to frame()).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Step frame(const SQHDR& header, const uint8_t* frame, uint32_t offset) = 0;
  virtual Step free_frame(const SQHDR& /*header*/, uint32_t /*offset*/) { return Step::go_on; }
};

// The scan's search over file bytes that come in chunks, in file order,
// each in a buffer with kBufferLead bytes of room before it. A candidate
// frame is examined once its frame header and message header lie in the
// bytes given (at the end of the file the message header as the API writes
// it is enough); the bytes from the first candidate that may run on into
// the next chunk are kept and put in front of that chunk, so the frames
// found do not depend on where the chunks end.
class FrameScanner {
 public:
  // Scans a file `file_size` bytes long with the frame header size
  // `sz_sqhdr`, from file offset `start`; hands the acceptable frames to
  // `sink`, or, with `every_signature`, every frame header that bears the
  // signature, for the sink to judge.
  FrameScanner(FrameSink& sink, uint64_t start, uint32_t file_size, uint32_t sz_sqhdr,
               bool every_signature = false);

  // Examines the next `n` bytes of the file, at `chunk`; the kBufferLead
  // bytes before it are overwritten. Step::ended once the sink has ended
  // the scan: later chunks are not examined.
  Step feed(uint8_t* chunk, size_t n);

  // The file offset of the next byte to be fed.
  uint64_t position() const { return position_; }

 private:
  // Ends the scan: later chunks are not examined.
  Step end() {
    ended_ = true;
    return Step::ended;
  }

  // The most bytes a chunk leaves for the next: less than one frame header
  // and message header.
  static constexpr size_t kMaxCarry = kMaxSqHdrSize + kXmsgSize;
  static_assert(kMaxCarry <= kBufferLead, "the carry goes in front of a chunk");

  FrameSink& sink_;
  uint64_t position_;
  uint32_t file_size_;
  uint32_t sz_sqhdr_;
  bool every_signature_;
  bool ended_ = false;
  size_t carry_ = 0;
  uint8_t carried_[kMaxCarry];
};

enum class [[nodiscard]] ScanResult { done, stopped, read_failed };

// Scans the file `handle`, `file_size` bytes long with the frame header
// size `sz_sqhdr`, from offset `start` to its end, reading it through the
// read buffer a buffer's worth at a time; `every_signature` as for
// FrameScanner.
ScanResult scan_file(Host& host, IoBuffers& buffers, int handle, uint64_t start,
                     uint32_t file_size, uint32_t sz_sqhdr, FrameSink& sink,
                     bool every_signature = false);

// Fills the frame table from the data file `handle`, `file_size` bytes long
// with the header `header`, after its header: a row for every candidate
// that passes the acceptance tests, and a note of every frame header of
// the free type (free_chain.h). Tells `progress` of every 16th candidate
// until one begins inside the candidate before it (it may be text inside a
// message, which only the chain check can tell); *shown is the number of
// candidates told of then, or all of them. Anything but Ending::none: the
// file is no sound base (read_error, or too_many_messages with the table's
// count).
Ending scan_frames(Workspace& work, const SQBASE& header, uint32_t file_size, int handle,
                   Progress& progress, uint32_t* shown);

// Fills the frame table's next row (row `count`) with the offset, links and
// length of the frame at `offset`, first growing the table when it is
// full; `count` is not advanced. False when the table cannot grow.
[[nodiscard]] bool fill_next_row(Host& host, FrameTable& table, const SQHDR& header,
                                 uint32_t offset);

// The message's time: the later of its two stamps, 0 when neither is set.
uint32_t frame_time(const uint8_t* frame, uint32_t sz_sqhdr);

}  // namespace velmora
