/*
 * Creates, appends to, kills in, searches and reads a message base kept as a .sqd data file and a
 * .sqi index, using POSIX calls directly. Work on an existing base goes through open_base, which
 * fills an OpenBase with both descriptors, a copy of the header and the index records; writers
 * lock the data file before reading it, readers take no lock. Appending and killing change the
 * header copy, write frames and links first, then the header, then the index. The lock ends when
 * the OpenBase closes its descriptors. Messages read back can be turned into one-line digests for
 * comparison.
 */
#include "message_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace velmora::api {
namespace {

inline constexpr int kLockTries = 50;
inline constexpr useconds_t kLockPause = 100000;  // 50 tries of 0.1 s
// Goes into the header of a new base, so its first message gets umsgid 1.
inline constexpr uint32_t kFirstUid = 1;
inline constexpr mode_t kNewFileMode = 0644;

// A descriptor, closed at the end of its scope without touching errno, so
// that the reason of a failed open reaches the caller.
class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Callers pass the result of ::open directly, so the new errno is already set when the old
  // descriptor is closed; saving it keeps the close from replacing it.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A short read counts as a failure, so callers never work on a half-filled buffer. A read of 0
// bytes succeeds, which is how an empty index file gets through open_base.
bool read_at(int fd, void* buffer, size_t n, uint64_t at) {
  const ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(at));
  return got >= 0 && static_cast<size_t>(got) == n;
}

// A partial write is reported as a failure, but the bytes that did go out stay in the file.
bool write_at(int fd, const void* buffer, size_t n, uint64_t at) {
  const ssize_t put = ::pwrite(fd, buffer, n, static_cast<off_t>(at));
  return put >= 0 && static_cast<size_t>(put) == n;
}

// Patches one link field of a frame in place, leaving the rest of its header on disk as it is.
bool write_u32_at(int fd, uint32_t value, uint64_t at) {
  uint8_t bytes[4];
  put_u32le(bytes, value);
  return write_at(fd, bytes, sizeof bytes, at);
}

// A failed fstat gives 0. For the data file header_holds then refuses the base, since end_frame
// may not lie past the file's size; for the index it means no records.
uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The joined DOS stamp of the local time now.
uint32_t stamp_now() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  // Day in bits 0 to 4, month from bit 5, years since 1980 from bit 9: day 5, month 3 of 2024
  // gives 5 | 3 << 5 | 44 << 9 = 0x5865.
  const auto date = static_cast<uint32_t>(local.tm_mday | (local.tm_mon + 1) << 5 |
                                          (local.tm_year + 1900 - 1980) << 9);
  // Seconds are kept in steps of two, so 12:34:56 gives 28 | 34 << 5 | 12 << 11 = 0x645c, and an
  // odd second is rounded down.
  const auto clock =
      static_cast<uint32_t>(local.tm_sec / 2 | local.tm_min << 5 | local.tm_hour << 11);
  return date << 16 | clock;
}

// Takes the API's lock on byte 0 of the data file, trying for about 5 s.
bool lock_base(int data) {
  for (int i = 0; i < kLockTries; ++i) {
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 1;
    // The lock belongs to the process, not the descriptor: two OpenBase objects in one process do
    // not keep each other out, and closing any descriptor of the data file there drops it.
    if (::fcntl(data, F_SETLK, &request) == 0) return true;
    // These are the two errors POSIX allows when another process holds the lock; waiting would not
    // cure any other, so the loop gives up at once.
    if (errno != EACCES && errno != EAGAIN) return false;
    ::usleep(kLockPause);
  }
  return false;
}

// Whether the header holds up as the API requires when it opens a base.
bool header_holds(const SQBASE& header, uint64_t data_size) {
  // The counts must agree, and last_frame is 0 exactly when the base is empty. The chains
  // themselves are not followed here; append_one, kill_in and walk_chain check the frames they
  // touch.
  return header.len() == kSqBaseSize && header.num_msg() == header.high_msg() &&
         header.sz_sqhdr() >= kSqHdrFieldsSize && header.sz_sqhdr() <= kMaxSqHdrSize &&
         header.end_frame() >= kSqBaseSize && data_size >= header.end_frame() &&
         (header.num_msg() == 0) == (header.last_frame() == 0) &&
         header.uid() != kUnusableUid;
}

