// Kills and power cuts inside a group: a pack run over three bases in one
// directory, whose commits are made together, is stopped right before,
// and in a second pass right after, each call it makes on the host (with
// the temporary files flushed with their file system, and each by itself). After
// a kill the files stand as the run left them; after a power cut they are
// written out as the disk would show them under each of the three models
// of power_cut.h. Every time, a check changes nothing and calls each base
// ok or an interrupted pack, and the next pack ends with exactly the
// packed pair of every base, every kept message there, no temporary file
// and no base that needs a person. With and without a writer waiting for
// every data file (which has each old data file cut before the renames).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crash_helpers.h"
#include "e2e_helpers.h"
#include "power_cut.h"
#include "strace_helpers.h"

namespace velmora {
namespace {

using reliability::as_text;
using reliability::messages_missing;
using reliability::run_in_process;
using reliability::shown_tail;
using reliability::status_line;
using reliability::temp_files_in;
using testing::TempDir;

const char* const kNames[] = {"a", "b", "c"};

// The three bases: one whose pack makes index records, two with free
// frames of their own.
std::vector<builder::Base> group_bases() {
  std::vector<builder::Base> bases;
  builder::BasePlan short_index = reliability::plan_with_free_frames(12, 3, 21, 100, 600);
  short_index.index = builder::IndexShape::short_;
  short_index.index_param = 9;
  bases.push_back(builder::layout(short_index));
  bases.push_back(builder::layout(reliability::plan_with_free_frames(12, 3, 22, 100, 600)));
  bases.push_back(builder::layout(reliability::plan_with_free_frames(9, 2, 23, 100, 900)));
  return bases;
}

struct GroupCase {
  const char* name;
  bool writer_waits;
  bool simulated;  // flushes are the power-cut disk's, not the real ones
  // The group's temporary files are flushed with their file system (else
  // each by itself, as where the system would not report a failure).
  bool whole_file_system = true;
};

void script(const GroupCase& c, FaultHost& host) {
  if (c.writer_waits) host.script_lease_waiter(".sqd", LeaseWaiter::writer);
  if (c.simulated) {
    host.fail_from(HostOp::sync, 1, HostStatus::ok);
    host.fail_from(HostOp::sync_file_system, 1,
                   c.whole_file_system ? HostStatus::ok : HostStatus::unsupported);
    host.fail_from(HostOp::sync_directory, 1, HostStatus::ok);
  }
}

bool write_bases(const std::string& dir, const std::vector<builder::Base>& bases) {
  for (size_t i = 0; i < bases.size(); ++i) {
    if (!bases[i].write_files(dir, kNames[i])) return false;
  }
  return true;
}

// The packed pair of each base, and the calls of the clean run.
struct GroupReference {
  std::vector<std::string> d0, d1, i1;
  std::vector<std::vector<std::string>> messages;
  std::vector<std::string> calls;
};

// Takes the bases as written and as a clean pack left them in `dir`.
void take_packed(const std::string& dir, const std::vector<builder::Base>& bases,
                 GroupReference& ref) {
  for (size_t i = 0; i < bases.size(); ++i) {
    const std::string stem = dir + "/" + kNames[i];
    ref.d0.push_back(as_text(bases[i].data_bytes()));
    ref.d1.push_back(testing::read_file(stem + ".sqd"));
    ref.i1.push_back(testing::read_file(stem + ".sqi"));
    EXPECT_NE(ref.d1.back(), ref.d0.back()) << kNames[i] << " was not packed";
    ref.messages.push_back(e2e::chain_messages(ref.d1.back()));
  }
}

std::string line_of(const std::string& console, const char* name) {
  return shown_tail(status_line(console, name));
}

// What the bases a stop left came to.
struct GroupTally {
  std::map<std::string, int> outcomes;
  int needs_person = 0;
  size_t messages_lost = 0;
  int grouped_runs = 0;  // stops that came after two bases' temporary files
                         // were complete and before the group's end
};

// A check and then a pack of the three bases in `dir`, judged and counted.
void check_then_pack(const std::string& dir, const GroupCase& c, const GroupReference& ref,
                     const std::string& where, GroupTally& tally) {
  std::string state;
  for (size_t i = 0; i < 3; ++i) {
    const std::string d = testing::read_file(dir + "/" + kNames[i] + ".sqd");
    state += std::string(kNames[i]) + (d == ref.d1[i]   ? ":packed "
                                       : d == ref.d0[i] ? ":original "
                                       : d.empty()      ? ":empty "
                                                        : ":other ");
  }
  for (const std::string& t : temp_files_in(dir)) state += t + " ";
  const e2e::Snapshot before = e2e::snapshot(dir);
  const auto check = run_in_process({"-t", "-q", dir + "/*.sqd"},
                                    [&c](FaultHost& host) { script(c, host); });
  EXPECT_EQ(e2e::snapshot(dir), before) << where << ": the check changed the files";
  std::string checked;
  for (const char* name : kNames) {
    const std::string line = line_of(check.console, name);
    EXPECT_TRUE(line.find(" - ok") != std::string::npos ||
                line.find("interrupted pack, not finished") != std::string::npos)
        << where << ": " << state << ": " << line;
    checked += line + " ";
  }
  const auto next = run_in_process({dir + "/*.sqd"}, [&c](FaultHost& host) { script(c, host); });
  EXPECT_EQ(next.handles_left, 0u) << where;
  for (size_t i = 0; i < 3; ++i) {
    const std::string packed = line_of(next.console, kNames[i]);
    if (packed.find("needs a person") != std::string::npos) ++tally.needs_person;
    const std::string data = testing::read_file(dir + "/" + kNames[i] + ".sqd");
    tally.messages_lost += messages_missing(ref.messages[i], data);
    EXPECT_EQ(data, ref.d1[i]) << where << ": " << state << ": " << packed;
    EXPECT_EQ(testing::read_file(dir + "/" + kNames[i] + ".sqi"), ref.i1[i])
        << where << ": " << state << ": " << packed;
  }
  EXPECT_TRUE(temp_files_in(dir).empty()) << where << ": " << state << ": " << next.console;
  ++tally.outcomes[state + "-> " + checked];
}

class GroupCrash : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupCrash, EveryStopInsideAGroupIsFinishedByTheNextRun) {
  const GroupCase& c = GetParam();
  const std::vector<builder::Base> bases = group_bases();
  GroupReference ref;
  {
    TempDir dir;
    ASSERT_TRUE(write_bases(dir.path(), bases));
    const auto clean = run_in_process({dir / "*.sqd"}, [&](FaultHost& host) {
      script(c, host);
      host.observe([&ref](const HostCall& call) {
        if (!call.done) ref.calls.push_back(std::string(host_op_name(call.op)) + " " + call.path);
      });
    });
    ASSERT_EQ(clean.exit_code, 0) << clean.console;
    ASSERT_NE(clean.console.find("3 bases packed"), std::string::npos) << clean.console;
    ASSERT_TRUE(temp_files_in(dir.path()).empty());
    take_packed(dir.path(), bases, ref);
  }
  // The commits are made together: the first rename comes after every
  // base's temporary files are written.
  size_t first_rename = 0;
  size_t last_index_temp = 0;  // the last base's index temporary file made
  for (size_t k = 0; k < ref.calls.size(); ++k) {
    if (ref.calls[k].rfind("rename ", 0) == 0 && first_rename == 0) first_rename = k;
    if (ref.calls[k].find("c.IqS") != std::string::npos && last_index_temp == 0) {
      last_index_temp = k;
    }
  }
  ASSERT_GT(first_rename, 0u);
  ASSERT_LT(last_index_temp, first_rename) << "the group's commits are not made together";

