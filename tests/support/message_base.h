// A stand-in for the message API that Linux tossers and readers use, for the
// tests: it writes, kills, finds and reads messages of a base the way that
// API does, so that a test can make a base as a tosser leaves it and read it
// back as a reader would, before and after velmora has packed or repaired
// it. The api_writer program offers the same operations to tests that need
// the API in a process of its own (beside a lease, under a lock).
//
// How the API behaves, as this stand-in does it:
// - Opening. Plain blocking opens (a lease holds them back), the data file
//   first (or the index first, as some tossers do). The header must hold up
//   before anything is read or written: len 256, num_msg equal to high_msg,
//   sz_sqhdr from 28 to 1024, end_frame from 256 to the file's size,
//   last_frame 0 exactly when the base is empty, and uid not 0xFFFFFFFF;
//   else "invalid or corrupted file". Writers then take a classic POSIX
//   write lock on byte 0 of the data file, trying for about 5 seconds
//   ("resource in use"); readers lock nothing. Nothing is flushed.
// - Appending. The message gets the header's uid as its UMSGID (kept in its
//   message header, attribute 0x00020000) and uid goes up by one. The free
//   chain is walked from free_frame for the first frame whose frame_length
//   holds the message; each link must be a frame header of the free type
//   whose prev_frame names the frame before (0 for the first) and whose
//   next_frame does not name itself, else the write is refused, nothing
//   written. A frame taken keeps its frame_length (the rest is slack, its
//   old bytes left); with none that fits, the frame goes at end_frame. The
//   frame is linked behind last_frame; its index record (offset, UMSGID,
//   hash of the To name) goes at the position of the message, over whatever
//   stood there. A writer that ends normally writes each record as it goes
//   and never grows the index ahead.
// - Killing. The message is found through its index record. Its frame is
//   linked out of the message chain and becomes a free frame (frame_type 1,
//   msg_length 0, bytes 20-23 zero, frame_length and the old bytes kept),
//   put at the head of the free chain (last_free_frame names it when the
//   chain was empty). The records behind its own move up one place and the
//   last record of the base becomes the blank [0, ffffffff, ffffffff]: the
//   index keeps its length. (The fixtures, killed in ascending order, show
//   the free chain in descending order of offset.)
// - A writer that dies holding its lock. The API buffers the index of a
//   base it holds locked and writes it when it lets the lock go. When a
//   message's record falls beyond the index file's end, it grows the file by
//   writing one blank record 64 records beyond that record (zeros before
//   it). The crashed writer's data file has every frame and header it wrote;
//   its index has the growth and no record of its messages.
// - Finding by UMSGID. A binary search over the records up to num_msg, the
//   UMSGIDs taken as ascending: lo and hi both inclusive, the middle rounded
//   down; not found when the search misses, even when the record stands
//   elsewhere.
// - Reading. Message n is read at the offset that record n-1 gives, and must
//   be the frame that the chain from begin_frame reaches at position n (as a
//   reader that steps through the area finds it): a frame header with the
//   signature, of type 0, whose back link names the frame before, whose
//   msg_length holds the 238-byte message header and the control
//   information (length in bytes 20-23), inside the file. Anything else, or
//   a missing record, is "invalid or corrupted file" for that message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "squish/layout.h"

