// A base removed or replaced by another program at the last moment before
// each of its renames, through the FaultHost's observer: for a base packed
// alone and for each position in a group of three. Nothing more is renamed
// for that base, its temporary files go, the line says "changed while
// packed, next run packs it" (not counted), whatever now stands under its
// names is left as it is, the other bases of the group are packed as ever,
// and the next run packs the new base.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::file_exists;
using velmora::testing::read_file;
using velmora::testing::write_file;

const char kChanged[] = "changed while packed, next run packs it\n";

// Which rename the change comes just before, and what it is.
enum class Moment { data_rename, index_rename };
enum class Change {
  replaced,  // the tosser made the base anew: a new pair under both names
  removed,   // the sysop moved both files away
};

struct Pair {
  std::string data, index;
  bool operator==(const Pair&) const = default;
};

Pair pair_of(const b::Base& base) {
  return {std::string(base.data_bytes().begin(), base.data_bytes().end()),
          std::string(base.index_bytes().begin(), base.index_bytes().end())};
}

// Each base's outcome, by its data file's name.
class Outcomes final : public BaseEndSink {
 public:
  void base_ended(char* path, BaseOutcome outcome) override { seen[path] = outcome; }
  std::map<std::string, BaseOutcome> seen;
};

// The lines of a console text, each with its line end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at + 1));
    at = end + 1;
  }
  return lines;
}

class ChangedBaseTest : public EngineTest {
 protected:
  ChangedBaseTest() {
    options.check_only = false;
    options.quiet = true;
    // A group's flush of the file system is the script's, never the real
    // disk's.
    host.fail_from(HostOp::sync_file_system, 1, HostStatus::ok);
    for (size_t i = 0; i < kBases; ++i) {
      olds.push_back(pair_of(b::layout(plan_with_free_frame(6 + i, 40 + i))));
    }
  }

  static constexpr size_t kBases = 3;

  std::string stem_of(size_t i) const {
    std::string stem = std::to_string(i);
    return stem.insert(0, 1, 'b');
  }
  std::string path_of(size_t i, const char* ending) const { return at(stem_of(i) + ending); }
  Pair pair_at(const std::string& dir_path, size_t i) const {
    return {read_file(dir_path + "/" + stem_of(i) + ".sqd"),
            read_file(dir_path + "/" + stem_of(i) + ".sqi")};
  }

  // Writes the first `count` old bases, and nothing else, into the folder.
  void put_olds(size_t count) {
    for (const std::string& name : velmora::testing::list_dir(dir.path())) {
      (void)::unlink(at(name).c_str());
    }
    for (const std::string& name : velmora::testing::list_dir(away.path())) {
      (void)::unlink((away / name).c_str());
    }
    for (size_t i = 0; i < count; ++i) {
      write_file(path_of(i, ".sqd"), olds[i].data);
      write_file(path_of(i, ".sqi"), olds[i].index);
    }
  }

  // Packs the first `count` bases through the engine, in one group when
  // `group`, else each alone; the console text they printed.
  std::string pack_all(bool group, size_t count, Outcomes& outcomes) {
    EngineOptions own = options;
    own.group_commit = group;
    Engine* e = make_engine(host, own, buffers, totals);
    EXPECT_NE(e, nullptr);
    if (e == nullptr) return "";
    host.clear_console();
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i) {
      paths.push_back(path_of(i, ".sqd"));
      paths.back().resize(paths.back().size() + kPathCapacity, '\0');
    }
    for (std::string& path : paths) {
      enter_base(*e, BaseName{path.c_str(), path.data()}, PurgeLimits{0, 0, 0, true}, false,
                 outcomes);
    }
    finish_group(*e);
    destroy_engine(host, e);
    EXPECT_EQ(host.open_handles(), 0u);
    return host.console();
  }

  // Has the observer make `change` to base `k` once the commit has flushed
  // the temporary files' names, at the last moment before the run looks at
  // the name it is about to rename over.
  void arm(size_t k, Moment moment, Change change) {
    const std::string target = path_of(k, moment == Moment::data_rename ? ".sqd" : ".sqi");
    host.observe([this, k, target, change, flushed = false, done = false](
                     const HostCall& call) mutable {
      if (call.op == HostOp::sync_directory && call.done) flushed = true;
      if (!flushed || done || call.done || call.op != HostOp::path_info || call.path != target) {
        return;
      }
      done = true;
      for (const char* ending : {".sqd", ".sqi"}) {
        const std::string name = path_of(k, ending);
        if (change == Change::removed) {
          ASSERT_EQ(::rename(name.c_str(), (away / (stem_of(k) + ending)).c_str()), 0);
        } else {
          const std::string made = at("made") + ending;
          write_file(made, std::string(ending) == ".sqd" ? anew.data : anew.index);
          ASSERT_EQ(::rename(made.c_str(), name.c_str()), 0);
        }
      }
    });
  }

  std::vector<Pair> olds;
  const Pair anew = pair_of(b::layout(plan_with_free_frame(3, 90)));
  velmora::testing::TempDir away;
};

