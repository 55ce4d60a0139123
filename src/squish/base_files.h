// The names of a base's files: the data file and its index, the files the
// renames replace, the temporary files of a pack and the copies a repair
// keeps aside. They are made here, once, when the base's data file is
// opened; every step takes them from here.
#pragma once

#include <climits>
#include <cstddef>

#include "host/host.h"
#include "text/path.h"

namespace velmora {

// Every name of one base's files. A name that does not fit a path is ""
// (no such file can be made or found).
struct BaseFiles {
  BaseFiles() { index[0] = data_target[0] = index_target[0] = data_temp[0] = index_temp[0] = mended_index[0] = '\0'; }
  BaseFiles(const BaseFiles&) = delete;
  BaseFiles& operator=(const BaseFiles&) = delete;

  char* path = nullptr;     // the data file, as the run found it
  size_t extension_at = 0;  // where its ".sqd" ending (in any case) begins
  // The index: the one that belongs to the data file, or, when none does,
  // the name of the one a repair makes (the data file's stem and ending
  // with "d" made "i" in the same letter case).
  char index[kPathCapacity];
  // The files the renames replace: the data file and the index, or the
  // files their symbolic links name.
  char data_target[kPathCapacity];
  char index_target[kPathCapacity];
  // The temporary files beside them: <stem>.DqS, <stem>.IqS, and <stem>.IqR,
  // the index rebuilt beside a leftover <stem>.IqS.
  char data_temp[kPathCapacity];
  char index_temp[kPathCapacity];
  char mended_index[kPathCapacity];
};

// Makes the names of the base whose data file is files.path: its targets
// (through their symbolic links), its temporary files and, when
// `index_found` is false, the name of a new index. files.index holds the
// index found when `index_found`.
void name_base_files(Host& host, BaseFiles& files, bool index_found);

// The most bytes of a file name (the part after the last "/") that the
// file systems the bases live on take.
inline constexpr size_t kMostNameBytes = NAME_MAX;

// Writes into `out` (room for kPathCapacity bytes) the name of a copy kept
// aside of `target`: "<target>.damaged", or with `number` not 0
// "<target>.damaged.<number>". False when it does not fit a path, or its
// file name is longer than kMostNameBytes.
bool damaged_copy_name(const char* target, unsigned number, char* out);

// Writes into `out` the name a copy of `target` is written under until it
// is whole: "<target>.damaged.0", which no whole copy takes. False when it
// does not fit, as for damaged_copy_name.
bool partial_copy_name(const char* target, char* out);

// The most numbered copies tried behind the first.
inline constexpr unsigned kMostDamagedCopies = 999;

// Writes into `data` and `index` (room for kPathCapacity bytes each) the
// names of the pair of leftovers kept aside as a base of its own, beside
// the data file `target`: its stem, ".kept<number>" and its ".sqd" ending
// as it stands (".sqd" when it has none), the index's with "d" made "i" in
// the same letter case. No run takes such a name for a temporary file, and
// the pair opens as a base. False when they do not fit.
bool kept_pair_names(const char* target, unsigned number, char* data, char* index);

// The most numbered kept pairs looked for beside a base.
inline constexpr unsigned kMostKeptPairs = 999;

// Writes into `out` (room for kPathCapacity bytes) the name of a temporary
// file beside `target`: its path without the `ending` (in any case) that
// its file name may end with, followed by `temp_ending`. False when it does
// not fit.
bool make_temp_name(const char* target, const char* ending, const char* temp_ending,
                    char* out);

}  // namespace velmora
