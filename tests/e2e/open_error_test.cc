// A data file that cannot be opened for a lasting reason: permissions, an
// immutable file, a read-only file system, no descriptors left. Each is a
// broken base with "access denied" or "open error", counted, logged, and
// nothing is written; only a file that is gone or held by another program
// right now is "can't open" (lock_test).
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"
#include "reliability_helpers.h"

namespace velmora::e2e {
namespace {

using testing::read_file;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

bool running_as_root() { return ::geteuid() == 0; }

// In the child: become the unprivileged user that owns the bases, as a
// sysop's cron job runs. False when the program cannot be run as that user.
bool become_bases_user() {
  if (!running_as_root()) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
         ::access(VELMORA_BINARY, X_OK) == 0;
}

// In the child: a mount namespace of its own in which `dir` is read-only,
// and `dir` (on the new mount) the working directory.
bool mount_read_only(const std::string& dir) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 &&
         ::chdir(dir.c_str()) == 0;
}

// Sets or clears the immutable flag of a file; false where the file system
// or the rights do not allow it.
bool set_immutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Clears the immutable flag again however the test ends, so that the
// directory can be removed.
class ImmutableGuard {
 public:
  explicit ImmutableGuard(std::string path) : path_(std::move(path)) {}
  ~ImmutableGuard() { (void)set_immutable(path_, false); }
  ImmutableGuard(const ImmutableGuard&) = delete;
  ImmutableGuard& operator=(const ImmutableGuard&) = delete;

 private:
  std::string path_;
};

// "alpha" and "zeta" sound, "area" between them with a free frame (a pack
// would rewrite it); the bases and their directory belong to the user the
// run takes, and a log directory anyone may write.
struct Bases {
  TempDir dir;
  TempDir logs;
  Bases() {
    EXPECT_TRUE(small_base(3, 1).write_files(dir.path(), "alpha"));
    EXPECT_TRUE(base_with_free_frame(4, 2).write_files(dir.path(), "area"));
    EXPECT_TRUE(small_base(5, 3).write_files(dir.path(), "zeta"));
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(logs.path().c_str(), 0777);
    if (running_as_root()) {
      EXPECT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
      for (const std::string& name : testing::list_dir(dir.path())) {
        EXPECT_EQ(::chown((dir / name).c_str(), kNobody, kNobody), 0);
      }
    }
  }
};

struct DeniedCase {
  const char* name;
  std::vector<std::string> options;
  bool needs_root;
  bool every_base;  // every base is denied, not "area" alone
};

TEST(E2eOpenErrors, ADataFileThatCannotBeOpenedForALastingReasonIsBrokenAndLogged) {
  const std::vector<DeniedCase> cases = {
      {"read-only data file", {"-q"}, false, false},
      {"data file of another user", {"-q"}, true, false},
      {"unreadable data file, check only", {"-q", "-t"}, false, false},
      {"immutable data file", {"-q"}, true, false},
      // A pack opens every data file for writing.
      {"read-only file system", {"-q"}, true, true},
  };
  for (const DeniedCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !running_as_root()) continue;
    Bases bases;
    const std::string area = bases.dir / "area.sqd";
    const std::string name = c.name;
    bool as_bases_user = true;
    bool read_only_mount = false;
    std::unique_ptr<ImmutableGuard> guard;
    if (name == "read-only data file") {
      ASSERT_EQ(::chmod(area.c_str(), 0444), 0);
    } else if (name == "data file of another user") {
      ASSERT_EQ(::chown(area.c_str(), 0, 0), 0);
    } else if (name == "unreadable data file, check only") {
      ASSERT_EQ(::chmod(area.c_str(), 0), 0);
    } else if (name == "immutable data file") {
      as_bases_user = false;  // root itself may not write it
      guard = std::make_unique<ImmutableGuard>(area);
      if (!set_immutable(area, true)) continue;  // the file system has no such flag
    } else {
      as_bases_user = false;
      read_only_mount = true;
    }
    const Snapshot before = snapshot(bases.dir.path());
    std::vector<std::string> args = c.options;
    args.push_back("-b" + (bases.logs / "damaged.log"));
    args.push_back("*");
    const std::string where = bases.dir.path();
    const RunResult r = run_velmora(args, ChildSetup{.directory = where, .prepare = [&] {
                                             if (read_only_mount && !mount_read_only(where)) {
                                               return false;
                                             }
                                             return !as_bases_user || become_bases_user();
                                           }});
    if (r.exit_code == 125) continue;  // no such user, or no mount of its own here
    const std::string denied = "access denied\n";
    if (c.every_base) {
      EXPECT_EQ(r.output,
                run_output(line("alpha", denied) + line("area", denied) + line("zeta", denied),
                           "3 broken bases\n"));
      EXPECT_EQ(read_file(bases.logs / "damaged.log"), "alpha.sqd\narea.sqd\nzeta.sqd\n");
    } else {
      EXPECT_EQ(r.output, run_output(sound_line("alpha", 3, true) + line("area", denied) +
                                         sound_line("zeta", 5, true),
                                     "1 broken base\n"));
      EXPECT_EQ(read_file(bases.logs / "damaged.log"), "area.sqd\n");
    }
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(snapshot(bases.dir.path()) == before) << "a file was changed";
  }
}

