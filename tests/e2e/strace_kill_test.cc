// The real binary killed with SIGKILL under strace, packing and repairing.
// strace sends the signal as the chosen system call is entered, so that
// call is never made: one run per call on files and descriptors that a
// clean pack (or repair) makes, each killed right before it. (A kill
// right after a call leaves the files as a kill right before the next one
// does; after the last one the run is over.) After each kill the real
// binary's check must change nothing and call the base ok or an
// interrupted pack, and its next pack must end with exactly the packed
// pair, every message there and no temporary file.
//
// And the kill while a flush is slow: strace holds one fsync back for
// seconds and the test kills the run then. A kill during the index's flush
// once left the new index beside the old data file, and the next run
// deleted the packed data file that was the only one to match it.
//
// Skipped where strace is missing or may not trace.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_helpers.h"
#include "strace_helpers.h"

namespace velmora {
namespace {

using reliability::check_then_pack;
using reliability::CrashCase;
using reliability::crash_cases;
using reliability::PackReference;
using reliability::reference_pack;
using reliability::Tally;
using testing::TempDir;
using reliability::run_program;
using reliability::start_program;
using reliability::strace_unusable;
using reliability::traced_calls;
using reliability::KillPoint;
using reliability::kill_points;
using reliability::run_killed_at;

// The built binary run to its end; what it printed.
std::string run_real(const std::vector<std::string>& args) {
  return testing::run_velmora(args, "/").output;
}

// The built binary with the case's options and its base in `dir`.
std::vector<std::string> velmora_command(const CrashCase& c, const std::string& dir) {
  std::vector<std::string> command{VELMORA_BINARY};
  for (const std::string& a : reliability::case_args(c, dir + "/area.sqd")) command.push_back(a);
  return command;
}

// `head` followed by `tail`.
std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class StraceKill : public ::testing::TestWithParam<int> {};

TEST_P(StraceKill, EveryKillOfTheRealBinaryIsFinishedByTheNextRun) {
  const std::string unusable = strace_unusable();
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  const CrashCase c = crash_cases()[size_t(GetParam())];
  const builder::Base base = builder::layout(c.plan);
  const PackReference ref = reference_pack(c, base);
  ASSERT_EQ(ref.failure, "");
  const std::vector<std::string> messages = e2e::chain_messages(ref.d1);

  // The calls of a clean pack, as strace sees them.
  TempDir traced;
  TempDir logs;
  ASSERT_TRUE(base.write_files(traced.path(), "area"));
  ASSERT_EQ(run_program(joined({"strace", "-f", "-o", logs / "trace", "-e", "trace=%file,%desc"},
                               velmora_command(c, traced.path())),
                        traced.path()),
            0);
  ASSERT_EQ(testing::read_file(traced / "area.sqd"), ref.d1);
  ASSERT_EQ(testing::read_file(traced / "area.sqi"), ref.i1);
  const std::vector<std::string> calls = traced_calls(testing::read_file(logs / "trace"));
  ASSERT_GT(calls.size(), 20u);

  Tally tally;
  const std::vector<KillPoint> points = kill_points(calls);
  for (const KillPoint& point : points) {
    const std::string& where = point.where;
    TempDir dir;
    ASSERT_TRUE(base.write_files(dir.path(), "area"));
    const int rc = run_killed_at(point, velmora_command(c, dir.path()), dir.path());
    if (rc != 128 + SIGKILL) {
      ADD_FAILURE() << where << ": the run was not killed there (exit " << rc << ")";
      continue;
    }
    check_then_pack(dir.path(), c, run_real, ref, messages, where, tally);
  }
  std::printf("[strace-kill] %s: %zu system calls, %zu kill points\n", c.name, calls.size(),
              points.size());
  reliability::report_tally("[strace-kill]", "  after the kills", tally);
  RecordProperty("kill_points", int(points.size()));
}

// Two bases: one whose pack makes index records and rewrites the header,
// one whose pack drops messages.
INSTANTIATE_TEST_SUITE_P(Bases, StraceKill, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(crash_cases()[size_t(info.param)].name);
                         });

// The same over a repair (-r) of a base with a lost message and an index
// out of step, and of a sound data file beside an index out of step: after
// each kill the damaged pair stands or whole copies of it do, the real
// binary's check changes nothing, and its next run with -r ends with
// exactly the repaired pair and nothing left over.
class StraceKillRepair : public ::testing::TestWithParam<bool> {};

TEST_P(StraceKillRepair, EveryKillOfARepairIsFinishedByTheNextRun) {
  const std::string unusable = strace_unusable();
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  const bool index_only = GetParam();
  builder::Base damaged = builder::layout(reliability::plan_with_free_frames(12, 3, 15, 100, 600));
  if (!index_only) damaged.orphan(5);
  damaged.poke_index_u32(2 * kSqIdxSize, 7);
  const std::string d0(damaged.data_bytes().begin(), damaged.data_bytes().end());
  const std::string i0(damaged.index_bytes().begin(), damaged.index_bytes().end());
  auto command = [](const std::string& dir) {
    return std::vector<std::string>{VELMORA_BINARY, "-q", "-r", dir + "/area.sqd"};
  };
  // Whether the copies kept aside hold the damaged pair, and every copy
  // under a name of its own is whole.
  auto copies_whole = [&](const std::string& dir) {
    bool data = false;
    bool index = false;
    for (const std::string& name : testing::list_dir(dir)) {
      const std::string bytes = testing::read_file(dir + "/" + name);
      if (name.starts_with("area.sqd.damaged") && name != "area.sqd.damaged.0") {
        if (bytes != d0) return false;
        data = true;
      } else if (name.starts_with("area.sqi.damaged") && name != "area.sqi.damaged.0") {
        if (bytes != i0) return false;
        index = true;
      }
    }
    return data && index;
  };

  TempDir traced;
  TempDir logs;
  ASSERT_TRUE(damaged.write_files(traced.path(), "area"));
  ASSERT_EQ(run_program(joined({"strace", "-f", "-o", logs / "trace", "-e", "trace=%file,%desc"},
                               command(traced.path())),
                        traced.path()),
            0);
  const std::string d1 = testing::read_file(traced / "area.sqd");
  const std::string i1 = testing::read_file(traced / "area.sqi");
  ASSERT_NE(d1, d0);
  const std::vector<std::string> calls = traced_calls(testing::read_file(logs / "trace"));
  ASSERT_GT(calls.size(), 20u);

  std::map<std::string, int> outcomes;
  int needs_person = 0;
  const std::vector<KillPoint> points = kill_points(calls);
  for (const KillPoint& point : points) {
    const std::string& where = point.where;
    TempDir dir;
    ASSERT_TRUE(damaged.write_files(dir.path(), "area"));
    const int rc = run_killed_at(point, command(dir.path()), dir.path());
    if (rc != 128 + SIGKILL) {
      ADD_FAILURE() << where << ": the run was not killed there (exit " << rc << ")";
      continue;
    }
    const bool as_it_was = testing::read_file(dir / "area.sqd") == d0 &&
                           testing::read_file(dir / "area.sqi") == i0;
    EXPECT_TRUE(as_it_was || copies_whole(dir.path())) << where;
    const e2e::Snapshot killed = e2e::snapshot(dir.path());
    const std::string checked = reliability::shown_tail(reliability::status_line(
        run_real({"-t", "-q", "-r", dir / "area.sqd"}), "area"));
    EXPECT_EQ(e2e::snapshot(dir.path()), killed) << where;
    const std::string line = reliability::shown_tail(
        reliability::status_line(run_real({"-q", "-r", dir / "area.sqd"}), "area"));
    if (line.find("needs a person") != std::string::npos) ++needs_person;
    EXPECT_EQ(testing::read_file(dir / "area.sqd"), d1) << where << ": " << line;
    EXPECT_EQ(testing::read_file(dir / "area.sqi"), i1) << where << ": " << line;
    EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty()) << where << ": " << line;
    EXPECT_TRUE(copies_whole(dir.path())) << where << ": " << line;
    ++outcomes[checked + " | " + line];
  }
  std::printf("[strace-kill] a repair of %s: %zu system calls, %zu kill points\n",
              index_only ? "an index out of step" : "a lost message", calls.size(), points.size());
  for (const auto& [what, n] : outcomes) {
    std::printf("[strace-kill]     %3d  %s\n", n, what.c_str());
  }
  EXPECT_EQ(needs_person, 0);
}

