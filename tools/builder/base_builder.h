// Writes Squish bases byte by byte, in memory and to files, for tests, demos
// and benchmarks. A BasePlan describes the frames in file order and the order
// of the chain; layout() places them, links them and fills the header and the
// index so that the base is sound. A test may then change any field or poke
// any byte of the result to make the damage it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "squish/layout.h"

namespace velmora::builder {

// ---- Deterministic pseudo-random numbers ---------------------------------

// A small generator whose sequence is the same on every platform and
// compiler, so that bases made from one seed are identical everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Returns a value in [0, bound); 0 when bound is 0.
  uint32_t below(uint32_t bound);
  // Returns a value in [lo, hi], both included.
  uint32_t between(uint32_t lo, uint32_t hi);

 private:
  uint64_t state_;
};

// ---- DOS stamps -----------------------------------------------------------

// Returns the joined stamp value (date word in the high half, time word in the
// low half) of a calendar date and clock time. Fields are packed as given,
// without range checks, so that odd stamps (day 0, month 13) can be made.
uint32_t dos_stamp(int year, int month, int day, int hour = 0, int minute = 0,
                   int second = 0);

// Returns the seconds from 1970-01-01 00:00:00 of a joined stamp whose
// fields form a valid date (1980 to 2107), with no zone applied.
uint32_t seconds_from_dos_stamp(uint32_t joined);

// Returns the joined stamp of a time given as seconds from 1970-01-01 with no
// zone applied (the inverse of seconds_from_dos_stamp for 1980 to 2107).
uint32_t dos_stamp_from_seconds(uint32_t seconds);

// ---- Message bodies ---------------------------------------------------------

// Readable text of exactly `size` bytes: words, blanks and CR line ends. It
// never holds the bytes 0xAE or 0xAF, so it can hold no frame signature.
std::vector<uint8_t> text_body(size_t size, uint64_t seed);

// `size` random bytes in which every occurrence of the frame signature has
// been broken up, so that the body holds no signature at all.
std::vector<uint8_t> random_body(size_t size, uint64_t seed);

// Writes the four signature bytes 53 44 AE AF at `at` in `body`, followed by
// link fields that fail the scan's acceptance tests (next_frame and
// prev_frame 0xFFFFFFFF), so the scan rejects the candidate. `body` must have
// room for 12 bytes at `at`.
void put_rejected_signature(std::vector<uint8_t>& body, size_t at);

// Writes at `at` in `body` a complete, plausible frame header (signature,
// links 0, frame_type 0, msg_length `msg_length`), as when a message quotes
// a frame; the scan accepts it when sz_sqhdr + 242 bytes from it lie in the
// file. `body` must have room for 28 bytes at `at`.
void put_plausible_frame_header(std::vector<uint8_t>& body, size_t at,
                                uint32_t msg_length = 300);

// ---- The description of a base ---------------------------------------------

// The message held by a frame: its message header fields and its body.
struct Message {
  // Joined DOS stamps (date word high, time word low); 0 leaves the four
  // bytes zero, that is, not set.
  uint32_t date_written = 0;
  uint32_t date_arrived = 0;
  std::string from = "Sysop";
  std::string to = "All";
  std::string subject = "Test";
  // Size of the message header on disk: 238 as the message API writes it,
  // 242 as the format's full record. The two stamps are written only where
  // they fit inside it.
  uint32_t xmsg_size = kXmsgWrittenSize;
  // Control information that starts the body (kludge lines, each begun by
  // byte 1); its length goes into bytes 20-23 of the frame header.
  std::vector<uint8_t> control;
  // The rest of the body, behind the control information.
  std::vector<uint8_t> text;

  // Bytes after the frame header: message header, control, text.
  uint32_t size() const;
};

enum class FrameKind {
  message,  // a message frame linked into the chain
  free,     // a frame on the free list: frame_type 1, msg_length 0
  loose,    // linked into neither list; its links and type come from the frame
};