  const int total = int(ref.calls.size());
  GroupTally tally;
  constexpr Durability kModels[] = {Durability::strict, Durability::data_survives,
                                    Durability::names_survive};
  for (bool after : {false, true}) {
    for (int k = 1; k <= total; ++k) {
      const std::string where = std::string(after ? "after " : "before ") + std::to_string(k) +
                                " (" + ref.calls[size_t(k - 1)] + ")";
      TempDir root;
      const std::string live = root / "live";
      ASSERT_EQ(mkdir(live.c_str(), 0755), 0);
      ASSERT_TRUE(write_bases(live, bases));
      for (Durability model : kModels) {
        (void)mkdir((root / ("image-" + std::to_string(int(model)))).c_str(), 0755);
      }
      const int ended = testing::run_in_child([&] {
        PowerCutDisk disk(live);
        int seen = 0;
        (void)run_in_process({live + "/*.sqd"}, [&](FaultHost& host) {
          script(c, host);
          host.observe([&](const HostCall& call) {
            if (!call.done) ++seen;
            if (c.simulated && call.done) disk.note(call);
            if (seen != k || call.done != after) return;
            if (c.simulated) {
              for (Durability model : kModels) {
                if (!disk.materialise(model, root / ("image-" + std::to_string(int(model))))) {
                  _exit(101);
                }
              }
            }
            kill(getpid(), SIGKILL);
          });
        });
        return 100;  // the point was never reached
      });
      ASSERT_EQ(ended, 128 + SIGKILL) << where;
      if (size_t(k - 1) > last_index_temp && size_t(k - 1) <= first_rename + 6) {
        ++tally.grouped_runs;
      }
      if (!c.simulated) {
        check_then_pack(live, c, ref, where, tally);
        continue;
      }
      for (Durability model : kModels) {
        check_then_pack(root / ("image-" + std::to_string(int(model))), c, ref,
                        where + " under " + durability_name(model), tally);
      }
    }
  }
  std::printf("[group-crash] %s: %d calls, %d points, %d need a person, %zu messages lost\n",
              c.name, total, 2 * total, tally.needs_person, tally.messages_lost);
  for (const auto& [what, n] : tally.outcomes) std::printf("[group-crash]   %3d  %s\n", n, what.c_str());
  EXPECT_EQ(tally.needs_person, 0);
  EXPECT_EQ(tally.messages_lost, 0u);
  EXPECT_GT(tally.grouped_runs, 0);
}

// The real binary over the three bases, killed with SIGKILL by strace as
// each of its system calls on files and descriptors is entered: every
// kill leaves bases that the next run packs.
TEST(GroupStraceKill, EveryKillOfTheRealBinaryInAGroupIsFinishedByTheNextRun) {
  const std::string unusable = reliability::strace_unusable();
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  const GroupCase c{"strace", false, false};
  const std::vector<builder::Base> bases = group_bases();
  GroupReference ref;
  TempDir traced;
  TempDir logs;
  ASSERT_TRUE(write_bases(traced.path(), bases));
  ASSERT_EQ(reliability::run_program({"strace", "-f", "-o", logs / "trace", "-e",
                                      "trace=%file,%desc", VELMORA_BINARY, "-q",
                                      traced / "a.sqd", traced / "b.sqd", traced / "c.sqd"},
                                     traced.path()),
            0);
  take_packed(traced.path(), bases, ref);
  const std::vector<std::string> calls =
      reliability::traced_calls(testing::read_file(logs / "trace"));
  ASSERT_GT(calls.size(), 60u);
  GroupTally tally;
  const std::vector<reliability::KillPoint> points = reliability::kill_points(calls);
  for (const reliability::KillPoint& point : points) {
    const std::string& where = point.where;
    TempDir dir;
    ASSERT_TRUE(write_bases(dir.path(), bases));
    const int rc = reliability::run_killed_at(
        point, {VELMORA_BINARY, "-q", dir / "a.sqd", dir / "b.sqd", dir / "c.sqd"}, dir.path());
    if (rc != 128 + SIGKILL) {
      ADD_FAILURE() << where << ": the run was not killed there (exit " << rc << ")";
      continue;
    }
    check_then_pack(dir.path(), c, ref, where, tally);
  }
  std::printf("[group-strace-kill] %zu system calls, %zu kill points, %d need a person, %zu "
              "messages lost\n",
              calls.size(), points.size(), tally.needs_person, tally.messages_lost);
  EXPECT_EQ(tally.needs_person, 0);
  EXPECT_EQ(tally.messages_lost, 0u);
}

// Each call of a clean pack over the three bases fails in turn (and each
// rename and directory flush also after taking effect, as on a network
// file system): whatever the failed run says, the run after it ends with
// the packed pair of every base and no temporary file, and no base needs a
// person.
TEST(GroupFaults, EveryFailedCallOfAGroupLeavesBasesTheNextRunPacks) {
  const std::vector<builder::Base> bases = group_bases();
  GroupReference ref;
  std::vector<std::pair<HostOp, int>> calls;  // each call, and its number among its op's
  {
    TempDir dir;
    ASSERT_TRUE(write_bases(dir.path(), bases));
    std::map<HostOp, int> seen;
    const auto clean = run_in_process({dir / "*.sqd"}, [&](FaultHost& host) {
      host.observe([&](const HostCall& call) {
        if (!call.done && call.op != HostOp::close) calls.emplace_back(call.op, ++seen[call.op]);
      });
    });
    ASSERT_EQ(clean.exit_code, 0) << clean.console;
    take_packed(dir.path(), bases, ref);
  }
  int runs = 0;
  int needs_person = 0;
  size_t lost = 0;
  for (const auto& call : calls) {
    const HostOp op = call.first;
    const int nth = call.second;
    for (bool after_effect : {false, true}) {
      if (after_effect && op != HostOp::rename && op != HostOp::sync_directory) continue;
      const std::string where = std::string(host_op_name(op)) + " #" + std::to_string(nth) +
                                (after_effect ? " failing after its effect" : " failing");
      TempDir dir;
      ASSERT_TRUE(write_bases(dir.path(), bases));
      const auto failed = run_in_process({dir / "*.sqd"}, [&](FaultHost& host) {
        if (after_effect) {
          host.fail_after_effect(op, nth, HostStatus::error);
        } else {
          host.fail(op, nth, HostStatus::error);
        }
      });
      EXPECT_EQ(failed.handles_left, 0u) << where;
      ++runs;
      const auto next = run_in_process({dir / "*.sqd"});
      for (size_t i = 0; i < 3; ++i) {
        const std::string line = line_of(next.console, kNames[i]);
        if (line.find("needs a person") != std::string::npos) ++needs_person;
        const std::string data = testing::read_file(dir / (std::string(kNames[i]) + ".sqd"));
        lost += messages_missing(ref.messages[i], data);
        EXPECT_EQ(data, ref.d1[i]) << where << ": " << failed.console << next.console;
        EXPECT_EQ(testing::read_file(dir / (std::string(kNames[i]) + ".sqi")), ref.i1[i])
            << where << ": " << failed.console << next.console;
      }
      EXPECT_TRUE(temp_files_in(dir.path()).empty()) << where << ": " << next.console;
    }
  }
  std::printf("[group-faults] %zu calls, %d failed runs, %d need a person, %zu messages lost\n",
              calls.size(), runs, needs_person, lost);
  EXPECT_EQ(needs_person, 0);
  EXPECT_EQ(lost, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, GroupCrash,
    ::testing::Values(GroupCase{"kill", false, false}, GroupCase{"kill_writer_waits", true, false},
                      GroupCase{"power_cut", false, true},
                      GroupCase{"power_cut_writer_waits", true, true},
                      GroupCase{"power_cut_each_file", false, true, false},
                      GroupCase{"power_cut_each_file_writer_waits", true, true, false}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
