// Pieces the end-to-end tests of the run share: the fixed texts of the
// tool's output, the messages of a data file's chain, bases written into a
// directory, directory snapshots, and a second process that holds a lock on
// a file or keeps it open.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base_builder.h"
#include "child_process.h"
#include "squish/byte_order.h"
#include "squish/layout.h"
#include "temp_dir.h"
#include "version.h"

#ifndef VELMORA_BINARY
#define VELMORA_BINARY "velmora"
#endif
#ifndef VELMORA_FIXTURES
#define VELMORA_FIXTURES "tests/fixtures"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ADDRESS_SANITIZER 1
#endif
#endif

namespace velmora::e2e {

using testing::Child;
using testing::echo_of;
using testing::ChildSetup;
using testing::finish_child;
using testing::read_rest;
using testing::RunResult;
using testing::run_on_terminal;
using testing::run_velmora;
using testing::start_child;
using testing::start_velmora;
using testing::wait_child;

// Whether the binary runs under the address sanitizer, whose runtime needs
// address space and descriptors of its own that a limit takes away.
#ifdef VELMORA_ADDRESS_SANITIZER
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// ---- The fixed texts ---------------------------------------------------------

// What every run prints first.
inline const std::string kBanner =
    "Velmora for OS/2 -- Fast Squish Message Base Pack Utility -- Version 1.7\n"
    "Checks and packs Squish message bases; Linux edition " VELMORA_VERSION "\n"
    "\n";

// The whole output of a run that got as far as its walk: banner, the two
// line breaks, `body` (not-found lines and status lines), the line break
// before the summary, and the summary lines.
inline std::string run_output(const std::string& body, const std::string& summary = "") {
  return kBanner + "\n\n" + body + "\n" + summary;
}

// A progress counter as the status line shows it: the text, then as many
// backspaces as it has characters.
inline std::string in_place(const std::string& text) {
  return text + std::string(text.size(), '\b');
}

// The scan's progress counter as it shows for a base of `messages` message
// frames: "%5u" at every 16th frame.
inline std::string counters(unsigned messages) {
  std::string out;
  char piece[32];
  for (unsigned n = 16; n <= messages; n += 16) {
    std::snprintf(piece, sizeof piece, "%5u", n);
    out += in_place(piece);
  }
  return out;
}

// "[%-12s] " followed by `rest`.
inline std::string line(const std::string& name, const std::string& rest) {
  std::string head = "[" + name;
  if (head.size() < 13) head.resize(13, ' ');
  return head + "] " + rest;
}

// The ending of a sound base's line in a check: "%5u - ok   \n".
inline std::string sound_tail(unsigned messages) {
  char piece[32];
  std::snprintf(piece, sizeof piece, "%5u - ok   \n", messages);
  return piece;
}

// The status line of a sound base of `messages` messages checked with the
// counters shown (quiet false) or left out.
inline std::string sound_line(const std::string& name, unsigned messages, bool quiet) {
  return line(name, (quiet ? std::string() : counters(messages)) + sound_tail(messages));
}

// The line of the message API's "crashed" base in a check: its 43 frames
// are sound, and the records its writer died before writing count as
// missing, which a pack makes.
inline std::string crashed_line(bool quiet) { return sound_line("crashed", 43, quiet); }

// ---- A data file's chain ------------------------------------------------------

// The messages of a data file in chain order: the bytes behind each frame
// header (message header, control information, text). Empty when the chain
// cannot be walked: a frame without its id, a back link that does not lead
// to the frame before, a message that runs past the end of the file, or
// more frames than the file can hold.
inline std::vector<std::string> chain_messages(const std::string& data) {
  auto u32 = [&data](size_t at) {
    return at + 4 > data.size() ? 0u
                                : get_u32le(reinterpret_cast<const uint8_t*>(data.data() + at));
  };
  std::vector<std::string> messages;
  if (data.size() < kSqBaseSize) return messages;
  const uint32_t sz = get_u16le(reinterpret_cast<const uint8_t*>(data.data() + sqbase::sz_sqhdr));
  uint32_t prev = 0;
  for (uint32_t at = u32(sqbase::begin_frame); at != 0; at = u32(at + sqhdr::next_frame)) {
    const uint64_t end = uint64_t{at} + sz + u32(at + sqhdr::msg_length);
    if (u32(at + sqhdr::id) != kSqHdrId || u32(at + sqhdr::prev_frame) != prev ||
        end > data.size() || messages.size() > data.size() / kSqHdrFieldsSize) {
      return {};
    }
    messages.push_back(data.substr(at + sz, end - at - sz));
    prev = at;
  }
  return messages;
}

// ---- What a pack reports -------------------------------------------------------

inline uint32_t u32_at(const std::string& s, size_t at) {
  return get_u32le(reinterpret_cast<const uint8_t*>(s.data() + at));
}

// What a pack of a base must report, worked out from its bytes and the
// chain positions (from 1) it drops.
struct Expected {
  unsigned count = 0;
  std::vector<unsigned> kept;  // old positions kept
  unsigned made = 0;
  uint64_t old_size = 0;
  uint64_t new_size = 0;
};

inline Expected expected_pack(const std::string& data, const std::string& index,
                       const std::set<unsigned>& drops) {
  Expected e;
  const uint32_t sz = static_cast<uint8_t>(data[130]) | static_cast<uint8_t>(data[131]) << 8;
  uint64_t new_data = 256;
  // The records at offset 0 that end the index were never written.
  size_t held = index.size() / 12;
  while (held > 0 && u32_at(index, 12 * (held - 1)) == 0) --held;
  for (uint32_t at = u32_at(data, 104); at != 0 && e.count <= data.size() / 28;
       at = u32_at(data, at + 4)) {
    ++e.count;
    if (drops.count(e.count) != 0) continue;
    e.kept.push_back(e.count);
    new_data += sz + u32_at(data, at + 16);
    if (e.count > held) ++e.made;
  }
  e.old_size = data.size() + index.size();
  e.new_size = new_data + 12 * e.kept.size();
  return e;
}

inline std::string text(const char* format, unsigned a, unsigned b = 0) {
  char out[64];
  std::snprintf(out, sizeof out, format, a, b);
  return out;
}

// The lines of `text` that begin with `start`, in order.
inline std::vector<std::string> lines_beginning(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(start, 0) == 0) found.push_back(l);
  }
  return found;
}

