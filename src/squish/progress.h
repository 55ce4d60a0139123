// What the steps of the engine tell of a base: how its status line ends,
// and the progress they make on the way, through a sink that the engine's
// status-line writer turns into text. A step prints nothing itself.
#pragma once

#include <cstdint>

namespace velmora {

// How a base's status line ends: each value is one fixed text (some with
// the numbers the writer is given). `none`: the step went through and the
// base goes on.
enum class [[nodiscard]] Ending {
  none,
  // The data file cannot be had.
  cant_open,      // gone, or held by another program right now
  access_denied,  // and lastingly so
  open_error,
  in_use,  // a writer waits for a data file that a snapshot shares
  changed_while_packed,  // the data file or index under its name is no
                         // longer the file the run opened
  // The data file is no sound base.
  read_error,
  too_large,
  bad_header,
  too_many_messages,  // the frame table cannot grow
  overlapped_frames,
  lost_frames,
  base_damaged,
  wrong_count,  // the chain is sound but its length is not num_msg
  // The index.
  sync_error,  // a record is not its message's (the others: open_error,
               // read_error)
  // A base left as it is.
  ok,
  case_twin,
  free_frames_damaged,  // sound, but the message API refuses to write
  not_owner,  // a packing run could not give new files the base's owner
  // Packing.
  create_error,
  copies_name_too_long,  // a repair's copies would need a longer file name
                         // than the file system takes
  no_message_found,  // a repair of a header that is gone found no message
  write_error,
  copy_read_error,  // a frame to copy could not be read
  verify_error,
  flush_error,
  rename_error,
  rename_left,  // stopped between or after the renames: the next run finishes
  flush_left,
  // A failure that names its cause, wherever a file is opened or made.
  too_many_files,  // the process may open no more files
  name_too_long,   // a name is longer than the system takes
  // An interrupted pack beside the base.
  not_finished,     // a check leaves it for a packing run
  needs_a_person,
};

// Receives the progress of a base's steps as it is made. The default
// receives and shows nothing: the sink of a step whose progress is no part
// of the line (a data file loaded to be judged, a pack that mends one).
class Progress {
 public:
  virtual ~Progress() = default;
  // The scan has recorded `count` frames (every 16th).
  virtual void frames_found(uint32_t /*count*/) {}
  // Purge selection decided on the message at chain position `position`,
  // dated `time`: dropped or kept (each one, when the run lists them).
  virtual void decided(uint32_t /*position*/, bool /*dropped*/, uint32_t /*time*/) {}
  // The packed data file is begun with `kept` messages.
  virtual void pack_begins(uint32_t /*kept*/) {}
  // The message at chain position `position` is copied as message
  // `number` (every 16th copied, from the first).
  virtual void copying(uint32_t /*position*/, uint32_t /*number*/) {}
  // The packed data file is written and verified.
  virtual void data_written() {}
  // The index rebuild begins.
  virtual void index_begins() {}
  // The rebuilt index makes `made` records (not 0) for messages it lacked.
  virtual void records_made(uint32_t /*made*/) {}
  // Both temporary files are complete and flushed.
  virtual void files_flushed() {}
};

}  // namespace velmora
