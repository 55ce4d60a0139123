// The base being processed, as the steps of the engine hand it on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "host/file_owner.h"
#include "squish/layout.h"

namespace velmora {

// Result of a step that may end the base.
enum class [[nodiscard]] Step { go_on, ended };

// Whether the data file has an index of its own.
enum class IndexFind {
  found,      // BaseState::index_path names it
  none,       // no index of that stem, in any letter case
  untrusted,  // only one of another case, beside another data file of that
              // stem: it may be that file's index
};

// Everything that belongs to the base being processed: its names, its open
// files, its header and what the steps have found out. It lives on
// process_base's stack for one base; its files close themselves, with
// their locks and leases, when it goes.
struct BaseState {
  explicit BaseState(Host& host) : data(host), index(host) {
    index_path[0] = data_target[0] = index_target[0] = '\0';
    data_temp_path[0] = index_temp_path[0] = '\0';
  }
  BaseState(const BaseState&) = delete;
  BaseState& operator=(const BaseState&) = delete;

  int data_handle() const { return data.get(); }
  int index_handle() const { return index.get(); }

  char* path = nullptr;     // the data file's path, ending in its data extension
  size_t extension_at = 0;  // where that ending begins
  FileHandle data;          // the data file
  FileHandle index;         // the index, when one belongs to the data file

  SQBASE header;               // as read; a pack changes it for the packed file
  uint32_t file_size = 0;      // of the data file
  uint32_t kept = 0;           // messages the purge selection keeps
  uint64_t index_length = 0;   // of the index, as the index tests found it
  IndexFind index_find = IndexFind::none;

  char index_path[kPathCapacity];  // the index, as it stands on disk
  // The files a pack replaces: the data file and the index, or the files
  // their symbolic links name ("" when there is no index).
  char data_target[kPathCapacity];
  char index_target[kPathCapacity];
  // The temporary files beside them, <stem>.DqS and <stem>.IqS ("" when no
  // such name fits).
  char data_temp_path[kPathCapacity];
  char index_temp_path[kPathCapacity];
};

}  // namespace velmora