TEST_F(ChangedBaseTest, ABaseChangedBeforeAnyOfItsRenamesIsLeftAsItNowStands) {
  for (const bool group : {false, true}) {
    const size_t count = group ? kBases : 1;
    // What the bases come to undisturbed.
    put_olds(count);
    Outcomes clean_outcomes;
    const std::vector<std::string> clean = lines_of(pack_all(group, count, clean_outcomes));
    ASSERT_EQ(clean.size(), count);
    std::vector<Pair> packed;
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(clean_outcomes.seen[path_of(i, ".sqd")], BaseOutcome::packed);
      packed.push_back(pair_at(dir.path(), i));
    }
    for (size_t k = 0; k < count; ++k) {
      for (const Moment moment : {Moment::data_rename, Moment::index_rename}) {
        for (const Change change : {Change::replaced, Change::removed}) {
          SCOPED_TRACE(std::string(group ? "in a group, base " : "alone, base ") +
                       std::to_string(k) +
                       (moment == Moment::data_rename ? ", before the data file's rename"
                                                      : ", before the index's rename") +
                       (change == Change::replaced ? ", made anew" : ", moved away"));
          put_olds(count);
          arm(k, moment, change);
          Outcomes outcomes;
          const std::string console = pack_all(group, count, outcomes);
          host.observe(nullptr);

          std::string expected;
          for (size_t i = 0; i < count; ++i) {
            const size_t end = clean[i].rfind("done: ") + 6;
            expected += i == k ? clean[i].substr(0, end) + kChanged : clean[i];
            EXPECT_EQ(outcomes.seen[path_of(i, ".sqd")],
                      i == k ? BaseOutcome::not_opened : BaseOutcome::packed);
            if (i != k) {
              EXPECT_TRUE(pair_at(dir.path(), i) == packed[i]) << i;
            }
            EXPECT_FALSE(file_exists(path_of(i, ".DqS")) || file_exists(path_of(i, ".IqS")));
          }
          EXPECT_EQ(console, expected);
          if (change == Change::replaced) {
            // The new base and its messages as the tosser made them; the
            // next run packs it.
            EXPECT_TRUE(pair_at(dir.path(), k) == anew);
            const RunResult next = run_raw(path_of(k, ".sqd"));
            EXPECT_EQ(next.outcome, BaseOutcome::packed) << next.console;
            continue;
          }
          // Moved away before either rename: the old pair as it was; between
          // them: the packed data file and the old index, with every message.
          EXPECT_FALSE(file_exists(path_of(k, ".sqd")) || file_exists(path_of(k, ".sqi")));
          const Pair moved = pair_at(away.path(), k);
          if (moment == Moment::data_rename) {
            EXPECT_TRUE(moved == olds[k]);
          } else {
            EXPECT_TRUE(moved.data == packed[k].data && moved.index == olds[k].index);
          }
        }
      }
    }
  }
}

// In a group, each base is asked who waits for its old data file right
// after its own two renames, before the next base's question or renames
// and before any flush of the renames: the time from a base's renames to
// its second question is that of a base alone, whatever its place.
TEST_F(ChangedBaseTest, InAGroupEachBaseIsAskedAgainRightAfterItsOwnRenames) {
  put_olds(kBases);
  host.log.clear();
  host.set_recording(true);
  Outcomes outcomes;
  (void)pack_all(true, kBases, outcomes);
  host.set_recording(false);
  std::vector<HostCall> calls;
  for (const HostCall& call : host.log) {
    if (call.op != HostOp::close) calls.push_back(call);
  }
  size_t last_question = 0;
  for (size_t i = 0; i < kBases; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes.seen[path_of(i, ".sqd")], BaseOutcome::packed);
    size_t renamed = calls.size();
    for (size_t c = 0; c < calls.size(); ++c) {
      if (calls[c].op == HostOp::rename && calls[c].path_b == path_of(i, ".sqi")) renamed = c;
    }
    ASSERT_LT(renamed + 1, calls.size());
    EXPECT_EQ(calls[renamed + 1].op, HostOp::lease_waiter);
    EXPECT_EQ(calls[renamed + 1].path, path_of(i, ".sqd"));
    EXPECT_GT(renamed, last_question);
    last_question = renamed + 1;
  }
  // One flush of the folder for the names before the renames, one after.
  size_t flushes_after = 0;
  for (size_t c = last_question; c < calls.size(); ++c) {
    if (calls[c].op == HostOp::sync_directory) ++flushes_after;
    EXPECT_NE(calls[c].op, HostOp::rename);
  }
  EXPECT_EQ(flushes_after, 1u);
  EXPECT_EQ(host.calls(HostOp::sync_directory), 2);
}

}  // namespace
}  // namespace velmora::enginetest