// How an operation holds the base.
enum class Access { read, write };

// A base as the API holds it while it works on it.
struct OpenBase {
  // Members are destroyed in reverse order, so the index closes first and the writer's lock, which
  // goes with the data file, is held until after that.
  Fd data;
  Fd index;
  // Setters change only this copy; nothing reaches the disk until the whole header is written
  // back.
  SQBASE header;
  // Measured at opening and raised by append_one as the file grows, so range checks need no new
  // fstat.
  uint64_t data_size = 0;
  // Distance from the start of a frame to its message, as the base's own header gives it. It may
  // exceed kSqHdrFieldsSize, the part of the frame header that is read and written here.
  uint32_t sz = 0;
  std::vector<uint8_t> records;  // the index file's whole records

  // Can differ from num_msg either way: spare blank records may follow the last message, and a
  // damaged index may hold too few. Loops over messages have to respect both.
  uint32_t records_held() const { return static_cast<uint32_t>(records.size() / kSqIdxSize); }
  // Does no range check: `i` must be below records_held().
  SQIDX record(uint32_t i) const { return SQIDX::decode(records.data(), i); }
};

// `failure` lets the caller tell which of the two files could not be opened.
Status open_file(const std::string& path, int flags, Status failure, Fd& fd) {
  fd.reset(::open(path.c_str(), flags | O_CLOEXEC, kNewFileMode));
  return fd.get() >= 0 ? Status::ok : failure;
}

// Opens both files (a writer locks the data file), checks the header and
// reads the index.
Status open_base(const std::string& stem, Access access, const WriteOptions& options,
                 OpenBase& b) {
  const int flags = access == Access::read ? O_RDONLY : O_RDWR;
  const std::string data_path = stem + ".sqd";
  const std::string index_path = stem + ".sqi";
  // create_base returns ok for a data file that already exists, so this also serves bases made
  // earlier.
  if (options.create) {
    if (const Status made = create_base(stem); made != Status::ok) return made;
  }
  Status opened = Status::ok;
  // The order decides which error comes back when neither file can be opened: cant_open_index
  // here, cant_open_data in the other branch.
  if (options.index_first) {
    opened = open_file(index_path, flags, Status::cant_open_index, b.index);
    if (opened == Status::ok) opened = open_file(data_path, flags, Status::cant_open_data, b.data);
  } else {
    opened = open_file(data_path, flags, Status::cant_open_data, b.data);
    if (opened == Status::ok) {
      opened = open_file(index_path, flags, Status::cant_open_index, b.index);
    }
  }
  if (opened != Status::ok) return opened;
  // The lock must come before the header and index are read; otherwise another writer could change
  // them in between and this one would write back stale counts and links.
  if (access == Access::write && !lock_base(b.data.get())) return Status::in_use;
  b.data_size = size_of(b.data.get());
  if (!read_at(b.data.get(), b.header.bytes, kSqBaseSize, 0) ||
      !header_holds(b.header, b.data_size)) {
    return Status::invalid;
  }
  b.sz = b.header.sz_sqhdr();
  const uint64_t index_size = size_of(b.index.get());
  // A partial record at the end of the file is dropped: an index two and a half records long is
  // read as two.
  b.records.resize(index_size - index_size % kSqIdxSize);
  if (!read_at(b.index.get(), b.records.data(), b.records.size(), 0)) return Status::invalid;
  return Status::ok;
}

// The frame header at `at`, when 28 bytes of one stand there with the
// signature.
bool frame_at(const OpenBase& b, uint32_t at, SQHDR& frame) {
  uint8_t bytes[kSqHdrFieldsSize];
  // Offset 0 is where the base header stands and serves as the end mark of the chains, so it is
  // never a frame. Frame type, links and lengths are left to the caller.
  if (at == 0 || !read_at(b.data.get(), bytes, sizeof bytes, at)) return false;
  frame = SQHDR::decode(bytes);
  return frame.id == kSqHdrId;
}

