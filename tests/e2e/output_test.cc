// Standard output and names: output to a pipe that is set not to wait, with
// a reader that pauses, arrives whole; a name with control characters
// prints them as '?' on its status line and in the damaged-base log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"

namespace velmora::e2e {
namespace {

using testing::read_file;
using testing::TempDir;

// ---- A pipe that does not wait ------------------------------------------------------

// How the reader of the tool's output takes it.
enum class Reader { pauses_first, pauses_halfway, trickles };

// Runs the tool with its output on a pipe set not to wait, read as
// `reader` says.
RunResult run_on_non_blocking_pipe(std::vector<std::string> args, const std::string& dir,
                                   Reader reader) {
  RunResult result;
  const Child child = start_velmora(std::move(args), {.directory = dir, .non_blocking = true});
  if (child.pid <= 0) return result;
  if (reader == Reader::pauses_first) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(child.out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
    if (reader == Reader::trickles) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else if (reader == Reader::pauses_halfway && result.output.size() >= 65536 &&
               result.output.size() < 65536 + sizeof chunk) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  ::close(child.out);
  result.exit_code = wait_child(child.pid);
  return result;
}

TEST(E2eOutput, ANonBlockingPipeWithAPausingReaderGetsEveryLine) {
  TempDir dir;
  const std::string command = mkbases_binary() + " many '" + (dir / "many") +
                              "' --count 5000 >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<std::string> args = {"-q", "-t", "many/*"};
  const RunResult whole = testing::run_velmora(args, dir.path());
  ASSERT_EQ(whole.exit_code, 1);
  ASSERT_GT(whole.output.size(), 5000u * 29u);
  for (Reader reader : {Reader::pauses_first, Reader::pauses_halfway, Reader::trickles}) {
    const RunResult r = run_on_non_blocking_pipe(args, dir.path(), reader);
    EXPECT_EQ(r.exit_code, 1) << static_cast<int>(reader);
    EXPECT_EQ(r.output.size(), whole.output.size()) << static_cast<int>(reader);
    EXPECT_TRUE(r.output == whole.output) << static_cast<int>(reader);
  }
}

// ---- Control characters in names ----------------------------------------------------

TEST(E2eOutput, ControlCharactersInANameAreShownAsQuestionMarks) {
  TempDir dir;
  // A line break, an escape sequence that would clear the screen, a tab,
  // a delete; and bytes from 0x80 up (UTF-8), which are no control
  // characters and stay.
  ASSERT_TRUE(small_base(3, 1).write_files(dir.path(), "caf\xc3\xa9"));
  ASSERT_TRUE(small_base(5, 2).write_files(dir.path(), "del\x7f"));
  builder::Base lost_frames = small_base(4, 3);
  lost_frames.orphan(2);
  ASSERT_TRUE(lost_frames.write_files(dir.path(), "esc\x1b[2J"));
  builder::Base wrong_count = small_base(5, 4);
  wrong_count.set_header_u32(sqbase::num_msg, 6);
  wrong_count.set_header_u32(sqbase::high_msg, 6);
  ASSERT_TRUE(wrong_count.write_files(dir.path(), "new\nline"));
  ASSERT_TRUE(small_base(4, 5).write_files(dir.path(), "tab\there"));
  const Snapshot before = snapshot(dir.path());

  const RunResult r = testing::run_velmora({"-t", "-q", "-bdamage.log", "*"}, dir.path());
  EXPECT_EQ(r.output, run_output(sound_line("caf\xc3\xa9", 3, true) +
                                     sound_line("del?", 5, true) +
                                     line("esc?[2J", "lost frames, use SQFIX\n") +
                                     line("new?line", "    5 - must be 6, use SQFIX\n") +
                                     sound_line("tab?here", 4, true),
                                 "2 broken bases\n"));
  EXPECT_EQ(r.exit_code, 2);
  // One record per line; "?" still matches the character as a shell
  // pattern.
  EXPECT_EQ(read_file(dir / "damage.log"), "esc?[2J.sqd\nnew?line.sqd\n");
  Snapshot after = snapshot(dir.path());
  after.erase("damage.log");
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velmora::e2e
