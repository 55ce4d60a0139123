// The numbers of a repaired base's messages. The message API finds a
// message by its UMSGID with a binary search over the index, so the
// repaired index must ascend; and each message keeps the UMSGID it was
// written with, so that readers' last-read marks and reply links still
// find it.
#pragma once

#include <cstdint>

#include "squish/frame_table.h"

namespace velmora {

// Numbers the `kept` messages at chain positions 1 to `kept` of the frame
// table, in the order they stood, with the old index's records laid out at
// their positions in the table's room for records (ofs 0 where none was
// found) and the UMSGID and To-name hash of each message header in
// stored_umsgid and to_hash. Each takes its header's UMSGID when it keeps
// one and no message before it took it; else its old record's, under the
// same rules; no UMSGID is taken that would leave no number below the
// highest uid the message API takes for the messages numbered after it.
// The messages that took one are put in ascending order of it, the others
// behind them in the order they stood, numbered from one above the highest
// taken. Leaves the chain in that order and each message's record at its
// position (ofs its old offset, so that the rebuild carries it over with
// its new one; its UMSGID; the hash of its To name). Returns the number
// after the last one given: the repaired base's uid at the least. Uses the
// table's room for the row lookup and for sorting UMSGIDs, and made_umsgid.
uint32_t number_messages(FrameTable& table, uint32_t kept);

}  // namespace velmora