// One frame, placed in file order behind the frames before it.
struct Frame {
  FrameKind kind = FrameKind::message;
  // For free frames the message is the old content left in place.
  Message msg;
  // frame_type as stored; unset means 0 for messages, 1 for free frames,
  // 0 for loose frames.
  std::optional<uint16_t> frame_type;
  // Bytes set aside behind the message (frame_length - msg_length).
  uint32_t slack = 0;
  // Bytes of filler between the end of the frame before (or the header) and
  // this frame.
  uint32_t gap_before = 0;
  // Values stored in place of the computed ones; the bytes placed in the file
  // do not change, only the header fields do.
  std::optional<uint32_t> frame_length;
  std::optional<uint32_t> msg_length;
  // Links of a loose frame (messages and free frames are linked by layout).
  uint32_t loose_next = 0;
  uint32_t loose_prev = 0;
  // Header word at 26 and, when set, bytes 20-23 (default: control length).
  uint16_t word26 = 0;
  std::optional<uint32_t> word20;
};

enum class ChainOrder {
  file,      // the chain visits message frames in file order
  reverse,   // from the last message frame in the file to the first
  shuffled,  // a permutation drawn from chain_seed
  given,     // the order listed in BasePlan::chain
};

enum class IndexShape {
  full,         // one record per chain message
  short_,       // only the first index_param records
  long_,        // index_param surplus records [0, ffffffff, ffffffff] behind
  out_of_step,  // full, but record index_param (from 0) has a wrong ofs
  empty,        // a file of 0 bytes
  missing,      // no index file at all
};

struct BasePlan {
  uint16_t sz_sqhdr = kSqHdrFieldsSize;
  uint16_t word2 = 0;
  uint32_t skip_msg = 0;
  uint32_t max_msg = 0;
  uint16_t keep_days = 0;
  // The first umsgid given to a chain message; the header's uid is the next
  // one after the last message unless `uid` is set.
  uint32_t first_umsgid = 1;
  std::optional<uint32_t> uid;
  // Written at offset 24 (the API keeps the base's name there).
  std::string name;
  // Fills every carried-over stretch of the header (2-3 aside, which is
  // word2) with bytes that depend on their offset, so that a rewrite that
  // loses or moves one shows.
  bool carried_pattern = false;
  // Frames in file order.
  std::vector<Frame> frames;
  ChainOrder order = ChainOrder::file;
  uint64_t chain_seed = 1;
  // For ChainOrder::given: message numbers (0 = first message frame in file
  // order) in chain order; each message exactly once.
  std::vector<size_t> chain;
  // Free frames are listed in file order, or in reverse when set.
  bool free_reverse = false;
  // Bytes of filler behind the last frame; end_frame stays before them.
  uint32_t tail_gap = 0;
  uint8_t gap_fill = 0xCC;
  uint8_t slack_fill = 0xDD;
  IndexShape index = IndexShape::full;
  size_t index_param = 0;
};

// ---- A laid-out base -----------------------------------------------------

// Where layout() put one frame.
struct Placed {
  FrameKind kind = FrameKind::message;
  uint32_t offset = 0;
  // sz_sqhdr + msg_length as stored: where the message ends.
  uint32_t extent = 0;
  // Bytes the frame occupies in the file from its offset.
  uint32_t physical = 0;
  // Chain position from 1 for messages, 0 otherwise.
  size_t chain_pos = 0;
};

enum class NameCase {
  lower,      // area.sqd, area.sqi (as on Linux)
  upper,      // area.SQD, area.SQI (the stem is kept as given)
  canonical,  // area.SqD, area.SqI
};

class Base {
 public:
  // The data file and index as they stand, damage included.
  const std::vector<uint8_t>& data_bytes() const { return data_; }
  const std::vector<uint8_t>& index_bytes() const { return index_; }
  bool has_index() const { return has_index_; }
  uint16_t sz_sqhdr() const { return sz_sqhdr_; }

  // Frames in file order, as in BasePlan::frames.
  const std::vector<Placed>& frames() const { return frames_; }
  // Frame numbers (into frames()) in chain order, as laid out.
  const std::vector<size_t>& chain() const { return chain_; }
  // Offset of the message at chain position `pos` (from 1).
  uint32_t chain_offset(size_t pos) const;

  // Header fields by their offsets in sqbase::.
  uint32_t header_u32(size_t field) const;
  uint16_t header_u16(size_t field) const;
  void set_header_u32(size_t field, uint32_t v);
  void set_header_u16(size_t field, uint16_t v);

