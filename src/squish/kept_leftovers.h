// Leftovers set aside before a base's own course goes on: a leftover data
// file that holds nothing the data file lacks goes, with the index beside
// it; one that may hold mail is renamed, with the index beside it, to the
// lowest free pair of names "<stem>.kept<N>.sqd" and ".sqi", which no run
// takes for a temporary file and which opens as a base of its own (the
// README says how a sysop reads it and brings its messages back).
#pragma once

#include "host/host.h"
#include "squish/base_files.h"
#include "squish/progress.h"
#include "text/path.h"

namespace velmora {

// What keep_leftovers renamed, and to which names.
struct KeptPair {
  char data[kPathCapacity] = {};
  char index[kPathCapacity] = {};
  bool data_kept = false;
  bool index_kept = false;
};

// Deletes the leftover data file and the leftover index beside the base.
// A deletion that fails leaves the file for the pack, which replaces it.
void drop_leftovers(Host& host, const BaseFiles& files);

// Renames the leftover data file, then the leftover index when one stands,
// to the lowest numbered pair of kept names beside the data file of which
// neither stands. Ending::none when both went; else the failure, with
// `kept` telling what was renamed: name_too_long when the names do not
// fit, rename_error when no number is free or a rename failed (access
// denied and a descriptor limit named as such).
Ending keep_leftovers(Host& host, const BaseFiles& files, KeptPair* kept);

}  // namespace velmora
