// The index of a base: which file it is, and whether it is in step with the
// data file. A check and a pack run the same tests, so that a check never
// calls "ok" a base that a pack would refuse.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "squish/base_files.h"
#include "squish/frame_table.h"
#include "squish/layout.h"
#include "squish/survey.h"

namespace velmora {

// Finds the index that belongs to the data file files.path and writes its
// name into files.index: the one whose stem is spelled like the data
// file's, its ending in any case (".SqI" first); only when there is none,
// and no other data file of that stem in another letter case stands beside
// it, one whose whole name differs only in letter case.
IndexFind find_index(Host& host, BaseFiles& files);

// What the index tests hold each record to.
enum class RecordRule {
  searched,  // at its message's offset, and the UMSGIDs strictly ascending,
             // as the message API's binary search by UMSGID needs them
  placed,    // at its message's offset
};

// Reads the index `handle` (-1: none) up to the number of messages into
// the frame table's room for records, sets *length to the index's whole
// length (0 when it cannot be read), and tests every record it read before
// the unwritten tail (the records at offset 0 that end the index, which
// count as missing) against the chain in the frame table by `rule`;
// positions marked dropped are not tested. By RecordRule::searched, an
// index whose missing records could not be numbered above the last one it
// holds is out of step too.
IndexVerdict test_index(Host& host, FrameTable& table, int handle, uint64_t* length,
                        RecordRule rule = RecordRule::searched);

// Whether the loaded data file with the header `header`, `file_size` bytes
// long, is in the form a pack writes: frames back to back from the header
// on, in chain order, no free frames, the file ending where the last frame
// does. Reads nothing.
bool is_packed_form(const FrameTable& table, const SQBASE& header, uint32_t file_size);

// Whether that loaded data file and the index `handle` are exactly what a
// pack writes: the data file in packed form, and the index one record per
// message, each at its message's offset (the order of their UMSGIDs is not
// looked at). Uses the frame table's room for records.
bool is_exact_pair(Host& host, FrameTable& table, const SQBASE& header, uint32_t file_size,
                   int handle);

}  // namespace velmora
