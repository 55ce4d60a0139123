// The commit: what puts a complete packed data file and rebuilt index (or
// leftovers that make such a pair) in place of a base's own, written once,
// in phases, for a base alone and for a group of bases alike:
//
//   1. flush_temporaries   both temporary files to the disk, then their
//                          directory, so that their names last too before
//                          any old data file may be cut;
//   2. ask_before_renames  a writer waiting for the data file is cut off
//                          (or the base is given up when a snapshot shares
//                          the file);
//   3. rename_pair         the data file's rename, then the index's, back to
//                          back, each only while its name still leads to
//                          the file the run opened;
//   4. ask_after_renames   the old data file, which lost its name, is cut
//                          unless only readers wait for it;
//   5. (in commit_pairs)   the directories of both names, once each.
//
// commit_pairs takes one base, or the bases of a group, through them. A
// packing run commits its bases in groups, so that a thousand small bases
// cost a few device flushes instead of three each. Each base of a group is
// checked and its temporary files written as alone, and it keeps its
// files, locks and leases until the group ends; its commit waits. Then:
//   - phase 1 for every base (flush_all_temporaries): one flush of the
//     file system the group's temporary files are on, where that flush
//     reports its failures, else each file's own; then one flush of each
//     directory they are in;
//   - phases 2, 3 and 4 for each base in turn: ask about a waiting writer,
//     cut or give way to a snapshot, rename both, ask again and cut: the
//     time from a base's renames to its second question is the same in a
//     group as alone;
//   - phase 5 once for each directory that a rename changed.
// A base's guarantees are those of a base alone: until its own renames its
// files are as they were, its temporary files complete and flushed before
// any cut, and a crash leaves it original, packed, or with leftovers that
// the next run finishes. A group of one is a base alone.
#pragma once

#include <cstddef>

#include "host/host.h"
#include "host/file_owner.h"
#include "squish/progress.h"