bool write_frame_header(const OpenBase& b, uint32_t at, const SQHDR& frame) {
  uint8_t bytes[kSqHdrFieldsSize];
  frame.encode(bytes);
  return write_at(b.data.get(), bytes, sizeof bytes, at);
}

// A free frame the API may take for a new message.
struct FreeFrame {
  uint32_t at = 0;  // 0: none fits
  // The frame as found on disk; append_one needs its links to take it out of the chain and its
  // frame_length to keep its full size.
  SQHDR frame;
};

// Walks the free chain for the first frame whose frame_length holds
// `needed` bytes, checking every link it passes as the API does.
Status find_free_frame(const OpenBase& b, uint32_t needed, FreeFrame& found) {
  found = FreeFrame{};
  uint32_t before = 0;
  // More links than headers would fit in the file means the chain runs in a circle. With 28-byte
  // headers and 2800 bytes the limit is 101 links, and the next one is refused.
  const uint64_t most_links = b.data_size / kSqHdrFieldsSize + 1;
  uint64_t links = 0;
  // found.frame doubles as the frame being walked, while found.at stays 0 until one fits.
  for (uint32_t at = b.header.free_frame(); at != 0; at = found.frame.next_frame) {
    // The first frame must have prev_frame 0 and each later one must point back to the frame just
    // left, so a chain with a broken back link is refused before anything is written.
    if (++links > most_links || !frame_at(b, at, found.frame) ||
        found.frame.frame_type != kFrameTypeFree || found.frame.prev_frame != before ||
        found.frame.next_frame == at) {
      return Status::invalid;
    }
    // frame_length leaves out the frame header, and so does `needed`. The first frame large enough
    // wins, even if a later one would fit more closely.
    if (found.frame.frame_length >= needed) {
      found.at = at;
      return Status::ok;
    }
    before = at;
  }
  // Drops the last frame walked. Finding none is no error: at 0 tells append_one to use the end of
  // the base.
  found = FreeFrame{};
  return Status::ok;
}

// What an appended message leaves for its index record.
struct Placed {
  uint32_t position = 0;  // the record's place, from 0
  SQIDX record;
};

