// The base engine: everything done to one base, from opening its data file
// to reporting its new size. process_base is its only entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "squish/file_owner.h"
#include "squish/io_buffers.h"
#include "squish/layout.h"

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
};

// The files of the base being processed. They live on process_base's stack
// and close themselves, with their locks and leases, when the base ends.
struct BaseFiles {
  explicit BaseFiles(Host& host) : data(host), index(host) {}
  FileHandle data;   // the data file
  FileHandle index;  // the index, when one belongs to the data file
};

// Whether the data file has an index of its own.
enum class IndexFind {
  found,      // engine.index_path names it
  none,       // no index of that stem, in any letter case
  untrusted,  // only one of another case, beside another data file of that
              // stem: it may be that file's index
};

// The engine's run-wide state and the state of the base being processed.
struct Engine {
  Engine(Host& h, const EngineOptions& o, IoBuffers& b, PackTotals& t)
      : host(h), options(o), buffers(b), totals(t) {}

  Host& host;
  const EngineOptions& options;
  IoBuffers& buffers;
  PackTotals& totals;

  SQBASE header;
  FrameTable* frames = nullptr;  // taken once by make_engine

  // The base being processed.
  char* path = nullptr;      // the data file's path, ending in its data extension
  size_t extension_at = 0;   // where that ending begins
  BaseFiles* files = nullptr;
  uint32_t file_size = 0;
  uint32_t kept = 0;
  uint32_t index_length = 0;  // as the index tests read it
  IndexFind index_find = IndexFind::none;
  char index_path[kPathCapacity];   // the index, as it stands on disk
  // The files a pack replaces: the data file and the index, or the files
  // their symbolic links name.
  char data_target[kPathCapacity];
  char index_target[kPathCapacity];
  // The temporary files beside them: <stem>.DqS and <stem>.IqS.
  char data_temp_path[kPathCapacity];
  char index_temp_path[kPathCapacity];
  // Scratch for finding a name in any letter case.
  char name_hint[kPathCapacity];
  char name_found[kPathCapacity];

  int data_handle() const { return files->data.get(); }
  int index_handle() const { return files->index.get(); }
};

// Takes the engine and its tables once for the run; null when memory is
// short. The options, buffers and totals are the caller's and must outlive
// the engine; the options may change between bases.
Engine* make_engine(Host& host, const EngineOptions& options, IoBuffers& buffers,
                    PackTotals& totals);

// Gives back what make_engine took (null is ignored).
void destroy_engine(Host& host, Engine* engine);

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

// Reads and judges the header of the open data file `handle`, takes its
// size, scans it into the frame table and follows its chain. With
// `report` each piece of the status line is printed as it comes (progress
// counters, then the verdict or the message count); without, nothing is
// printed. Step::ended when the file is not a sound base.
Step load_data_file(Engine& engine, int handle, bool report);

// Fills the frame table from the data file `handle` after its header. On
// `ended` the message is printed (with `report`) and the file is no sound
// base.
Step scan_frames(Engine& engine, int handle, bool report);

// Receives the acceptable message frames a scan finds, in ascending
// offset; `frame` points at the frame header in the read buffer, with at
// least the frame header and message header behind it.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Step frame(const uint8_t* frame, uint32_t offset) = 0;
};

// The scan's search over file bytes that come in chunks, in file order,
// each in a buffer with kBufferLead bytes of room before it. A candidate
// frame is examined once its frame header and message header lie in the
// bytes given (at the end of the file the message header as the API writes
// it is enough); the bytes from the first candidate that may run on into
// the next chunk are kept and put in front of that chunk, so the frames
// found do not depend on where the chunks end.
class FrameScanner {
 public:
  // Scans a file `file_size` bytes long with the frame header size
  // `sz_sqhdr`, from file offset `start`; hands the acceptable frames to
  // `sink`.
  FrameScanner(FrameSink& sink, uint64_t start, uint32_t file_size, uint32_t sz_sqhdr);

