// Scale: runs over 2000 small bases and over one base of as many frames as
// the frame table holds from the start (16384), some of them of the
// largest accepted message length. The built binary's peak memory (VmHWM, read while the process
// stands stopped at its exit under ptrace, so that none of the test's own
// memory is counted) stays under 8 MB, and the descriptors it holds, looked
// at while it runs and at its exit, do not grow with the number of bases.
// A run inside the test process counts the handles exactly.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "reliability_helpers.h"

namespace velmora {
namespace {

using reliability::status_line;
using testing::TempDir;

constexpr long kPeakLimitKb = 8 * 1024;
// Descriptors beyond those the process had when it started: the data file
// and index of the one base in hand, their two temporary files, and a
// directory being read or flushed.
constexpr int kFdLimit = 5;
// A pack commits its bases in groups of at most 64, each base holding its
// four files until the group ends, and fits its groups to the descriptors
// it may open: a pack run under this limit packs every base all the same.
constexpr rlim_t kFewFiles = 64;
constexpr size_t kGroupFiles = 4 * 64;

int count_fds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

long peak_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Measured {
  int exit_code = -1;
  std::string output;
  long peak_kb = -1;      // VmHWM at the exit
  int fds_at_start = -1;  // descriptors right after the exec (inherited ones)
  int fds_at_exit = -1;   // descriptors still open when it exits, beyond those
  int most_fds_seen = 0;  // the most seen while it ran, beyond those
  int samples = 0;
};

// Runs the built binary in `dir` under ptrace, stopping it at its exit to
// read its peak memory and open descriptors; samples its descriptors while
// it runs.
Measured run_measured(const std::vector<std::string>& args, const std::string& dir,
                      rlim_t files = 0) {
  Measured m;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return m;
  std::vector<std::string> copies = args;
  std::string program = VELMORA_BINARY;
  std::vector<char*> argv{program.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0 ||
        chdir(dir.c_str()) != 0 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      _exit(126);
    }
    if (files != 0) {
      rlimit limit{};
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      limit.rlim_cur = files;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    raise(SIGSTOP);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    close(fds[0]);
    return m;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(long{PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC |
                                      PTRACE_O_EXITKILL}));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  bool execed = false;
  bool output_open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      if (execed) {
        m.most_fds_seen = std::max(m.most_fds_seen, count_fds(pid) - m.fds_at_start);
        ++m.samples;
      }
      if (output_open) {
        output_open = testing::read_some(fds[0], m.output, 1);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    if (r < 0) break;
    if (WIFEXITED(status)) {
      m.exit_code = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) break;
    const int event = status >> 16;
    int deliver = 0;
    if (event == PTRACE_EVENT_EXEC) {
      execed = true;
      m.fds_at_start = count_fds(pid);
    } else if (event == PTRACE_EVENT_EXIT) {
      m.peak_kb = peak_kb(pid);
      m.fds_at_exit = count_fds(pid) - m.fds_at_start;
    } else if (WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long{deliver}));
  }
  testing::read_rest(fds[0], m.output);
  close(fds[0]);
  return m;
}

struct InProcessCount {
  int exit_code = -1;
  size_t most_open = 0;
  size_t left_open = 0;
  int blocks_left = 0;
};

// `alone`: the descriptor limit cannot be had, so every base commits alone.
InProcessCount count_handles(const std::vector<std::string>& args, bool alone = false) {
  // The most handles open at once.
  size_t most_open = 0;
  const reliability::InProcessRun run = reliability::run_in_process(args, [&](FaultHost& host) {
    if (alone) host.fail(HostOp::open_file_limit, 1, HostStatus::error);
    host.observe([&most_open, &host](const HostCall& call) {
      if (call.done && call.op == HostOp::open_file) {
        most_open = std::max(most_open, host.open_handles());
      }
    });
  });
  InProcessCount c;
  c.exit_code = run.exit_code;
  c.most_open = most_open;
  c.left_open = run.handles_left;
  c.blocks_left = run.blocks_left;
  return c;
}

int lines_ending(const std::string& output, const std::string& end) {
  int n = 0;
  for (size_t at = 0; (at = output.find(end, at)) != std::string::npos; at += end.size()) ++n;
  return n;
}

// Memory and descriptors of a measured run stay within their bounds, and
// every descriptor it opened is closed at its end.
void expect_within_limits(const Measured& m) {
  EXPECT_GT(m.peak_kb, 0);
  EXPECT_LT(m.peak_kb, kPeakLimitKb);
  EXPECT_GE(m.fds_at_start, 3);
  EXPECT_EQ(m.fds_at_exit, 0);
  EXPECT_LE(m.most_fds_seen, kFdLimit);
}

void report(const char* what, const Measured& m) {
  std::printf("[scale] %s: exit %d, peak %ld kB; descriptors beyond the %d inherited: at exit "
              "%d, most seen while running %d (%d samples)\n",
              what, m.exit_code, m.peak_kb, m.fds_at_start, m.fds_at_exit, m.most_fds_seen,
              m.samples);
}

// Packing flushes three times a base, so a pack of all 2000 bases takes
// tens of seconds on a busy disk: by default the packs cover the first 100
// (m00*), and VELMORA_LONG_TESTS=1 packs all 2000. Checks always cover all.
bool long_tests() {
  const char* v = std::getenv("VELMORA_LONG_TESTS");
  return v != nullptr && std::string(v) == "1";
}
const char* pack_pattern() { return long_tests() ? "*.sqd" : "m00*.sqd"; }
int packed_expected() { return long_tests() ? 2000 : 100; }

// 2000 bases of 3 to 8 messages (about 2 to 10 KB each), each with free
// frames so that a pack rewrites every one.
class ManyBases : public ::testing::Test {
 protected:
  static constexpr int kBases = 2000;
  void SetUp() override {
    for (int i = 0; i < kBases; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "m%04d", i);
      builder::Rng rng(uint64_t(i) + 1);
      const builder::Base base = builder::layout(reliability::plan_with_free_frames(
          rng.between(3, 8), 2, uint64_t(i) + 5, 200, 1000));
      ASSERT_TRUE(base.write_files(dir_.path(), name));
    }
  }
  TempDir dir_;
};

