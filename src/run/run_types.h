// Run-wide state: the options, the shared I/O buffers, the totals and the
// outcome of one base. One instance of each lives for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// Size of the read buffer and of each write buffer.
inline constexpr size_t kBufferSize = 262144;
// Every buffer starts at a page boundary, where the kernel copies file
// bytes fastest, and has this many bytes of room in front of it: the frame
// scan puts the bytes it carries from one chunk to the next there.
inline constexpr size_t kBufferAlignment = 4096;
inline constexpr size_t kBufferLead = 4096;
// Most write buffers the run holds.
inline constexpr int kMaxWriteBuffers = 4;

// The options of the command line, and the rule of where purge values
// come from.
struct RunOptions {
  bool use_base_values = true;     // take skip, max, days from each base's header
  bool check_only = false;         // -t
  bool list_messages = false;      // -d
  bool quiet = false;              // -q
  bool area_list_dialect = false;  // -f
  bool by_size = false;            // -s
  int32_t days = 0;                // -D
  int32_t max = 0;                 // -M
  int32_t skip = 0;                // -S
  const char* log_path = nullptr;  // -b
  const char* fidoconfig = nullptr;  // -c: the file after the letter ("" for
                                     // the usual one); the names are patterns
};

// The buffers all file data moves through, taken once at start-up by
// take_buffers (run/io_buffers.h).
struct IoBuffers {
  uint8_t* read_buffer = nullptr;
  uint8_t* write_buffers[kMaxWriteBuffers] = {};
  int write_buffer_count = 0;  // slots 0 .. count-1 hold a buffer
  // What the allocations returned, to give back.
  void* read_block = nullptr;
  void* write_blocks[kMaxWriteBuffers] = {};
};

// What the summary reports. 64-bit so that no run can overflow them.
struct RunTotals {
  int64_t old_bytes = 0;
  int64_t disposed_bytes = 0;
  uint32_t packed_count = 0;
  uint32_t broken_count = 0;
};

// The result of processing one base.
enum class [[nodiscard]] BaseOutcome : int {
  packed = 0,
  unchanged = 1,
  broken = -1,
  not_opened = -2,
};

// Exit codes of the run.
inline constexpr int kExitPacked = 0;
inline constexpr int kExitNothing = 1;
inline constexpr int kExitBroken = 2;
inline constexpr int kExitUsage = 3;
inline constexpr int kExitMemory = 4;
inline constexpr int kExitLongLine = 99;
// --help and --version.
inline constexpr int kExitInfo = 0;

}  // namespace velmora
