// A stand-in for the message API that Linux tossers and readers use, for the
// tests: it reaches a base the way that API does, with plain blocking opens
// (so that a lease holds it back), a classic POSIX write lock on byte 0 of
// the data file taken with retries, and the header checked before anything
// is written.
//
//   api_writer append [--index-first] [--to <name>] [--read] [--count <n>]
//                     <base> <text>
//       appends one message whose body is <text> (or <n> of them, under one
//       lock); prints "<n> messages written, base now has N\n" (exit 0), or
//       what stopped it (exit 1): "resource in use\n" when the lock stays
//       taken for about 5 seconds, "invalid or corrupted file\n" for a header
//       or a last frame that does not hold up. --index-first opens the index
//       before the data file, as some tossers do. Each message is addressed
//       to <name> ("All" by default) and marked read with --read; as the API
//       does, its message header keeps its UMSGID (attribute 0x00020000) and
//       its index record the hash of the To name.
//   api_writer find <base> <text>
//       looks through the messages as the index lists them for one whose
//       body is <text>: "found message N\n" (exit 0) or "not found\n" (1).
//
// <base> is the path without its ending; the files are <base>.sqd and
// <base>.sqi. Nothing is flushed: the API leaves that to the system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "squish/layout.h"

namespace velmora {
namespace {

inline constexpr int kLockTries = 50;
inline constexpr useconds_t kLockPause = 100000;  // 50 tries of 0.1 s

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

int say(const char* text, int code) {
  std::fputs(text, stdout);
  return code;
}

int invalid() { return say("invalid or corrupted file\n", kFailed); }

bool read_whole(int fd, void* buffer, size_t n, uint64_t at) {
  const ssize_t got = pread(fd, buffer, n, static_cast<off_t>(at));
  return got >= 0 && static_cast<size_t>(got) == n;
}

bool write_whole(int fd, const void* buffer, size_t n, uint64_t at) {
  const ssize_t put = pwrite(fd, buffer, n, static_cast<off_t>(at));
  return put >= 0 && static_cast<size_t>(put) == n;
}

int open_file(const std::string& path, int flags, int* fd) {
  *fd = open(path.c_str(), flags | O_CLOEXEC);
  if (*fd >= 0) return kDone;
  std::printf("can't open %s: %s\n", path.c_str(), std::strerror(errno));
  return kFailed;
}

// The joined DOS stamp of the local time now.
uint32_t stamp_now() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const auto date = static_cast<uint32_t>(local.tm_mday | (local.tm_mon + 1) << 5 |
                                          (local.tm_year + 1900 - 1980) << 9);
  const auto clock =
      static_cast<uint32_t>(local.tm_sec / 2 | local.tm_min << 5 | local.tm_hour << 11);
  return date << 16 | clock;
}

// Reads the header of the open data file and checks it as the API does
// before it changes a base. False when it does not hold up.
bool read_header(int data, SQBASE& header) {
  struct stat st {};
  if (!read_whole(data, header.bytes, kSqBaseSize, 0) || fstat(data, &st) != 0) return false;
  return header.len() == kSqBaseSize && header.num_msg() == header.high_msg() &&
         header.sz_sqhdr() >= kSqHdrFieldsSize && header.sz_sqhdr() <= kMaxSqHdrSize &&
         header.end_frame() >= kSqBaseSize &&
         static_cast<uint64_t>(st.st_size) >= header.end_frame() &&
         (header.num_msg() == 0) == (header.last_frame() == 0);
}

// Takes the API's lock on byte 0 of the data file, trying for about 5 s.
bool lock_base(int data) {
  for (int i = 0; i < kLockTries; ++i) {
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 1;
    if (fcntl(data, F_SETLK, &request) == 0) return true;
    if (errno != EACCES && errno != EAGAIN) return false;
    usleep(kLockPause);
  }
  return false;
}

// The API's hash of a To name: each byte up to the name's end, ASCII
// capitals made small, shifted in four bits at a time, the top four bits
// folded back in; 31 bits, and the top bit for a read message.
uint32_t to_hash(const std::string& to, bool read) {
  uint32_t h = 0;
  for (unsigned char c : to) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    h = (h << 4) + c;
    if (const uint32_t g = h & 0xF0000000u; g != 0) {
      h |= g >> 24;
      h |= g;
    }
  }
  h &= 0x7FFFFFFFu;
  return read ? h | 0x80000000u : h;
}

// What one append writes.
struct Appended {
  std::string text;
  std::string to = "All";
  bool read = false;
  uint32_t count = 1;
};