INSTANTIATE_TEST_SUITE_P(Damage, StraceKillRepair, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "IndexOutOfStep" : "LostMessage");
                         });

// Waits (at most 20 seconds) until `reached` holds.
bool wait_until(const std::function<bool()>& reached) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The process that stands in its `nth` fsync, the slow one, of the file or
// directory `path`, read from strace's log (written with -y, which shows each descriptor's
// path): strace writes a call's line up to its arguments when the call
// begins, before it holds it back, and the rest once it returns. So the
// process is there while the log ends in "<pid> fsync(<n><path>" with
// nothing behind it. -1 while it is not.
pid_t in_slow_fsync(const std::string& log, const std::string& path, int nth) {
  const std::string text = testing::read_file(log);
  // Two flushes of one directory follow each other: only the nth, which
  // is the slow one, counts.
  int calls = 0;
  for (size_t at = text.find(" fsync("); at != std::string::npos; at = text.find(" fsync(", at + 1)) {
    ++calls;
  }
  if (calls != nth) return -1;
  const size_t line = text.rfind('\n', text.empty() ? 0 : text.size() - 1);
  const std::string last = text.substr(line == std::string::npos ? 0 : line + 1);
  const std::string call = "<" + path + ">";
  if (last.find(" fsync(") == std::string::npos || last.size() < call.size() ||
      last.compare(last.size() - call.size(), call.size(), call) != 0) {
    return -1;
  }
  return pid_t(std::atoi(last.c_str()));
}

