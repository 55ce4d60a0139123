// What the configuration readers work in and hand on: the buffers they read
// through, the areas they select, and how a reading ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/purge_limits.h"

namespace velmora {

// The memory a reading works in, the caller's: `text` receives the file's
// bytes, `statement` (fidoconfig only) the statement being read; each is
// `size` bytes, and a line must fit in it. Nothing of the file is left in
// them that the caller needs. `pattern_marks` (null, or one per area-name
// pattern word) is where the reading marks each word that selected an area.
struct ConfigBuffers {
  char* text = nullptr;
  char* statement = nullptr;
  size_t size = 0;
  bool* pattern_marks = nullptr;
};

// Receives the areas a configuration selects whose data file stands, one
// call each, in the order of the file.
class AreaSink {
 public:
  virtual ~AreaSink() = default;

  // Takes the area whose base is `path` (as the reader's dialect gives it),
  // whose data file stands under `data_file` (the name found on disk) and is
  // `size` bytes long, and whose line gives `limits` (0 is no limit). False
  // when it cannot (memory is short; the sink has said so): the reading
  // ends.
  virtual bool add_area(const char* path, const char* data_file, int64_t size,
                        const PurgeLimits& limits) = 0;

  // Told of each area the dialect takes as a Squish base to check or pack,
  // before the patterns select it and its data file is looked for: a file
  // that names none names nothing the run can take.
  virtual void area_named() {}

  // Told of each selected area whose data file does not stand, once the
  // reader has said "%s not found\n" for it.
  virtual void area_missing() {}

  // Learns that the reading has opened a file, the main file or an include,
  // by its device and inode; called once for each file opened. The default
  // keeps nothing.
  virtual void file_read(uint64_t /*device*/, uint64_t /*inode*/) {}
};

// How a reading ended.
enum class [[nodiscard]] ConfigStatus {
  ok,          // every selected area is handed on
  failed,      // a file could not be opened or read, or holds an error: said
  low_memory,  // memory ran short: said
  long_line,   // a line does not fit the buffer: said
};

}  // namespace velmora
