// Power cuts: a pack run is stopped right before, and in a second pass right
// after, each call it makes on the host, one point per child process, and
// the base's directory is written out as the disk would show it after a
// power cut there: only what was flushed lasts (a file's contents at its
// sync, the names in the directory at the directory's sync). Real file
// systems keep more than that and in different ways, so every point is
// written out under three models: all that was not flushed lost; file
// contents kept but directory changes since the last directory flush lost;
// directory changes kept but file contents since the last file flush lost
// (a rename that lands before the contents it names). On each image a
// check must change nothing and call the base ok or an interrupted pack,
// and the next pack must end with exactly the packed pair, every message
// there and no temporary file. No point may leave a base that needs a
// person.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crash_helpers.h"
#include "e2e_helpers.h"
#include "power_cut.h"

namespace velmora {
namespace {

using reliability::case_args;
using reliability::check_then_pack;
using reliability::CrashCase;
using reliability::crash_cases;
using reliability::PackReference;
using reliability::reference_pack;
using reliability::run_in_process;
using reliability::script_case;
using reliability::Tally;
using testing::TempDir;

constexpr Durability kModels[] = {Durability::strict, Durability::data_survives,
                                  Durability::names_survive};

// A case's run on a disk that this test simulates: what lasts is decided
// by PowerCutDisk, so the real flushes are skipped (the calls still reach
// the observer and report success); they would only make the test slow.
void script_simulated(const CrashCase& c, FaultHost& host) {
  script_case(c, host);
  host.fail_from(HostOp::sync, 1, HostStatus::ok);
  host.fail_from(HostOp::sync_directory, 1, HostStatus::ok);
}

std::string image_dir(const TempDir& root, Durability model) {
  return root / ("image-" + std::to_string(int(model)));
}

// The tool run in this process on the simulated disk.
std::string run_simulated(const CrashCase& c, const std::vector<std::string>& args) {
  const auto run = run_in_process(args, [&c](FaultHost& host) { script_simulated(c, host); });
  EXPECT_EQ(run.handles_left, 0u);
  return run.console;
}

// Writes `files` (name and bytes) into the directory `dir`.
bool write_start(const std::string& dir, const e2e::Snapshot& files) {
  for (const auto& [name, bytes] : files) {
    testing::write_file(dir + "/" + name, bytes);
    if (testing::read_file(dir + "/" + name) != bytes) return false;
  }
  return true;
}

// Judges the disk image `dir` that a power cut at `where` left under
// `model`, adding to its tally.
using Judge = std::function<void(const std::string& dir, const std::string& where,
                                 Durability model)>;

// Power cuts at every point of a run with the case's options that starts
// from `start`: the points are counted by a clean run from the same files,
// which must end with the reference's pair. Each image goes to `judge`;
// returns the number of points.
int sweep(const CrashCase& c, const PackReference& ref, const e2e::Snapshot& start,
          const Judge& judge) {
  std::vector<std::string> calls;
  {
    TempDir dir;
    EXPECT_TRUE(write_start(dir.path(), start));
    const auto clean = run_in_process(case_args(c, dir / "area.sqd"), [&](FaultHost& host) {
      script_simulated(c, host);
      host.observe([&calls](const HostCall& call) {
        if (!call.done) calls.push_back(std::string(host_op_name(call.op)) + " " + call.path);
      });
    });
    EXPECT_EQ(testing::read_file(dir / "area.sqd"), ref.d1) << clean.console;
    EXPECT_EQ(testing::read_file(dir / "area.sqi"), ref.i1) << clean.console;
    EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty()) << clean.console;
  }
  const int total = int(calls.size());
  for (bool after : {false, true}) {
    for (int k = 1; k <= total; ++k) {
      const std::string where = std::string(after ? "after " : "before ") + std::to_string(k) +
                                " (" + calls[size_t(k - 1)] + ")";
      TempDir root;
      const std::string live = root / "live";
      if (mkdir(live.c_str(), 0755) != 0 || !write_start(live, start)) {
        ADD_FAILURE() << "cannot write " << live;
        return 0;
      }
      for (Durability model : kModels) (void)mkdir(image_dir(root, model).c_str(), 0755);
      const int ended = testing::run_in_child([&] {
        PowerCutDisk disk(live);
        int seen = 0;
        (void)run_in_process(case_args(c, live + "/area.sqd"), [&](FaultHost& host) {
          script_simulated(c, host);
          host.observe([&](const HostCall& call) {
            if (!call.done) ++seen;
            if (call.done) disk.note(call);
            if (seen != k || call.done != after) return;
            for (Durability model : kModels) {
              if (!disk.materialise(model, image_dir(root, model))) _exit(101);
            }
            kill(getpid(), SIGKILL);
          });
        });
        return 100;  // the point was never reached
      });
      if (ended != 128 + SIGKILL) {
        ADD_FAILURE() << where << ": the run was not stopped there (it ended with " << ended
                      << ")";
        return 0;
      }
      for (Durability model : kModels) {
        judge(image_dir(root, model), where + " under " + durability_name(model), model);
      }
    }
  }
  return 2 * total;
}

// Prints a base's tallies, one per model.
void report(const std::string& title, int points, std::map<Durability, Tally>& tallies) {
  std::printf("[power-cut] %s: %d points, each under %zu models\n", title.c_str(), points,
              std::size(kModels));
  for (Durability model : kModels) {
    reliability::report_tally("[power-cut]", std::string("  ") + durability_name(model),
                              tallies[model]);
  }
}

class PowerCut : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    c_ = crash_cases()[size_t(GetParam())];
    const builder::Base base = builder::layout(c_.plan);
    ref_ = reference_pack(c_, base);
    ASSERT_EQ(ref_.failure, "");
    // The messages a pack keeps, byte for byte: all of them, or the
    // newest under a purge.
    messages_ = e2e::chain_messages(ref_.d1);
    const std::vector<std::string> originals = e2e::chain_messages(ref_.d0);
    ASSERT_EQ(originals.size(), base.chain().size());
    ASSERT_EQ(messages_.size(), c_.options.empty() ? originals.size() : 8u);
    ASSERT_TRUE(std::equal(messages_.begin(), messages_.end(), originals.end() - messages_.size()));
  }

  CrashCase c_;
  PackReference ref_;
  std::vector<std::string> messages_;
};