TEST_F(ManyBases, CheckAndPackStayUnderEightMegabytesWithFewDescriptors) {
  const Measured check = run_measured({"-t", "*.sqd"}, dir_.path());
  report("2000 bases, -t", check);
  EXPECT_EQ(check.exit_code, 1) << check.output.substr(0, 2000);
  EXPECT_EQ(lines_ending(check.output, "ok   \n"), kBases);

  const Measured pack = run_measured({pack_pattern()}, dir_.path(), kFewFiles);
  report(long_tests() ? "2000 bases, pack" : "100 of the bases, pack", pack);
  EXPECT_EQ(pack.exit_code, 0) << pack.output.substr(0, 2000);
  std::string packed_line = "\n";
  packed_line += std::to_string(packed_expected()) + " bases packed, ";
  EXPECT_NE(pack.output.find(packed_line), std::string::npos);
  EXPECT_TRUE(reliability::temp_files_in(dir_.path()).empty());

  expect_within_limits(check);
  EXPECT_GT(pack.peak_kb, 0);
  EXPECT_LT(pack.peak_kb, kPeakLimitKb);
  EXPECT_EQ(pack.fds_at_exit, 0);
  EXPECT_LE(pack.most_fds_seen + pack.fds_at_start, static_cast<int>(kFewFiles));
}

