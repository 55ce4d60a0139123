// The Linux host against a real file system, in a scratch directory.
#include "host/posix_host.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "temp_dir.h"

namespace velmora {
namespace {

// Runs the host's file, name, limit and clock calls against real files and devices, then checks
// the outcome with plain system calls or by reading the files back. Each fixture test gets a new
// scratch directory and a new host, so no files pass from one test to the next. Name lookups and
// refusals are driven by tables of cases, while handle tests open, act, close and then look at
// what is on disk. State that belongs to the whole process is either put back before the checks
// that depend on it or changed only in a child process, whose exit code names the step that
// failed.
class PosixHostTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works with paths built
  // on an empty root.
  void SetUp() override { ASSERT_FALSE(scratch.path().empty()); }

  // Opens a regular file in the scratch directory and hands the handle to the caller, who must
  // close it. The check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value; after a failure the test goes on with whatever handle the host left, -1 if it wrote
  // none.
  int open_ok(const std::string& name, FileAccess access = FileAccess::read,
              FileCreate create = FileCreate::existing) {
    int handle = -1;
    EXPECT_EQ(host.open_file((scratch / name).c_str(), access, create, FileKind::regular,
                             &handle),
              HostStatus::ok)
        << name;
    return handle;
  }

  // Members are destroyed in reverse order, so the host goes first and the directory is still
  // there while it does.
  testing::TempDir scratch;
  PosixHost host;
};

// Keeps what a search reports. Each name is copied into a string, so the list does not depend on
// how long the host keeps its own buffer.
struct Collected : FoundFileSink {
  std::vector<std::pair<std::string, uint64_t>> files;
  void found(const char* name, uint64_t size) override { files.emplace_back(name, size); }
  // The names found, in byte order (the search yields them in the order
  // the directory holds them).
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& file : files) result.push_back(file.first);
    // Strings compare by byte value, which puts upper case before lower: "B.SQD" comes before
    // "a.sqd". Expected lists in the tests must be written in that order.
    std::sort(result.begin(), result.end());
    return result;
  }
};

// ---- resolve_name -------------------------------------------------------------

struct ResolveCase {
  const char* label;
  std::vector<std::string> files;  // created in this order; "dir:" a directory,
                                   // "fifo:" a pipe, "link:" a link to real.bin
  const char* wanted;
  const char* hint;      // null: none
  const char* expected;  // null: not_found
};

// The table fixes which spelling wins when several fit. An exact match beats a lower case one, a
// hint beats lower case, lower case beats upper case, and among other spellings the lowest in byte
// order is taken, whichever file was made first.
TEST_F(PosixHostTest, ResolveNameFindsTheSpellingOnDisk) {
  // In "pair: lower case wins" byte order alone would pick "AREA.SQD", so the result shows that
  // the lower case name is preferred before any ordering. In "search: lowest byte order" neither
  // the all-lower nor the all-upper name exists, and "Area.sqd" wins over "aREA.sqd" because 'A'
  // is 0x41 and 'a' is 0x61.
  const ResolveCase cases[] = {
      {"exact", {"area.SqD"}, "area.SqD", nullptr, "area.SqD"},
      {"lower case", {"area.sqd"}, "Area.SqD", nullptr, "area.sqd"},
      {"upper case", {"AREA.SQD"}, "area.SqD", nullptr, "AREA.SQD"},
      {"mixed case by search", {"aReA.sQd"}, "AREA.SqD", nullptr, "aReA.sQd"},
      {"hint before lower case", {"area.sqi", "Area.sqi"}, "Area.SqI", "Area.sqi", "Area.sqi"},
      {"hint of another length ignored", {"area.sqi", "Area.sqix"}, "Area.SqI", "Area.sqix",
       "area.sqi"},
      {"pair: lower case wins", {"AREA.SQD", "area.sqd"}, "Area.SqD", nullptr, "area.sqd"},
      {"pair: exact wins", {"area.sqd", "AREA.SQD"}, "AREA.SQD", nullptr, "AREA.SQD"},
      {"search: lowest byte order", {"aREA.sqd", "Area.sqd"}, "AREA.sqD", nullptr, "Area.sqd"},
      {"search: same either order", {"Area.sqd", "aREA.sqd"}, "AREA.sqD", nullptr, "Area.sqd"},
      {"directory skipped", {"dir:AREA.SQD", "Area.sqd"}, "area.SQD", nullptr, "Area.sqd"},
      {"directory only", {"dir:area.sqd"}, "area.sqd", nullptr, nullptr},
      {"pipe only", {"fifo:area.sqd"}, "Area.SqD", nullptr, nullptr},
      {"link to a regular file", {"real.bin", "link:area.sqd"}, "AREA.SqD", nullptr, "area.sqd"},
      {"dangling link", {"link:area.sqd"}, "area.sqd", nullptr, nullptr},
      {"other length", {"area.sqdx", "area.sq"}, "area.sqd", nullptr, nullptr},
  };
  int index = 0;
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a directory of its own (case0, case1 and so on), since a file left by one
    // case could otherwise answer the lookup of the next.
    std::string sub = "case" + std::to_string(index++);
    scratch.directory(sub);
    for (const std::string& file : c.files) {
      // The prefix is cut off before the entry is made: 4 characters for "dir:", 5 for "fifo:" and
      // "link:". A name without a prefix becomes a regular file of one byte.
      if (file.rfind("dir:", 0) == 0) {
        scratch.directory(sub + "/" + file.substr(4));
      } else if (file.rfind("fifo:", 0) == 0) {
        scratch.fifo(sub + "/" + file.substr(5));
      } else if (file.rfind("link:", 0) == 0) {
        // The target is relative, so it is looked up in the case's own directory. The link dangles
        // unless the case also lists "real.bin".
        scratch.symlink("real.bin", sub + "/" + file.substr(5));
      } else {
        scratch.file(sub + "/" + file, "x");
      }
    }
    std::string wanted = scratch / sub + "/" + c.wanted;
    std::string hint = c.hint == nullptr ? "" : (scratch / sub + "/" + c.hint);
    // A found spelling differs from the wanted one only in case, so it has the same length and
    // needs one more byte for the terminator. The fill is '#' and not zero, so that a terminator
    // the host forgot to write is not supplied by the buffer.
    std::vector<char> actual(wanted.size() + 1, '#');  // exactly the promised room
    // The hint goes in as a null pointer when the case has none; the empty string built above is
    // not passed on.
    HostStatus status = host.resolve_name(wanted.c_str(), c.hint ? hint.c_str() : nullptr,
                                          actual.data());
    if (c.expected == nullptr) {
      EXPECT_EQ(status, HostStatus::not_found);
    } else {
      // Fatal, because the buffer holds a name worth comparing only after ok.
      ASSERT_EQ(status, HostStatus::ok);
      EXPECT_STREQ(actual.data(), (scratch / sub + "/" + c.expected).c_str());
    }
  }
}

