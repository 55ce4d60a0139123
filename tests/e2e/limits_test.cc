// Limits of the process, set in the child just before the built binary
// starts, as "ulimit" does: a file-size limit makes a pack's write fail and
// the run go on with the next base; an address-space limit of any size gives
// a whole run or the low-memory path, never an abort; and the program
// imports no call that can throw.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "reliability_helpers.h"

namespace velmora::e2e {
namespace {

using testing::list_dir;
using testing::TempDir;

bool set_limit(int resource, rlim_t value) {
  const struct rlimit limit {value, value};
  return ::setrlimit(resource, &limit) == 0;
}

// ---- The file-size limit ----------------------------------------------------------

TEST(E2eLimits, AFileSizeLimitFailsThePackWriteAndTheRunGoesOn) {
  // "big" packs to more than the limit, "small" to far less; both have
  // something to pack.
  constexpr rlim_t kLimit = 1 << 20;
  TempDir dir;
  const builder::Base big =
      builder::layout(reliability::plan_with_free_frames(800, 20, 5, 1500, 2500));
  ASSERT_GT(big.data_bytes().size(), 3 * kLimit / 2);
  ASSERT_TRUE(big.write_files(dir.path(), "big"));
  ASSERT_TRUE(base_with_free_frame(5, 2).write_files(dir.path(), "small"));
  const Snapshot before = snapshot(dir.path());

  const RunResult r =
      run_velmora({"-q", "*"}, ChildSetup{.directory = dir.path(),
                                .prepare = [] { return set_limit(RLIMIT_FSIZE, kLimit); }});

  // Not killed by SIGXFSZ: the write failed, the temporary file is gone,
  // the base is as it was, and the next base was packed.
  EXPECT_EQ(r.exit_code, 2) << r.output;
  const std::string big_line = reliability::status_line(r.output, "big");
  ASSERT_GE(big_line.size(), 13u) << r.output;
  EXPECT_EQ(big_line.substr(big_line.size() - 13), "write error \n") << r.output;
  const std::string small_start = line("small", "    5 - \b>     5: SQD done - ");
  EXPECT_EQ(reliability::status_line(r.output, "small").substr(0, small_start.size()),
            small_start)
      << r.output;
  EXPECT_NE(r.output.find("%)\n\n1 base packed, "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.substr(r.output.size() - 14), "1 broken base\n") << r.output;
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"big.sqd", "big.sqi", "small.sqd", "small.sqi"}));
  const Snapshot after = snapshot(dir.path());
  EXPECT_EQ(after.at("big.sqd"), before.at("big.sqd"));
  EXPECT_EQ(after.at("big.sqi"), before.at("big.sqi"));
}

// ---- The address-space limit ----------------------------------------------------------

// 5000 bases from the builder tool, and a squish.cfg that names each.
class E2eAddressSpace : public ::testing::Test {
 protected:
  static constexpr int kBases = 5000;

  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string command =
        mkbases_binary() + " many '" + (*dir_ / "many") + "' --count 5000 >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::string config;
    char entry[96];
    for (int i = 0; i < kBases; ++i) {
      std::snprintf(entry, sizeof entry, "EchoArea AREA%05d many/many%05d -$\n", i, i);
      config += entry;
    }
    testing::write_file(*dir_ / "squish.cfg", config);
  }
  static void TearDownTestSuite() { delete dir_; }

  static TempDir* dir_;
};

TempDir* E2eAddressSpace::dir_ = nullptr;

// Whether `output` is the low-memory end of a list that could not be built:
// at least one "low memory" line, and in data-file mode "Low memory" after
// them.
bool low_memory_end(const std::string& output, bool data_file_mode) {
  std::string expected = kBanner + "\n\n";
  if (output.compare(0, expected.size(), expected) != 0) return false;
  size_t at = expected.size();
  size_t lines = 0;
  const std::string low = "low memory\n";
  while (output.compare(at, low.size(), low) == 0) {
    at += low.size();
    ++lines;
  }
  const std::string tail = data_file_mode ? "Low memory\n" : "";
  return lines > 0 && output.substr(at) == tail;
}

TEST_F(E2eAddressSpace, EveryLimitGivesAWholeRunOrTheLowMemoryPath) {
  if (kUnderAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool data_file_mode;
    bool list_must_run_short;  // the list alone needs more than one write buffer
  };
  const std::vector<Case> cases = {
      {"one pattern", {"-q", "-t", "many/*"}, true, false},
      // The same 5000 bases named four times: 20000 nodes.
      {"four patterns", {"-q", "-t", "many/*", "many/*", "many/*", "many/*"}, true, true},
      {"configuration", {"-q", "-t", "squish.cfg"}, false, false},
  };
  constexpr rlim_t kStep = 32 << 10;
  constexpr rlim_t kHighest = 64 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult whole = run_velmora(c.args, ChildSetup{.directory = dir_->path()});
    ASSERT_EQ(whole.exit_code, 1) << whole.output.substr(0, 500);
    ASSERT_GT(whole.output.size(), kBanner.size() + kBases * 29u);

    bool started = false;  // the program got as far as its banner
    bool buffers_short = false;
    bool list_short = false;
    bool whole_run = false;
    for (rlim_t limit = 1 << 20; limit <= kHighest && !whole_run; limit += kStep) {
      const RunResult r = run_velmora(
          c.args,
          {.directory = dir_->path(), .prepare = [limit] { return set_limit(RLIMIT_AS, limit); }});
      if (!started && r.exit_code == 127) continue;  // the loader found no room
      started = true;
      const bool no_buffers = r.exit_code == 4 && r.output == kBanner + " - low\n";
      const bool no_list = r.exit_code == 4 && low_memory_end(r.output, c.data_file_mode);
      whole_run = r.exit_code == 1 && r.output == whole.output;
      EXPECT_TRUE(no_buffers || no_list || whole_run)
          << "limit " << (limit >> 10) << "K, exit " << r.exit_code << "\n"
          << r.output.substr(0, 300) << "\n...\n"
          << r.output.substr(r.output.size() > 300 ? r.output.size() - 300 : 0);
      buffers_short |= no_buffers;
      list_short |= no_list;
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(whole_run);
    EXPECT_TRUE(buffers_short);
    if (c.list_must_run_short) {
      EXPECT_TRUE(list_short);
    }
  }
}

// ---- Nothing can throw --------------------------------------------------------------

TEST(E2eLimits, TheProgramImportsNoCallThatCanThrow) {
  // A failed allocation in the standard library throws, and the program is
  // built without exceptions: the throw would end it. So it takes memory
  // only through calls that report failure, and no standard library call
  // that throws is linked in.
  const std::string command =
      std::string("nm -D --undefined-only '") + VELMORA_BINARY + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string symbols;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) symbols.append(chunk, n);
  ::pclose(pipe);
  if (symbols.empty()) GTEST_SKIP() << "nm is not available";
  std::istringstream lines(symbols);
  size_t seen = 0;
  for (std::string entry; std::getline(lines, entry);) {
    const std::string name = entry.substr(entry.find_last_of(' ') + 1);
    ++seen;
    for (const char* throwing : {"_Znw", "_Zna", "__cxa_throw", "__cxa_allocate_exception",
                                 "__cxa_rethrow"}) {
      EXPECT_NE(name.rfind(throwing, 0), 0u) << name;
    }
    EXPECT_EQ(name.find("__throw_"), std::string::npos) << name;
  }
  EXPECT_GT(seen, 10u) << symbols;
}

}  // namespace
}  // namespace velmora::e2e