// Appends one message under the lock already taken; the header in `b` is
// brought up to date and written. The record is left to the caller.
Status append_one(OpenBase& b, const NewMessage& message, Placed& placed) {
  SQBASE& header = b.header;
  // Checked before every message of a batch, not only at opening, so a run that brings uid to
  // kUnusableUid stops here instead of handing that number out.
  if (!header_holds(header, b.data_size)) return Status::invalid;
  const uint32_t last = header.last_frame();
  SQHDR last_frame;
  // The new frame will be linked behind this one, so it must be a real frame whose header ends
  // within end_frame. The sum is taken in 64 bits so that a large offset cannot wrap.
  if (last != 0 && (!frame_at(b, last, last_frame) || uint64_t{last} + b.sz > header.end_frame())) {
    return Status::invalid;
  }
  // Counts the message header, control and text, but not the frame header of b.sz bytes in front
  // of them.
  const auto msg_length =
      static_cast<uint32_t>(kXmsgWrittenSize + message.control.size() + message.text.size());
  FreeFrame reuse;
  if (const Status walked = find_free_frame(b, msg_length, reuse); walked != Status::ok) {
    return walked;
  }

  const uint32_t umsgid = header.uid();
  const uint32_t at = reuse.at != 0 ? reuse.at : header.end_frame();
  // Zero-filled, so the parts of both headers not set below go to disk as zeros. It covers only
  // the bytes in use; the tail of a larger reused frame keeps its old contents.
  std::vector<uint8_t> frame(b.sz + msg_length, 0);
  SQHDR frame_header;
  frame_header.prev_frame = last;
  // A reused frame keeps its full size, so none of its room is lost when it is freed again: a
  // message of 300 bytes in a free frame of 500 has frame_length 500 and msg_length 300.
  frame_header.frame_length = reuse.at != 0 ? reuse.frame.frame_length : msg_length;
  frame_header.msg_length = msg_length;
  frame_header.control_length = static_cast<uint32_t>(message.control.size());
  frame_header.encode(frame.data());
  uint8_t* x = frame.data() + b.sz;
  // The flag says that the umsgid field written below is valid; read_one reports it as
  // umsgid_kept.
  const uint32_t attr = kAttrUmsgidKept | (message.read ? kAttrRead : 0);
  put_u32le(x + xmsg::attr, attr);
  // A longer name is cut to leave at least one of the buffer's zeros as its terminator.
  std::memcpy(x + xmsg::to, message.to.data(), std::min(message.to.size(), kXmsgNameSize - 1));
  // A stamp of 0 in the message asks for the current time.
  const uint32_t stamp = message.stamp != 0 ? message.stamp : stamp_now();
  XmsgStamps{stamp, stamp}.encode(x);
  put_u32le(x + xmsg::umsgid, umsgid);
  std::memcpy(x + kXmsgWrittenSize, message.control.data(), message.control.size());
  std::memcpy(x + kXmsgWrittenSize + message.control.size(), message.text.data(),
              message.text.size());

  // A frame taken from the free chain is linked out of it first.
  if (reuse.at != 0) {
    const uint32_t prev = reuse.frame.prev_frame;
    const uint32_t next = reuse.frame.next_frame;
    // With a free chain 1000, 2000, 3000, taking 2000 writes 3000 into the next_frame of 1000 and
    // 1000 into the prev_frame of 3000. At either end of the chain the header field changes
    // instead, in memory until the header is written.
    if (prev == 0) {
      header.set_free_frame(next);
    } else if (!write_u32_at(b.data.get(), next, uint64_t{prev} + sqhdr::next_frame)) {
      return Status::write_error;
    }
    if (next == 0) {
      header.set_last_free_frame(prev);
    } else if (!write_u32_at(b.data.get(), prev, uint64_t{next} + sqhdr::prev_frame)) {
      return Status::write_error;
    }
  }
  // The frame is complete on disk before the last message links to it, and the header that counts
  // it follows after both.
  if (!write_at(b.data.get(), frame.data(), frame.size(), at)) return Status::write_error;
  // A reused frame, or slack behind end_frame, may leave the file no longer than it was, hence the
  // maximum.
  b.data_size = std::max<uint64_t>(b.data_size, uint64_t{at} + frame.size());
  if (last != 0 && !write_u32_at(b.data.get(), at, uint64_t{last} + sqhdr::next_frame)) {
    return Status::write_error;
  }
  const uint32_t held = header.num_msg();
  header.set_num_msg(held + 1);
  header.set_high_msg(held + 1);
  if (header.begin_frame() == 0) header.set_begin_frame(at);
  header.set_last_frame(at);
  // Only a frame put at the end moves end_frame; a reused one lies before it.
  if (reuse.at == 0) header.set_end_frame(at + b.sz + msg_length);
  // kill_in leaves uid alone, so killing a message does not free its umsgid for another.
  header.set_uid(umsgid + 1);
  if (!write_at(b.data.get(), header.bytes, kSqBaseSize, 0)) return Status::write_error;
  placed.position = held;
  // The hash is taken from the name as stored, after any cut, so that it agrees with what a reader
  // finds in the message header.
  placed.record = SQIDX{at, umsgid, to_name_hash(x + xmsg::to, attr)};
  return Status::ok;
}

bool write_record(OpenBase& b, uint32_t position, const SQIDX& record) {
  uint8_t bytes[kSqIdxSize];
  record.encode(bytes, 0);
  if (!write_at(b.index.get(), bytes, sizeof bytes, uint64_t{position} * kSqIdxSize)) return false;
  // A position past the end leaves a gap that the file reads as zeros; the copy in memory is
  // padded the same way, so both stay alike.
  const size_t end = (size_t{position} + 1) * kSqIdxSize;
  if (b.records.size() < end) b.records.resize(end, 0);
  record.encode(b.records.data(), position);
  return true;
}