TEST_F(PosixHostTest, ResolveNameWithoutDirectoryUsesTheCurrentOne) {
  scratch.file("Echo.Sqd");
  // A descriptor for the old current directory lets fchdir return there without depending on its
  // path.
  int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
  // sizeof counts the terminator, so this is 9 bytes for the 8 characters of the name, with
  // nothing to spare.
  char actual[sizeof "echo.SqD"];
  HostStatus status = host.resolve_name("echo.SqD", nullptr, actual);
  // Results are only stored here and are checked after fchdir. A fatal check before it would leave
  // the whole test process in a directory that is about to be removed, and later tests that use
  // relative names would suffer.
  std::string found = actual;
  Collected collected;
  HostStatus find_status = host.find_files("", "*.sqd", collected);
  ASSERT_EQ(::fchdir(saved), 0);
  ::close(saved);
  ASSERT_EQ(status, HostStatus::ok);
  EXPECT_EQ(found, "Echo.Sqd");
  ASSERT_EQ(find_status, HostStatus::ok);
  EXPECT_EQ(collected.names(), std::vector<std::string>{"Echo.Sqd"});
}

// ---- find_files ----------------------------------------------------------------

TEST_F(PosixHostTest, FindFilesMatchesRegularFiles) {
  // The contents have different lengths, so that a reported size can be traced to one file.
  scratch.file("a.sqd", "1");
  scratch.file("B.SQD", "22");
  scratch.file("c.Sqd", "333");
  scratch.file("ab.sqd", "4444");
  scratch.file(".hidden.sqd", "5");
  scratch.file("a.sqi");
  scratch.file("x.sqdx");
  // The next four names all fit "*.sqd", so only the kind of entry can decide. The directory, the
  // pipe and the dangling link must be left out, while "link.sqd" counts because its target is a
  // regular file.
  scratch.directory("dir.sqd");
  scratch.fifo("fifo.sqd");
  scratch.symlink("ab.sqd", "link.sqd");
  scratch.symlink("missing", "dangling.sqd");

  using Names = std::vector<std::string>;
  // A leading dot has to be asked for: "*" does not list ".hidden.sqd", but ".*" does, and it
  // brings in neither "." nor "..". Case is ignored in the pattern as well as in the name, so
  // "*.sqd" and "*.SQD" give the same list.
  const std::pair<const char*, Names> cases[] = {
      {"*.sqd", {"B.SQD", "a.sqd", "ab.sqd", "c.Sqd", "link.sqd"}},
      {"*.SQD", {"B.SQD", "a.sqd", "ab.sqd", "c.Sqd", "link.sqd"}},
      {"?.sqd", {"B.SQD", "a.sqd", "c.Sqd"}},
      {"a*d", {"a.sqd", "ab.sqd"}},
      {"*", {"B.SQD", "a.sqd", "a.sqi", "ab.sqd", "c.Sqd", "link.sqd", "x.sqdx"}},
      {".*", {".hidden.sqd"}},
      {"*.sq?", {"B.SQD", "a.sqd", "a.sqi", "ab.sqd", "c.Sqd", "link.sqd"}},
      {"nothing*", {}},
  };
  for (const auto& [pattern, expected] : cases) {
    SCOPED_TRACE(pattern);
    Collected collected;
    ASSERT_EQ(host.find_files(scratch.path().c_str(), pattern, collected), HostStatus::ok);
    EXPECT_EQ(collected.names(), expected);
  }

  // A slash at the end of the directory is accepted. "?b.SQD" fits only "ab.sqd", whose content
  // "4444" gives the size 4.
  Collected sized;
  ASSERT_EQ(host.find_files((scratch.path() + "/").c_str(), "?b.SQD", sized), HostStatus::ok);
  ASSERT_EQ(sized.files.size(), 1u);
  EXPECT_EQ(sized.files[0].second, 4u);

  // A missing directory is reported as not_found, unlike a search that merely matches nothing:
  // "nothing*" above gives ok with an empty list.
  Collected none;
  EXPECT_EQ(host.find_files((scratch / "no-such-dir").c_str(), "*", none),
            HostStatus::not_found);
  EXPECT_TRUE(none.files.empty());
}

