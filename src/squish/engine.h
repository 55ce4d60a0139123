// The base engine: everything done to one base, from opening its data file
// to reporting its new size. process_base is its only entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "run/run_types.h"
#include "squish/layout.h"

namespace velmora {

// Most message frames one base may hold.
inline constexpr uint32_t MAX_FRAMES = 16384;

// Mark of a chain position whose message is purged.
inline constexpr int32_t dropped = -1;

// The message frames of the base being processed, rows in ascending file
// offset. One exists for the run and is refilled for each base.
struct FrameTable {
  uint32_t count = 0;
  uint32_t offset[MAX_FRAMES];  // first byte of the frame
  uint32_t next[MAX_FRAMES];    // next_frame as stored
  uint32_t prev[MAX_FRAMES];    // prev_frame as stored; the new offset once packing starts
  uint32_t length[MAX_FRAMES];  // msg_length
  uint32_t time[MAX_FRAMES];    // the later of the two stamps, in seconds
  // Chain order: positions 1..count hold rows, or `dropped`.
  int32_t chain[MAX_FRAMES + 1];
  // Whether the chain walk has placed a row yet.
  bool placed[MAX_FRAMES];
};

// Longest path the engine builds (the system's own limit, with room for an
// ending).
inline constexpr size_t kPathCapacity = 4096 + 8;

// The engine's run-wide state and the state of the base being processed.
struct Engine {
  Engine(Host& h, const RunOptions& o, IoBuffers& b, RunTotals& t)
      : host(h), options(o), buffers(b), totals(t) {}

  Host& host;
  const RunOptions& options;
  IoBuffers& buffers;
  RunTotals& totals;

  SQBASE header;
  FrameTable* frames = nullptr;  // taken once by make_engine

  // The base being processed.
  char* path = nullptr;      // the data file's path, ending in its data extension
  size_t extension_at = 0;   // where that ending begins
  int data_handle = -1;
  uint32_t file_size = 0;
  uint32_t kept = 0;
  char temp_path[kPathCapacity];
  char index_path[kPathCapacity];
  char replace_path[kPathCapacity];  // the file a pack replaces (a link's target)
  // Scratch for finding a name in any letter case.
  char name_hint[kPathCapacity];
  char name_found[kPathCapacity];
};

// Takes the engine's tables once for the run; null when memory is short.
Engine* make_engine(Host& host, const RunOptions& options, IoBuffers& buffers,
                    RunTotals& totals);

// Checks one base and, unless only checking, packs it. Prints the base's
// status line. `path` is rewritten in place to the data file's name (room
// for four more characters is needed): its ".sqd" ending in any case, or
// none, becomes ".SqD", then the name as it stands on disk when a file of
// another letter case is found. skip, max and days are used unless the
// run takes the values from each base's header.
BaseOutcome process_base(Engine& engine, char* path, int32_t skip, int32_t max, uint32_t days);

// ---- The steps of process_base, one file each ------------------------------

// Result of a step that may end the base.
enum class [[nodiscard]] Step { go_on, ended };

// Fills the frame table from the data file after its header. On `ended`
// the message is printed and the outcome is broken.
Step scan_frames(Engine& engine);

// Receives the acceptable message frames a scan finds, in ascending
// offset; `frame` points at the frame header in the read buffer, with at
// least the frame header and message header behind it.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Step frame(const uint8_t* frame, uint32_t offset) = 0;
};

enum class [[nodiscard]] ScanResult { done, stopped, read_failed };

// Scans the file `handle` from its position `start` (where the header
// read left it) to its end, `file_size` bytes long, with the current
// header's sz_sqhdr, through the read buffer.
ScanResult scan_file(Engine& engine, int handle, uint64_t start, uint32_t file_size,
                     FrameSink& sink);

// The message's time: the later of its two stamps, 0 when neither is set.
uint32_t frame_time(const uint8_t* frame, uint32_t sz_sqhdr);

// Follows the chain through the frame table and fills `chain`; prints the
// verdict and ends the base as broken, or prints the message count.
Step verify_chain(Engine& engine);

// What purge selection decided.
enum class [[nodiscard]] PurgeDecision { keep_as_is, rewrite };

// Marks the messages to drop and decides whether the base is rewritten;
// prints "ok   \n" when it is not. Sets engine.kept.
PurgeDecision select_for_purge(Engine& engine, int32_t skip, int32_t max, uint32_t days);

// The listing's date text of a time in seconds: "Sun Mar 05 14:02:08 1995\n".
// `text` needs 26 bytes; returns the length (25).
size_t format_date_text(uint32_t seconds, char* text);

// The display name of a path: behind its last separator, without a ".sqd"
// ending in any case. Returns where the ending to replace begins (the end of
// the path when there is none) and the name's start and length.
struct DisplayName {
  size_t name_at;
  size_t name_length;
  size_t extension_at;
};
DisplayName display_name_of(const char* path);

}  // namespace velmora