TEST(E2eOpenErrors, ARunThatRunsOutOfDescriptorsReportsEveryBaseItCannotOpen) {
  // 300 bases; the run is held up on its output (a small pipe left
  // unread) while the test lowers its limit of open files to the three
  // standard streams, as "prlimit --nofile" does.
  if (kUnderAddressSanitizer) {
    GTEST_SKIP() << "the sanitizers' leak check at the end needs descriptors of its own";
  }
  TempDir dir;
  TempDir logs;
  const builder::Base base = small_base(3, 1);
  std::vector<std::string> lines;
  std::vector<std::string> stems;
  for (int i = 0; i < 300; ++i) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "b%03d", i);
    ASSERT_TRUE(base.write_files(dir.path(), stem));
    stems.push_back(stem);
  }
  const Snapshot before = snapshot(dir.path());
  const std::string log = logs / "damaged.log";
  Child child = start_velmora({"-q", "-t", "-b" + log, "*"}, {.directory = dir.path(),
                                                             .pipe_size = 4096});
  ASSERT_GT(child.pid, 0);
  int waiting = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((::ioctl(child.out, FIONREAD, &waiting) != 0 || waiting < 4000) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(waiting, 4000);
  const struct rlimit three {3, 3};
  ASSERT_EQ(::prlimit(child.pid, RLIMIT_NOFILE, &three, nullptr), 0);
  std::string output;
  read_rest(child.out, output, std::chrono::seconds(60));
  ::close(child.out);
  EXPECT_EQ(wait_child(child.pid, std::chrono::seconds(10)), 2);

  // The bases before the limit are checked; from the first that finds no
  // descriptor on, each says so, and the log cannot be had either.
  std::string expected = kBanner + "\n\n";
  size_t done = 0;
  while (done < stems.size()) {
    const std::string next = sound_line(stems[done], 3, true);
    if (output.compare(expected.size(), next.size(), next) != 0) break;
    expected += next;
    ++done;
  }
  ASSERT_GT(done, 0u);
  ASSERT_LT(done, stems.size());
  // The limit may also come between the first base's data file and its
  // index: that base then has no index to test.
  const std::string index_lost = line(stems[done], "    3 - too many open files\n");
  const bool index_first = output.compare(expected.size(), index_lost.size(), index_lost) == 0;
  for (size_t i = done; i < stems.size(); ++i) {
    expected += i == done && index_first ? index_lost : line(stems[i], "too many open files\n");
    if (i == done) expected += "Can't write " + log + "\n";
  }
  char summary[64];
  std::snprintf(summary, sizeof summary, "\n%zu broken bases\n", stems.size() - done);
  EXPECT_EQ(output, expected + summary);
  EXPECT_TRUE(snapshot(dir.path()) == before) << "a file was changed";
}

}  // namespace
}  // namespace velmora::e2e
