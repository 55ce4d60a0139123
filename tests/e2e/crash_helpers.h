// What the crash, power-cut and kill tests share: the bases they pack, a
// clean reference pack of each, a name for the state a crash leaves the
// base's files in, and the messages of a data file to tell a lost one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "reliability_helpers.h"
#include "squish/byte_order.h"
#include "squish/layout.h"

namespace velmora::reliability {

struct CrashCase {
  const char* name;
  builder::BasePlan plan;
  std::vector<std::string> options;  // before the base's path
  bool writer_waits;                 // a writer waits for the data file's lease
};

inline std::vector<CrashCase> crash_cases() {
  std::vector<CrashCase> cases;
  {
    // Free frames and an index that lacks the last 3 records: the pack
    // makes records, advances uid and rewrites the temporary header.
    builder::BasePlan plan = plan_with_free_frames(12, 3, 11, 100, 600);
    plan.index = builder::IndexShape::short_;
    plan.index_param = 9;
    cases.push_back({"free_frames_short_index", plan, {}, false});
  }
  {
    // Free frames, full index: the header is written once.
    builder::BasePlan plan = plan_with_free_frames(12, 3, 12, 100, 600);
    cases.push_back({"free_frames_full_index", plan, {}, false});
  }
  {
    // No free frames; -M8 drops 4 messages, so the index gets shorter.
    builder::BasePlan plan = plan_with_free_frames(12, 0, 13, 100, 600);
    cases.push_back({"purge_shrinks_index", plan, {"-M8"}, false});
  }
  {
    // A writer waits: the old data file is emptied before the renames.
    builder::BasePlan plan = plan_with_free_frames(12, 3, 14, 100, 600);
    cases.push_back({"writer_waits", plan, {}, true});
  }
  return cases;
}

// What a case's run does to the host before it starts.
inline void script_case(const CrashCase& c, FaultHost& host) {
  if (c.writer_waits) host.script_lease_waiter(".sqd", LeaseWaiter::writer);
}

// The case's options followed by the base's data file.
inline std::vector<std::string> case_args(const CrashCase& c, const std::string& data_file) {
  std::vector<std::string> args = c.options;
  args.push_back(data_file);
  return args;
}

// A case's base before and after a clean pack, and the calls the pack made
// ("open_file /tmp/.../area.sqd"). `failure` says what went wrong, or is
// empty.
struct PackReference {
  std::string d0, i0;  // the original pair
  std::string d1, i1;  // the packed pair
  std::vector<std::string> calls;
  std::string failure;
};

inline PackReference reference_pack(const CrashCase& c, const builder::Base& base) {
  PackReference ref;
  ref.d0 = as_text(base.data_bytes());
  ref.i0 = as_text(base.index_bytes());
  testing::TempDir dir;
  if (!base.write_files(dir.path(), "area")) {
    ref.failure = "cannot write the base";
    return ref;
  }
  const auto clean = run_in_process(case_args(c, dir / "area.sqd"), [&](FaultHost& host) {
    script_case(c, host);
    host.observe([&ref](const HostCall& call) {
      if (!call.done) ref.calls.push_back(std::string(host_op_name(call.op)) + " " + call.path);
    });
  });
  ref.d1 = testing::read_file(dir / "area.sqd");
  ref.i1 = testing::read_file(dir / "area.sqi");
  if (clean.exit_code != 0) {
    ref.failure = "the clean pack failed: " + clean.console;
  } else if (ref.d1 == ref.d0) {
    ref.failure = "the clean pack changed nothing";
  } else if (!temp_files_in(dir.path()).empty()) {
    ref.failure = "the clean pack left a temporary file";
  }
  return ref;
}

// What the base's files in `dir` are, for a tally: "original pair",
// "packed pair", or which data file and index stand; then the temporary
// files beside them.
inline std::string pair_state(const std::string& dir, const PackReference& ref) {
  const std::string d = testing::read_file(dir + "/area.sqd");
  const std::string i = testing::read_file(dir + "/area.sqi");
  std::string what;
  if (d == ref.d0 && i == ref.i0) {
    what = "original pair";
  } else if (d == ref.d1 && i == ref.i1) {
    what = "packed pair";
  } else {
    what = std::string(d == ref.d0   ? "old"
                       : d == ref.d1 ? "packed"
                       : d.empty()   ? "empty"
                                     : "other") +
           " data file, " + (i == ref.i0 ? "old" : i == ref.i1 ? "packed" : "other") + " index";
  }
  for (const std::string& t : temp_files_in(dir)) what += ", " + t;
  return what;
}

// Whether a state (as pair_state names it) is a pair that matches, so that
// a check calls it ok: the original or the packed pair, leftovers or not.
inline bool is_matching_pair(const std::string& state) {
  return state.rfind("original pair", 0) == 0 || state.rfind("packed pair", 0) == 0;
}

// The same without the "[name        ] " in front.
inline std::string shown_tail(const std::string& line) {
  const std::string text = shown(line);
  const size_t end = text.find("] ");
  return end == std::string::npos ? text : text.substr(end + 2);
}

// How many of `expected` the data file lacks (a message that is expected
// twice must be there twice; a chain that cannot be walked holds none).
inline size_t messages_missing(std::vector<std::string> expected, const std::string& data) {
  std::vector<std::string> found = e2e::chain_messages(data);
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  std::vector<std::string> missing;
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(),
                      std::back_inserter(missing));
  return missing.size();
}

