// The Squish data file and index file layouts: the base header SQBASE, the
// frame header SQHDR, the message header XMSG with its two stamps, the DOS
// date and time stamp, and the index record SQIDX.
//
// Each record has its size, the offsets of its fields, and a decode/encode
// pair (SQBASE: accessors on its bytes), so that no step does arithmetic on
// the bytes of a buffer. Integers are little-endian, read and written byte
// by byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "squish/byte_order.h"
#include "text/ascii.h"

namespace velmora {

// ---- SQBASE: 256 bytes at offset 0 of the data file ----------------------

inline constexpr size_t kSqBaseSize = 256;

// Offsets of the fields. The engine reads or writes those with a name in
// the format; every other byte (the word at 2, the stretches 16-19, 24-103
// and 132-255) is carried over unchanged.
namespace sqbase {
inline constexpr size_t len = 0;
inline constexpr size_t word2 = 2;  // carried over
inline constexpr size_t num_msg = 4;
inline constexpr size_t high_msg = 8;
inline constexpr size_t skip_msg = 12;
inline constexpr size_t uid = 20;
inline constexpr size_t name = 24;  // carried over; the message API keeps the base's name there
inline constexpr size_t begin_frame = 104;
inline constexpr size_t last_frame = 108;
inline constexpr size_t free_frame = 112;
inline constexpr size_t last_free_frame = 116;
inline constexpr size_t end_frame = 120;
inline constexpr size_t max_msg = 124;
inline constexpr size_t keep_days = 128;
inline constexpr size_t sz_sqhdr = 130;
}  // namespace sqbase

// Bytes of the name at sqbase::name, its terminator included.
inline constexpr size_t kSqBaseNameSize = 80;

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

  // The fields a pack rewrites.
  void set_num_msg(uint32_t v) { put_u32le(bytes + sqbase::num_msg, v); }
  void set_high_msg(uint32_t v) { put_u32le(bytes + sqbase::high_msg, v); }
  void set_uid(uint32_t v) { put_u32le(bytes + sqbase::uid, v); }
  void set_begin_frame(uint32_t v) { put_u32le(bytes + sqbase::begin_frame, v); }
  void set_last_frame(uint32_t v) { put_u32le(bytes + sqbase::last_frame, v); }
  void set_free_frame(uint32_t v) { put_u32le(bytes + sqbase::free_frame, v); }
  void set_last_free_frame(uint32_t v) { put_u32le(bytes + sqbase::last_free_frame, v); }
  void set_end_frame(uint32_t v) { put_u32le(bytes + sqbase::end_frame, v); }
};
static_assert(sizeof(SQBASE) == kSqBaseSize);

// ---- SQHDR: the first sz_sqhdr bytes of every frame -------------------------

inline constexpr uint32_t kSqHdrId = 0xAFAE4453;  // bytes 53 44 AE AF
inline constexpr uint8_t kSqHdrIdLastByte = 0xAF;

// The fixed fields occupy the first 28 bytes, read at their places whatever
// sz_sqhdr says (a smaller sz_sqhdr lets them overlap the message header).
inline constexpr size_t kSqHdrFieldsSize = 28;

namespace sqhdr {
inline constexpr size_t id = 0;
inline constexpr size_t next_frame = 4;
inline constexpr size_t prev_frame = 8;
inline constexpr size_t frame_length = 12;
inline constexpr size_t msg_length = 16;
inline constexpr size_t control_length = 20;  // carried over
inline constexpr size_t frame_type = 24;
inline constexpr size_t word26 = 26;  // carried over
}  // namespace sqhdr

// What a frame may take of the file: sz_sqhdr + msg_length of a frame that
// the scan accepts stays below this.
inline constexpr uint32_t kFrameExtentLimit = 261120;

// frame_type of a frame that holds a message, and of a free frame as the
// message API leaves it.
inline constexpr uint16_t kFrameTypeMessage = 0;
inline constexpr uint16_t kFrameTypeFree = 1;

// The fixed fields of a frame header.
struct SQHDR {
  uint32_t id = kSqHdrId;
  uint32_t next_frame = 0;
  uint32_t prev_frame = 0;
  uint32_t frame_length = 0;
  uint32_t msg_length = 0;
  uint32_t control_length = 0;  // the length of the message's control information
  uint16_t frame_type = kFrameTypeMessage;
  uint16_t word26 = 0;

  // The fields of the kSqHdrFieldsSize bytes at `frame`.
  static SQHDR decode(const uint8_t* frame) {
    SQHDR h;
    h.id = get_u32le(frame + sqhdr::id);
    h.next_frame = get_u32le(frame + sqhdr::next_frame);
    h.prev_frame = get_u32le(frame + sqhdr::prev_frame);
    h.frame_length = get_u32le(frame + sqhdr::frame_length);
    h.msg_length = get_u32le(frame + sqhdr::msg_length);
    h.control_length = get_u32le(frame + sqhdr::control_length);
    h.frame_type = get_u16le(frame + sqhdr::frame_type);
    h.word26 = get_u16le(frame + sqhdr::word26);
    return h;
  }

  // Writes the fields into the kSqHdrFieldsSize bytes at `frame`.
  void encode(uint8_t* frame) const {
    put_u32le(frame + sqhdr::id, id);
    put_u32le(frame + sqhdr::next_frame, next_frame);
    put_u32le(frame + sqhdr::prev_frame, prev_frame);
    put_u32le(frame + sqhdr::frame_length, frame_length);
    put_u32le(frame + sqhdr::msg_length, msg_length);
    put_u32le(frame + sqhdr::control_length, control_length);
    put_u16le(frame + sqhdr::frame_type, frame_type);
    put_u16le(frame + sqhdr::word26, word26);
  }
};