  // Examines the next `n` bytes of the file, at `chunk`; the kBufferLead
  // bytes before it are overwritten. Step::ended once the sink has ended
  // the scan: later chunks are not examined.
  Step feed(uint8_t* chunk, size_t n);

  // The file offset of the next byte to be fed.
  uint64_t position() const { return position_; }

 private:
  // The most bytes a chunk leaves for the next: less than one frame header
  // and message header.
  static constexpr size_t kMaxCarry = kMaxSqHdrSize + kXmsgSize;

  FrameSink& sink_;
  uint64_t position_;
  uint32_t file_size_;
  uint32_t sz_sqhdr_;
  bool ended_ = false;
  size_t carry_ = 0;
  uint8_t carried_[kMaxCarry];
};

enum class [[nodiscard]] ScanResult { done, stopped, read_failed };

// Scans the file `handle` from offset `start` to its end, `file_size`
// bytes long, with the current header's sz_sqhdr, reading it through the
// read buffer a buffer's worth at a time.
ScanResult scan_file(Engine& engine, int handle, uint64_t start, uint32_t file_size,
                     FrameSink& sink);

// The message's time: the later of its two stamps, 0 when neither is set.
uint32_t frame_time(const uint8_t* frame, uint32_t sz_sqhdr);

// Follows the chain through the frame table and fills `chain`; prints (with
// `report`) the verdict and ends the base as broken, or the message count.
Step verify_chain(Engine& engine, bool report);

// What purge selection decided.
enum class [[nodiscard]] PurgeDecision { keep_as_is, rewrite };

// Marks the messages to drop and decides whether the base is rewritten.
// Under check_only nothing is marked and the base is kept as it is. Prints
// only the listing of -d. Sets engine.kept.
PurgeDecision select_for_purge(Engine& engine, int32_t skip, int32_t max, uint32_t days);

// ---- The index (index_check.cc) ---------------------------------------------

// Finds the index that belongs to the data file engine.path and writes its
// name into engine.index_path: the one whose stem is spelled like the data
// file's, its ending in any case (".SqI" first); only when there is none,
// and no other data file of that stem in another letter case stands beside
// it, one whose whole name differs only in letter case.
IndexFind find_index(Engine& engine);

// What the index tests found.
enum class IndexVerdict {
  sound,        // every record up to the number of messages is in step
  short_index,  // sound, but fewer records than messages: a pack makes them
  cannot_open,  // there is no index that belongs to the data file
  cannot_read,  // unreadable, not whole records, or larger than the read buffer
  out_of_step,  // a record's offset is not its message's
};

// Reads the whole index `handle` (-1: none) into the read buffer, sets
// engine.index_length, and tests every record up to the number of messages
// against the chain; positions marked dropped are not tested.
IndexVerdict test_index(Engine& engine, int handle);

// The status-line ending of a failed test: "open error\n", "read error\n"
// or "sync error\n".
const char* index_failure_text(IndexVerdict verdict);

// Whether the loaded data file and the index `handle` are exactly what a
// pack writes: the data file in packed form, and the index one record per
// message, each at its message's offset. Uses the read buffer.
bool is_exact_pair(Engine& engine, int handle);

// ---- Finishing an interrupted pack (recovery.cc) ---------------------------------

// Whether temporary files of an earlier pack stand beside the base.
bool has_leftovers(Engine& engine);

enum class [[nodiscard]] Recovery {
  finished,  // the leftovers are in place; the base starts again
  ended,     // the line is ended and the base is broken
};

// Called when the data file and its index do not match (`data_loaded`:
// the data file is loaded and sound; otherwise it is empty): puts leftover
// temporary files that make an exact pair, with each other or with the
// other file, in place, and prints what it did. Under check_only, or when
// no exact pair is found, nothing is changed.
Recovery finish_interrupted_pack(Engine& engine, bool data_loaded);

// ---- Texts --------------------------------------------------------------------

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
