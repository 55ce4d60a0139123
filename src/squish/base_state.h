// The base being processed: its names and open files, its header, what the
// reading found, and the leftovers the reading opened to judge them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/file_owner.h"
#include "host/host.h"
#include "squish/base_files.h"
#include "squish/layout.h"
#include "squish/survey.h"

namespace velmora {

// Temporary files of an earlier pack or repair, opened to be judged and,
// when they put the base right, put in place. The run never deletes them.
struct LeftoverFiles {
  explicit LeftoverFiles(Host& host) : data(host), index(host), mended(host) {}
  TempFile data;    // <stem>.DqS
  TempFile index;   // <stem>.IqS
  TempFile mended;  // <stem>.IqR
  // Closes them all, with their locks and leases.
  void close() {
    data.discard();
    index.discard();
    mended.discard();
  }
};

// Everything that belongs to the base being processed. It lives on
// process_base's stack, or in a group's slot, for one base; its files
// close themselves, with their locks and leases, when it goes.
struct BaseState {
  explicit BaseState(Host& host) : data(host), index(host), leftovers(host) {}
  BaseState(const BaseState&) = delete;
  BaseState& operator=(const BaseState&) = delete;

  int data_handle() const { return data.get(); }
  int index_handle() const { return index.get(); }

  BaseFiles files;    // every name of the base's files
  FileHandle data;    // the data file
  FileHandle index;   // the index, when one belongs to the data file
  IndexFind index_find = IndexFind::none;
  HostStatus index_open = HostStatus::ok;  // how the open of the index found went

  SQBASE header;               // as read; a pack changes it for the packed file
  uint32_t file_size = 0;      // of the data file
  uint64_t owner = 0;          // of the data file
  uint32_t kept = 0;           // messages the purge selection keeps
  uint64_t index_length = 0;   // of the index, as the index tests found it
  uint32_t today = 0;          // the day number purge selection counts ages from

  BaseSurvey survey;           // what the reading found
  LeftoverFiles leftovers;     // what it opened to judge them
};

}  // namespace velmora
