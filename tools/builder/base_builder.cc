/*
 * Builds message bases in memory, damages them on request and writes them to disk. The layout
 * function turns a plan into a Base: it sizes the frames, picks the chain order, numbers the
 * messages along it and places the frames, and only then writes links, header and index, which
 * need the final offsets. The Base methods then edit the stored bytes, while frames_, chain_ and
 * free_list_ record where things were laid out. Names, words and bodies come from seeded
 * generators. A request that fails a check ends the process, whereas a failed file write is
 * returned as false.
 */
#include "base_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/ascii.h"
#include "text/base_names.h"

namespace velmora::builder {

namespace {

// Surplus index records that the API leaves behind after kills.
inline constexpr uint32_t kSurplusUmsgid = 0xFFFFFFFF;
inline constexpr uint32_t kSurplusHash = 0xFFFFFFFF;
// Message attribute the API sets on tossed mail.
inline constexpr uint32_t kAttrScanned = 0x00020000;
// 8 MiB, the most that write_file hands to a single write call.
inline constexpr size_t kWriteChunk = size_t{8} << 20;

// Never returns. Callers rely on that, since the code behind a failed check goes on to index or
// write without testing again.
void fail(const char* what) {
  std::fprintf(stderr, "base builder: %s\n", what);
  std::abort();
}

// Copies at most width - 1 bytes and writes no terminator, so the field must be zeroed beforehand.
// With a width of 36, a 40-byte text keeps its first 35 bytes. A width of 0 would wrap, so it must
// be at least 1.
void put_text(uint8_t* p, size_t width, const std::string& s) {
  size_t n = std::min(width - 1, s.size());
  std::memcpy(p, s.data(), n);
}

// A hash of the recipient's name for the index, never interpreted by the
// tool: 31 bits of an FNV-1a over the lower-case name.
uint32_t name_hash(const std::string& to) {
  uint32_t h = 2166136261u;
  // The cast stops bytes above 127 from being sign-extended before the xor, so the hash does not
  // depend on whether char is signed.
  for (char c : to) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 16777619u;
  // With the top bit cleared, a real hash can never equal kSurplusHash.
  return h & 0x7FFFFFFFu;
}

// Writes a message (header, control, text) into `p`, which has room for
// msg.size() bytes.
void put_message(uint8_t* p, const Message& msg, uint32_t umsgid) {
  const uint32_t xs = msg.xmsg_size;
  // The scratch header is at least kXmsgSize long, so the fields fit even when the message asks
  // for a smaller header. Only xs bytes are copied out below, which cuts a short header and pads a
  // long one with zeros.
  std::vector<uint8_t> head(std::max<size_t>(xs, kXmsgSize), 0);
  uint8_t* h = head.data();
  put_u32le(h + xmsg::attr, kAttrScanned);
  put_text(h + xmsg::from, kXmsgNameSize, msg.from);
  put_text(h + xmsg::to, kXmsgNameSize, msg.to);
  put_text(h + xmsg::subject, kXmsgSubjectSize, msg.subject);
  const uint16_t addr[4] = {2, 5020, 100, 0};
  for (int i = 0; i < 4; ++i) {
    put_u16le(h + xmsg::orig + 2 * i, addr[i]);
    put_u16le(h + xmsg::dest + 2 * i, addr[i]);
  }
  XmsgStamps{msg.date_written, msg.date_arrived}.encode(h);
  put_u32le(h + xmsg::umsgid, umsgid);
  // An undated message keeps zeros in the text date field as well.
  if (msg.date_written != 0) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const uint32_t v = msg.date_written;
    const unsigned month = (v >> 21) & 0x0F;
    char text[32];
    // The upper half of the stamp holds the year since 1980 from bit 25, the month from bit 21 and
    // the day from bit 16; seconds are stored halved. Four bits can hold months 0 and 13 to 15,
    // which print as Jan instead of indexing outside the table.
    std::snprintf(text, sizeof text, "%02u %s %02u  %02u:%02u:%02u",
                  static_cast<unsigned>((v >> 16) & 0x1F),
                  kMonths[month >= 1 && month <= 12 ? month - 1 : 0],
                  static_cast<unsigned>((((v >> 25) & 0x7F) + 1980) % 100),
                  static_cast<unsigned>((v >> 11) & 0x1F),
                  static_cast<unsigned>((v >> 5) & 0x3F),
                  static_cast<unsigned>((v & 0x1F) * 2));
    put_text(h + xmsg::ftsc_date, kXmsgDateTextSize, text);
  }
  std::memcpy(p, h, xs);
  p += xs;
  // An empty vector may return a null data pointer, which memcpy must not be given even for a
  // length of 0.
  if (!msg.control.empty()) std::memcpy(p, msg.control.data(), msg.control.size());
  p += msg.control.size();
  if (!msg.text.empty()) std::memcpy(p, msg.text.data(), msg.text.size());
}

// Words are drawn by index, so reordering or resizing this list changes the text that existing
// seeds produce.
const char* const kWords[] = {
    "the",    "mail",   "echo",   "node",   "point",  "link",   "area",  "message",
    "quite",  "today",  "origin", "packet", "tosser", "hub",    "zone",  "net",
    "please", "reply",  "thanks", "again",  "about",  "system", "base",  "pack",
    "old",    "new",    "files",  "modem",  "line",   "night",  "poll",  "route",
    "and",    "of",     "to",     "in",     "is",     "it",     "for",   "we",
};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// "All" has to stay last: api_message leaves the last entry out when it draws a sender, but not
// when it draws a recipient.
const char* const kNames[] = {"Sergey Rossi", "Willem Dudek", "Nina Andersen",
                              "Sven Petrov",  "Lena Berg",    "Willem Ivanov",
                              "Marta Kowalski", "Jon Haugen", "All"};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

}  // namespace

