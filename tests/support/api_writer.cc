// A stand-in for the message API that Linux tossers and readers use, for the
// tests: it reaches a base the way that API does, with plain blocking opens
// (so that a lease holds it back), a classic POSIX write lock on byte 0 of
// the data file taken with retries, and the header checked before anything
// is written.
//
//   api_writer append [--index-first] <base> <text>
//       appends one message whose body is <text>; prints
//       "1 messages written, base now has N\n" (exit 0), or what stopped it
//       (exit 1): "resource in use\n" when the lock stays taken for about
//       5 seconds, "invalid or corrupted file\n" for a header or a last frame
//       that does not hold up. --index-first opens the index before the data
//       file, as some tossers do.
//   api_writer find <base> <text>
//       looks through the messages as the index lists them for one whose
//       body is <text>: "found message N\n" (exit 0) or "not found\n" (1).
//
// <base> is the path without its ending; the files are <base>.sqd and
// <base>.sqi. Nothing is flushed: the API leaves that to the system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

int append(const std::string& base, const std::string& text, bool index_first) {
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

  SQBASE header;
  if (!read_header(data, header)) return invalid();
  const uint32_t sz = header.sz_sqhdr();
  const uint32_t last = header.last_frame();
  if (last != 0) {
    uint8_t last_header[kSqHdrFieldsSize];
    if (!read_whole(data, last_header, sizeof last_header, last) ||
        SQHDR::decode(last_header).id != kSqHdrId ||
        uint64_t{last} + sz > header.end_frame()) {
      return invalid();
    }
  }

  // The new frame at the end of the used part: header, message header,
  // body.
  const uint32_t at = header.end_frame();
  const auto msg_length = static_cast<uint32_t>(kXmsgWrittenSize + text.size());
  std::vector<uint8_t> frame(sz + msg_length, 0);
  uint8_t* f = frame.data();
  SQHDR frame_header;
  frame_header.prev_frame = last;
  frame_header.frame_length = msg_length;
  frame_header.msg_length = msg_length;
  frame_header.encode(f);
  // The message header: names and subject left empty, both stamps now.
  uint8_t* x = f + sz;
  const uint32_t now = stamp_now();
  XmsgStamps{now, now}.encode(x);
  std::memcpy(x + kXmsgWrittenSize, text.data(), text.size());
  if (!write_whole(data, frame.data(), frame.size(), at)) return say("write error\n", kFailed);

  uint8_t link[4];
  put_u32le(link, at);
  if (last != 0 && !write_whole(data, link, sizeof link, uint64_t{last} + sqhdr::next_frame)) {
    return say("write error\n", kFailed);
  }
  const uint32_t held = header.num_msg();
  const uint32_t umsgid = header.uid();
  header.set_num_msg(held + 1);
  header.set_high_msg(held + 1);
  if (header.begin_frame() == 0) header.set_begin_frame(at);
  header.set_last_frame(at);
  header.set_end_frame(at + sz + msg_length);
  header.set_uid(umsgid + 1);
  if (!write_whole(data, header.bytes, kSqBaseSize, 0)) return say("write error\n", kFailed);

  uint8_t record[kSqIdxSize];
  SQIDX{at, umsgid, 0}.encode(record, 0);
  if (!write_whole(index, record, sizeof record, uint64_t{held} * kSqIdxSize)) {
    return say("write error\n", kFailed);
  }
  close(index);
  close(data);
  std::printf("1 messages written, base now has %u\n", held + 1);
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
  if (command == "append" && argc == 5 && std::string(argv[2]) == "--index-first") {
    return append(argv[3], argv[4], true);
  }
  if (command == "append" && argc == 4) return append(argv[2], argv[3], false);
  if (command == "find" && argc == 4) return find(argv[2], argv[3]);
  std::fputs(
      "usage: api_writer append [--index-first] <base> <text>\n"
      "       api_writer find <base> <text>\n",
      stderr);
  return kUsage;
}