namespace velmora {

// How a commit, or one of its phases, ended.
enum class [[nodiscard]] CommitVerdict {
  done,               // the phase (or the commit) went through
  held,               // a writer waits for a data file with more than one
                      // name: nothing was cut or renamed
  flush_failed,       // a temporary file or a directory could not be flushed
                      // before the renames: nothing was renamed
  links_unknown,      // the data file's names could not be counted, or what
                      // its name or the index's leads to could not be
                      // told: nothing was renamed (unless `cut`, the base
                      // is as it was)
  cut_failed,         // the data file plainly kept its bytes: nothing renamed
  not_renamed,        // the first rename failed; unless `cut`, the base is as
                      // it was
  half_renamed,       // the data file is in place, the index is not
  directory_failed,   // both are in place; their directory could not be
                      // flushed
  changed,            // the name to be renamed over first no longer leads
                      // to the file the run opened: nothing was renamed
  changed_index,      // the data file is in place; the index's name no
                      // longer leads to the index the run opened, and the
                      // index was not renamed
};

// One base's files in a commit.
struct CommitFiles {
  FileHandle* old_data = nullptr;  // the data file as it stands, held with its lease
  // The index as the run opened it; null, or closed, when the base had
  // none (then nothing may stand under index_target when it is renamed
  // over).
  const FileHandle* old_index = nullptr;
  TempFile* data_temp = nullptr;   // what replaces it; null when it stays
  TempFile* index_temp = nullptr;  // what replaces the index
  const char* data_target = "";    // the files renamed over (a link's target)
  const char* index_target = "";
  // A name the index goes to first, over a leftover there, before it goes
  // over the index (null when it goes straight over it).
  const char* index_via = nullptr;
  // Whether phase 1 flushes the temporary files: leftovers that an earlier
  // pack flushed before it cut anything need no flush.
  bool flush = true;
  // Told when phase 1 has flushed both temporary files (null: no one).
  Progress* told = nullptr;
  // Whether to ask about a waiting writer before the renames: the renames
  // put a file in place of one that a writer may be let in on. A data file
  // that an earlier pack emptied for a writer, or that stays, needs no
  // question.
  bool ask_first = true;
  bool flushed = false;  // set by phase 1: both temporary files are on the disk
  // Set by phase 1 where a data file is to be renamed over: whether the
  // directories of both targets (those of the temporary files' names)
  // were flushed.
  bool names_flushed = false;
  bool cut = false;  // set by ask_before_renames: the old data file was cut
                     // (or may have been), so the temporary files are the base
  // Set by the commit once its renames are made: whether the directory of
  // each target was flushed (false also when its flush was not tried).
  bool data_directory_flushed = false;
  bool index_directory_flushed = false;
  // Set where a directory's flush failed because the process may open no
  // more files (the flush opens the directory).
  bool out_of_handles = false;
};


// How a base whose commit gave `verdict` ends (Ending::none when done).
Ending commit_ending(CommitVerdict verdict, const CommitFiles& files);

// Whether the base stands as it did before the commit, with nothing for
// the next run to finish: the temporary files are to be given up.
bool nothing_committed(CommitVerdict verdict, const CommitFiles& files);

// Phase 1: flushes both temporary files. Never retried: after a failed
// flush the unwritten pages may be gone.
CommitVerdict flush_temporaries(Host& host, CommitFiles& files);

// Phase 1 for several bases at once: sets files[i]->flushed when both
// temporary files of files[i] are on the disk (or want no flush). With more
// than one base, one flush of each file system they are on serves them
// all, where the system reports every failure of such a flush; a base
// whose file system cannot be flushed so, or whose flush failed, has its
// own files flushed (and so learns its own fate).
void flush_all_temporaries(Host& host, CommitFiles* const* files, size_t count);

// Phase 2: when an open for writing waits for the data file's lease, cuts
// it to length 0 (the temporary files and their names are on the disk by
// then), so that no crash from here on can let the writer in on the whole
// file once it has no name. A data file with
// more than one name is never cut: a hard-linked snapshot shares it and
// would keep an empty data file beside its index; held then. Nor is one
// that its name no longer leads to (moved away, or replaced): changed
// then. A cut that reports failure but leaves the file empty, or of a
// length unknown, counts as made. Sets files.cut.
CommitVerdict ask_before_renames(Host& host, CommitFiles& files);

// Phase 3: renames the data file's temporary file over it, then the
// index's over the index (through index_via when set), each right after
// making sure that its target still leads to the file the run opened
// (device and inode), or to nothing where the run opened none: a sysop or
// a tosser may have removed or replaced the base since. A rename that
// reports failure but was made counts as made. What the next run may need
// is kept: both temporary files when the first rename failed, or its
// target changed, after a cut; the index's when only the data file went.
CommitVerdict rename_pair(Host& host, CommitFiles& files);

// Phase 4, right after a data file's rename: the old data file, held with
// its lease, is cut to length 0 when a writer waits for it (whatever its
// names), and when nobody waits and no name leads to it any more (its
// contents are in the renamed file, whose name, if the rename does not
// last, is on the disk as the temporary one's), so that
// an open that found its name before the rename and comes once the lease
// is let go gets an empty file, never a place to lose mail in. Left whole
// when only readers wait (a backup gets every byte), and where no lease
// tells who waits.
void ask_after_renames(Host& host, CommitFiles& files);

// Takes the `count` bases of `files` (one, or a group's) through the
// phases: 1 for every base that wants it (one flush of a file system for
// a group, where that serves, and one of each directory), then for the
// bases whose files and names are on the disk 2, 3 and 4 in turn, then 5 once for each directory that a rename
// changed. A directory whose flush failed for one base counts as failed
// for every base with a file in it; after a rename the second question is
// asked and the directories are flushed however the rest went, so that
// what was renamed lasts. verdicts[i] is files[i]'s: flush_failed when phase 1
// failed for it. A group of one makes exactly a base alone's calls.
void commit_pairs(Host& host, CommitFiles* const* files, CommitVerdict* verdicts, size_t count);

}  // namespace velmora