// The status line of a base that packs.
inline std::string packed_line(const std::string& name, const Expected& e, bool quiet) {
  std::string rest = quiet ? "" : counters(e.count);
  rest += text("%5u - ", e.count) + text("\b> %5u: SQD ", static_cast<unsigned>(e.kept.size()));
  for (size_t i = 0; !quiet && i < e.kept.size(); i += 16) {
    rest += in_place(text("%5u -> %5u", e.kept[i], static_cast<unsigned>(i + 1)));
  }
  rest += "done - SQI ";
  if (e.made != 0) rest += text("add %u - ", e.made);
  char sizes[96];
  std::snprintf(sizes, sizeof sizes, "done: %4lluK -> %4lluK (%llu%%)\n",
                static_cast<unsigned long long>(e.old_size / 1024),
                static_cast<unsigned long long>(e.new_size / 1024),
                static_cast<unsigned long long>(e.new_size * 100 / e.old_size));
  return line(name, rest + sizes);
}

inline std::string summary(const std::vector<Expected>& packed) {
  uint64_t old_total = 0;
  int64_t disposed = 0;
  for (const Expected& e : packed) {
    old_total += e.old_size;
    disposed += static_cast<int64_t>(e.old_size) - static_cast<int64_t>(e.new_size);
  }
  char out[128];
  std::snprintf(out, sizeof out, "%zu base%s packed, %lldK disposed (%lld%%)\n", packed.size(),
                packed.size() == 1 ? "" : "s", static_cast<long long>(disposed >> 10),
                static_cast<long long>(disposed * 100 / static_cast<int64_t>(old_total)));
  return out;
}

