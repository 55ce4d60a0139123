// The base engine: everything done to one base, from opening its data file
// to reporting its new size. What the run holds of it lasts for the whole
// run; process_base is its only entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "squish/io_buffers.h"
#include "text/path.h"

namespace velmora {

// What the run asks of the engine, the same for every base.
struct EngineOptions {
  bool use_base_values = true;  // take skip, max and days from each base's header
  bool check_only = false;      // check every base, pack none
  bool list_messages = false;   // list every purge decision with its message's date
  bool quiet = false;           // no progress counters on the status line
};

// What the packs of a run add up to. 64-bit so that no run can overflow
// them.
struct PackTotals {
  int64_t old_bytes = 0;       // data files and indexes before their packs
  int64_t disposed_bytes = 0;  // less their sizes after
};

// The result of processing one base.
enum class [[nodiscard]] BaseOutcome : int {
  packed = 0,
  unchanged = 1,
  broken = -1,
  not_opened = -2,
};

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
  // What an index record made for a kept message takes from its message
  // header, noted as the pack copies the frame: the UMSGID kept there (0
  // when none, or when the rebuild finds it taken) and the hash of its To
  // name.
  uint32_t stored_umsgid[MAX_FRAMES];
  uint32_t to_hash[MAX_FRAMES];
  // Room for the index rebuild to sort the UMSGIDs in use.
  uint64_t umsgid_order[MAX_FRAMES];
};

// What the engine keeps for the whole run and uses for every base. The
// options, buffers and totals are the run's; the frame table is the
// engine's own.
struct Engine {
  Engine(Host& h, const EngineOptions& o, IoBuffers& b, PackTotals& t, FrameTable* f)
      : host(h), options(o), buffers(b), totals(t), frames(f) {}

  Host& host;
  const EngineOptions& options;  // may change between bases
  IoBuffers& buffers;
  PackTotals& totals;            // what each pack adds
  FrameTable* const frames;
};

// Takes the engine and its frame table once for the run; null when memory
// is short. The options, buffers and totals must outlive the engine.
Engine* make_engine(Host& host, const EngineOptions& options, IoBuffers& buffers,
                    PackTotals& totals);

// Gives back what make_engine took (null is ignored).
void destroy_engine(Host& host, Engine* engine);

// Checks one base and, unless only checking, packs it. Prints the base's
// status line. `path` is rewritten in place to the data file's name (room
// for four more characters is needed; one that would not fit kPathCapacity
// bytes is no base): its ".sqd" ending in any case, or
// none, becomes ".SqD", then the name as it stands on disk when a file of
// another letter case is found. skip, max and days are used unless the
// run takes the values from each base's header.
BaseOutcome process_base(Engine& engine, char* path, int32_t skip, int32_t max, uint32_t days);

}  // namespace velmora