TEST_F(ManyBases, HandlesInUseDoNotGrowWithTheNumberOfBases) {
  const InProcessCount check = count_handles({"-t", dir_ / "*.sqd"});
  EXPECT_EQ(check.exit_code, 1);
  // The data file and its index.
  EXPECT_EQ(check.most_open, 2u);
  EXPECT_EQ(check.left_open, 0u);
  // Data file, index and their two temporary files of the one base in
  // hand, when each base commits alone (over other bases than the next).
  const InProcessCount alone = count_handles({dir_ / "m01*.sqd"}, true);
  EXPECT_EQ(alone.exit_code, 0);
  EXPECT_EQ(alone.most_open, 4u);
  EXPECT_EQ(alone.left_open, 0u);
  // Those of each base of a group.
  const InProcessCount pack = count_handles({dir_ / pack_pattern()});
  EXPECT_EQ(pack.exit_code, 0);
  EXPECT_GT(pack.most_open, 4u);
  EXPECT_LE(pack.most_open, kGroupFiles);
  EXPECT_EQ(pack.left_open, 0u);
  std::printf("[scale] in process (-t over 2000, pack over %d): most handles open at once -t "
              "%zu, pack %zu; left open %zu / %zu\n",
              packed_expected(), check.most_open, pack.most_open, check.left_open,
              pack.left_open);
}

// Every block the run takes is given back by its end (a leak checker
// reports any that is not).
TEST_F(ManyBases, RunGivesBackEveryBlockItTook) {
  const InProcessCount run = count_handles({"-q", dir_ / "m000*.sqd"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.blocks_left, 0) << "blocks still held after the run";
}

// One base of 16384 messages, as many as the frame table holds from the
// start: every 512th of the largest accepted message length (msg_length
// 261091, the largest below 261120 less the 28-byte frame header), the
// others 5 to 9 KB, with a free frame behind every 512th message: about
// 130 MB. 16384 frames of the
// largest length would make a file past 4 GiB, which cannot be a base.
builder::BasePlan largest_plan() {
  builder::BasePlan plan;
  builder::Rng rng(4242);
  const uint32_t largest = 261120 - kSqHdrFieldsSize - 1;
  for (size_t i = 0; i < 16384; ++i) {
    builder::Frame frame;
    if (i % 512 == 100) {
      frame.msg.date_written = builder::dos_stamp(2024, 2, 1);
      frame.msg.text = builder::text_body(largest - frame.msg.xmsg_size, i);
    } else {
      frame.msg = builder::api_message(rng.next(), rng.between(5000, 9000),
                                       builder::dos_stamp(2024, 2, 1));
    }
    plan.frames.push_back(frame);
    if (i % 512 == 511) {
      builder::Frame gone;
      gone.kind = builder::FrameKind::free;
      gone.msg = builder::api_message(rng.next(), 3000, 0);
      plan.frames.push_back(gone);
    }
  }
  return plan;
}

TEST(LargestBase, CheckAndPackOfSixteenThousandFramesStayUnderEightMegabytes) {
  TempDir dir;
  {
    const builder::Base base = builder::layout(largest_plan());
    ASSERT_TRUE(base.write_files(dir.path(), "huge"));
  }
  const Measured check = run_measured({"-t", "huge.sqd"}, dir.path());
  report("16384 frames, -t", check);
  EXPECT_NE(status_line(check.output, "huge").find("16384 - ok   \n"), std::string::npos)
      << check.output;

  const Measured pack = run_measured({"huge.sqd"}, dir.path());
  report("16384 frames, pack", pack);
  EXPECT_EQ(pack.exit_code, 0) << pack.output;
  EXPECT_NE(status_line(pack.output, "huge").find("K -> "), std::string::npos) << pack.output;
  EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());

  const auto again = reliability::run_in_process({"-t", dir / "huge.sqd"});
  EXPECT_NE(status_line(again.console, "huge").find("16384 - ok   \n"), std::string::npos)
      << again.console;
  for (const Measured* m : {&check, &pack}) expect_within_limits(*m);
}

}  // namespace
}  // namespace velmora