// ---- Files ---------------------------------------------------------------------

inline std::string fixture(const std::string& name) {
  return std::string(VELMORA_FIXTURES) + "/message-api/" + name;
}

// Copies fixture bases (data file and index) into `dir`.
inline void copy_fixture_bases(const std::string& dir, const std::vector<std::string>& stems) {
  for (const std::string& stem : stems) {
    testing::copy_file(fixture(stem + ".sqd"), dir + "/" + stem + ".sqd");
    testing::copy_file(fixture(stem + ".sqi"), dir + "/" + stem + ".sqi");
  }
}

// Every file of a directory (not its subdirectories) with its bytes.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const std::string& dir) {
  Snapshot files;
  for (const std::string& name : testing::list_dir(dir)) {
    struct stat st;
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files[name] = testing::read_file(path);
    }
  }
  return files;
}

// A sound base of `count` messages from the builder, with small bodies.
inline builder::Base small_base(size_t count, uint64_t seed = 1) {
  builder::BasePlan plan = builder::sound_plan(count, seed);
  for (builder::Frame& f : plan.frames) f.msg.text.resize(f.msg.text.size() % 200 + 20, 'x');
  return builder::layout(plan);
}

// A sound base of `count` messages with one free frame, so a pack run
// packs it.
inline builder::Base base_with_free_frame(size_t count, uint64_t seed = 1) {
  builder::BasePlan plan = builder::sound_plan(count, seed);
  builder::Frame gone;
  gone.kind = builder::FrameKind::free;
  gone.msg = builder::api_message(seed + 99, 300, 0);
  plan.frames.insert(plan.frames.begin() + 1, gone);
  return builder::layout(plan);
}

// Where the built mkbases tool stands: beside velmora.
inline std::string mkbases_binary() {
  std::string velmora = VELMORA_BINARY;
  size_t slash = velmora.rfind('/');
  return (slash == std::string::npos ? std::string(".") : velmora.substr(0, slash)) + "/mkbases";
}

// ---- Processes -------------------------------------------------------------------

// Another process that holds a file: a classic POSIX lock (the message
// API's kind) over [start, start + length), or the file merely open. It
// holds until it is let go, at the latest when the object is destroyed.
class FileHolder {
 public:
  enum class Mode { write_lock, read_lock, open_for_writing, open_for_reading };

  FileHolder(const std::string& path, Mode mode, off_t start = 0, off_t length = 1) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const bool writes = mode == Mode::write_lock || mode == Mode::open_for_writing;
      int fd = ::open(path.c_str(), writes ? O_RDWR : O_RDONLY);
      char answer = fd >= 0 ? 'y' : 'n';
      if (fd >= 0 && (mode == Mode::write_lock || mode == Mode::read_lock)) {
        struct flock request {};
        request.l_type = mode == Mode::write_lock ? F_WRLCK : F_RDLCK;
        request.l_whence = SEEK_SET;
        request.l_start = start;
        request.l_len = length;
        if (::fcntl(fd, F_SETLK, &request) != 0) answer = 'n';
      }
      ssize_t n = ::write(ready[1], &answer, 1);
      (void)n;
      char go;
      while (::read(release[0], &go, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char answer = 'n';
    while (::read(ready[0], &answer, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    holding_ = answer == 'y';
  }
  ~FileHolder() { let_go(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  bool holding() const { return holding_; }

  // Ends the hold; the process is gone when this returns.
  void let_go() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) (void)testing::wait_child(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

// Whether this file system grants this process a lease on a file of its own.
inline bool leases_work(const std::string& dir) {
  const std::string path = dir + "/.lease-probe";
  testing::write_file(path, "x");
  int fd = ::open(path.c_str(), O_RDONLY);
  bool ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (ok) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
  return ok;
}

}  // namespace velmora::e2e
