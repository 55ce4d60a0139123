// Crash consistency: a pack run is ended by SIGKILL right before, and in a
// second pass right after, each call it makes on the host, one kill point
// per child process. Whatever a kill leaves, a check must say what a pack
// would do with it, and the next pack must end with exactly the packed
// pair and no temporary file: the original pair is packed, the packed pair
// is left alone, and a replacement that was cut short between its renames
// (or after the old data file was emptied for a waiting writer) is
// finished. No kill point may leave a base that needs a person.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crash_helpers.h"
#include "message_api.h"

namespace velmora {
namespace {

using reliability::CrashCase;
using reliability::crash_cases;
using reliability::pair_state;
using reliability::PackReference;
using reliability::reference_pack;
using reliability::run_in_process;
using reliability::script_case;
using reliability::shown;
using reliability::status_line;
using testing::TempDir;

enum class KillWhen { before, after };

// Runs the tool in a child with `args` and the host set up by `script`,
// and kills it with SIGKILL right before (or after) its `k`-th host call;
// how the child ended (128 + SIGKILL when the kill point was reached).
int killed_run(const std::vector<std::string>& args, const std::function<void(FaultHost&)>& script,
               int k, KillWhen when) {
  return testing::run_in_child([&] {
    int seen = 0;
    (void)run_in_process(args, [&](FaultHost& host) {
      script(host);
      host.observe([&seen, k, when](const HostCall& call) {
        if (!call.done) ++seen;
        if (seen == k && call.done == (when == KillWhen::after)) kill(getpid(), SIGKILL);
      });
    });
    return 100;  // the kill point was never reached
  });
}

// How a kill point is named in a failure: the waiting writer, before or
// after, the call's number and its name.
std::string kill_point(bool writer_waits, KillWhen when, int k,
                       const std::vector<std::string>& calls) {
  return std::string(writer_waits ? "writer waits, " : "") +
         (when == KillWhen::before ? "before " : "after ") + std::to_string(k) + " (" +
         calls[size_t(k - 1)] + ")";
}

class CrashConsistency : public ::testing::TestWithParam<int> {};

TEST_P(CrashConsistency, EveryKillPointIsFinishedByTheNextRun) {
  const CrashCase c = crash_cases()[size_t(GetParam())];
  const builder::Base base = builder::layout(c.plan);
  const PackReference ref = reference_pack(c, base);
  ASSERT_EQ(ref.failure, "");
  const std::vector<std::string>& calls = ref.calls;
  const std::string& d1 = ref.d1;
  const std::string& i1 = ref.i1;
  auto script = [&c](FaultHost& host) { script_case(c, host); };
  const int total = int(calls.size());

  std::map<std::string, int> states;
  std::map<std::string, int> verdicts;
  int needs_person = 0;
  for (KillWhen when : {KillWhen::before, KillWhen::after}) {
    for (int k = 1; k <= total; ++k) {
      TempDir dir;
      ASSERT_TRUE(base.write_files(dir.path(), "area"));
      std::vector<std::string> run_args = c.options;
      run_args.push_back(dir / "area.sqd");
      const int ended = killed_run(run_args, script, k, when);
      const std::string where = kill_point(false, when, k, calls);
      ASSERT_EQ(ended, 128 + SIGKILL) << where;
      const std::string state = pair_state(dir.path(), ref);
      ++states[state];

      // A check changes nothing and says what a pack will do.
      const std::string before_check = pair_state(dir.path(), ref);
      const auto check = run_in_process({"-t", "-q", dir / "area.sqd"});
      const std::string checked = shown(status_line(check.console, "area"));
      EXPECT_EQ(pair_state(dir.path(), ref), before_check) << where;
      if (state == "original pair" || state == "packed pair" ||
          state.rfind("original pair, ", 0) == 0) {
        EXPECT_NE(checked.find(" - ok"), std::string::npos) << where << ": " << checked;
      } else {
        EXPECT_NE(checked.find("interrupted pack, not finished"), std::string::npos)
            << where << ": " << state << ": " << checked;
      }

      // The next pack ends with the packed pair, nothing left over.
      const auto next = run_in_process(run_args, script);
      const std::string packed = shown(status_line(next.console, "area"));
      if (packed.find("needs a person") != std::string::npos) ++needs_person;
      EXPECT_EQ(testing::read_file(dir / "area.sqd"), d1) << where << ": " << state << ": " << packed;
      EXPECT_EQ(testing::read_file(dir / "area.sqi"), i1) << where << ": " << state << ": " << packed;
      EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty()) << where << ": " << packed;
      EXPECT_EQ(next.handles_left, 0u);
      if (state != "original pair" && state != "packed pair" &&
          state.rfind("original pair, ", 0) != 0) {
        ++verdicts[state + " -> " + checked + " | " + packed];
      }
    }
  }