// ---- The DOS date and time stamp: 4 bytes, date word first ------------------

// The stamp at `p` joined into one value, the date word in the high half and
// the time word in the low half; 0 for a stamp that is not set (four zero
// bytes).
inline uint32_t decode_dos_stamp(const uint8_t* p) {
  return (static_cast<uint32_t>(get_u16le(p)) << 16) | get_u16le(p + 2);
}

// Writes a joined stamp as the file keeps it.
inline void encode_dos_stamp(uint8_t* p, uint32_t joined) {
  put_u16le(p, static_cast<uint16_t>(joined >> 16));
  put_u16le(p + 2, static_cast<uint16_t>(joined));
}

// ---- XMSG: the message header at sz_sqhdr bytes into a frame --------------

// Size of the message header as the scan requires it inside the file.
inline constexpr uint32_t kXmsgSize = 242;
// Size of the message header as the message API writes it; enough at the
// very end of the file.
inline constexpr uint32_t kXmsgWrittenSize = 238;

// Offsets of the fields as the message API lays them out. The engine reads
// the two stamps, and for an index record it makes the attribute word, the
// To name and the UMSGID; it carries every byte over unchanged.
namespace xmsg {
inline constexpr size_t attr = 0;
inline constexpr size_t from = 4;      // kXmsgNameSize bytes
inline constexpr size_t to = 40;       // kXmsgNameSize bytes
inline constexpr size_t subject = 76;  // kXmsgSubjectSize bytes
inline constexpr size_t orig = 148;    // four words: zone, net, node, point
inline constexpr size_t dest = 156;    // likewise
inline constexpr size_t date_written = 164;
inline constexpr size_t date_arrived = 168;
inline constexpr size_t umsgid = 214;
inline constexpr size_t ftsc_date = 218;  // kXmsgDateTextSize bytes
}  // namespace xmsg

// Bytes of the text fields, their terminators included.
inline constexpr size_t kXmsgNameSize = 36;
inline constexpr size_t kXmsgSubjectSize = 72;
inline constexpr size_t kXmsgDateTextSize = 20;

// The two stamps of a message, joined (decode_dos_stamp); 0 is not set.
struct XmsgStamps {
  uint32_t date_written = 0;
  uint32_t date_arrived = 0;

  // The stamps of the message header at `xmsg`.
  static XmsgStamps decode(const uint8_t* xmsg) {
    return XmsgStamps{decode_dos_stamp(xmsg + xmsg::date_written),
                      decode_dos_stamp(xmsg + xmsg::date_arrived)};
  }

  // Writes both stamps into the message header at `xmsg`.
  void encode(uint8_t* xmsg) const {
    encode_dos_stamp(xmsg + xmsg::date_written, date_written);
    encode_dos_stamp(xmsg + xmsg::date_arrived, date_arrived);
  }
};

// Bits of the attribute word at xmsg::attr.
inline constexpr uint32_t kAttrRead = 0x00000004;
// Set by the message API when it keeps the message's UMSGID at xmsg::umsgid.
inline constexpr uint32_t kAttrUmsgidKept = 0x00020000;

// The message API's hash of a To name, as its index records hold it: the
// bytes up to the first zero byte or the field's end, ASCII capitals made
// small (bytes of 0x80 and above taken as they are), folded into 31 bits;
// the top bit tells that the message has been read.
inline uint32_t to_name_hash(const uint8_t* to, uint32_t attr) {
  uint32_t h = 0;
  for (size_t i = 0; i < kXmsgNameSize && to[i] != 0; ++i) {
    h = (h << 4) + static_cast<uint8_t>(ascii_lower(static_cast<char>(to[i])));
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h |= (g >> 24) | g;
  }
  h &= 0x7FFFFFFFu;
  if ((attr & kAttrRead) != 0) h |= 0x80000000u;
  return h;
}

// What an index record made for a message takes from its message header:
// the UMSGID the message API keeps there (0 when the attribute word does not
// say it is kept) and the hash of the To name.
struct XmsgIdentity {
  uint32_t umsgid = 0;
  uint32_t hash = 0;

  // The identity of the message header at `xmsg` (kXmsgWrittenSize bytes).
  static XmsgIdentity decode(const uint8_t* xmsg) {
    const uint32_t attr = get_u32le(xmsg + xmsg::attr);
    return XmsgIdentity{(attr & kAttrUmsgidKept) != 0 ? get_u32le(xmsg + xmsg::umsgid) : 0,
                        to_name_hash(xmsg + xmsg::to, attr)};
  }
};

// ---- SQIDX: one 12-byte record per message in the index file --------------

inline constexpr size_t kSqIdxSize = 12;

namespace sqidx {
inline constexpr size_t ofs = 0;
inline constexpr size_t umsgid = 4;
inline constexpr size_t hash = 8;
}  // namespace sqidx

// One index record.
struct SQIDX {
  uint32_t ofs = 0;     // the message's frame in the data file
  uint32_t umsgid = 0;  // the message's unique number
  uint32_t hash = 0;    // of the recipient's name (to_name_hash)

  // Record `i` of the records at `records`.
  static SQIDX decode(const uint8_t* records, uint32_t i) {
    const uint8_t* r = records + size_t{i} * kSqIdxSize;
    return SQIDX{get_u32le(r + sqidx::ofs), get_u32le(r + sqidx::umsgid),
                 get_u32le(r + sqidx::hash)};
  }

  // Writes the record as record `i` of the records at `records`.
  void encode(uint8_t* records, uint32_t i) const {
    uint8_t* r = records + size_t{i} * kSqIdxSize;
    put_u32le(r + sqidx::ofs, ofs);
    put_u32le(r + sqidx::umsgid, umsgid);
    put_u32le(r + sqidx::hash, hash);
  }
};

}  // namespace velmora