// ---- Rng -------------------------------------------------------------------

uint64_t Rng::next() {
  // One SplitMix64 step: the state advances by a constant and the result is a mixed copy of it, so
  // the seed alone fixes the sequence. The arithmetic relies on unsigned wrap-around.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The result lies in 0 to bound - 1. A bound of 0 returns 0 without a draw, so it does not advance
// the sequence.
uint32_t Rng::below(uint32_t bound) {
  if (bound == 0) return 0;
  return static_cast<uint32_t>(next() % bound);
}

// Both ends are included. The span is computed in 64 bits: lo 0 and hi 0xFFFFFFFF give 4294967296,
// where 32 bits would give 0 and a division by zero. If hi is not above lo, nothing is drawn.
uint32_t Rng::between(uint32_t lo, uint32_t hi) {
  if (hi <= lo) return lo;
  return lo + static_cast<uint32_t>(next() % (uint64_t{hi} - lo + 1));
}

// ---- DOS stamps --------------------------------------------------------------

uint32_t dos_stamp(int year, int month, int day, int hour, int minute, int second) {
  // Fields are masked, not checked: the year has 7 bits, so 2107 is the last one and 2108 becomes
  // 1980. Seconds have a two-second grain, so 59 is stored as 29 and reads back as 58.
  const uint32_t date = (static_cast<uint32_t>(year - 1980) & 0x7F) << 9 |
                        (static_cast<uint32_t>(month) & 0x0F) << 5 |
                        (static_cast<uint32_t>(day) & 0x1F);
  const uint32_t time = (static_cast<uint32_t>(hour) & 0x1F) << 11 |
                        (static_cast<uint32_t>(minute) & 0x3F) << 5 |
                        (static_cast<uint32_t>(second / 2) & 0x1F);
  return date << 16 | time;
}

uint32_t seconds_from_dos_stamp(uint32_t joined) {
  const int64_t year = ((joined >> 25) & 0x7F) + 1980;
  const int64_t month = (joined >> 21) & 0x0F;
  const int64_t day = (joined >> 16) & 0x1F;
  // Day count from a civil date, in March-based years of 400-year eras.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  // Counting months from March puts the leap day at the end of the year. 1 March gives day 0, and
  // 1 January gives (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. Subtracting 719468 moves day 0 from 1 March of year 0 to
  // 1 January 1970.
  const int64_t days = era * 146097 + doe - 719468;
  const int64_t secs = days * 86400 + ((joined >> 11) & 0x1F) * 3600 +
                       ((joined >> 5) & 0x3F) * 60 + (joined & 0x1F) * 2;
  return static_cast<uint32_t>(secs);
}

uint32_t dos_stamp_from_seconds(uint32_t seconds) {
  const uint32_t days = seconds / 86400;
  const uint32_t rest = seconds % 86400;
  // Civil date from a day count, in March-based years of 400-year eras.
  const int64_t z = static_cast<int64_t>(days) + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days already passed before dividing by 365, so the last day of an era stays
  // in its year: 146096 - 100 + 4 - 1 = 145999, which gives 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month index 0 is March, so 9 is December and 10 is January. January and February belong to the
  // next civil year, hence the 1 added below.
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return dos_stamp(year, month, day, static_cast<int>(rest / 3600),
                   static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
}

// ---- Bodies --------------------------------------------------------------------

std::vector<uint8_t> text_body(size_t size, uint64_t seed) {
  std::vector<uint8_t> out;
  out.reserve(size);
  Rng rng(seed);
  size_t line = 0;
  while (out.size() < size) {
    const char* w = kWords[rng.below(kWordCount)];
    // The size is met exactly, so the last word may be cut short.
    for (const char* c = w; *c && out.size() < size; ++c) out.push_back(static_cast<uint8_t>(*c));
    line += std::strlen(w) + 1;
    if (out.size() < size) {
      // The count includes the separator. The word that takes it past 70 is followed by a carriage
      // return in place of a space, and no line feed is written.
      if (line > 70) {
        out.push_back('\r');
        line = 0;
      } else {
        out.push_back(' ');
      }
    }
  }
  return out;
}

// Each draw supplies eight bytes, low byte first, so the result does not depend on the host's byte
// order. One more draw covers the remaining tail of up to seven bytes.
std::vector<uint8_t> random_body(size_t size, uint64_t seed) {
  std::vector<uint8_t> out(size);
  Rng rng(seed);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v = rng.next();
    for (int k = 0; k < 8; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  uint64_t v = rng.next();
  for (; i < size; ++i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  // Random content must not contain these four bytes by chance, so a match gets a different last
  // byte. The replacement 0xAB does not occur in the sequence and cannot create a new match.
  for (size_t j = 0; j + 4 <= size; ++j) {
    if (out[j] == 0x53 && out[j + 1] == 0x44 && out[j + 2] == 0xAE && out[j + 3] == 0xAF) {
      out[j + 3] = 0xAB;
    }
  }
  return out;
}

void put_rejected_signature(std::vector<uint8_t>& body, size_t at) {
  // The three fields written below are expected to lie within the first 12 bytes of a frame
  // header. They overwrite the body in place, so its length stays the same.
  if (at + 12 > body.size()) fail("no room for a signature in the body");
  put_u32le(body.data() + at + sqhdr::id, kSqHdrId);
  put_u32le(body.data() + at + sqhdr::next_frame, 0xFFFFFFFFu);
  put_u32le(body.data() + at + sqhdr::prev_frame, 0xFFFFFFFFu);
}

// Overwrites the body at the given place with an encoded header whose frame and message lengths
// are both msg_length; the other fields keep their SQHDR defaults.
void put_plausible_frame_header(std::vector<uint8_t>& body, size_t at,
                                uint32_t msg_length) {
  if (at + kSqHdrFieldsSize > body.size()) fail("no room for a frame header in the body");
  SQHDR header;
  header.frame_length = msg_length;
  header.msg_length = msg_length;
  header.encode(body.data() + at);
}

// put_message writes exactly this many bytes, and layout reserves room by the same figure, so the
// two must stay in agreement.
uint32_t Message::size() const {
  return static_cast<uint32_t>(xmsg_size + control.size() + text.size());
}

// ---- Layout --------------------------------------------------------------------

namespace {

// The chain order over the messages (numbered 0.. in file order), as the
// plan asks.
std::vector<size_t> chain_order(const BasePlan& plan, size_t messages) {
  // The entries are positions among the messages, not frame numbers; layout translates them
  // afterwards.
  std::vector<size_t> order(messages);
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  switch (plan.order) {
    case ChainOrder::file:
      break;
    case ChainOrder::reverse:
      std::reverse(order.begin(), order.end());
      break;
    case ChainOrder::shuffled: {
      Rng rng(plan.chain_seed);
      // A Fisher-Yates shuffle from the back. below(k) yields 0 to k - 1, so an element may also
      // stay where it is.
      for (size_t k = order.size(); k > 1; --k) {
        std::swap(order[k - 1], order[rng.below(static_cast<uint32_t>(k))]);
      }
      break;
    }
    case ChainOrder::given: {
      if (plan.chain.size() != messages) fail("the given chain must list every message");
      // With the length already equal, refusing repeats and numbers out of range is enough to
      // prove that no message is left out.
      std::vector<bool> seen(messages, false);
      for (size_t k = 0; k < plan.chain.size(); ++k) {
        if (plan.chain[k] >= messages || seen[plan.chain[k]]) {
          fail("the given chain must list every message once");
        }
        seen[plan.chain[k]] = true;
        order[k] = plan.chain[k];
      }
      break;
    }
  }
  return order;
}

// Writes frame `f` (its allotment `alloc` bytes behind its header) at `p`,
// unlinked; returns its msg_length as stored.
uint32_t place_frame(const BasePlan& plan, const Frame& f, uint32_t alloc, uint32_t umsgid,
                     uint8_t* p) {
  const uint32_t hs = plan.sz_sqhdr;
  const uint32_t content = f.msg.size();
  put_message(p + hs, f.msg, umsgid);
  // alloc must not be smaller than content, or the unsigned difference wraps. The sizes computed
  // in layout are the message size plus slack or more.
  std::memset(p + hs + content, plan.slack_fill, alloc - content);
  // Header bytes beyond the encoded fields get a recognisable pattern that repeats every 64 bytes:
  // byte 64 holds 0x40 again.
  for (uint32_t k = kSqHdrFieldsSize; k < hs; ++k) p[k] = static_cast<uint8_t>(0x40 + (k & 0x3F));
  const bool is_free = f.kind == FrameKind::free;
  SQHDR header;
  // Only loose frames take their links from the plan, since link_list does not visit them. The
  // others start at 0 and are linked once the offsets are known.
  header.next_frame = f.kind == FrameKind::loose ? f.loose_next : 0;
  header.prev_frame = f.kind == FrameKind::loose ? f.loose_prev : 0;
  header.frame_length = f.frame_length.value_or(alloc);
  // A value given in the plan wins over the default here and in the fields below. A free frame
  // keeps its content bytes but by default reports lengths of 0.
  header.msg_length = f.msg_length.value_or(is_free ? 0 : content);
  header.control_length =
      f.word20.value_or(is_free ? 0 : static_cast<uint32_t>(f.msg.control.size()));
  header.frame_type = f.frame_type.value_or(is_free ? kFrameTypeFree : kFrameTypeMessage);
  header.word26 = f.word26;
  // Comes after the content because, with a small sz_sqhdr, the encoded fields can reach past hs
  // and must overwrite the start of the message.
  header.encode(p);
  return header.msg_length;
}

// Links the frames of `list` (frame numbers, in list order) both ways.
void link_list(uint8_t* d, const std::vector<Placed>& frames, const std::vector<size_t>& list) {
  for (size_t k = 0; k < list.size(); ++k) {
    uint8_t* p = d + frames[list[k]].offset;
    // Outer ends store 0, so a list of one frame gets 0 both ways. The offsets must already be
    // final here.
    put_u32le(p + sqhdr::prev_frame, k > 0 ? frames[list[k - 1]].offset : 0);
    put_u32le(p + sqhdr::next_frame, k + 1 < list.size() ? frames[list[k + 1]].offset : 0);
  }
}

// The header of a base whose frames lie as `frames` say, chained in the
// order `chain` and with the free list `free_list`.
void write_header(const BasePlan& plan, const std::vector<Placed>& frames,
                  const std::vector<size_t>& chain, const std::vector<size_t>& free_list,
                  size_t end_frame, uint8_t* d) {
  // The pattern goes in before the fields, which would otherwise be overwritten where the ranges
  // meet.
  if (plan.carried_pattern) {
    auto pattern = [&](size_t from, size_t to) {
      for (size_t k = from; k < to; ++k) d[k] = static_cast<uint8_t>(k * 37 + 11);
    };
    pattern(16, 20);
    pattern(24, 104);
    pattern(132, kSqBaseSize);
  }
  if (!plan.name.empty()) {
    // Needed because put_text adds no terminator: pattern bytes could otherwise follow a shorter
    // name.
    std::memset(d + sqbase::name, 0, kSqBaseNameSize);
    put_text(d + sqbase::name, kSqBaseNameSize, plan.name);
  }
  const uint32_t n = static_cast<uint32_t>(chain.size());
  put_u16le(d + sqbase::len, static_cast<uint16_t>(kSqBaseSize));
  put_u16le(d + sqbase::word2, plan.word2);
  put_u32le(d + sqbase::num_msg, n);
  put_u32le(d + sqbase::high_msg, n);
  put_u32le(d + sqbase::skip_msg, plan.skip_msg);
  // The default is the id after the last one assigned: a first id of 1 and three messages use 1, 2
  // and 3 and store 4.
  put_u32le(d + sqbase::uid, plan.uid.value_or(plan.first_umsgid + n));
  // An empty chain stores 0, and the test also keeps front() and back() from being called on an
  // empty vector.
  put_u32le(d + sqbase::begin_frame, n ? frames[chain.front()].offset : 0);
  put_u32le(d + sqbase::last_frame, n ? frames[chain.back()].offset : 0);
  put_u32le(d + sqbase::free_frame, free_list.empty() ? 0 : frames[free_list.front()].offset);
  put_u32le(d + sqbase::last_free_frame, free_list.empty() ? 0 : frames[free_list.back()].offset);
  put_u32le(d + sqbase::end_frame, static_cast<uint32_t>(end_frame));
  put_u32le(d + sqbase::max_msg, plan.max_msg);
  put_u16le(d + sqbase::keep_days, plan.keep_days);
  put_u16le(d + sqbase::sz_sqhdr, plan.sz_sqhdr);
}

// The index of the shape the plan asks for.
std::vector<uint8_t> index_of(const BasePlan& plan, const std::vector<Placed>& frames,
                              const std::vector<size_t>& chain,
                              const std::vector<uint32_t>& umsgid) {
  size_t records = chain.size();
  if (plan.index == IndexShape::short_) records = std::min<size_t>(plan.index_param, records);
  // Both shapes give zero bytes. They differ only in has_index_, which layout clears for a missing
  // index so that no file is written.
  if (plan.index == IndexShape::empty || plan.index == IndexShape::missing) records = 0;
  const size_t surplus = plan.index == IndexShape::long_ ? plan.index_param : 0;
  std::vector<uint8_t> bytes((records + surplus) * kSqIdxSize, 0);
  uint8_t* const index = bytes.data();
  for (size_t k = 0; k < records; ++k) {
    // Record k describes the k-th frame of the chain, which need not be the k-th frame in the
    // file.
    const size_t f = chain[k];
    SQIDX{frames[f].offset, umsgid[f], name_hash(plan.frames[f].msg.to)}.encode(
        index, static_cast<uint32_t>(k));
  }
  for (size_t k = records; k < records + surplus; ++k) {
    SQIDX{0, kSurplusUmsgid, kSurplusHash}.encode(index, static_cast<uint32_t>(k));
  }
  if (plan.index == IndexShape::out_of_step) {
    // index_param counts records from 0 here. The chosen record gets an offset one byte past the
    // start of its frame.
    if (plan.index_param >= records) fail("out-of-step record beyond the index");
    const auto at = static_cast<uint32_t>(plan.index_param);
    SQIDX record = SQIDX::decode(index, at);
    ++record.ofs;
    record.encode(index, at);
  }
  return bytes;
}

}  // namespace

Base layout(const BasePlan& plan) {
  Base b;
  b.sz_sqhdr_ = plan.sz_sqhdr;
  const uint32_t hs = plan.sz_sqhdr;

  // Sizes first, so the file is allocated once.
  std::vector<uint32_t> alloc(plan.frames.size());
  // alloc is the room behind a frame's header, while physical also counts the header and is what
  // the frame occupies in the file.
  std::vector<uint32_t> physical(plan.frames.size());
  size_t total = kSqBaseSize;
  for (size_t i = 0; i < plan.frames.size(); ++i) {
    const Frame& f = plan.frames[i];
    alloc[i] = f.msg.size() + f.slack;
    // Keeps room for the encoded fields when a small sz_sqhdr meets a tiny message.
    if (hs + alloc[i] < kSqHdrFieldsSize) alloc[i] = static_cast<uint32_t>(kSqHdrFieldsSize - hs);
    physical[i] = hs + alloc[i];
    total += f.gap_before + physical[i];
  }
  // Taken before the tail gap is added, so the header's end_frame marks the end of the last frame
  // and the tail lies beyond it.
  const size_t end_frame = total;
  total += plan.tail_gap;
  // Offsets are stored in 32 bits, so the limit is checked before anything is allocated.
  if (total > 0xFFFFFFFFull) fail("a base must stay below 4 GiB");
  b.data_.assign(total, 0);
  uint8_t* d = b.data_.data();

  // Messages in file order, then the chain order over them.
  std::vector<size_t> messages;
  std::vector<size_t> frees;
  // Loose frames enter neither list: they are placed in the file but get no chain links, no index
  // record and a umsgid of 0.
  for (size_t i = 0; i < plan.frames.size(); ++i) {
    if (plan.frames[i].kind == FrameKind::message) messages.push_back(i);
    if (plan.frames[i].kind == FrameKind::free) frees.push_back(i);
  }
  const std::vector<size_t> order = chain_order(plan, messages.size());
  if (plan.free_reverse) std::reverse(frees.begin(), frees.end());
  b.chain_.resize(order.size());
  for (size_t k = 0; k < order.size(); ++k) b.chain_[k] = messages[order[k]];
  b.free_list_ = frees;

  // umsgid of each frame: by chain position.
  std::vector<uint32_t> umsgid(plan.frames.size(), 0);
  for (size_t k = 0; k < b.chain_.size(); ++k) {
    // Ids rise along the chain whatever the file order. With three messages in reverse order and a
    // first id of 1, the first frame in the file gets 3.
    umsgid[b.chain_[k]] = plan.first_umsgid + static_cast<uint32_t>(k);
  }

  // Place the frames, then link the chain and the free list.
  b.frames_.resize(plan.frames.size());
  size_t pos = kSqBaseSize;
  for (size_t i = 0; i < plan.frames.size(); ++i) {
    const Frame& f = plan.frames[i];
    std::memset(d + pos, plan.gap_fill, f.gap_before);
    pos += f.gap_before;
    const uint32_t msg_length = place_frame(plan, f, alloc[i], umsgid[i], d + pos);
    Placed& pl = b.frames_[i];
    pl.kind = f.kind;
    pl.offset = static_cast<uint32_t>(pos);
    // Follows the msg_length stored in the header, so a plan that overrides it makes extent differ
    // from physical.
    pl.extent = hs + msg_length;
    pl.physical = physical[i];
    pos += physical[i];
  }
  std::memset(d + pos, plan.gap_fill, plan.tail_gap);
  link_list(d, b.frames_, b.chain_);
  link_list(d, b.frames_, b.free_list_);
  // Chain positions count from 1, because orphan uses 0 to mark a frame that is no longer in the
  // chain.
  for (size_t k = 0; k < b.chain_.size(); ++k) b.frames_[b.chain_[k]].chain_pos = k + 1;

  write_header(plan, b.frames_, b.chain_, b.free_list_, end_frame, d);
  b.index_ = index_of(plan, b.frames_, b.chain_, umsgid);
  b.has_index_ = plan.index != IndexShape::missing;
  return b;
}

// ---- Base ------------------------------------------------------------------------

size_t Base::chain_frame(size_t pos) const {
  if (pos == 0 || pos > chain_.size()) fail("chain position out of range");
  return chain_[pos - 1];
}

uint32_t Base::chain_offset(size_t pos) const { return frames_[chain_frame(pos)].offset; }

// These four accessors neither check nor grow the data, so after a cut it must still reach the
// field.
uint32_t Base::header_u32(size_t field) const { return get_u32le(data_.data() + field); }
uint16_t Base::header_u16(size_t field) const { return get_u16le(data_.data() + field); }
void Base::set_header_u32(size_t field, uint32_t v) { put_u32le(data_.data() + field, v); }
void Base::set_header_u16(size_t field, uint16_t v) { put_u16le(data_.data() + field, v); }

uint8_t* Base::frame_ptr(size_t frame) {
  if (frame >= frames_.size()) fail("frame number out of range");
  // Lets a frame header be patched even after the data was cut before it. Growing may move the
  // buffer, so the returned pointer holds only until the next resize.
  grow_to(size_t{frames_[frame].offset} + kSqHdrFieldsSize);
  return data_.data() + frames_[frame].offset;
}

uint32_t Base::frame_u32(size_t frame, size_t field) const {
  if (frame >= frames_.size()) fail("frame number out of range");
  // A const read cannot grow the data as frame_ptr does, so the field must still be present.
  return get_u32le(data_.data() + frames_[frame].offset + field);
}

void Base::set_frame_u32(size_t frame, size_t field, uint32_t v) {
  put_u32le(frame_ptr(frame) + field, v);
  // Keeps the recorded extent in step with the stored length.
  if (field == sqhdr::msg_length) frames_[frame].extent = sz_sqhdr_ + v;
}

void Base::set_frame_u16(size_t frame, size_t field, uint16_t v) {
  put_u16le(frame_ptr(frame) + field, v);
}

void Base::grow_to(size_t size) {
  if (data_.size() < size) data_.resize(size, 0);
}

void Base::poke_u8(size_t offset, uint8_t v) {
  grow_to(offset + 1);
  data_[offset] = v;
}

void Base::poke_u32(size_t offset, uint32_t v) {
  grow_to(offset + 4);
  put_u32le(data_.data() + offset, v);
}

// Also lengthens with zeros if length exceeds the present size. The frame and chain records are
// left as they were.
void Base::cut(size_t length) { data_.resize(length, 0); }

void Base::append(const std::vector<uint8_t>& bytes) {
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

// Brings a missing index back: bytes before the offset are zero and the index counts as present
// again.
void Base::poke_index_u32(size_t offset, uint32_t v) {
  if (index_.size() < offset + 4) index_.resize(offset + 4, 0);
  put_u32le(index_.data() + offset, v);
  has_index_ = true;
}

// Leaves has_index_ alone, so an existing index cut to 0 is still written as an empty file, unlike
// after remove_index.
void Base::cut_index(size_t length) { index_.resize(length, 0); }

void Base::set_index(std::vector<uint8_t> bytes) {
  index_ = std::move(bytes);
  has_index_ = true;
}

void Base::remove_index() {
  index_.clear();
  has_index_ = false;
}

// Only the stored link changes. chain_ keeps the laid-out order, so later calls by position still
// reach the same frames.
void Base::break_next(size_t pos, uint32_t value) {
  set_frame_u32(chain_frame(pos), sqhdr::next_frame, value);
}

void Base::break_prev(size_t pos, uint32_t value) {
  set_frame_u32(chain_frame(pos), sqhdr::prev_frame, value);
}

// A walk along the next links returns to an earlier frame when to is not behind from. The prev
// links stay untouched.
void Base::make_loop(size_t from, size_t to) { break_next(from, chain_offset(to)); }

void Base::orphan(size_t pos, bool recount) {
  const size_t n = chain_.size();
  if (pos == 0 || pos > n) fail("chain position out of range");
  // Both neighbours are read before chain_ shrinks, since the positions shift afterwards. For the
  // only message both are 0, which empties the chain in the header. The removed frame's own links
  // and its index record stay as they were.
  const uint32_t before = pos > 1 ? chain_offset(pos - 1) : 0;
  const uint32_t after = pos < n ? chain_offset(pos + 1) : 0;
  if (pos > 1) {
    break_next(pos - 1, after);
  } else {
    set_header_u32(sqbase::begin_frame, after);
  }
  if (pos < n) {
    break_prev(pos + 1, before);
  } else {
    set_header_u32(sqbase::last_frame, before);
  }
  frames_[chain_[pos - 1]].chain_pos = 0;
  chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(pos - 1));
  for (size_t k = pos - 1; k < chain_.size(); ++k) frames_[chain_[k]].chain_pos = k + 1;
  // Without a recount the header still counts the removed message, so its totals are one higher
  // than the chain.
  if (recount) {
    set_header_u32(sqbase::num_msg, header_u32(sqbase::num_msg) - 1);
    set_header_u32(sqbase::high_msg, header_u32(sqbase::high_msg) - 1);
  }
}

void Base::overlap_next(size_t frame, uint32_t bytes) {
  if (frame + 1 >= frames_.size()) fail("no frame behind the one to overlap");
  // With frames at 256 and 600, 10 bytes and a header size of 28, the end is 610 and msg_length
  // becomes 610 - 256 - 28 = 326. The stored frame_length is not changed.
  const uint32_t end = frames_[frame + 1].offset + bytes;
  set_frame_u32(frame, sqhdr::msg_length, end - frames_[frame].offset - sz_sqhdr_);
}

void Base::past_eof(size_t frame, uint32_t bytes) {
  if (frame >= frames_.size()) fail("frame number out of range");
  // Measured from the present data size, so a cut or append has to come before this call if the
  // frame is to end beyond the final file.
  const uint32_t end = static_cast<uint32_t>(data_.size()) + bytes;
  set_frame_u32(frame, sqhdr::msg_length, end - frames_[frame].offset - sz_sqhdr_);
}

bool Base::write_files(const std::string& dir, const std::string& stem,
                       NameCase name_case) const {
  std::string data_ext = kDataExtension;
  std::string index_ext = kIndexExtension;
  if (name_case == NameCase::lower) {
    data_ext = to_lower_ascii(data_ext);
    index_ext = to_lower_ascii(index_ext);
  } else if (name_case == NameCase::upper) {
    data_ext = to_upper_ascii(data_ext);
    index_ext = to_upper_ascii(index_ext);
  }
  return write_files_named(dir, stem + data_ext, stem + index_ext);
}

bool Base::write_files_named(const std::string& dir, const std::string& data_name,
                             const std::string& index_name) const {
  const std::string prefix = dir.empty() ? std::string() : dir + "/";
  // The data file goes first, and its failure leaves the index unwritten. Without an index nothing
  // is created, and an index file already on disk is not removed.
  if (!write_file(prefix + data_name, data_)) return false;
  if (!has_index_) return true;
  return write_file(prefix + index_name, index_);
}

// ---- Ready-made pieces -----------------------------------------------------------

Message api_message(uint64_t seed, size_t text_size, uint32_t written) {
  Rng rng(seed);
  Message m;
  m.from = kNames[rng.below(kNameCount - 1)];
  m.to = kNames[rng.below(kNameCount)];
  m.subject = std::string(kWords[rng.below(kWordCount)]) + " " + kWords[rng.below(kWordCount)];
  m.date_written = written;
  // Arrival is 60 to 7200 seconds after writing. The sum is made in seconds so that it carries:
  // 23:59 on 31 December plus 120 seconds is 00:01 on 1 January. An undated message stays undated.
  m.date_arrived =
      written == 0 ? 0 : dos_stamp_from_seconds(seconds_from_dos_stamp(written) + rng.between(60, 7200));
  char control[96];
  const int len = std::snprintf(control, sizeof control,
                                "\001MSGID: 2:5020/100 %08x\001PID: mkbases 1.0",
                                static_cast<unsigned>(rng.next()));
  // The fixed text and eight hex digits stay well below 96 bytes, so len is the length actually
  // stored. The terminator is not copied.
  m.control.assign(control, control + len);
  m.text = text_body(text_size, rng.next());
  return m;
}

BasePlan sound_plan(size_t count, uint64_t seed, uint32_t first) {
  BasePlan plan;
  Rng rng(seed);
  // Adding hours to packed date fields would not carry into the day, so the work is done in
  // seconds. Message 24 is thus dated one day after first.
  const uint32_t start = seconds_from_dos_stamp(first);
  plan.frames.resize(count);
  for (size_t i = 0; i < count; ++i) {
    plan.frames[i].msg = api_message(rng.next(), rng.between(200, 2000),
                                     dos_stamp_from_seconds(start + static_cast<uint32_t>(i) * 3600));
  }
  return plan;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Old content is dropped at the open, so empty bytes give an empty file and a later write error
  // leaves a partial one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const size_t want = std::min(kWriteChunk, bytes.size() - done);
    const ssize_t got = ::write(fd, bytes.data() + done, want);
    // An interrupted call is repeated from the same place. A short write just advances done, and a
    // result of 0 counts as failure, so the loop cannot spin without progress.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(got);
  }
  // Closing can report a delayed write error, so its result counts too. It is reached after a
  // failed write as well, so the descriptor is not leaked.
  if (::close(fd) != 0) ok = false;
  return ok;
}

// The argument is the function's own copy, so changing it in place leaves the caller's string
// alone.
std::string to_lower_ascii(std::string name) {
  lower_in_place(name.data(), name.size());
  return name;
}

std::string to_upper_ascii(std::string name) {
  upper_in_place(name.data(), name.size());
  return name;
}

}  // namespace velmora::builder