TEST(StraceSlowFlush, AKillDuringASlowFlushLeavesWhatTheNextRunPacks) {
  const std::string unusable = strace_unusable();
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  const CrashCase c = crash_cases()[1];  // free frames, full index: four flushes
  const builder::Base base = builder::layout(c.plan);
  const PackReference ref = reference_pack(c, base);
  ASSERT_EQ(ref.failure, "");
  const std::vector<std::string> messages = e2e::chain_messages(ref.d1);

  struct Row {
    const char* flush;  // which one is slow
    int nth;            // its number among the run's fsync calls
    const char* file;   // what it flushes: a name in the base's directory, or ""
    const char* state;  // what the kill leaves
  };
  const Row rows[] = {
      {"the packed data file's flush", 1, "area.DqS", "original pair, area.DqS, area.IqS"},
      {"the new index's flush", 2, "area.IqS", "original pair, area.DqS, area.IqS"},
      {"the directory's flush before the renames", 3, "", "original pair, area.DqS, area.IqS"},
      {"the directory's flush after the renames", 4, "", "packed pair"},
  };
  Tally tally;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flush);
    TempDir dir;
    ASSERT_TRUE(base.write_files(dir.path(), "area"));
    char* canonical = realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(canonical, nullptr);
    const std::string flushed = std::string(canonical) + (*row.file ? "/" : "") + row.file;
    std::free(canonical);
    TempDir traced;
    const std::string log = traced / "strace.log";
    const testing::Child tracer = start_program(
        joined({"strace", "-f", "-y", "-o", log, "-e", "trace=fsync", "-e",
                "inject=fsync:delay_enter=1s:when=" + std::to_string(row.nth)},
               velmora_command(c, dir.path())),
        dir.path());
    ASSERT_GT(tracer.pid, 0);
    pid_t pack = -1;
    const bool reached =
        wait_until([&] { return (pack = in_slow_fsync(log, flushed, row.nth)) > 0; });
    if (pack > 0) kill(pack, SIGKILL);
    const int rc = testing::finish_child(tracer).exit_code;
    ASSERT_TRUE(reached) << "the pack never stood in " << row.flush;
    ASSERT_EQ(rc, 128 + SIGKILL) << "the pack was not killed during the slow flush";
    EXPECT_EQ(reliability::pair_state(dir.path(), ref), row.state);
    check_then_pack(dir.path(), c, run_real, ref, messages, row.flush, tally);
  }
  reliability::report_tally("[strace-slow-flush]", "after a kill in each slow flush", tally);
}

}  // namespace
}  // namespace velmora