// What the bases a crash left came to, over every point of a sweep.
struct Tally {
  std::map<std::string, int> outcomes;  // "state -> check | next pack"
  int needs_person = 0;
  size_t messages_lost = 0;
};

// Runs the tool with `args` (the base given by its whole path) to its end;
// what it printed.
using ToolRun = std::function<std::string(const std::vector<std::string>& args)>;

// A check and then a pack with the case's options of the base that a crash
// left in `dir`, judged and counted: the check changes nothing and calls
// the base ok when its pair matches, an interrupted pack otherwise; the
// pack ends with exactly the packed pair, every kept message in it and no
// temporary file beside it.
inline void check_then_pack(const std::string& dir, const CrashCase& c, const ToolRun& run,
                            const PackReference& ref, const std::vector<std::string>& messages,
                            const std::string& where, Tally& tally) {
  const std::string state = pair_state(dir, ref);
  const e2e::Snapshot before = e2e::snapshot(dir);
  const std::string checked = shown_tail(status_line(run({"-t", "-q", dir + "/area.sqd"}), "area"));
  EXPECT_EQ(e2e::snapshot(dir), before) << where << ": the check changed the files";
  if (is_matching_pair(state)) {
    EXPECT_NE(checked.find(" - ok"), std::string::npos) << where << ": " << state << ": " << checked;
  } else {
    EXPECT_NE(checked.find("interrupted pack, not finished"), std::string::npos)
        << where << ": " << state << ": " << checked;
  }

  const std::string packed = shown_tail(status_line(run(case_args(c, dir + "/area.sqd")), "area"));
  if (packed.find("needs a person") != std::string::npos) ++tally.needs_person;
  const std::string data = testing::read_file(dir + "/area.sqd");
  tally.messages_lost += messages_missing(messages, data);
  EXPECT_EQ(data, ref.d1) << where << ": " << state << ": " << packed;
  EXPECT_EQ(testing::read_file(dir + "/area.sqi"), ref.i1) << where << ": " << state << ": "
                                                          << packed;
  EXPECT_TRUE(temp_files_in(dir).empty()) << where << ": " << state << ": " << packed;
  ++tally.outcomes[state + " -> " + checked + " | " + packed];
}

// Prints a tally under `title`, each line begun by `tag`, and holds it to
// the aim: no base that needs a person, no message lost.
inline void report_tally(const char* tag, const std::string& title, const Tally& t) {
  std::printf("%s %s: %d need a person, %zu messages lost\n", tag, title.c_str(), t.needs_person,
              t.messages_lost);
  for (const auto& [what, n] : t.outcomes) std::printf("%s     %3d  %s\n", tag, n, what.c_str());
  EXPECT_EQ(t.needs_person, 0) << title;
  EXPECT_EQ(t.messages_lost, 0u) << title;
}

}  // namespace velmora::reliability
