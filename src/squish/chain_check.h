// The chain check: follows the frame chain from the header's begin_frame
// through the candidates of the frame table, sets aside the text among
// them, and judges overlaps, links, last frame, end of file and message
// count.
#pragma once

#include <cstdint>

#include "squish/frame_table.h"
#include "squish/layout.h"
#include "squish/progress.h"
#include "squish/workspace.h"

namespace velmora {

// Follows the chain of the data file with the header `header`, `file_size`
// bytes long, whose candidates and free frames a scan put into `table`. A
// candidate the chain does not place is text when it begins inside a chain
// frame or inside a free frame that the free chain reaches: it takes no
// further part, and the table is left without it, in file order, with the
// chain order in positions 1 on (of a sound chain: the table holds its
// frames and nothing else). Ending::none when the chain is
// sound and as long as the header counts; else the verdict:
// overlapped_frames (two frames overlap, or the last in the file runs past
// its end), lost_frames (a link leads to no frame, or to one placed
// before, while candidates that are no text are left), base_damaged (a
// back link, or last_frame, is wrong) or wrong_count (sound, but num_msg
// counts otherwise). Without `may_overlap` (the scan found no candidate
// that begins inside the one before it) no two frames are compared.
Ending verify_chain(FrameTable& table, const SQBASE& header, uint32_t file_size,
                    bool may_overlap = true);

// Scans the data file `handle` with the header `header`, `file_size` bytes
// long, into the frame table and follows its chain: the scan's verdict, or
// verify_chain's. Tells `progress` of every 16th candidate, unless the
// verdict is overlapped_frames, where the counter stops at the first
// candidate that begins inside the one before it.
Ending load_frames(Workspace& work, const SQBASE& header, uint32_t file_size, int handle,
                   Progress& progress);

}  // namespace velmora