// The judge of a pack's sweep: a check and the next pack (check_then_pack).
Judge pack_judge(const CrashCase& c, const PackReference& ref,
                 const std::vector<std::string>& messages, std::map<Durability, Tally>& tallies) {
  return [&c, &ref, &messages, &tallies](const std::string& dir, const std::string& where,
                                         Durability model) {
    check_then_pack(dir, c,
                    [&c](const std::vector<std::string>& args) { return run_simulated(c, args); },
                    ref, messages, where, tallies[model]);
  };
}

TEST_P(PowerCut, EveryPointOfAPackLeavesADiskThatTheNextRunPacks) {
  std::map<Durability, Tally> tallies;
  const int points = sweep(c_, ref_, {{"area.sqd", ref_.d0}, {"area.sqi", ref_.i0}},
                           pack_judge(c_, ref_, messages_, tallies));
  report(c_.name, points, tallies);
  RecordProperty("points", points);
}

// The run that finishes an interrupted pack renames and flushes too; a
// power cut there must leave what the run after it finishes.
TEST_P(PowerCut, EveryPointOfFinishingAnInterruptedPackLeavesADiskThatTheNextRunPacks) {
  const std::pair<const char*, e2e::Snapshot> starts[] = {
      {"killed between the renames",
       {{"area.sqd", ref_.d1}, {"area.sqi", ref_.i0}, {"area.IqS", ref_.i1}}},
      {"killed after the cut",
       {{"area.sqd", ""}, {"area.sqi", ref_.i0}, {"area.DqS", ref_.d1}, {"area.IqS", ref_.i1}}},
  };
  for (const auto& [title, start] : starts) {
    std::map<Durability, Tally> tallies;
    const int points = sweep(c_, ref_, start, pack_judge(c_, ref_, messages_, tallies));
    report(std::string(c_.name) + ", " + title, points, tallies);
  }
}