  std::printf("[crash] %s: %d calls, %d kill points:\n", c.name, total, 2 * total);
  for (const auto& [state, n] : states) std::printf("[crash]   %3d  %s\n", n, state.c_str());
  for (const auto& [what, n] : verdicts) {
    std::printf("[crash]   finished (%d): %s\n", n, what.c_str());
  }
  RecordProperty("kill_points", 2 * total);
  EXPECT_EQ(needs_person, 0);
}

// A pack killed between its renames, and then a tosser that appended a
// message: the data file in packed form holds every message, and neither
// index is its pair. The run that rebuilds the index from the data file
// and the leftover index is killed before and after each of its calls,
// with and without a writer waiting (which has the old data file cut
// before the renames); every time the run after it ends with a sound pair
// that holds every message, the leftover's records for the messages it
// covers, and no temporary file.
TEST(CrashConsistency, EveryKillPointOfRebuildingAnIndexIsFinishedByTheNextRun) {
  const CrashCase c = crash_cases()[1];
  const builder::Base base = builder::layout(c.plan);
  const PackReference ref = reference_pack(c, base);
  ASSERT_EQ(ref.failure, "");
  e2e::Snapshot start;
  {
    TempDir dir;
    testing::write_file(dir / "area.sqd", ref.d1);
    testing::write_file(dir / "area.sqi", ref.i0);
    ASSERT_EQ(api::run({"append", dir / "area", "after the kill"}).exit_code, 0);
    testing::write_file(dir / "area.IqS", ref.i1);
    start = e2e::snapshot(dir.path());
  }
  const std::vector<std::string> messages = e2e::chain_messages(start["area.sqd"]);
  ASSERT_EQ(messages.size(), 13u);
  auto put_start = [&start](const std::string& dir) {
    for (const auto& [name, bytes] : start) testing::write_file(dir + "/" + name, bytes);
  };
  // What must hold once a run has rebuilt the index: every message, in
  // order, each reached through its record, the leftover's records kept.
  auto judge = [&](const std::string& dir, const std::string& where) {
    const auto check = run_in_process({"-t", "-q", dir + "/area.sqd"});
    EXPECT_EQ(shown(status_line(check.console, "area")), "[area        ]    13 - ok   ") << where;
    const std::string data = testing::read_file(dir + "/area.sqd");
    EXPECT_EQ(e2e::chain_messages(data), messages) << where;
    const std::string index = testing::read_file(dir + "/area.sqi");
    ASSERT_EQ(index.size(), 13 * kSqIdxSize) << where;
    EXPECT_EQ(index.substr(0, 12 * kSqIdxSize), ref.i1) << where;
    EXPECT_TRUE(reliability::temp_files_in(dir).empty()) << where;
    EXPECT_TRUE(api::found(dir + "/area", "after the kill")) << where;
  };

  for (const bool writer_waits : {false, true}) {
    auto script = [writer_waits](FaultHost& host) {
      if (writer_waits) host.script_lease_waiter(".sqd", LeaseWaiter::writer);
    };
    std::vector<std::string> calls;
    {
      TempDir dir;
      put_start(dir.path());
      const auto clean = run_in_process({dir / "area.sqd"}, [&](FaultHost& host) {
        script(host);
        host.observe([&calls](const HostCall& call) {
          if (!call.done) calls.push_back(std::string(host_op_name(call.op)) + " " + call.path);
        });
      });
      EXPECT_EQ(shown(status_line(clean.console, "area")),
                "[area        ]    13 - interrupted pack finished,    13 - ok   ");
      judge(dir.path(), "undisturbed");
    }
    std::map<std::string, int> verdicts;
    for (KillWhen when : {KillWhen::before, KillWhen::after}) {
      for (int k = 1; k <= int(calls.size()); ++k) {
        const std::string where = kill_point(writer_waits, when, k, calls);
        TempDir dir;
        put_start(dir.path());
        const int ended = killed_run({dir / "area.sqd"}, script, k, when);
        ASSERT_EQ(ended, 128 + SIGKILL) << where;
        // A check changes nothing and says what a pack will do.
        const e2e::Snapshot killed = e2e::snapshot(dir.path());
        const auto check = run_in_process({"-t", "-q", dir / "area.sqd"});
        const std::string checked = shown(status_line(check.console, "area"));
        // (An emptied data file shows no count.)
        EXPECT_TRUE(checked == "[area        ]    13 - interrupted pack, not finished" ||
                    checked == "[area        ] interrupted pack, not finished" ||
                    checked == "[area        ]    13 - ok   ")
            << where << ": " << checked;
        EXPECT_EQ(e2e::snapshot(dir.path()), killed) << where;
        const auto next = run_in_process({"-q", dir / "area.sqd"});
        const std::string line = shown(status_line(next.console, "area"));
        EXPECT_EQ(line.find("needs a person"), std::string::npos) << where << ": " << line;
        judge(dir.path(), where + ": " + line);
        ++verdicts[line];
      }
    }
    std::printf("[crash] rebuilding an index%s: %zu calls, %zu kill points:\n",
                writer_waits ? " beside a waiting writer" : "", calls.size(), 2 * calls.size());
    for (const auto& [line, n] : verdicts) std::printf("[crash]   %3d  %s\n", n, line.c_str());
  }
}

// A repair (-r) of a base with a lost message and an index out of step, or
// none, and of a sound data file beside an index out of step, or none,
// killed before and after each of its calls, with and without a writer
// waiting: a check changes nothing, and the next run with -r ends with the
// repaired pair, nothing left over, no person needed, and copies kept
// aside that hold the damaged files byte for byte.
TEST(CrashConsistency, EveryKillPointOfARepairIsFinishedByTheNextRun) {
  struct Damage {
    const char* name;
    bool lost;     // a message no link reaches
    bool indexed;  // an index out of step; else none
    const char* line;
  };
  for (const Damage& damage :
       {Damage{"a lost message, an index out of step", true, true,
               "lost frames, repaired: 12 kept, 0 left out"},
        Damage{"a lost message, no index", true, false, "lost frames, repaired: 12 kept, 0 left out"},
        Damage{"an index out of step alone", false, true,
               "   12 - sync error, repaired: 12 kept, 0 left out"},
        Damage{"no index alone", false, false, "   12 - open error, repaired: 12 kept, 0 left out"}}) {
    SCOPED_TRACE(damage.name);
    const bool indexed = damage.indexed;
    builder::Base damaged =
        builder::layout(reliability::plan_with_free_frames(12, 3, 15, 100, 600));
    if (damage.lost) damaged.orphan(5);
    if (indexed) {
      damaged.poke_index_u32(2 * kSqIdxSize, 7);
    } else {
      damaged.remove_index();
    }
    const std::string d0(damaged.data_bytes().begin(), damaged.data_bytes().end());
    const std::string i0(damaged.index_bytes().begin(), damaged.index_bytes().end());
    // Whether a copy kept aside of the file `stem` holds `bytes`.
    auto kept_aside = [](const std::string& dir, const std::string& stem,
                         const std::string& bytes) {
      for (const std::string& name : testing::list_dir(dir)) {
        if (name.starts_with(stem + ".damaged") && testing::read_file(dir + "/" + name) == bytes) {
          return true;
        }
      }
      return false;
    };
    // Whether the copies kept aside hold the damaged pair.
    auto copies_kept = [&](const std::string& dir) {
      return kept_aside(dir, "area.sqd", d0) && (!indexed || kept_aside(dir, "area.sqi", i0));
    };
    for (const bool writer_waits : {false, true}) {
      auto script = [writer_waits](FaultHost& host) {
        if (writer_waits) host.script_lease_waiter(".sqd", LeaseWaiter::writer);
      };
      std::vector<std::string> calls;
      std::string d1;
      std::string i1;
      {
        TempDir dir;
        ASSERT_TRUE(damaged.write_files(dir.path(), "area"));
        const auto clean = run_in_process({"-q", "-r", dir / "area.sqd"}, [&](FaultHost& host) {
          script(host);
          host.observe([&calls](const HostCall& call) {
            if (!call.done) calls.push_back(std::string(host_op_name(call.op)) + " " + call.path);
          });
        });
        ASSERT_EQ(shown(status_line(clean.console, "area")),
                  std::string("[area        ] ") + damage.line);
        d1 = testing::read_file(dir / "area.sqd");
        i1 = testing::read_file(dir / "area.sqi");
      }
      std::map<std::string, int> verdicts;
      int needs_person = 0;
      for (KillWhen when : {KillWhen::before, KillWhen::after}) {
        for (int k = 1; k <= int(calls.size()); ++k) {
          const std::string where = kill_point(writer_waits, when, k, calls);
          TempDir dir;
          ASSERT_TRUE(damaged.write_files(dir.path(), "area"));
          const int ended = killed_run({"-q", "-r", dir / "area.sqd"}, script, k, when);
          ASSERT_EQ(ended, 128 + SIGKILL) << where;
          // Nothing the damaged pair held is gone: it stands, or its copies do.
          const std::string data = testing::read_file(dir / "area.sqd");
          const std::string index = testing::read_file(dir / "area.sqi");
          EXPECT_TRUE((data == d0 && index == i0) || copies_kept(dir.path())) << where;
          const e2e::Snapshot killed = e2e::snapshot(dir.path());
          const auto check = run_in_process({"-t", "-q", "-r", dir / "area.sqd"});
          const std::string checked = shown(status_line(check.console, "area"));
          EXPECT_EQ(e2e::snapshot(dir.path()), killed) << where;
          EXPECT_EQ(checked.find("needs a person"), std::string::npos) << where << ": " << checked;
          const auto next = run_in_process({"-q", "-r", dir / "area.sqd"});
          const std::string line = shown(status_line(next.console, "area"));
          if (line.find("needs a person") != std::string::npos) ++needs_person;
          EXPECT_EQ(testing::read_file(dir / "area.sqd"), d1) << where << ": " << line;
          EXPECT_EQ(testing::read_file(dir / "area.sqi"), i1) << where << ": " << line;
          EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty()) << where << ": " << line;
          EXPECT_TRUE(copies_kept(dir.path()))
              << where << ": " << line;
          // Every copy under a name of its own is whole.
          for (const std::string& name : testing::list_dir(dir.path())) {
            if (name.starts_with("area.sqd.damaged")) {
              EXPECT_EQ(testing::read_file(dir / name), d0) << where << ": " << name;
            } else if (name.starts_with("area.sqi.damaged")) {
              EXPECT_EQ(testing::read_file(dir / name), i0) << where << ": " << name;
            }
          }
          ++verdicts[checked.substr(checked.find("] ") + 2) + " | " +
                     line.substr(line.find("] ") + 2)];
        }
      }
      std::printf("[crash] a repair, %s%s: %zu calls, %zu kill points:\n", damage.name,
                  writer_waits ? ", a writer waiting" : "", calls.size(), 2 * calls.size());
      for (const auto& [what, n] : verdicts) std::printf("[crash]   %3d  %s\n", n, what.c_str());
      EXPECT_EQ(needs_person, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bases, CrashConsistency, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(crash_cases()[size_t(info.param)].name);
                         });

}  // namespace
}  // namespace velmora