// The offsets of the frames that the chain from begin_frame reaches at
// positions 1 to num_msg, each with the signature, of type 0 and with its
// back link in order; shorter where the chain stops holding up.
std::vector<uint32_t> walk_chain(const OpenBase& b) {
  std::vector<uint32_t> chain;
  uint32_t before = 0;
  // Stopping at num_msg also ends a chain that loops.
  for (uint32_t at = b.header.begin_frame(); at != 0 && chain.size() < b.header.num_msg();) {
    SQHDR frame;
    if (!frame_at(b, at, frame) || frame.frame_type != kFrameTypeMessage ||
        frame.prev_frame != before) {
      break;
    }
    chain.push_back(at);
    before = at;
    at = frame.next_frame;
  }
  return chain;
}

// Reads message `number` as the API does.
ReadMessage read_one(const OpenBase& b, const std::vector<uint32_t>& chain, uint32_t number) {
  ReadMessage m;
  m.number = number;
  m.status = Status::invalid;
  // Number 0 wraps to the largest uint32_t and is refused by the range check that follows.
  const uint32_t i = number - 1;
  if (i >= b.records_held()) return m;
  // Set before the remaining checks, so an invalid message still shows the record it had.
  m.record = b.record(i);
  SQHDR frame;
  const uint32_t at = m.record.ofs;
  // The record must name the same frame that the chain reaches at this position, so a base whose
  // index and chain disagree is reported. The lengths are checked before the buffer is sized, so a
  // wild msg_length cannot ask for more than the file holds.
  if (i >= chain.size() || chain[i] != at || !frame_at(b, at, frame) ||
      uint64_t{kXmsgWrittenSize} + frame.control_length > frame.msg_length ||
      uint64_t{at} + b.sz + frame.msg_length > b.data_size) {
    return m;
  }
  std::string bytes(frame.msg_length, '\0');
  if (!read_at(b.data.get(), bytes.data(), bytes.size(), uint64_t{at} + b.sz)) return m;
  m.header = bytes.substr(0, kXmsgWrittenSize);
  // Control and text together; control_length marks where the text begins.
  m.body = bytes.substr(kXmsgWrittenSize);
  m.control_length = frame.control_length;
  const auto* x = reinterpret_cast<const uint8_t*>(m.header.data());
  m.umsgid_kept = (get_u32le(x + xmsg::attr) & kAttrUmsgidKept) != 0;
  m.umsgid = get_u32le(x + xmsg::umsgid);
  m.status = Status::ok;
  return m;
}

// The API's binary search for `umsgid` over the records up to num_msg.
Status search_umsgid(const OpenBase& b, uint32_t umsgid, uint32_t* number) {
  // The search relies on umsgids rising with position: append_one hands them out in order and
  // kill_in keeps that order. Spare blank records past num_msg stay out of it.
  const uint32_t count = std::min(b.records_held(), b.header.num_msg());
  int64_t lo = 0;
  // Signed 64-bit bounds let an empty base start with hi at -1, so the loop does not run. For
  // umsgids 1, 4, 9 the first middle is index 1, and looking for 4 gives number 2.
  int64_t hi = int64_t{count} - 1;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const uint32_t found = b.record(static_cast<uint32_t>(mid)).umsgid;
    if (found == umsgid) {
      *number = static_cast<uint32_t>(mid) + 1;
      return Status::ok;
    }
    if (found < umsgid) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return Status::not_found;
}

// Messages to append: `size` of them, the whole run `repeat` times.
struct Batch {
  // Borrowed from the caller, which must keep the messages alive during the call.
  const NewMessage* messages;
  size_t size;
  uint32_t repeat;
};

// How a writer ends: writing each record as it goes, or killed with its
// index buffered.
enum class Ending { normal, crash };

