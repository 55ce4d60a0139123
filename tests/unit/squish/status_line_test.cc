// The status-line writer: the progress counters (the text, then as many
// backspaces as it has characters, however many digits the counts have),
// and the pieces it makes of what the steps report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_host.h"
#include "host/posix_host.h"
#include "squish/status_line.h"

namespace velmora {
namespace {

TEST(ProgressTest, CounterIsFollowedByAsManyBackspacesAsItHasCharacters) {
  struct Case {
    unsigned a;
    unsigned b;
    std::string scan;  // "%5u"
    std::string pack;  // "%5u -> %5u"
  };
  const std::vector<Case> cases = {
      {16, 1, "   16", "   16 ->     1"},
      {99999, 99999, "99999", "99999 -> 99999"},
      {100000, 99999, "100000", "100000 -> 99999"},
      {1000016, 1000001, "1000016", "1000016 -> 1000001"},
      {4294967295u, 4294967295u, "4294967295", "4294967295 -> 4294967295"},
  };
  PosixHost real;
  FaultHost host(real);
  host.capture_console(true);
  StatusLine line(host, false);
  StatusLine quiet(host, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scan);
    host.clear_console();
    line.frames_found(c.a);
    EXPECT_EQ(host.console(), c.scan + std::string(c.scan.size(), '\b'));
    host.clear_console();
    line.copying(c.a, c.b);
    EXPECT_EQ(host.console(), c.pack + std::string(c.pack.size(), '\b'));
    host.clear_console();
    quiet.frames_found(c.a);
    quiet.copying(c.a, c.b);
    EXPECT_EQ(host.console(), "");
  }
}

// The pieces the writer makes of what loading a data file ended with, and
// of a packed base's sizes.
TEST(StatusLineTest, LoadingEndsAndSizesAreWrittenAsTheLineShowsThem) {
  struct Case {
    Ending ending;
    std::string text;
  };
  const Case cases[] = {
      {Ending::none, "   12 - "},
      {Ending::wrong_count, "   12 - must be 13, use SQFIX\n"},
      {Ending::too_many_messages, "12 - too many messages\n"},
      {Ending::lost_frames, "lost frames, use SQFIX\n"},
      {Ending::base_damaged, "base damaged, use SQFIX\n"},
      {Ending::overlapped_frames, "overlapped frames, use SQFIX\n"},
      {Ending::read_error, "read error\n"},
      {Ending::bad_header, "bad header\n"},
      {Ending::too_large, "too large\n"},
  };
  PosixHost real;
  FaultHost host(real);
  host.capture_console(true);
  StatusLine line(host, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    host.clear_console();
    line.loaded(c.ending, 12, 13);
    EXPECT_EQ(host.console(), c.text);
  }
  host.clear_console();
  line.end_packed(301200, 150600);
  EXPECT_EQ(host.console(), " 294K ->  147K (50%)\n");
  host.clear_console();
  // A base whose index grew by more than its data file shrank.
  line.end_packed(2048, 4096);
  EXPECT_EQ(host.console(), "   2K ->    4K (200%)\n");
  host.clear_console();
  line.end(Ending::none);
  EXPECT_EQ(host.console(), "");
}

}  // namespace
}  // namespace velmora