namespace velmora::api {

// What an operation of the API came to.
enum class [[nodiscard]] Status {
  ok,
  not_found,        // no such message
  invalid,          // "invalid or corrupted file": a header, frame or link that does not hold up
  in_use,           // "resource in use": the lock stayed taken for about 5 seconds
  cant_open_data,   // the data file could not be opened; errno holds why
  cant_open_index,  // the index could not be opened; errno holds why
  write_error,      // a write failed or wrote less
};

// The text the API's user sees for `status`, line end included ("" for ok).
const char* status_text(Status status);

// The UMSGID and hash of the blank record the API writes where no message
// is (its offset is 0).
inline constexpr uint32_t kBlankUmsgid = 0xFFFFFFFF;
inline constexpr uint32_t kBlankHash = 0xFFFFFFFF;
// A header whose uid holds this makes the API refuse the base.
inline constexpr uint32_t kUnusableUid = 0xFFFFFFFF;
// How far beyond a record a locked writer grows the index, in records.
inline constexpr uint32_t kIndexGrowth = 64;
// The frame header size of a base the API creates.
inline constexpr uint16_t kApiSqHdrSize = 28;

// A message to append.
struct NewMessage {
  std::string text;      // the body behind the control information: any bytes
  std::string control;   // control information at the body's start
  std::string to = "All";
  bool read = false;     // the attribute's read bit (and the hash's top bit)
  uint32_t stamp = 0;    // joined DOS stamp for both dates; 0 for the local time now
};

// How a writer opens the base.
struct WriteOptions {
  bool index_first = false;  // the index opened before the data file
  bool create = false;       // a missing data file made anew, with an empty index
};

// Makes an empty base <stem>.sqd and <stem>.sqi as the API creates one
// (header len 256, sz_sqhdr 28, uid 1, end_frame 256, everything else 0;
// an index of 0 bytes). Returns ok without a change when the data file
// stands already.
Status create_base(const std::string& stem);

// Appends `count` copies of `message` under one lock, each as the API does
// it. `held`, when given, receives the messages in the base afterwards.
// Stops at the first message refused (the ones before it stay written).
Status append_message(const std::string& stem, const NewMessage& message, uint32_t count = 1,
                      const WriteOptions& options = {}, uint32_t* held = nullptr);

// Appends `messages` in their order under one lock, as append_message does.
Status append_messages(const std::string& stem, const std::vector<NewMessage>& messages,
                       const WriteOptions& options = {}, uint32_t* held = nullptr);

// Appends `messages` under the lock with the index buffered, then stops as
// a writer killed before it wrote its index: the data file holds the new
// frames and header, the index only its growth.
Status crash_while_appending(const std::string& stem, const std::vector<NewMessage>& messages);

// Kills message `number` (from 1, through its index record) under the lock.
// not_found for a number outside 1 to num_msg. `held` as for append.
Status kill_message(const std::string& stem, uint32_t number, uint32_t* held = nullptr);

// Kills the message that the search by UMSGID finds.
Status kill_umsgid(const std::string& stem, uint32_t umsgid, uint32_t* held = nullptr);

// The number (from 1) of the message whose record the API's binary search
// finds for `umsgid`; not_found when the search misses.
Status find_umsgid(const std::string& stem, uint32_t umsgid, uint32_t* number);

// The number of the first message, in index order, whose text (behind its
// control information) is `text`; frames not of type 0 are passed over, a
// record that names no frame header is invalid.
Status find_text(const std::string& stem, const std::string& text, uint32_t* number);

// One message as the API reads it.
struct ReadMessage {
  uint32_t number = 0;         // position from 1
  Status status = Status::ok;  // invalid when the API cannot read it; the rest then empty
  SQIDX record;                // its index record as stored
  bool umsgid_kept = false;    // whether the attribute word says the header keeps one
  uint32_t umsgid = 0;         // the UMSGID the message header keeps
  std::string header;          // the 238 bytes of the message header
  std::string body;            // control information and text
  uint32_t control_length = 0;

  // The text behind the control information.
  std::string text() const { return body.substr(control_length); }
};

// Every message of the base, 1 to num_msg, as the API reads it. ok when
// all were read; invalid when a header does not hold up (`messages` then
// empty) or when one or more messages cannot be read (their entries say
// so); cant_open_* when a file cannot be opened.
Status read_messages(const std::string& stem, std::vector<ReadMessage>* messages);

// A 64-bit FNV-1a digest of `bytes`.
uint64_t digest(const std::string& bytes);

// The line that api_writer's read prints for a message:
// "<n>: umsgid <u|none>, record [<ofs>, <umsgid>, <hash hex>], header <digest>, text <digest>\n",
// or "<n>: invalid or corrupted file\n".
std::string read_line(const ReadMessage& message);

// What stays of a message when a base is packed or repaired: the read line
// without its number and the record's offset ("umsgid ..., record [<umsgid>,
// <hash>], header ..., text ..."); "invalid" for a message not read.
std::string identity(const ReadMessage& message);

}  // namespace velmora::api
