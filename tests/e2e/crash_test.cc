// Crash consistency: a pack run is ended by SIGKILL right before, and in a
// second pass right after, each file operation it makes, one kill point per
// child process. After every kill the base must be the original pair or
// the fully packed pair, byte for byte. The one window the replacement
// leaves open lies between the first write of the index and the rename of
// the packed file over the data file: a kill there leaves the new (or a
// partly cut) index beside the old data file. The test measures that
// window and insists that no kill point outside it leaves anything but
// the two pairs. A temporary file (.DqS) left by a kill is allowed: the
// next pack removes it before it makes its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "reliability_helpers.h"

namespace velmora {
namespace {

using reliability::as_text;
using reliability::run_in_process;
using testing::TempDir;

enum class KillWhen { before, after };

// Counts the file operations of a run and ends the process with SIGKILL
// right before or right after the chosen one (kill_at from 1; 0 never
// kills). Every operation is logged with the path it concerns.
class KillHost : public ForwardingHost {
 public:
  KillHost(Host& target, int kill_at, KillWhen when)
      : ForwardingHost(target), kill_at_(kill_at), when_(when) {}

  std::vector<std::string> ops;

  HostStatus open_file(const char* path, FileAccess access, FileCreate create, FileKind kind,
                       int* handle) override {
    enter("open_file", path);
    HostStatus s = ForwardingHost::open_file(path, access, create, kind, handle);
    if (s == HostStatus::ok) paths_[*handle] = path;
    leave();
    return s;
  }
  HostStatus read(int h, void* b, size_t n, size_t* got) override {
    enter("read", at(h));
    HostStatus s = ForwardingHost::read(h, b, n, got);
    leave();
    return s;
  }
  HostStatus read_at(int h, void* b, size_t n, uint64_t o, size_t* got) override {
    enter("read_at", at(h));
    HostStatus s = ForwardingHost::read_at(h, b, n, o, got);
    leave();
    return s;
  }
  HostStatus write(int h, const void* b, size_t n, size_t* put) override {
    enter("write", at(h));
    HostStatus s = ForwardingHost::write(h, b, n, put);
    leave();
    return s;
  }
  HostStatus write_at(int h, const void* b, size_t n, uint64_t o, size_t* put) override {
    enter("write_at", at(h));
    HostStatus s = ForwardingHost::write_at(h, b, n, o, put);
    leave();
    return s;
  }
  HostStatus seek(int h, uint64_t o) override {
    enter("seek", at(h));
    HostStatus s = ForwardingHost::seek(h, o);
    leave();
    return s;
  }
  HostStatus file_info(int h, FileInfo* info) override {
    enter("file_info", at(h));
    HostStatus s = ForwardingHost::file_info(h, info);
    leave();
    return s;
  }
  HostStatus set_length(int h, uint64_t length) override {
    enter("set_length", at(h));
    HostStatus s = ForwardingHost::set_length(h, length);
    leave();
    return s;
  }
  HostStatus sync(int h) override {
    enter("sync", at(h));
    HostStatus s = ForwardingHost::sync(h);
    leave();
    return s;
  }
  HostStatus copy_attributes(int from, int to) override {
    enter("copy_attributes", at(to));
    HostStatus s = ForwardingHost::copy_attributes(from, to);
    leave();
    return s;
  }
  void close(int h) override {
    enter("close", at(h));
    paths_.erase(h);
    ForwardingHost::close(h);
    leave();
  }
  HostStatus remove(const char* path) override {
    enter("remove", path);
    HostStatus s = ForwardingHost::remove(path);
    leave();
    return s;
  }
  HostStatus rename(const char* from, const char* to) override {
    enter("rename", std::string(from) + " " + to);
    HostStatus s = ForwardingHost::rename(from, to);
    leave();
    return s;
  }
  HostStatus sync_directory(const char* path) override {
    enter("sync_directory", path);
    HostStatus s = ForwardingHost::sync_directory(path);
    leave();
    return s;
  }
  HostStatus lock(int h, LockKind kind, uint64_t start, uint64_t length) override {
    enter("lock", at(h));
    HostStatus s = ForwardingHost::lock(h, kind, start, length);
    leave();
    return s;
  }
  HostStatus lease(int h, LockKind kind) override {
    enter("lease", at(h));
    HostStatus s = ForwardingHost::lease(h, kind);
    leave();
    return s;
  }
  HostStatus path_info(const char* path, FileInfo* info) override {
    enter("path_info", path);
    HostStatus s = ForwardingHost::path_info(path, info);
    leave();
    return s;
  }
  HostStatus resolve_name(const char* wanted, const char* hint, char* actual) override {
    enter("resolve_name", wanted);
    HostStatus s = ForwardingHost::resolve_name(wanted, hint, actual);
    leave();
    return s;
  }
  HostStatus link_target(const char* path, char* target, size_t capacity) override {
    enter("link_target", path);
    HostStatus s = ForwardingHost::link_target(path, target, capacity);
    leave();
    return s;
  }
  HostStatus find_files(const char* directory, const char* pattern,
                        FoundFileSink& sink) override {
    enter("find_files", pattern);
    HostStatus s = ForwardingHost::find_files(directory, pattern, sink);
    leave();
    return s;
  }

