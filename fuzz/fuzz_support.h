// What the fuzzing harnesses share: a host that keeps the console and the
// clock to itself, the run-wide state made once per process, a private
// directory, and small file helpers that reuse their buffers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fault_host.h"  // ForwardingHost only; nothing of the test library is linked
#include "host/posix_host.h"
#include "squish/engine_state.h"
#include "squish/io_buffers.h"
#include "squish/layout.h"

namespace velmora::fuzz {

// Ends the process with a message; libFuzzer keeps the input as a crash.
[[noreturn]] inline void failure(const char* what, const std::string& console) {
  fprintf(stderr, "\nfuzz check failed: %s\nconsole: %s\n", what, console.c_str());
  abort();
}
#define FUZZ_CHECK(condition, console)                             \
  do {                                                             \
    if (!(condition)) ::velmora::fuzz::failure(#condition, console); \
  } while (0)

// The real files, but the console gathered in memory (cleared by the
// harness before each run), a fixed clock, no keyboard and no signals; it
// counts the files open through it and the blocks it has handed out.
// (Counting descriptors of the process would not do: the fuzzing engine
// opens pipes of its own to a symbolizer when it first reaches a function.)
class QuietHost final : public ForwardingHost {
 public:
  explicit QuietHost(Host& target) : ForwardingHost(target) { console.reserve(4096); }

  std::string console;
  int64_t now = 1717243200;  // 2024-06-01 12:00:00
  int open_handles = 0;
  int live_blocks = 0;

  HostStatus open_file(const char* path, FileAccess access, FileCreate create, FileKind kind,
                       int* handle) override {
    const HostStatus status = ForwardingHost::open_file(path, access, create, kind, handle);
    if (status == HostStatus::ok) ++open_handles;
    return status;
  }
  void close(int handle) override {
    --open_handles;
    ForwardingHost::close(handle);
  }
  void* allocate(size_t n) override {
    void* block = ForwardingHost::allocate(n);
    if (block != nullptr) ++live_blocks;
    return block;
  }
  void release(void* block) override {
    if (block != nullptr) --live_blocks;
    ForwardingHost::release(block);
  }

  void write_console(const char* text, size_t n) override {
    if (console.size() < 4096) console.append(text, n);
  }
  void flush_console() override {}
  int64_t now_local_seconds() override { return now; }
  void begin_keyboard() override {}
  void end_keyboard() override {}
  int poll_key() override { return -1; }
  void defer_signals() override {}
  bool stop_requested() override { return false; }
};

// The private directory of this process, emptied and removed at a normal
// exit; after a crash it stays for a look at the files.
inline std::string& private_directory() {
  static std::string path;
  return path;
}

inline void remove_private_directory() {
  const std::string& dir = private_directory();
  if (dir.empty()) return;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(d)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        unlink((dir + "/" + entry->d_name).c_str());
      }
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

// The run-wide state a run makes once: buffers, totals, options, engine.
struct World {
  PosixHost real;
  QuietHost host{real};
  IoBuffers buffers;
  PackTotals totals;
  EngineOptions options;
  bool limits_from_header = true;  // each base's header gives its purge limits
  Engine* engine = nullptr;
  std::string dir;  // private directory in memory-backed storage

  World() {
    // A lease holder gets SIGIO when someone else opens its file.
    signal(SIGIO, SIG_IGN);
    // Under VELMORA_FUZZ_DIR when it is set: the script that runs the
    // harnesses removes that folder, also after a run that exit handlers
    // never see the end of (a crash, a timeout, a signal).
    const char* parent = getenv("VELMORA_FUZZ_DIR");
    std::string templ = std::string(parent != nullptr && parent[0] != '\0' ? parent : "/dev/shm") +
                        "/velmora-fuzz-XXXXXX";
    char fallback[] = "/tmp/velmora-fuzz-XXXXXX";
    const char* made = mkdtemp(templ.data());
    if (made == nullptr) made = mkdtemp(fallback);
    if (made == nullptr) failure("mkdtemp", "");
    dir = made;
    private_directory() = dir;
    atexit(remove_private_directory);
    // Two write buffers: enough to reach the path that writes full buffers.
    const bool taken = take_buffers(host, buffers, 2);
    engine = make_engine(host, options, buffers, totals);
    if (!taken || buffers.write_buffer_count != 2 || engine == nullptr) {
      failure("memory", "");
    }
  }

  // Processes the base whose data file is `data_path` with the current
  // options and rule of where limits come from; the console starts empty.
  BaseOutcome process(const std::string& data_path, int32_t skip = 0, int32_t max = 0,
                      int32_t days = 0) {
    host.console.clear();
    if (data_path.size() + 8 > sizeof path_) failure("path too long", "");
    std::memcpy(path_, data_path.c_str(), data_path.size() + 1);
    engine->options = options;
    const BaseOutcome outcome =
        process_base(*engine, BaseName{path_, path_}, PurgeLimits{skip, max, days, limits_from_header},
                     false);
    // VELMORA_FUZZ_VERBOSE=1 shows every base's status line when an input
    // is replayed.
    if (verbose_) {
      fprintf(stderr, "%s skip %d max %d days %d%s: outcome %d: %s", options.check_only ? "check" : "pack",
              skip, max, days, limits_from_header ? " (header values)" : "",
              static_cast<int>(outcome), host.console.c_str());
    }
    return outcome;
  }

 private:
  char path_[kPathCapacity];
  bool verbose_ = getenv("VELMORA_FUZZ_VERBOSE") != nullptr;
};

inline bool write_bytes(const std::string& path, const uint8_t* data, size_t n) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t put = write(fd, data + done, n - done);
    if (put <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return close(fd) == 0;
}

// Reads the whole file into `out` (its capacity is kept); false when the
// file cannot be read.
inline bool read_bytes(const std::string& path, std::vector<uint8_t>& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  close(fd);
  return true;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The index records of the base whose chain the engine's frame table holds
// after a check: one per chain message, in chain order, numbered from 1.
inline void index_from_table(const FrameTable& t, std::vector<uint8_t>& out) {
  out.assign(size_t{t.count} * kSqIdxSize, 0);
  for (uint32_t k = 1; k <= t.count; ++k) {
    SQIDX{t.offset[t.chain[k]], k, 0}.encode(out.data(), k - 1);
  }
}

// Whether the index records name exactly the chain messages of the frame
// table, in chain order.
inline bool index_matches_table(const FrameTable& t, const std::vector<uint8_t>& index) {
  if (index.size() != size_t{t.count} * kSqIdxSize) return false;
  for (uint32_t k = 1; k <= t.count; ++k) {
    const int32_t row = t.chain[k];
    if (row < 0 || SQIDX::decode(index.data(), k - 1).ofs != t.offset[row]) {
      return false;
    }
  }
  return true;
}

}  // namespace velmora::fuzz

namespace velmora::fuzz {

// The paths of the one base a harness works on, in its private directory.
struct BasePaths {
  explicit BasePaths(const std::string& dir)
      : data(dir + "/b.sqd"),
        index(dir + "/b.sqi"),
        temp(dir + "/b.DqS"),
        index_temp(dir + "/b.IqS") {}
  std::string data, index, temp, index_temp;
};

// Checks what a packing run left. `old_data` and `old_index` are the files
// as they were before it. A base that was not packed must be exactly as it
// was, with no temporary file. A packed base must be laid out as a pack
// lays it out (the header, then the kept messages in chain order, back to
// back, linked both ways, each keeping every byte but its links and frame
// length), have an index of one record per kept message naming them in
// chain order, pass a check, and be left as it is by the same pack run
// again.
inline void check_pack_result(World& w, const BasePaths& p, BaseOutcome outcome,
                              const std::vector<uint8_t>& old_data,
                              const std::vector<uint8_t>& old_index, int32_t skip, int32_t max,
                              int32_t days) {
  static std::vector<uint8_t> data, index, again;
  static std::vector<uint32_t> placed;  // new offsets of the kept messages, in chain order
  const std::string console = w.host.console;
  FUZZ_CHECK(!exists(p.temp) && !exists(p.index_temp), console);
  FUZZ_CHECK(outcome != BaseOutcome::not_opened, console);
  FUZZ_CHECK(read_bytes(p.data, data), console);
  const bool had_index = read_bytes(p.index, index);
  if (outcome != BaseOutcome::packed) {
    FUZZ_CHECK(data == old_data, console);
    FUZZ_CHECK(had_index && index == old_index, console);
    return;
  }
  FUZZ_CHECK(had_index, console);

  // The kept messages, as the pack run's table describes them: the old
  // offset of each row, and in `new_offset` the new one.
  const FrameTable& t = w.engine->table;
  FUZZ_CHECK(data.size() >= kSqBaseSize, console);
  const uint8_t* h = data.data();
  const uint32_t sz = get_u16le(old_data.data() + sqbase::sz_sqhdr);
  FUZZ_CHECK(get_u16le(h + sqbase::sz_sqhdr) == sz, console);
  placed.clear();
  uint64_t position = kSqBaseSize;
  for (uint32_t k = 1; k <= t.count; ++k) {
    if (t.chain[k] == dropped) continue;
    const auto row = static_cast<uint32_t>(t.chain[k]);
    const uint64_t from = t.offset[row], to = t.new_offset[row];
    const uint64_t span = uint64_t{sz} + t.length[row];
    FUZZ_CHECK(to == position, console);
    FUZZ_CHECK(from + span <= old_data.size() && to + span <= data.size(), console);
    // The links and the frame length lie in bytes 4-15 wherever sz_sqhdr
    // ends (a header of fewer bytes overlaps the message).
    FUZZ_CHECK(span <= sqhdr::msg_length ||
                   std::memcmp(data.data() + to + sqhdr::msg_length,
                               old_data.data() + from + sqhdr::msg_length,
                               span - sqhdr::msg_length) == 0,
               console);
    placed.push_back(static_cast<uint32_t>(to));
    position += span;
  }
  const auto kept = static_cast<uint32_t>(placed.size());
  FUZZ_CHECK(position == data.size(), console);
  FUZZ_CHECK(get_u32le(h + sqbase::num_msg) == kept && get_u32le(h + sqbase::high_msg) == kept,
             console);
  FUZZ_CHECK(get_u32le(h + sqbase::begin_frame) == (kept != 0 ? placed.front() : 0), console);
  FUZZ_CHECK(get_u32le(h + sqbase::last_frame) == (kept != 0 ? placed.back() : 0), console);
  FUZZ_CHECK(get_u32le(h + sqbase::free_frame) == 0 && get_u32le(h + sqbase::last_free_frame) == 0,
             console);
  FUZZ_CHECK(get_u32le(h + sqbase::end_frame) == data.size(), console);
  for (uint32_t i = 0; i < kept; ++i) {
    // A header of fewer than 20 bytes with a short message makes a frame
    // too short to hold its own links and length; the next frame begins
    // inside them.
    const uint32_t end = i + 1 < kept ? placed[i + 1] : static_cast<uint32_t>(data.size());
    if (end - placed[i] < sqhdr::msg_length + 4) continue;
    const uint8_t* f = data.data() + placed[i];
    FUZZ_CHECK(get_u32le(f + sqhdr::id) == kSqHdrId, console);
    FUZZ_CHECK(get_u32le(f + sqhdr::next_frame) == (i + 1 < kept ? placed[i + 1] : 0), console);
    FUZZ_CHECK(get_u32le(f + sqhdr::prev_frame) == (i > 0 ? placed[i - 1] : 0), console);
    FUZZ_CHECK(get_u32le(f + sqhdr::frame_length) == get_u32le(f + sqhdr::msg_length), console);
  }
  FUZZ_CHECK(index.size() == size_t{kept} * kSqIdxSize, console);
  for (uint32_t i = 0; i < kept; ++i) {
    FUZZ_CHECK(SQIDX::decode(index.data(), i).ofs == placed[i], console);
  }

  // The packed base passes a check, which finds the same messages with the
  // same times: the pack verifies this before it touches the index, so a
  // base whose verdict would change is never packed.
  EngineOptions& o = w.options;
  const EngineOptions saved = o;
  o.check_only = true;
  const BaseOutcome checked = w.process(p.data);
  o = saved;
  FUZZ_CHECK(checked == BaseOutcome::unchanged, w.host.console);
  FUZZ_CHECK(t.count == kept, w.host.console);
  FUZZ_CHECK(index_matches_table(t, index), w.host.console);

  // Packing it again the same way finds nothing to do and changes nothing.
  const BaseOutcome repacked = w.process(p.data, skip, max, days);
  FUZZ_CHECK(repacked == BaseOutcome::unchanged, w.host.console);
  FUZZ_CHECK(read_bytes(p.data, again) && again == data, w.host.console);
  FUZZ_CHECK(read_bytes(p.index, again) && again == index, w.host.console);
  FUZZ_CHECK(!exists(p.temp), w.host.console);
}

}  // namespace velmora::fuzz