  // Frame header fields by their offsets in sqhdr::, of frame `frame` (file
  // order).
  uint32_t frame_u32(size_t frame, size_t field) const;
  void set_frame_u32(size_t frame, size_t field, uint32_t v);
  void set_frame_u16(size_t frame, size_t field, uint16_t v);

  // Raw damage to the data file. Offsets beyond the end grow the file with
  // zero bytes first.
  void poke_u8(size_t offset, uint8_t v);
  void poke_u32(size_t offset, uint32_t v);
  // Cuts the data file to `length` bytes (or pads it with zero bytes).
  void cut(size_t length);
  // Appends bytes to the data file.
  void append(const std::vector<uint8_t>& bytes);

  // Damage to the index.
  void poke_index_u32(size_t offset, uint32_t v);
  void cut_index(size_t length);
  void set_index(std::vector<uint8_t> bytes);
  void remove_index();

  // Damage to the chain, by chain position (from 1).
  // Sets next_frame of the message at `pos`.
  void break_next(size_t pos, uint32_t value);
  // Sets prev_frame of the message at `pos`.
  void break_prev(size_t pos, uint32_t value);
  // Points next_frame of the message at `from` back at the message at `to`.
  void make_loop(size_t from, size_t to);
  // Takes the message at `pos` out of the chain: its neighbours (and
  // begin_frame or last_frame) are linked around it; the frame stays in the
  // file as a message frame that no link reaches. With `recount`, num_msg
  // and high_msg count only the messages still chained.
  void orphan(size_t pos, bool recount = true);
  // Sets msg_length of frame `frame` so that it ends `bytes` bytes inside
  // the frame behind it in file order.
  void overlap_next(size_t frame, uint32_t bytes = 1);
  // Sets msg_length of frame `frame` so that it ends `bytes` bytes past the
  // end of the data file.
  void past_eof(size_t frame, uint32_t bytes = 1);

  // Writes <dir>/<stem><ext> for the data file and, unless the index is
  // missing, the index. Returns false on any failure.
  [[nodiscard]] bool write_files(const std::string& dir, const std::string& stem,
                                 NameCase name_case = NameCase::lower) const;
  // Writes the two files under the exact names given (index_name ignored when
  // the index is missing).
  [[nodiscard]] bool write_files_named(const std::string& dir,
                                       const std::string& data_name,
                                       const std::string& index_name) const;

 private:
  friend Base layout(const BasePlan& plan);
  size_t chain_frame(size_t pos) const;
  uint8_t* frame_ptr(size_t frame);
  void grow_to(size_t size);

  std::vector<uint8_t> data_;
  std::vector<uint8_t> index_;
  bool has_index_ = true;
  uint16_t sz_sqhdr_ = kSqHdrFieldsSize;
  std::vector<Placed> frames_;
  std::vector<size_t> chain_;
  std::vector<size_t> free_list_;
};

// Places the frames of `plan` in file order, links the chain in the chosen
// order and the free list, and fills the header (num_msg, high_msg,
// begin_frame, last_frame, free_frame, last_free_frame, end_frame, uid and
// the purge values) and the index, so that the base is sound unless the plan
// itself asks for something else (a loose frame, an odd frame_type, a
// length override).
Base layout(const BasePlan& plan);

// ---- Ready-made pieces -------------------------------------------------------

// A message as the API writes it: names and subject chosen from `seed`,
// control lines (MSGID, PID), a text body of about `text_size` bytes, dated
// `written` and arrived a little later.
Message api_message(uint64_t seed, size_t text_size, uint32_t written);

// A plan of `count` messages dated one hour apart from `first` (a joined
// stamp), text bodies of 200 to 2000 bytes, chain in file order.
BasePlan sound_plan(size_t count, uint64_t seed = 1,
                    uint32_t first = dos_stamp(2024, 1, 1, 12, 0, 0));

// Writes `bytes` to `path` in one buffered pass. Returns false on failure.
[[nodiscard]] bool write_file(const std::string& path,
                              const std::vector<uint8_t>& bytes);

// Returns `name` with its ASCII letters folded to lower or upper case.
std::string to_lower_ascii(std::string name);
std::string to_upper_ascii(std::string name);

}  // namespace velmora::builder
