// The progress counters: the text, then as many backspaces as it has
// characters, however many digits the counts have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_host.h"
#include "host/posix_host.h"
#include "squish/progress.h"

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scan);
    host.clear_console();
    print_progress(host, "%5u", c.a);
    EXPECT_EQ(host.console(), c.scan + std::string(c.scan.size(), '\b'));
    host.clear_console();
    print_progress(host, "%5u -> %5u", c.a, c.b);
    EXPECT_EQ(host.console(), c.pack + std::string(c.pack.size(), '\b'));
  }
}

}  // namespace
}  // namespace velmora