// The base is opened and locked once for the whole batch. When a message fails, those before it
// stay in the base and `held` is left untouched.
Status write_batch(const std::string& stem, const Batch& batch, const WriteOptions& options,
                   Ending ending, uint32_t* held) {
  OpenBase b;
  if (const Status opened = open_base(stem, Access::write, options, b); opened != Status::ok) {
    return opened;
  }
  for (uint32_t round = 0; round < batch.repeat; ++round) {
    for (size_t i = 0; i < batch.size; ++i) {
      Placed placed;
      if (const Status done = append_one(b, batch.messages[i], placed); done != Status::ok) {
        return done;
      }
      if (ending == Ending::normal) {
        // The header on disk already counts the message at this point; its record comes right
        // behind.
        if (!write_record(b, placed.position, placed.record)) return Status::write_error;
      } else if (placed.position >= b.records_held() &&
                 !write_record(b, placed.position + kIndexGrowth,
                               SQIDX{0, kBlankUmsgid, kBlankHash})) {
        // The buffered record dies with the writer; the growth is on disk.
        return Status::write_error;
      }
    }
  }
  // Frames and header are on disk by now, but the messages' own records are not. The descriptors
  // still close on return, which frees the lock as the end of a process would.
  if (ending == Ending::crash) return Status::ok;
  // As the API does when it closes the base, the header is read once more.
  if (!read_at(b.data.get(), b.header.bytes, kSqBaseSize, 0) ||
      !header_holds(b.header, size_of(b.data.get()))) {
    return Status::invalid;
  }
  if (held != nullptr) *held = b.header.num_msg();
  return Status::ok;
}

Status kill_in(OpenBase& b, uint32_t number, uint32_t* held) {
  SQBASE& header = b.header;
  const uint32_t count = header.num_msg();
  if (number == 0 || number > count) return Status::not_found;
  // The message is counted but the index has no record for it, so its frame cannot be found.
  if (number > b.records_held()) return Status::invalid;
  const uint32_t at = b.record(number - 1).ofs;
  SQHDR frame;
  // A blank record has offset 0, which frame_at refuses, so it ends here too.
  if (!frame_at(b, at, frame) || frame.frame_type != kFrameTypeMessage) return Status::invalid;
  const uint32_t prev = frame.prev_frame;
  const uint32_t next = frame.next_frame;
  SQHDR neighbour;
  // Both neighbours are checked before the first write, so a broken link leaves the base as it
  // was.
  if ((prev != 0 && !frame_at(b, prev, neighbour)) || (next != 0 && !frame_at(b, next, neighbour))) {
    return Status::invalid;
  }

  // Out of the message chain.
  if (prev == 0) {
    header.set_begin_frame(next);
  } else if (!write_u32_at(b.data.get(), next, uint64_t{prev} + sqhdr::next_frame)) {
    return Status::write_error;
  }
  // Killing the only message sets begin_frame and last_frame to 0, which matches num_msg 0 as
  // header_holds demands.
  if (next == 0) {
    header.set_last_frame(prev);
  } else if (!write_u32_at(b.data.get(), prev, uint64_t{next} + sqhdr::prev_frame)) {
    return Status::write_error;
  }
  // At the head of the free chain.
  const uint32_t head = header.free_frame();
  // frame_length is kept: it tells find_free_frame how much room the frame offers.
  frame.frame_type = kFrameTypeFree;
  frame.msg_length = 0;
  frame.control_length = 0;
  // find_free_frame expects 0 here in the first frame of the chain.
  frame.prev_frame = 0;
  frame.next_frame = head;
  if (!write_frame_header(b, at, frame)) return Status::write_error;
  // An old head lying beyond the file's end is not patched, as that write would make the file
  // grow.
  if (head == 0) {
    header.set_last_free_frame(at);
  } else if (uint64_t{head} + kSqHdrFieldsSize <= b.data_size &&
             !write_u32_at(b.data.get(), at, uint64_t{head} + sqhdr::prev_frame)) {
    return Status::write_error;
  }
  header.set_free_frame(at);
  header.set_num_msg(count - 1);
  header.set_high_msg(count - 1);
  if (!write_at(b.data.get(), header.bytes, kSqBaseSize, 0)) return Status::write_error;

  // The records behind move up; the last of the base becomes blank.
  const uint32_t last = std::min(b.records_held(), count) - 1;
  // With 5 records and number 2, last is 4: the three records at 2 to 4 move to 1 to 3, and place
  // 4 is blanked. Later messages thus lose one from their number but keep their umsgid.
  std::memmove(b.records.data() + size_t{number - 1} * kSqIdxSize,
               b.records.data() + size_t{number} * kSqIdxSize,
               size_t{last - (number - 1)} * kSqIdxSize);
  SQIDX{0, kBlankUmsgid, kBlankHash}.encode(b.records.data(), last);
  const size_t from = size_t{number - 1} * kSqIdxSize;
  // Only the records from the killed one on are rewritten. The file keeps its length, with the
  // blank record left as spare room.
  if (!write_at(b.index.get(), b.records.data() + from, (size_t{last} + 1) * kSqIdxSize - from,
                from)) {
    return Status::write_error;
  }
  if (held != nullptr) *held = count - 1;
  return Status::ok;
}

}  // namespace