// Whether every copy a repair kept aside of `stem` ("<stem>.damaged",
// ".damaged.N") holds `bytes`, and at least one does.
bool copies_hold(const std::string& dir, const std::string& stem, const std::string& bytes) {
  bool found = false;
  for (const std::string& name : testing::list_dir(dir)) {
    if (!name.starts_with(stem + ".damaged") || name.ends_with(".damaged.0")) continue;
    if (testing::read_file(dir + "/" + name) != bytes) return false;
    found = true;
  }
  return found;
}

// Power cuts at every point of a repair (-r) of a sound data file beside an
// index out of step, and of a data file with a lost message beside one,
// with and without a writer waiting: on each image a check changes nothing
// and needs no person, and the next run with -r ends with the repaired
// pair, no temporary file, and whole copies of the damaged pair kept aside.
TEST(PowerCutRepair, EveryPointOfARepairLeavesADiskTheNextRunRepairs) {
  for (const int kind : {0, 1, 2, 3}) {
    const bool writer_waits = kind % 2 == 1;
    const bool lost = kind >= 2;
    builder::BasePlan plan = reliability::plan_with_free_frames(12, 3, 17, 100, 600);
    plan.index = builder::IndexShape::out_of_step;
    plan.index_param = 2;
    builder::Base damaged = builder::layout(plan);
    if (lost) damaged.orphan(7);
    const char* names[] = {"the index", "the index, a writer waiting", "a lost message",
                           "a lost message, a writer waiting"};
    const CrashCase c{names[kind], plan, {"-q", "-r"}, writer_waits};
    const PackReference ref = reference_pack(c, damaged);
    ASSERT_EQ(ref.failure, "");
    const std::vector<std::string> messages = e2e::chain_messages(ref.d1);
    ASSERT_EQ(messages.size(), 12u);
    std::map<Durability, Tally> tallies;
    auto run = [&c](const std::vector<std::string>& args) { return run_simulated(c, args); };
    const Judge judge = [&](const std::string& dir, const std::string& where, Durability model) {
      Tally& tally = tallies[model];
      const std::string state = reliability::pair_state(dir, ref);
      const e2e::Snapshot before = e2e::snapshot(dir);
      const std::string checked = reliability::shown_tail(
          reliability::status_line(run({"-t", "-q", "-r", dir + "/area.sqd"}), "area"));
      EXPECT_EQ(e2e::snapshot(dir), before) << where << ": the check changed the files";
      EXPECT_EQ(checked.find("needs a person"), std::string::npos) << where << ": " << checked;
      const std::string repaired = reliability::shown_tail(
          reliability::status_line(run(reliability::case_args(c, dir + "/area.sqd")), "area"));
      if (repaired.find("needs a person") != std::string::npos) ++tally.needs_person;
      const std::string data = testing::read_file(dir + "/area.sqd");
      tally.messages_lost += reliability::messages_missing(messages, data);
      EXPECT_EQ(data, ref.d1) << where << ": " << state << ": " << repaired;
      EXPECT_EQ(testing::read_file(dir + "/area.sqi"), ref.i1) << where << ": " << repaired;
      EXPECT_TRUE(reliability::temp_files_in(dir).empty()) << where << ": " << repaired;
      EXPECT_TRUE(copies_hold(dir, "area.sqd", ref.d0) && copies_hold(dir, "area.sqi", ref.i0))
          << where << ": " << repaired;
      ++tally.outcomes[state + " -> " + checked + " | " + repaired];
    };
    const int points = sweep(c, ref, {{"area.sqd", ref.d0}, {"area.sqi", ref.i0}}, judge);
    report(std::string("a repair of ") + c.name, points, tallies);
  }
}

INSTANTIATE_TEST_SUITE_P(Bases, PowerCut, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(crash_cases()[size_t(info.param)].name);
                         });

}  // namespace
}  // namespace velmora