// Tests the matcher by itself, without a file system. The pattern has to cover the whole name, and
// brackets are ordinary characters, not a set.
TEST(WildcardMatch, StarsQuestionMarksAndCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // "a*b*c" fits "aXbYc" but not "aXbYcZ", where the Z is left over after the last c. "*?*?" needs
  // at least two characters, since a star may stand for nothing but a question mark may not.
  const Case cases[] = {
      {"", "", true},         {"", "a", false},        {"*", "", true},
      {"**", "x", true},      {"?", "", false},        {"?", "x", true},
      {"a*", "a", true},      {"*a", "bbba", true},    {"*x", "xy", false},
      {"a*b", "a", false},    {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbYcZ", false},
      {"A?C", "abc", true},   {"*.SQD", "x.sqd", true}, {"*.sqd", "x.sqi", false},
      {"a?", "a", false},     {"*?*?", "ab", true},     {"*?*?", "a", false},
      {"[a]", "a", false},    {"[a]", "[A]", true},
      // Many stars against a long near-miss: bounded work, no blow-up.
      {"a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_name_matches(c.pattern, c.name), c.matches)
        << '"' << c.pattern << "\" vs \"" << c.name << '"';
  }
}

// ---- open_file ----------------------------------------------------------------

TEST_F(PosixHostTest, RegularKindRefusesDirectoriesAndPipesAtOnce) {
  scratch.directory("dir.sqd");
  scratch.fifo("fifo.sqd");
  struct Case {
    const char* name;
    FileAccess access;
    FileCreate create;
  };
  // Opening a pipe would wait for its other end, were it not refused first.
  const Case cases[] = {
      {"dir.sqd", FileAccess::read, FileCreate::existing},
      {"dir.sqd", FileAccess::read_write, FileCreate::existing},
      {"dir.sqd", FileAccess::append, FileCreate::create},
      {"fifo.sqd", FileAccess::read, FileCreate::existing},
      {"fifo.sqd", FileAccess::read_write, FileCreate::existing},
      {"fifo.sqd", FileAccess::append, FileCreate::existing},
      {"missing.sqd", FileAccess::read, FileCreate::existing},
      {"no-dir/file.sqd", FileAccess::append, FileCreate::create},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value that is not -1, so the check below proves that a failed open writes -1
    // itself.
    int handle = 42;
    EXPECT_EQ(host.open_file((scratch / c.name).c_str(), c.access, c.create,
                             FileKind::regular, &handle),
              HostStatus::not_found);
    EXPECT_EQ(handle, -1);
  }

  // The same pipe opens when any kind is allowed. Nothing holds its write end here, so the open
  // must also return without waiting for a writer, or the test would hang.
  int handle = -1;
  ASSERT_EQ(host.open_file((scratch / "fifo.sqd").c_str(), FileAccess::read,
                           FileCreate::existing, FileKind::any, &handle),
            HostStatus::ok);
  host.close(handle);
}

TEST_F(PosixHostTest, OpenedHandlesBlockAndCloseOnExec) {
  scratch.file("base.sqd", "data");
  int handle = open_ok("base.sqd", FileAccess::read_write);
  // Descriptors 0 to 2 are left for the standard streams.
  ASSERT_GE(handle, 3);
  // Blocking is a status flag of the open file and close-on-exec a flag of the descriptor, hence
  // the two different fcntl queries.
  EXPECT_EQ(::fcntl(handle, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(handle, F_GETFD) & FD_CLOEXEC, 0);
  host.close(handle);
}

TEST_F(PosixHostTest, CreateKeepsTheFileOrMakesOneWithTheUmask) {
  scratch.file("keep.sqd", "old");
  // The umask belongs to the whole process, so it is put back straight after the two opens. Those
  // use open_ok, whose checks do not end the test, and so the restoring call is reached even when
  // an open fails.
  mode_t old_mask = ::umask(027);
  int kept = open_ok("keep.sqd", FileAccess::append, FileCreate::create);
  int made = open_ok("new.sqd", FileAccess::append, FileCreate::create);
  ::umask(old_mask);
  host.close(kept);
  host.close(made);
  EXPECT_EQ(scratch.content("keep.sqd"), "old");
  struct stat st;
  ASSERT_EQ(::stat((scratch / "new.sqd").c_str(), &st), 0);
  // Mode 0666 with the bits of mask 027 removed is 0640: the group loses write, and others lose
  // everything.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PosixHostTest, CreateNewRefusesAnythingUnderTheName) {
  scratch.file("taken.DqS", "old");
  scratch.symlink("elsewhere", "link.DqS");  // dangling: must not be followed
  scratch.directory("dir.DqS");
  for (const char* name : {"taken.DqS", "link.DqS", "dir.DqS"}) {
    SCOPED_TRACE(name);
    int handle = 42;
    // Any failure will do here, since the three entries may be refused for different reasons. What
    // matters is that none is opened and that the handle is reset.
    EXPECT_NE(host.open_file((scratch / name).c_str(), FileAccess::read_write,
                             FileCreate::create_new, FileKind::regular, &handle),
              HostStatus::ok);
    EXPECT_EQ(handle, -1);
  }
  // The refused calls must leave no trace: the old content is not truncated, and no file has
  // appeared at the target of the dangling link.
  EXPECT_EQ(scratch.content("taken.DqS"), "old");
  EXPECT_EQ(scratch.content("elsewhere"), "<missing>");
  int handle = -1;
  ASSERT_EQ(host.open_file((scratch / "fresh.DqS").c_str(), FileAccess::read_write,
                           FileCreate::create_new, FileKind::regular, &handle),
            HostStatus::ok);
  host.close(handle);
}

TEST_F(PosixHostTest, HandlesAreNeverBelowThree) {
  scratch.file("base.sqd", "data");
  std::string path = scratch / "base.sqd";
  // Closing standard input would disturb the test process itself, so it is done in a child. The
  // child returns a different number for each step that can fail, and 0 when all pass.
  int result = testing::run_in_child([&] {
    ::close(STDIN_FILENO);
    int handle = -1;
    if (host.open_file(path.c_str(), FileAccess::read, FileCreate::existing, FileKind::regular,
                       &handle) != HostStatus::ok) {
      return 1;
    }
    // With descriptor 0 closed, a plain open would be given 0, the lowest free number. The host
    // has to move the file to 3 or above.
    if (handle < 3) return 2;
    if (::fcntl(STDIN_FILENO, F_GETFD) != -1) return 3;  // the low one was given back
    char byte = 0;
    size_t got = 0;
    // Reading the first byte shows that the number handed out still leads to the opened file.
    if (host.read_at(handle, &byte, 1, 0, &got) != HostStatus::ok || got != 1 || byte != 'd') {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// ---- read and write -----------------------------------------------------------

TEST_F(PosixHostTest, TransfersAtAnOffsetAreShortOnlyAtTheEnd) {
  int handle = open_ok("f.sqd", FileAccess::read_write, FileCreate::create);
  size_t put = 0;
  ASSERT_EQ(host.write_at(handle, "0123456789", 10, 0, &put), HostStatus::ok);
  EXPECT_EQ(put, 10u);
  ASSERT_EQ(host.write_at(handle, "AB", 2, 3, &put), HostStatus::ok);

  char buffer[32] = {};
  size_t got = 0;
  // Writing "AB" at offset 3 turns the ten digits into "012AB56789". From offset 2 that leaves 8
  // bytes, fewer than the 32 asked for, and the call still returns ok.
  ASSERT_EQ(host.read_at(handle, buffer, sizeof buffer, 2, &got), HostStatus::ok);
  EXPECT_EQ(std::string(buffer, got), "2AB56789");
  // Cut to 6 bytes the file is "012AB5", so a read from offset 1 gives the 5 bytes "12AB5".
  ASSERT_EQ(host.set_length(handle, 6), HostStatus::ok);
  ASSERT_EQ(host.read_at(handle, buffer, sizeof buffer, 1, &got), HostStatus::ok);
  EXPECT_EQ(std::string(buffer, got), "12AB5");  // short only at the end
  // Offset 6 is exactly the end. That is no error: the status is ok and the count is 0.
  ASSERT_EQ(host.read_at(handle, buffer, sizeof buffer, 6, &got), HostStatus::ok);
  EXPECT_EQ(got, 0u);
  FileInfo info;
  ASSERT_EQ(host.file_info(handle, &info), HostStatus::ok);
  EXPECT_EQ(info.size, 6u);
  EXPECT_TRUE(info.regular);
  host.close(handle);
}

TEST_F(PosixHostTest, StartingWritebackIsAHintThatChangesNothing) {
  int handle = open_ok("w.sqd", FileAccess::read_write, FileCreate::create);
  size_t put = 0;
  ASSERT_EQ(host.write_at(handle, "0123456789", 10, 0, &put), HostStatus::ok);
  EXPECT_EQ(host.start_writeback(handle, 0, 10), HostStatus::ok);
  EXPECT_EQ(host.start_writeback(handle, 4, 100), HostStatus::ok);  // past the end: no harm
  host.close(handle);
  // Neither range may change bytes or length. The second one runs to offset 104, yet the file must
  // still be 10 bytes long.
  EXPECT_EQ(scratch.content("w.sqd"), "0123456789");
  EXPECT_NE(host.start_writeback(handle, 0, 10), HostStatus::ok);  // a closed handle
}

TEST_F(PosixHostTest, FullDiskIsNoSpace) {
  int handle = -1;
  // On Linux every write to /dev/full fails with ENOSPC, which gives a full disk without filling
  // one. It is a character device, hence FileKind::any.
  ASSERT_EQ(host.open_file("/dev/full", FileAccess::append, FileCreate::existing, FileKind::any,
                           &handle),
            HostStatus::ok);
  // Starts at 99, so that the 0 checked below must have been written by the failed call.
  size_t put = 99;
  EXPECT_EQ(host.append(handle, "abc", 3, &put), HostStatus::no_space);
  EXPECT_EQ(put, 0u);
  put = 99;
  EXPECT_EQ(host.write_at(handle, "abc", 3, 0, &put), HostStatus::no_space);
  EXPECT_EQ(put, 0u);
  host.close(handle);
}

TEST_F(PosixHostTest, DevicesAndPipesHaveNothingToFlush) {
  int handle = -1;
  ASSERT_EQ(host.open_file("/dev/null", FileAccess::append, FileCreate::existing, FileKind::any,
                           &handle),
            HostStatus::ok);
  // A separate status lets a caller tell a target that cannot be flushed from a flush that failed.
  EXPECT_EQ(host.sync(handle), HostStatus::unsupported);
  host.close(handle);
}

// Only a local file system whose whole flush stands for each file's is
// flushed whole: a pipe's is not one, a tmpfs is (on a kernel whose flush
// of a file system reports failures).
TEST_F(PosixHostTest, OnlyALocalFileSystemIsFlushedWhole) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(host.sync_file_system(pipe_ends[1]), HostStatus::unsupported);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  struct statfs fs;
  if (::statfs("/dev/shm", &fs) != 0 || static_cast<unsigned long>(fs.f_type) != TMPFS_MAGIC) {
    GTEST_SKIP() << "/dev/shm is no tmpfs here";
  }
  struct utsname names;
  ASSERT_EQ(::uname(&names), 0);
  unsigned major = 0;
  unsigned minor = 0;
  // Only the first two numbers of the release are read: "5.15.0-generic" gives 5 and 15.
  ASSERT_EQ(std::sscanf(names.release, "%u.%u", &major, &minor), 2);
  // This file lies outside the scratch directory, so the test has to remove it itself. The process
  // id keeps runs at the same time apart, and create_new refuses to take over a file that is
  // already there.
  const std::string path = "/dev/shm/velmora-sync-" + std::to_string(::getpid());
  int handle = -1;
  ASSERT_EQ(host.open_file(path.c_str(), FileAccess::read_write, FileCreate::create_new,
                           FileKind::regular, &handle),
            HostStatus::ok);
  // Linux reports write-back errors from syncfs since 5.8. So 5.15 and 6.1 expect ok, while 5.4
  // expects unsupported, because success there would prove nothing.
  const bool reports = major > 5 || (major == 5 && minor >= 8);
  // Not fatal, so that the file is closed and removed even when the status is wrong.
  EXPECT_EQ(host.sync_file_system(handle), reports ? HostStatus::ok : HostStatus::unsupported);
  host.close(handle);
  ::unlink(path.c_str());
}

TEST_F(PosixHostTest, AppendWritesAtTheEndAndKeepsWhatStands) {
  scratch.file("log", "earlier\n");
  int handle = -1;
  ASSERT_EQ(host.open_file((scratch / "log").c_str(), FileAccess::append, FileCreate::create,
                           FileKind::any, &handle),
            HostStatus::ok);
  size_t put = 0;
  ASSERT_EQ(::lseek(handle, 0, SEEK_SET), 0);  // wherever the descriptor stands
  ASSERT_EQ(host.append(handle, "one\n", 4, &put), HostStatus::ok);
  // Another writer of the same file, as the run's own output may be.
  const int other = ::open((scratch / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::write(other, "two\n", 4), 4);
  ::close(other);
  // The other writer has moved the end of the file since the first append. This one must land
  // behind "two", so the end has to be found at each write and not remembered from the open.
  ASSERT_EQ(host.append(handle, "three\n", 6, &put), HostStatus::ok);
  host.close(handle);
  EXPECT_EQ(scratch.content("log"), "earlier\none\ntwo\nthree\n");
}

// The damaged-base log may be a pipe (a log reader, "| logger"), which has
// no offsets: only append reaches it.
TEST_F(PosixHostTest, AppendReachesAPipeThatHasNoOffsets) {
  scratch.fifo("pipe");
  // The read end is opened first and without blocking, so this call returns although there is no
  // writer yet. The host's open for writing then finds a reader and need not wait for one.
  const int reader = ::open((scratch / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int handle = -1;
  ASSERT_EQ(host.open_file((scratch / "pipe").c_str(), FileAccess::append, FileCreate::create,
                           FileKind::any, &handle),
            HostStatus::ok);
  size_t put = 99;
  // A write at an offset fails on a pipe even for offset 0, and it must not fall back to a plain
  // write: the 8 bytes read at the end would then be preceded by an "x".
  EXPECT_EQ(host.write_at(handle, "x", 1, 0, &put), HostStatus::error);
  EXPECT_EQ(put, 0u);
  ASSERT_EQ(host.append(handle, "record\r\n", 8, &put), HostStatus::ok);
  EXPECT_EQ(put, 8u);
  host.close(handle);
  // Zero filled and larger than the 8 bytes expected, so the text is terminated when it is turned
  // into a string.
  char got[16] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 8);
  EXPECT_EQ(std::string(got), "record\r\n");
  ::close(reader);
}

TEST_F(PosixHostTest, FileInfoTellsOneFileFromAnotherAndCountsItsNames) {
  scratch.file("a");
  scratch.file("b");
  ASSERT_EQ(::link((scratch / "a").c_str(), (scratch / "a2").c_str()), 0);
  // Takes the information through an opened handle, not through the name. Its checks are EXPECTs
  // because the lambda returns a value.
  auto info_of = [&](const char* name) {
    int handle = -1;
    FileInfo info;
    EXPECT_EQ(host.open_file((scratch / name).c_str(), FileAccess::read, FileCreate::existing,
                             FileKind::regular, &handle),
              HostStatus::ok);
    EXPECT_EQ(host.file_info(handle, &info), HostStatus::ok);
    host.close(handle);
    return info;
  };
  const FileInfo a = info_of("a");
  const FileInfo a2 = info_of("a2");
  const FileInfo b = info_of("b");
  // A file is identified by device and inode together, since an inode number is unique only within
  // one file system. Both files are empty, so size cannot tell them apart.
  EXPECT_TRUE(a.device == a2.device && a.inode == a2.inode);
  EXPECT_FALSE(a.device == b.device && a.inode == b.inode);
  EXPECT_EQ(a.links, 2u);
  EXPECT_EQ(b.links, 1u);
  // A file renamed over keeps its other name; one removed has none left.
  int handle = -1;
  ASSERT_EQ(host.open_file((scratch / "b").c_str(), FileAccess::read, FileCreate::existing,
                           FileKind::regular, &handle),
            HostStatus::ok);
  FileInfo info;
  // The rename takes away the only name of the old "b", but the open handle keeps that file alive
  // with 0 links. The file that was "a" is now called "b" and "a2", which is why its count is
  // still 2.
  ASSERT_EQ(host.rename((scratch / "a").c_str(), (scratch / "b").c_str()), HostStatus::ok);
  EXPECT_EQ(host.file_info(handle, &info), HostStatus::ok);
  EXPECT_EQ(info.links, 0u);
  host.close(handle);
  EXPECT_EQ(host.path_info((scratch / "a2").c_str(), &info), HostStatus::ok);
  EXPECT_EQ(info.links, 2u);
}

TEST_F(PosixHostTest, ANameThatStandsButCannotBeReachedIsNoMissingFile) {
  scratch.directory("d");
  // The link points to itself, so following it never ends and the system gives up with ELOOP. The
  // entry exists, and reporting it as missing would mislead the caller.
  scratch.symlink("loop.sqd", "d/loop.sqd");
  // One character more than a file name may have.
  const std::string long_name(NAME_MAX + 1, 'x');
  struct Case {
    std::string path;
    HostStatus resolved;
    HostStatus opened;
  };
  const Case cases[] = {
      {(scratch / "d/missing.sqd"), HostStatus::not_found, HostStatus::not_found},
      {(scratch / "d/loop.sqd"), HostStatus::error, HostStatus::error},
      {(scratch / "d/" + long_name), HostStatus::name_too_long, HostStatus::name_too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string actual(c.path.size() + 1, '\0');
    EXPECT_EQ(host.resolve_name(c.path.c_str(), nullptr, actual.data()), c.resolved);
    int handle = -1;
    EXPECT_EQ(host.open_file(c.path.c_str(), FileAccess::read, FileCreate::existing,
                             FileKind::regular, &handle),
              c.opened);
  }
}

TEST_F(PosixHostTest, AProcessThatMayOpenNoMoreFilesIsToldSo) {
  scratch.file("area.sqd", "x");
  const std::string path = scratch / "area.sqd";
  // The limit is lowered for good, hard limit included, so this has to happen in a child.
  const int result = testing::run_in_child([&] {
    PosixHost child_host;
    // The lowest free descriptor is as many as the process may have.
    const int next = ::dup(0);
    if (next < 0) return 20;
    ::close(next);
    // A limit of n allows descriptors 0 to n-1. If dup returned 5, then 0 to 4 are all in use, and
    // a limit of 5 leaves no number for the next open.
    const rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 21;
    int handle = -1;
    if (child_host.open_file(path.c_str(), FileAccess::read, FileCreate::existing,
                             FileKind::regular, &handle) != HostStatus::no_handles) {
      return 1;
    }
    // Flushing a directory needs a descriptor for it, so this call meets the same limit and has to
    // report the same status.
    return child_host.sync_directory(path.c_str()) == HostStatus::no_handles ? 0 : 2;
  });
  EXPECT_EQ(result, 0);
}

// Files the process makes can be given its own user as their owner; another
// user's only with the right to change owners (CAP_CHOWN, which root has
// unless it was dropped).
TEST_F(PosixHostTest, ANewFileMayBeGivenTheProcesssOwnUserAndAnotherOnlyWithTheRight) {
  std::string status = velmora::testing::read_file("/proc/self/status");
  const size_t at = status.find("CapEff:");
  ASSERT_NE(at, std::string::npos);
  // The label "CapEff:" is 7 characters long. stoull skips the blank after it and stops at the end
  // of the line, so only this one hexadecimal mask is read.
  const uint64_t effective = std::stoull(status.substr(at + 7), nullptr, 16);
  const bool may_chown = (effective & 1u) != 0;  // CAP_CHOWN is capability 0
  EXPECT_EQ(host.may_give_owner(::geteuid()), HostStatus::ok);
  // The expected status follows the capability and not the user id, so the test also holds for a
  // root user that has lost the right.
  EXPECT_EQ(host.may_give_owner(::geteuid() + 1), may_chown ? HostStatus::ok : HostStatus::denied);
  FileInfo info;
  scratch.file("mine", "");
  ASSERT_EQ(host.path_info((scratch / "mine").c_str(), &info), HostStatus::ok);
  EXPECT_EQ(info.owner, ::geteuid());
}

TEST_F(PosixHostTest, NoPermissionIsDenied) {
  // As an unprivileged user: a file of another user that may only be read,
  // and a file in a directory that may not be searched.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to make files of another user";
  scratch.file("theirs.sqd", "x");
  scratch.directory("closed");
  scratch.file("closed/area.sqd", "x");
  ASSERT_EQ(::chmod((scratch / "theirs.sqd").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((scratch / "closed").c_str(), 0700), 0);
  // The scratch directory itself must be open to other users. Otherwise the child would be stopped
  // there, and the denials below would say nothing about the two files under test.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  const std::string theirs = scratch / "theirs.sqd";
  const std::string closed = scratch / "closed/area.sqd";
  const int result = testing::run_in_child([&] {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 20;
    PosixHost child_host;
    int handle = -1;
    // Mode 0644 lets the child read the file but not write it, so it is the request for write
    // access that is denied.
    if (child_host.open_file(theirs.c_str(), FileAccess::read_write, FileCreate::existing,
                             FileKind::regular, &handle) != HostStatus::denied) {
      return 1;
    }
    std::string actual(closed.size() + 1, '\0');
    // The file does exist, but its directory has mode 0700 and belongs to another user. The lookup
    // has to say denied, not not_found.
    if (child_host.resolve_name(closed.c_str(), nullptr, actual.data()) != HostStatus::denied) {
      return 2;
    }
    if (child_host.open_file(closed.c_str(), FileAccess::read, FileCreate::existing,
                             FileKind::regular, &handle) != HostStatus::denied) {
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// ---- names ---------------------------------------------------------------------

TEST_F(PosixHostTest, PathInfoTellsWhatStandsUnderAName) {
  scratch.file("plain", "abc");
  scratch.directory("dir");
  scratch.symlink("plain", "link");
  FileInfo info;
  ASSERT_EQ(host.path_info((scratch / "plain").c_str(), &info), HostStatus::ok);
  EXPECT_TRUE(info.regular && !info.symlink && !info.directory);
  EXPECT_EQ(info.size, 3u);
  // The information describes the file the link leads to, with the symlink flag added, so regular
  // and symlink are both set.
  ASSERT_EQ(host.path_info((scratch / "link").c_str(), &info), HostStatus::ok);
  EXPECT_TRUE(info.regular && info.symlink);
  ASSERT_EQ(host.path_info((scratch / "dir").c_str(), &info), HostStatus::ok);
  EXPECT_TRUE(info.directory && !info.regular);
  ASSERT_EQ(host.path_info("/dev/null", &info), HostStatus::ok);
  EXPECT_TRUE(info.char_device);
  EXPECT_EQ(host.path_info((scratch / "none").c_str(), &info), HostStatus::not_found);
  EXPECT_FALSE(info.regular || info.directory || info.symlink);
  // A path that goes on below a regular file cannot name anything and counts as missing, not as an
  // error.
  EXPECT_EQ(host.path_info((scratch / "plain/below").c_str(), &info), HostStatus::not_found);
}

TEST_F(PosixHostTest, DeviceAndInodeNameOneFileUnderEveryName) {
  // What tells a configuration reader that an include is a file it is
  // reading already, whatever name leads to it.
  scratch.file("plain", "abc");
  // Same content and size as "plain", so only its identity can set it apart.
  scratch.file("other", "abc");
  scratch.symlink("plain", "link");
  ASSERT_EQ(::link((scratch / "plain").c_str(), (scratch / "hard").c_str()), 0);
  int handle = -1;
  ASSERT_EQ(host.open_file((scratch / "plain").c_str(), FileAccess::read, FileCreate::existing,
                           FileKind::regular, &handle),
            HostStatus::ok);
  FileInfo open_info;
  ASSERT_EQ(host.file_info(handle, &open_info), HostStatus::ok);
  host.close(handle);
  EXPECT_NE(open_info.inode, 0u);
  for (const char* name : {"plain", "link", "hard", "other"}) {
    FileInfo info;
    ASSERT_EQ(host.path_info((scratch / name).c_str(), &info), HostStatus::ok) << name;
    const bool same = info.device == open_info.device && info.inode == open_info.inode;
    // The two must agree for "plain", "link" and "hard", which lead to one file, and differ for
    // "other".
    EXPECT_EQ(same, std::string(name) != "other") << name;
  }
}

TEST_F(PosixHostTest, LinkTargetFollowsLinksOnly) {
  scratch.directory("real");
  scratch.file("real/area.sqd");
  scratch.symlink("real/area.sqd", "area.sqd");
  char target[4096];
  ASSERT_EQ(host.link_target((scratch / "area.sqd").c_str(), target, sizeof target),
            HostStatus::ok);
  char expected[4096];
  // realpath also resolves links higher up, so the comparison holds even when the scratch
  // directory is itself reached through one.
  ASSERT_NE(::realpath((scratch / "real/area.sqd").c_str(), expected), nullptr);
  EXPECT_STREQ(target, expected);

  std::string plain = scratch / "real/area.sqd";
  ASSERT_EQ(host.link_target(plain.c_str(), target, sizeof target), HostStatus::ok);
  EXPECT_EQ(plain, target);
  // A size equal to the length of the path leaves no room for the terminator. The call has to fail
  // and not return a path that is cut short.
  EXPECT_EQ(host.link_target(plain.c_str(), target, plain.size()), HostStatus::not_found);
}

TEST_F(PosixHostTest, RenameReplacesAndDirectoriesFlush) {
  scratch.file("a.DqS", "new");
  scratch.file("a.SqD", "old");
  ASSERT_EQ(host.rename((scratch / "a.DqS").c_str(), (scratch / "a.SqD").c_str()),
            HostStatus::ok);
  EXPECT_EQ(scratch.content("a.SqD"), "new");
  // The argument is the path of a file, and what is flushed is the directory that holds it. This
  // is why a missing parent directory gives not_found further down.
  EXPECT_EQ(host.sync_directory((scratch / "a.SqD").c_str()), HostStatus::ok);
  EXPECT_EQ(host.sync_directory("a.SqD"), HostStatus::ok);  // the current directory
  EXPECT_EQ(host.sync_directory((scratch / "none/a.SqD").c_str()), HostStatus::not_found);
  EXPECT_EQ(host.remove((scratch / "a.SqD").c_str()), HostStatus::ok);
  EXPECT_EQ(host.remove((scratch / "a.SqD").c_str()), HostStatus::not_found);
}

TEST_F(PosixHostTest, CopyAttributesGivesModeAndOwner) {
  scratch.file("old.sqd");
  scratch.file("new.sqd");
  // An unusual mode, with rights for others but none for the group, so that finding it on the new
  // file shows it was copied.
  ASSERT_EQ(::chmod((scratch / "old.sqd").c_str(), 0604), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    // Giving a file to another user normally takes root, so the owner and group are set and
    // checked only then. The mode is checked in either case.
    ASSERT_EQ(::chown((scratch / "old.sqd").c_str(), 4321, 8765), 0);
  }
  int from = open_ok("old.sqd");
  int to = open_ok("new.sqd", FileAccess::read_write);
  ASSERT_EQ(host.copy_attributes(from, to), HostStatus::ok);
  struct stat st;
  ASSERT_EQ(::fstat(to, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
  host.close(from);
  host.close(to);
}

// ---- clock ----------------------------------------------------------------------

TEST(PosixHostClock, ZoneOffsetIsTakenAtStart) {
  const char* old = ::getenv("TZ");
  // Copied at once, because the setenv below may invalidate the string that getenv returned.
  // Afterwards the old pointer is only compared with null.
  std::string saved = old == nullptr ? "" : old;
  ::setenv("TZ", "XYZ-3", 1);  // three hours east of UTC
  ::tzset();
  int64_t before = 0, now = 0, after = 0;
  {
    PosixHost host;
    ::setenv("TZ", "GMT0", 1);
    host.reread_time_zone();
    // The clock is read before and after the call, so a second that passes in between does not
    // fail the test.
    before = ::time(nullptr);
    now = host.now_local_seconds();
    after = ::time(nullptr);
  }
  if (old == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", saved.c_str(), 1);
  }
  ::tzset();
  EXPECT_GE(now, before + 3 * 3600);
  EXPECT_LE(now, after + 3 * 3600);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The descriptors the process may still open: the soft limit less those
// it holds, so that one more held is one fewer left.
TEST(OpenFileLimit, IsTheSoftLimitLessTheDescriptorsHeld) {
  PosixHost host;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  uint64_t before = 0;
  ASSERT_EQ(host.open_file_limit(&before), HostStatus::ok);
  // Strictly less, because a running test holds at least one descriptor, such as its standard
  // output.
  EXPECT_LT(before, static_cast<uint64_t>(files.rlim_cur));
  const int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  uint64_t after = 0;
  // Not fatal, so that the extra descriptor is closed whatever the status.
  EXPECT_EQ(host.open_file_limit(&after), HostStatus::ok);
  close(held);
  // Written as a sum because the values are unsigned: before - 1 would wrap round if no descriptor
  // were left.
  EXPECT_EQ(after + 1, before);
}

}  // namespace
}  // namespace velmora