// Texts carry their own newline. Both open failures share one, so only the status tells which file
// it was.
const char* status_text(Status status) {
  switch (status) {
    case Status::ok:
      return "";
    case Status::not_found:
      return "not found\n";
    case Status::invalid:
      return "invalid or corrupted file\n";
    case Status::in_use:
      return "resource in use\n";
    case Status::cant_open_data:
    case Status::cant_open_index:
      return "can't open\n";
    case Status::write_error:
      return "write error\n";
  }
  return "";
}

Status create_base(const std::string& stem) {
  const std::string data_path = stem + ".sqd";
  Fd data;
  data.reset(::open(data_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  // O_EXCL makes the test and the creation one step. An existing base counts as success, and
  // neither of its files is touched.
  if (data.get() < 0) return errno == EEXIST ? Status::ok : Status::cant_open_data;
  Fd index;
  // O_TRUNC empties an index left without its data file, whose old records would not belong to the
  // new base.
  index.reset(
      ::open((stem + ".sqi").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode));
  if (index.get() < 0) return Status::cant_open_index;
  SQBASE header;
  put_u16le(header.bytes + sqbase::len, kSqBaseSize);
  put_u16le(header.bytes + sqbase::sz_sqhdr, kApiSqHdrSize);
  header.set_uid(kFirstUid);
  // The first message goes right behind the base header.
  header.set_end_frame(kSqBaseSize);
  return write_at(data.get(), header.bytes, kSqBaseSize, 0) ? Status::ok : Status::write_error;
}

// The same message is appended `count` times under one lock, each copy with its own umsgid. With a
// count of 0 the base is still opened and checked.
Status append_message(const std::string& stem, const NewMessage& message, uint32_t count,
                      const WriteOptions& options, uint32_t* held) {
  return write_batch(stem, Batch{&message, 1, count}, options, Ending::normal, held);
}

Status append_messages(const std::string& stem, const std::vector<NewMessage>& messages,
                       const WriteOptions& options, uint32_t* held) {
  return write_batch(stem, Batch{messages.data(), messages.size(), 1}, options, Ending::normal,
                     held);
}

// Leaves messages that the header counts but whose records hold no frame offset; read_messages
// reports them as invalid.
Status crash_while_appending(const std::string& stem, const std::vector<NewMessage>& messages) {
  return write_batch(stem, Batch{messages.data(), messages.size(), 1}, {}, Ending::crash,
                     nullptr);
}

Status kill_message(const std::string& stem, uint32_t number, uint32_t* held) {
  OpenBase b;
  if (const Status opened = open_base(stem, Access::write, {}, b); opened != Status::ok) {
    return opened;
  }
  return kill_in(b, number, held);
}

Status kill_umsgid(const std::string& stem, uint32_t umsgid, uint32_t* held) {
  OpenBase b;
  if (const Status opened = open_base(stem, Access::write, {}, b); opened != Status::ok) {
    return opened;
  }
  // Search and kill share one lock, so the number found cannot shift in between.
  uint32_t number = 0;
  if (const Status found = search_umsgid(b, umsgid, &number); found != Status::ok) return found;
  return kill_in(b, number, held);
}

Status find_umsgid(const std::string& stem, uint32_t umsgid, uint32_t* number) {
  OpenBase b;
  if (const Status opened = open_base(stem, Access::read, {}, b); opened != Status::ok) {
    return opened;
  }
  return search_umsgid(b, umsgid, number);
}

// Goes by the index records, not the chain, and compares the text without its control part. The
// whole text must be equal; the first match wins, and `number` is untouched when there is none.
Status find_text(const std::string& stem, const std::string& text, uint32_t* number) {
  OpenBase b;
  if (const Status opened = open_base(stem, Access::read, {}, b); opened != Status::ok) {
    return opened;
  }
  for (uint32_t i = 0; i < b.header.num_msg(); ++i) {
    if (i >= b.records_held()) return Status::invalid;
    const uint32_t at = b.record(i).ofs;
    SQHDR frame;
    if (!frame_at(b, at, frame)) return Status::invalid;
    const uint32_t length = frame.msg_length;
    const uint32_t control = frame.control_length;
    // Skipping these also keeps the subtraction below from wrapping under 0.
    if (frame.frame_type != kFrameTypeMessage || uint64_t{kXmsgWrittenSize} + control > length) {
      continue;
    }
    std::string body(length - kXmsgWrittenSize - control, '\0');
    if (!read_at(b.data.get(), body.data(), body.size(),
                 uint64_t{at} + b.sz + kXmsgWrittenSize + control)) {
      return Status::invalid;
    }
    if (body == text) {
      *number = i + 1;
      return Status::ok;
    }
  }
  return Status::not_found;
}

Status read_messages(const std::string& stem, std::vector<ReadMessage>* messages) {
  messages->clear();
  OpenBase b;
  if (const Status opened = open_base(stem, Access::read, {}, b); opened != Status::ok) {
    return opened;
  }
  // Walked once for all messages; a walk for each would make reading quadratic in their number.
  const std::vector<uint32_t> chain = walk_chain(b);
  Status all = Status::ok;
  for (uint32_t n = 1; n <= b.header.num_msg(); ++n) {
    messages->push_back(read_one(b, chain, n));
    // A bad message does not stop the loop: the list gets one entry per counted message, and the
    // result tells whether any was bad.
    if (messages->back().status != Status::ok) all = Status::invalid;
  }
  return all;
}

uint64_t digest(const std::string& bytes) {
  // 64-bit FNV-1a, wrapping modulo 2^64; an empty string gives this starting value.
  uint64_t h = 0xcbf29ce484222325u;
  for (const char c : bytes) {
    // Without the cast a byte from 0x80 up would be sign-extended where char is signed, and the
    // digest would differ between platforms.
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3u;
  }
  return h;
}

// Leaves out the number and the frame offset, so the same message compares equal after it has
// moved within a base or into another.
std::string identity(const ReadMessage& m) {
  if (m.status != Status::ok) return "invalid";
  // The longest line has 96 characters, so it is not cut.
  char line[160];
  const std::string umsgid = m.umsgid_kept ? std::to_string(m.umsgid) : "none";
  std::snprintf(line, sizeof line, "umsgid %s, record [%u, %08x], header %016llx, text %016llx",
                umsgid.c_str(), m.record.umsgid, m.record.hash,
                static_cast<unsigned long long>(digest(m.header)),
                static_cast<unsigned long long>(digest(m.body)));
  return line;
}

// Unlike identity, this shows the number and the frame offset, so it also tells where a message
// lies.
std::string read_line(const ReadMessage& m) {
  if (m.status != Status::ok) return std::to_string(m.number) + ": invalid or corrupted file\n";
  // At most 121 characters are needed, the newline included.
  char line[200];
  const std::string umsgid = m.umsgid_kept ? std::to_string(m.umsgid) : "none";
  std::snprintf(line, sizeof line,
                "%u: umsgid %s, record [%u, %u, %08x], header %016llx, text %016llx\n", m.number,
                umsgid.c_str(), m.record.ofs, m.record.umsgid, m.record.hash,
                static_cast<unsigned long long>(digest(m.header)),
                static_cast<unsigned long long>(digest(m.body)));
  return line;
}

}  // namespace velmora::api
