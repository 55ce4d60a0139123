// The Squish data file and index file layouts: the base header SQBASE, the
// frame header SQHDR, the two stamps of the message header XMSG, the index
// record SQIDX, and the DOS date and time stamp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "squish/byte_order.h"

namespace velmora {

// ---- SQBASE: 256 bytes at offset 0 of the data file ----------------------

inline constexpr size_t kSqBaseSize = 256;

// Offsets of the fields this tool reads or writes; every other byte is
// carried over unchanged.
namespace sqbase {
inline constexpr size_t len = 0;
inline constexpr size_t num_msg = 4;
inline constexpr size_t high_msg = 8;
inline constexpr size_t skip_msg = 12;
inline constexpr size_t uid = 20;
inline constexpr size_t begin_frame = 104;
inline constexpr size_t last_frame = 108;
inline constexpr size_t free_frame = 112;
inline constexpr size_t last_free_frame = 116;
inline constexpr size_t end_frame = 120;
inline constexpr size_t max_msg = 124;
inline constexpr size_t keep_days = 128;
inline constexpr size_t sz_sqhdr = 130;
}  // namespace sqbase

// Largest frame header size a sound base may declare.
inline constexpr uint32_t kMaxSqHdrSize = 1024;

// The base header, as the 256 bytes of the file; fields are decoded on
// access so that every carried-over byte stays exactly as read.
struct SQBASE {
  uint8_t bytes[kSqBaseSize] = {};

  uint16_t len() const { return get_u16le(bytes + sqbase::len); }
  uint32_t num_msg() const { return get_u32le(bytes + sqbase::num_msg); }
  uint32_t high_msg() const { return get_u32le(bytes + sqbase::high_msg); }
  uint32_t skip_msg() const { return get_u32le(bytes + sqbase::skip_msg); }
  uint32_t uid() const { return get_u32le(bytes + sqbase::uid); }
  uint32_t begin_frame() const { return get_u32le(bytes + sqbase::begin_frame); }
  uint32_t last_frame() const { return get_u32le(bytes + sqbase::last_frame); }
  uint32_t free_frame() const { return get_u32le(bytes + sqbase::free_frame); }
  uint32_t last_free_frame() const { return get_u32le(bytes + sqbase::last_free_frame); }
  uint32_t end_frame() const { return get_u32le(bytes + sqbase::end_frame); }
  uint32_t max_msg() const { return get_u32le(bytes + sqbase::max_msg); }
  uint16_t keep_days() const { return get_u16le(bytes + sqbase::keep_days); }
  uint16_t sz_sqhdr() const { return get_u16le(bytes + sqbase::sz_sqhdr); }

  void set_u32(size_t offset, uint32_t v) { put_u32le(bytes + offset, v); }
};
static_assert(sizeof(SQBASE) == kSqBaseSize);

// ---- SQHDR: the first sz_sqhdr bytes of every frame -------------------------

inline constexpr uint32_t kSqHdrId = 0xAFAE4453;  // bytes 53 44 AE AF
inline constexpr uint8_t kSqHdrIdLastByte = 0xAF;
// The fixed fields occupy the first 28 bytes, read at their places whatever
// sz_sqhdr says.
inline constexpr size_t kSqHdrFieldsSize = 28;

namespace sqhdr {
inline constexpr size_t id = 0;
inline constexpr size_t next_frame = 4;
inline constexpr size_t prev_frame = 8;
inline constexpr size_t frame_length = 12;
inline constexpr size_t msg_length = 16;
inline constexpr size_t frame_type = 24;
}  // namespace sqhdr

// frame_type of a frame that holds a message.
inline constexpr uint16_t kFrameTypeMessage = 0;

// ---- XMSG: the message header at sz_sqhdr bytes into a frame --------------

// Size of the message header as the scan requires it inside the file.
inline constexpr uint32_t kXmsgSize = 242;
// Size of the message header as the message API writes it; enough at the
// very end of the file.
inline constexpr uint32_t kXmsgWrittenSize = 238;

namespace xmsg {
inline constexpr size_t date_written = 164;
inline constexpr size_t date_arrived = 168;
}  // namespace xmsg

// Joins a stamp's date word (high half) and time word (low half) as stored
// in four file bytes, date word first.
inline uint32_t join_dos_stamp(const uint8_t* p) {
  return (static_cast<uint32_t>(get_u16le(p)) << 16) | get_u16le(p + 2);
}

// ---- SQIDX: one 12-byte record per message in the index file --------------

inline constexpr size_t kSqIdxSize = 12;

namespace sqidx {
inline constexpr size_t ofs = 0;
inline constexpr size_t umsgid = 4;
inline constexpr size_t hash = 8;
}  // namespace sqidx

}  // namespace velmora
