// What a leftover data file holds, against the base's own data file: a
// leftover whose every message stands in the data file, with the same
// UMSGID and the same header and body bytes, holds nothing the base lacks
// and may go; any other may hold the only copy of mail.
//
// Both files are in view at once while the frame table holds the base's
// own frames: the UMSGIDs of the data file's messages are sorted, each
// with its row, in the table's room for sorting UMSGIDs; the leftover is
// read once, front to back, through the read buffer, and each of its
// messages is found by UMSGID and compared, a buffer at a time, with the
// data file's bytes read into the first write buffer. Nothing is taken
// from the heap.
#pragma once

#include "squish/base_state.h"
#include "squish/workspace.h"

namespace velmora {

// Which rows of the frame table are the data file's messages.
enum class OwnRows {
  none,   // none: the data file has no header that holds up
  chain,  // those the chain placed (a sound data file)
  all,    // every frame the scan found (a damaged one)
};

// What a leftover data file holds.
enum class [[nodiscard]] LeftoverContent {
  held,  // every message it holds stands in the data file as it is
  more,  // it may hold a message the data file lacks, or cannot be read
         // to tell
};

// Compares the leftover data file `leftover` (open) with the base's data
// file (base.data, its header in base.header, its frames in the frame
// table, `own` of them its messages). The leftover is read as a pack
// writes it: a header, then frames back to back; it may end short, as a
// pack cut off while writing leaves it (a message cut off is compared as
// far as it goes; a frame header or message header cut off holds no
// message). Where it does not read so, it holds no message when no frame
// header's signature stands from there on; else it is `more`.
LeftoverContent compare_leftover(Workspace& work, const BaseState& base, OwnRows own,
                                 int leftover);

}  // namespace velmora