// Appends one message behind the last one under the lock already taken.
// The text of a failure, or null.
const char* append_one(int data, int index, const Appended& what) {
  SQBASE header;
  if (!read_header(data, header)) return "invalid or corrupted file\n";
  const uint32_t sz = header.sz_sqhdr();
  const uint32_t last = header.last_frame();
  if (last != 0) {
    uint8_t last_header[kSqHdrFieldsSize];
    if (!read_whole(data, last_header, sizeof last_header, last) ||
        SQHDR::decode(last_header).id != kSqHdrId ||
        uint64_t{last} + sz > header.end_frame()) {
      return "invalid or corrupted file\n";
    }
  }

  // The new frame at the end of the used part: header, message header,
  // body.
  const uint32_t at = header.end_frame();
  const uint32_t umsgid = header.uid();
  const auto msg_length = static_cast<uint32_t>(kXmsgWrittenSize + what.text.size());
  std::vector<uint8_t> frame(sz + msg_length, 0);
  uint8_t* f = frame.data();
  SQHDR frame_header;
  frame_header.prev_frame = last;
  frame_header.frame_length = msg_length;
  frame_header.msg_length = msg_length;
  frame_header.encode(f);
  // The message header: the To name, both stamps now, and the UMSGID.
  uint8_t* x = f + sz;
  put_u32le(x + xmsg::attr, 0x00020000u | (what.read ? 0x0004u : 0));
  std::memcpy(x + xmsg::to, what.to.data(), std::min(what.to.size(), kXmsgNameSize - 1));
  const uint32_t now = stamp_now();
  XmsgStamps{now, now}.encode(x);
  put_u32le(x + xmsg::umsgid, umsgid);
  std::memcpy(x + kXmsgWrittenSize, what.text.data(), what.text.size());
  if (!write_whole(data, frame.data(), frame.size(), at)) return "write error\n";

  uint8_t link[4];
  put_u32le(link, at);
  if (last != 0 && !write_whole(data, link, sizeof link, uint64_t{last} + sqhdr::next_frame)) {
    return "write error\n";
  }
  const uint32_t held = header.num_msg();
  header.set_num_msg(held + 1);
  header.set_high_msg(held + 1);
  if (header.begin_frame() == 0) header.set_begin_frame(at);
  header.set_last_frame(at);
  header.set_end_frame(at + sz + msg_length);
  header.set_uid(umsgid + 1);
  if (!write_whole(data, header.bytes, kSqBaseSize, 0)) return "write error\n";

  uint8_t record[kSqIdxSize];
  const std::string to = what.to.substr(0, kXmsgNameSize - 1);
  SQIDX{at, umsgid, to_hash(to.c_str(), what.read)}.encode(record, 0);
  if (!write_whole(index, record, sizeof record, uint64_t{held} * kSqIdxSize)) {
    return "write error\n";
  }
  return nullptr;
}

int append(const std::string& base, const Appended& what, bool index_first) {
  const std::string data_path = base + ".sqd";
  const std::string index_path = base + ".sqi";
  int data = -1;
  int index = -1;
  if (index_first) {
    if (open_file(index_path, O_RDWR, &index) != kDone ||
        open_file(data_path, O_RDWR, &data) != kDone) {
      return kFailed;
    }
  } else if (open_file(data_path, O_RDWR, &data) != kDone ||
             open_file(index_path, O_RDWR, &index) != kDone) {
    return kFailed;
  }
  if (!lock_base(data)) return say("resource in use\n", kFailed);
  for (uint32_t i = 0; i < what.count; ++i) {
    if (const char* failure = append_one(data, index, what)) {
      return say(failure, kFailed);
    }
  }
  SQBASE header;
  if (!read_header(data, header)) return invalid();
  close(index);
  close(data);
  std::printf("%u messages written, base now has %u\n", what.count, header.num_msg());
  return kDone;
}

int find(const std::string& base, const std::string& text) {
  int data = -1;
  int index = -1;
  if (open_file(base + ".sqd", O_RDONLY, &data) != kDone ||
      open_file(base + ".sqi", O_RDONLY, &index) != kDone) {
    return kFailed;
  }
  SQBASE header;
  if (!read_header(data, header)) return invalid();
  const uint32_t sz = header.sz_sqhdr();
  for (uint32_t i = 0; i < header.num_msg(); ++i) {
    uint8_t record[kSqIdxSize];
    uint8_t h[kSqHdrFieldsSize];
    if (!read_whole(index, record, sizeof record, uint64_t{i} * kSqIdxSize)) return invalid();
    const uint32_t at = SQIDX::decode(record, 0).ofs;
    if (!read_whole(data, h, sizeof h, at)) return invalid();
    const SQHDR frame_header = SQHDR::decode(h);
    if (frame_header.id != kSqHdrId) return invalid();
    const uint32_t length = frame_header.msg_length;
    const uint32_t control = frame_header.control_length;
    if (frame_header.frame_type != kFrameTypeMessage ||
        uint64_t{kXmsgWrittenSize} + control > length) {
      continue;
    }
    std::string body(length - kXmsgWrittenSize - control, '\0');
    if (!read_whole(data, body.data(), body.size(),
                    uint64_t{at} + sz + kXmsgWrittenSize + control)) {
      return invalid();
    }
    if (body == text) {
      std::printf("found message %u\n", i + 1);
      return kDone;
    }
  }
  return say("not found\n", kFailed);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  using namespace velmora;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "append") {
    Appended what;
    bool index_first = false;
    int i = 2;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
      const std::string option = argv[i];
      if (option == "--index-first") {
        index_first = true;
      } else if (option == "--read") {
        what.read = true;
      } else if (option == "--to" && i + 1 < argc) {
        what.to = argv[++i];
      } else if (option == "--count" && i + 1 < argc) {
        what.count = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      } else {
        break;
      }
    }
    if (argc - i == 2) {
      what.text = argv[i + 1];
      return append(argv[i], what, index_first);
    }
  }
  if (command == "find" && argc == 4) return find(argv[2], argv[3]);
  std::fputs(
      "usage: api_writer append [--index-first] [--to <name>] [--read] [--count <n>] <base> "
      "<text>\n"
      "       api_writer find <base> <text>\n",
      stderr);
  return kUsage;
}
