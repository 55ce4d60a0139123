// What reading a base found on disk, as the decision of what to do with it
// reads it: plain facts, filled by the reading (base_entry.cc, with the
// scan, the chain check, the index tests and the judging of leftovers) and
// read by decide (course.h). The files, header and frames behind these
// facts are in BaseState and the frame table.
#pragma once

#include "squish/progress.h"

namespace velmora {

// Whether the data file has an index of its own.
enum class IndexFind {
  found,      // BaseFiles::index names it
  none,       // no index of that stem, in any letter case
  untrusted,  // only one of another case, beside another data file of that
              // stem: it may be that file's index
};

// What the index tests found.
enum class IndexVerdict {
  sound,        // every record up to the number of messages is in step
  short_index,  // sound, but fewer records than messages: a pack makes them
  cannot_open,  // there is no index that belongs to the data file
  cannot_read,  // unreadable, or not whole records
  out_of_step,  // a record's offset is not its message's, or the
                // records' UMSGIDs do not ascend
  denied,       // it stands, but may not be opened as the run needs it (no
                // permission, a read-only file system, an immutable file)
  no_handles,   // it stands, but the process may open no more files
};

// How a base whose index tests gave `verdict` ends: open_error, read_error
// or sync_error, or Ending::none when they passed.
inline Ending index_failure(IndexVerdict verdict) {
  switch (verdict) {
    case IndexVerdict::cannot_open: return Ending::open_error;
    case IndexVerdict::cannot_read: return Ending::read_error;
    case IndexVerdict::out_of_step: return Ending::sync_error;
    case IndexVerdict::denied: return Ending::access_denied;
    case IndexVerdict::no_handles: return Ending::too_many_files;
    case IndexVerdict::sound:
    case IndexVerdict::short_index: break;
  }
  return Ending::none;
}

// What temporary files left beside the base by an earlier pack or repair
// are, as the reading judged them. Where they may put the base right
// (beside an emptied data file, beside a damaged one, and beside a sound
// one whose index is not one record per message) they are first judged as
// a pair to put in place; a leftover data file that puts nothing in place
// is then judged by what it holds, beside every base.
enum class Leftovers {
  none,            // none stand there, or none were looked for
  stale,           // they put nothing right and hold nothing the base
                   // lacks: the base goes on as it stands
  unjudged,        // some stand beside a case twin: they are not opened
  denied,          // one stands that the run may not open
  no_handles,      // one stands, and the process may open no more files
  unreadable,      // the data file could not be loaded again after them
  // Beside an emptied data file (a pack cut it for a writer just before
  // its renames):
  pair,            // both leftovers are an exact pair
  mended_pair,     // the leftover data file and a rebuilt index are
  // Beside a damaged data file:
  repair_pair,     // an exact pair, and a copy kept aside holds the data
                   // file's bytes: a repair stopped before its renames
  foreign_pair,    // an exact pair no repair of this data file left
  // Beside a sound data file:
  index_pair,      // the leftover index is the data file's exact pair
  index_to_mend,   // a leftover index beside a data file in packed form
                   // that it is not the pair of: the index is rebuilt
  // A leftover data file that puts nothing in place, by what it holds:
  stale_copy,      // every message in it stands in the data file, UMSGID,
                   // header and body alike: it goes, with its index, and
                   // the base goes on
  keep_aside,      // it may hold mail the data file lacks: it is kept
                   // aside, with its index, as a base of its own, and the
                   // base goes on
};

// What a repair makes of a header that fails ("bad header").
enum class HeaderRepair {
  none,     // the header holds, or a repair cannot mend what fails
  counts,   // only num_msg and high_msg differ: the rest of it is kept
  rebuilt,  // it fails altogether (its len, or a frame header size no base
            // has): a repair writes a new one
};

// The facts of one base, as far as the reading got: a header that fails
// ends it, as does a data file that does not load.
struct BaseSurvey {
  Ending header = Ending::none;  // none, or read_error, too_large, bad_header
  HeaderRepair header_repair = HeaderRepair::none;  // with bad_header
  bool emptied = false;          // the data file is empty (told only where
                                 // leftovers were looked for beside it)
  Ending data = Ending::none;    // what loading the frames and chain gave
  IndexVerdict index = IndexVerdict::sound;  // with a sound data file
  bool index_repairable = false;  // the index is one a repair mends: none
                                  // at all, out of step, or not whole records
  Leftovers leftovers = Leftovers::none;
  bool case_twin = false;        // another data file of this name but for
                                 // letter case stands beside it
  bool purge_rewrites = false;   // a packing run's purge selection drops
                                 // messages, or the base has free frames
  bool free_chain_broken = false;  // with a sound data file: the free chain
                                   // breaks the rules the message API
                                   // walks it by, and it refuses writes
  bool owner_kept = true;        // the files a packing run makes can be
                                 // given the data file's owner
};

}  // namespace velmora
