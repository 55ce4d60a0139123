// The status line of a base, the only text the engine prints: the steps
// report what happened (an Ending, counts and sizes, their progress
// through the Progress sink), and this writer turns it into the line's
// bytes, piece by piece as the base goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "squish/progress.h"

namespace velmora {

class StatusLine final : public Progress {
 public:
  // `quiet`: no progress counters. The line goes to `out`, or straight to
  // the console when it is null.
  StatusLine(Host& host, bool quiet, ConsoleOut* out = nullptr)
      : host_(host), quiet_(quiet), direct_(host), out_(out != nullptr ? *out : direct_) {}
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // "[%-12s] " with the display name, its control characters shown as '?'.
  void begin(const char* name, size_t length);
  // What loading the data file ended with: the message count ("%5u - ")
  // when its chain is sound, with "must be %lu, " and the repair hint when
  // the header counts otherwise; else the ending's text (`count` frames
  // recorded for "too many messages").
  void loaded(Ending ending, uint32_t count, uint32_t num_msg);
  // A damaged base is repaired: the verdict it loaded or tested with,
  // `ending`, as loaded() prints it, but without the repair hint, or with
  // ", " in place of its line end.
  void repair_begins(Ending ending, uint32_t count, uint32_t num_msg);
  // Ends a repaired base's line with what the repair kept and left out,
  // and the number its copies were kept aside under when that is not 0.
  void end_repaired(uint32_t kept, uint32_t left_out, unsigned copies);
  // An interrupted pack was finished, and the base starts again.
  void interrupted_finished();
  // Leftovers that may hold mail the base lacks were kept aside under the
  // names `data` and `index` (null when no leftover index was kept), shown
  // with their control characters as '?'; the base goes on.
  void leftovers_kept(const char* data, const char* index);
  // A check saw such leftovers; the base goes on.
  void leftovers_to_keep();
  // Ends the line with the fixed text of `ending` (not none).
  void end(Ending ending);
  // Ends a packed base's line with its old and new sizes.
  void end_packed(uint64_t old_size, uint64_t new_size);

  void frames_found(uint32_t count) override;
  void decided(uint32_t position, bool dropped, uint32_t time) override;
  void pack_begins(uint32_t kept) override;
  void copying(uint32_t position, uint32_t number) override;
  void data_written() override;
  void index_begins() override;
  void records_made(uint32_t made) override;
  void files_flushed() override;

 private:
  // Prints the counter that `format` gives (a count in five columns, or
  // wider when it has more digits), then as many backspaces as it has
  // characters, so that the next piece of the line is printed over it.
  void counter(const char* format, ...) __attribute__((format(printf, 2, 3)));

  void write(const char* text);

  Host& host_;
  bool quiet_;
  DirectConsole direct_;
  ConsoleOut& out_;
};

// The fixed text of `ending`, or null for Ending::none.
const char* ending_text(Ending ending);

}  // namespace velmora