 private:
  std::string at(int h) const {
    auto it = paths_.find(h);
    return it == paths_.end() ? "?" : it->second;
  }
  void enter(const char* name, const std::string& path) {
    ++count_;
    ops.push_back(std::string(name) + " " + path);
    if (count_ == kill_at_ && when_ == KillWhen::before) kill(getpid(), SIGKILL);
  }
  void leave() {
    if (count_ == kill_at_ && when_ == KillWhen::after) kill(getpid(), SIGKILL);
  }

  int kill_at_;
  KillWhen when_;
  int count_ = 0;
  std::map<int, std::string> paths_;
};

// One run of the tool through a KillHost; the keyboard, signals, console
// and environment are the test host's, so that a run in this process and
// one in a child make the same calls.
std::vector<std::string> run_through_kill_host(const std::vector<std::string>& args,
                                               int kill_at, KillWhen when, int* exit_code) {
  PosixHost real;
  FaultHost quiet(real);
  quiet.capture_console(true);
  quiet.fake_environment(true);
  quiet.set_recording(false);
  KillHost host(quiet, kill_at, when);
  std::vector<std::string> copies = args;
  std::string program = "velmora";
  std::vector<char*> argv{program.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  *exit_code = real_main(host, int(argv.size() - 1), argv.data());
  return host.ops;
}

// The state a kill left the pair in.
enum class PairState { original, packed, new_index_old_data, torn_index_old_data, other };

const char* state_name(PairState s) {
  switch (s) {
    case PairState::original: return "original";
    case PairState::packed: return "packed";
    case PairState::new_index_old_data: return "new index + old data";
    case PairState::torn_index_old_data: return "torn index + old data";
    case PairState::other: return "other";
  }
  return "?";
}

struct CrashCase {
  const char* name;
  builder::BasePlan plan;
  std::vector<std::string> options;  // before the base's path
};

std::vector<CrashCase> crash_cases() {
  std::vector<CrashCase> cases;
  {
    // Free frames and an index that lacks the last 3 records: the pack
    // makes records, advances uid and rewrites the temporary header.
    builder::BasePlan plan = reliability::plan_with_free_frames(12, 3, 11, 100, 600);
    plan.index = builder::IndexShape::short_;
    plan.index_param = 9;
    cases.push_back({"free_frames_short_index", plan, {}});
  }
  {
    // Free frames, full index: the header is written once.
    builder::BasePlan plan = reliability::plan_with_free_frames(12, 3, 12, 100, 600);
    cases.push_back({"free_frames_full_index", plan, {}});
  }
  {
    // No free frames; -M8 drops 4 messages, so the index gets shorter
    // and its rewrite is a write followed by a cut.
    builder::BasePlan plan = reliability::plan_with_free_frames(12, 0, 13, 100, 600);
    cases.push_back({"purge_shrinks_index", plan, {"-M8"}});
  }
  return cases;
}

class CrashConsistency : public ::testing::TestWithParam<int> {};

TEST_P(CrashConsistency, EveryKillPointLeavesOldOrPackedPairOutsideTheIndexWindow) {
  const CrashCase c = crash_cases()[size_t(GetParam())];
  const builder::Base base = builder::layout(c.plan);
  const std::string d0 = as_text(base.data_bytes());
  const std::string i0 = as_text(base.index_bytes());

  // The reference: a clean pack of a copy, counting its operations.
  TempDir ref;
  ASSERT_TRUE(base.write_files(ref.path(), "area"));
  std::vector<std::string> args = c.options;
  args.push_back(ref / "area.sqd");
  int code = -1;
  const std::vector<std::string> ops = run_through_kill_host(args, 0, KillWhen::before, &code);
  ASSERT_EQ(code, 0) << "the clean pack must pack the base";
  const std::string d1 = testing::read_file(ref / "area.sqd");
  const std::string i1 = testing::read_file(ref / "area.sqi");
  ASSERT_NE(d1, d0);
  ASSERT_TRUE(reliability::temp_files_in(ref.path()).empty());

  // The window: from the first write of the index to the rename.
  const int total = int(ops.size());
  int first_index_write = 0;
  int rename_at = 0;
  for (int k = 1; k <= total; ++k) {
    const std::string& op = ops[size_t(k - 1)];
    const bool on_index = op.size() > 9 && op.compare(op.size() - 9, 9, "/area.sqi") == 0;
    if (first_index_write == 0 && on_index && (op.rfind("write", 0) == 0 ||
                                               op.rfind("set_length", 0) == 0)) {
      first_index_write = k;
    }
    if (op.rfind("rename ", 0) == 0) rename_at = k;
  }
  ASSERT_GT(first_index_write, 0);
  ASSERT_GT(rename_at, first_index_write);

  std::map<PairState, int> tally;
  int in_window = 0;
  int outside_window_bad = 0;
  int temp_left = 0;
  std::map<std::string, int> rerun_verdicts;
  for (KillWhen when : {KillWhen::before, KillWhen::after}) {
    for (int k = 1; k <= total; ++k) {
      TempDir dir;
      ASSERT_TRUE(base.write_files(dir.path(), "area"));
      std::vector<std::string> kill_args = c.options;
      kill_args.push_back(dir / "area.sqd");
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int child_code = -1;
        (void)run_through_kill_host(kill_args, k, when, &child_code);
        _exit(100);  // the kill point was never reached
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      const std::string where = std::string(when == KillWhen::before ? "before" : "after") +
                                " op " + std::to_string(k) + " (" + ops[size_t(k - 1)] + ")";
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;

      const std::string d = testing::read_file(dir / "area.sqd");
      const std::string i = testing::read_file(dir / "area.sqi");
      PairState state = PairState::other;
      if (d == d0 && i == i0) {
        state = PairState::original;
      } else if (d == d1 && i == i1) {
        state = PairState::packed;
      } else if (d == d0 && i == i1) {
        state = PairState::new_index_old_data;
      } else if (d == d0) {
        state = PairState::torn_index_old_data;
      }
      ++tally[state];
      if (!reliability::temp_files_in(dir.path()).empty()) ++temp_left;

      const bool window = when == KillWhen::before
                              ? (k > first_index_write && k <= rename_at)
                              : (k >= first_index_write && k < rename_at);
      if (window) {
        ++in_window;
      } else if (state != PairState::original && state != PairState::packed) {
        ++outside_window_bad;
        ADD_FAILURE() << c.name << ": kill " << where << " left " << state_name(state);
      }

      // The data file is sound whatever the kill did to the pair.
      const auto check = run_in_process({"-t", dir / "area.sqd"});
      EXPECT_NE(reliability::status_line(check.console, "area").find("ok   \n"),
                std::string::npos)
          << c.name << ": -t after kill " << where << ":\n" << check.console;

      // A second pack puts a base left as one of the pairs right, and the
      // temporary file a kill left goes.
      if (state == PairState::original || state == PairState::packed) {
        const auto again = run_in_process(kill_args);
        EXPECT_EQ(testing::read_file(dir / "area.sqd"), d1) << c.name << " " << where;
        EXPECT_EQ(testing::read_file(dir / "area.sqi"), i1) << c.name << " " << where;
        EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty()) << c.name << " " << where;
        EXPECT_EQ(again.handles_left, 0u);
      } else {
        // What the next pack makes of a pair the window left mismatched.
        const auto again = run_in_process(kill_args);
        ++rerun_verdicts[reliability::status_line(again.console, "area")];
      }
    }
  }

  const int window_ops = rename_at - first_index_write;
  std::printf(
      "[crash] %s: %d operations, %d kill points; original %d, packed %d, new index + old data "
      "%d, torn index + old data %d, other %d; window (index write .. rename) %d kill points "
      "(%d operations); .DqS left by %d kills\n",
      c.name, total, 2 * total, tally[PairState::original], tally[PairState::packed],
      tally[PairState::new_index_old_data], tally[PairState::torn_index_old_data],
      tally[PairState::other], in_window, window_ops, temp_left);
  for (const auto& [line, n] : rerun_verdicts) {
    std::string shown;
    for (char ch : line) {
      if (ch == '\b') continue;
      shown += ch == '\n' ? '|' : ch;
    }
    std::printf("[crash] %s: next pack after a window kill (%d times): %s\n", c.name, n,
                shown.c_str());
  }
  if (std::getenv("VELMORA_SHOW_OPS") != nullptr) {
    for (int k = 1; k <= total; ++k) std::printf("  %3d %s\n", k, ops[size_t(k - 1)].c_str());
  }
  RecordProperty("kill_points", 2 * total);
  RecordProperty("window_kill_points", in_window);
  EXPECT_EQ(outside_window_bad, 0);
  EXPECT_EQ(tally[PairState::other], 0);
}

INSTANTIATE_TEST_SUITE_P(Bases, CrashConsistency, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(crash_cases()[size_t(info.param)].name);
                         });

}  // namespace
}  // namespace velmora
