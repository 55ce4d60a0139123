// The damaged-base log (-bFILE): one "\n"-ended line per broken base in
// processing order, under the name the data file has on disk; never
// touched without a broken base; one "Can't write" when it cannot be had.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace velmora::e2e {
namespace {

using testing::file_exists;
using testing::list_dir;
using testing::read_file;
using testing::run_velmora;
using testing::TempDir;

// Sound "alpha", broken "Bad.SQD" (lost frames) and "lost.sqd" (wrong
// count), all in `dir`.
void make_bases(const std::string& dir) {
  ASSERT_TRUE(small_base(3, 1).write_files(dir, "alpha"));
  builder::Base bad = small_base(4, 2);
  bad.orphan(2);
  ASSERT_TRUE(bad.write_files_named(dir, "Bad.SQD", "Bad.SQI"));
  builder::Base count = small_base(5, 3);
  count.set_header_u32(sqbase::num_msg, 6);
  count.set_header_u32(sqbase::high_msg, 6);
  ASSERT_TRUE(count.write_files(dir, "lost"));
}

const std::string kLines = sound_line("alpha", 3, true) + line("Bad", "lost frames, use SQFIX\n") +
                           line("lost", "    5 - must be 6, use SQFIX\n");

TEST(E2eDamageLog, BrokenBasesAreLoggedInOrderUnderTheirNamesOnDisk) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "mail").c_str(), 0755), 0);
  make_bases(dir / "mail");
  const Snapshot before = snapshot(dir / "mail");
  struct Case {
    std::vector<std::string> names;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{"mail/*"}, "mail/Bad.SQD\nmail/lost.sqd\n"},
      {{"mail/lost.SQD", "mail/BAD", "mail/alpha"}, "mail/Bad.SQD\nmail/lost.sqd\n"},
      {{dir / "mail/*.sqd"}, dir / "mail/Bad.SQD\n" + dir / "mail/lost.sqd\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-t", "-q", "-bdamage.log"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    RunResult r = run_velmora(args, dir.path());
    EXPECT_EQ(r.output, run_output(kLines, "2 broken bases\n")) << c.names[0];
    EXPECT_EQ(r.exit_code, 2) << c.names[0];
    EXPECT_EQ(read_file(dir / "damage.log"), c.log) << c.names[0];
    ::unlink((dir / "damage.log").c_str());
  }
  EXPECT_EQ(snapshot(dir / "mail"), before);
}

TEST(E2eDamageLog, WithoutABrokenBaseTheLogIsNeitherCreatedNorChanged) {
  TempDir dir;
  ASSERT_TRUE(small_base(3, 1).write_files(dir.path(), "alpha"));
  RunResult r = run_velmora({"-t", "-q", "-bnew.log", "alpha"}, dir.path());
  EXPECT_EQ(r.output, run_output(sound_line("alpha", 3, true)));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(file_exists(dir / "new.log"));

  testing::write_file(dir / "old.log", "earlier/run.SqD\n");
  ::chmod((dir / "old.log").c_str(), 0600);
  struct stat st_before;
  ASSERT_EQ(::stat((dir / "old.log").c_str(), &st_before), 0);
  r = run_velmora({"-t", "-q", "-bold.log", "alpha", "missing"}, dir.path());
  EXPECT_EQ(r.output, run_output("missing.SqD not found\n" + sound_line("alpha", 3, true)));
  EXPECT_EQ(read_file(dir / "old.log"), "earlier/run.SqD\n");
  struct stat st_after;
  ASSERT_EQ(::stat((dir / "old.log").c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  EXPECT_EQ(st_after.st_mode, st_before.st_mode);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"alpha.sqd", "alpha.sqi", "old.log"}));
}

TEST(E2eDamageLog, AnExistingLogIsEmptiedByTheFirstBrokenBase) {
  TempDir dir;
  make_bases(dir.path());
  testing::write_file(dir / "damage.log",
                      std::string(5000, 'z') + "\nan/older/base.SqD\n");
  RunResult r = run_velmora({"-t", "-q", "-bdamage.log", "*"}, dir.path());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(read_file(dir / "damage.log"), "Bad.SQD\nlost.sqd\n");
}

TEST(E2eDamageLog, ALogThatCannotBeWrittenIsReportedOnceAndTheRunGoesOn) {
  TempDir dir;
  make_bases(dir.path());
  ASSERT_EQ(::mkdir((dir / "adir").c_str(), 0755), 0);
  const Snapshot before = snapshot(dir.path());
  for (const std::string log : {"adir", "nodir/damage.log", ""}) {
    // The file after a blank, so that an empty name can be given too.
    RunResult r = run_velmora({"-t", "-q", "-b", log, "*"}, dir.path());
    // The message comes when the first broken base wants its line written.
    EXPECT_EQ(r.output, run_output(sound_line("alpha", 3, true) +
                                       line("Bad", "lost frames, use SQFIX\n") +
                                       "Can't write " + log + "\n" +
                                       line("lost", "    5 - must be 6, use SQFIX\n"),
                                   "2 broken bases\n"))
        << log;
    EXPECT_EQ(r.exit_code, 2) << log;
    EXPECT_EQ(snapshot(dir.path()), before) << log;
    EXPECT_EQ(list_dir(dir / "adir"), std::vector<std::string>{}) << log;
    EXPECT_FALSE(file_exists(dir / "nodir")) << log;
  }
}

TEST(E2eDamageLog, ALogHeldLockedByAnotherProgramIsLeftAsItIs) {
  TempDir dir;
  make_bases(dir.path());
  const std::string content = "kept/by/other.SqD\n";
  testing::write_file(dir / "damage.log", content);
  {
    FileHolder holder(dir / "damage.log", FileHolder::Mode::write_lock, 0, 0);
    ASSERT_TRUE(holder.holding());
    RunResult r = run_velmora({"-t", "-q", "-bdamage.log", "*"}, dir.path());
    EXPECT_EQ(r.output, run_output(sound_line("alpha", 3, true) +
                                       line("Bad", "lost frames, use SQFIX\n") +
                                       "Can't write damage.log\n" +
                                       line("lost", "    5 - must be 6, use SQFIX\n"),
                                   "2 broken bases\n"));
    EXPECT_EQ(r.exit_code, 2);
  }
  EXPECT_EQ(read_file(dir / "damage.log"), content);
}

// ---- Where the log goes ------------------------------------------------------------

// The lines of make_bases' run with each broken base's record behind its
// status line, as they stand when the records go out with the output.
const std::string kLinesWithRecords = sound_line("alpha", 3, true) +
                                      line("Bad", "lost frames, use SQFIX\n") + "Bad.SQD\n" +
                                      line("lost", "    5 - must be 6, use SQFIX\n") +
                                      "lost.sqd\n";

// Points standard output (and with `errors_too` standard error) of the
// child at `path`, appended to or emptied as the shell's ">>" and ">" do.
bool redirect(const char* path, bool append, bool output, bool errors) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return false;
  return (!output || ::dup2(fd, 1) == 1) && (!errors || ::dup2(fd, 2) == 2);
}

TEST(E2eDamageLog, TheRunsOwnOutputIsNeverEmptiedAndTheRecordsStandAmongItsLines) {
  struct Case {
    const char* name;
    bool append;           // ">>" (else ">")
    bool output, errors;   // which of the two streams go to velmora.log
    std::string log;       // the -b argument
    std::string file;      // velmora.log afterwards
    std::string piped;     // what the streams left on the pipe show
  };
  const std::string earlier = "an earlier night's lines\n";
  const std::string run = run_output(kLinesWithRecords, "2 broken bases\n");
  const std::vector<Case> cases = {
      {">>velmora.log 2>&1, -b/dev/stderr", true, true, true, "/dev/stderr", earlier + run, ""},
      {">velmora.log 2>&1, -b/dev/stderr", false, true, true, "/dev/stderr", run, ""},
      {">>velmora.log, -b/dev/stdout", true, true, false, "/dev/stdout", earlier + run, ""},
      {">>velmora.log, -b with the log's own name", true, true, false, "velmora.log",
       earlier + run, ""},
      {">>velmora.log, -b a hard link to it", true, true, false, "hard.log", earlier + run, ""},
      {">>velmora.log, -b a symbolic link to it", true, true, false, "soft.log", earlier + run,
       ""},
      // Standard error alone: its file is appended to, the output goes on.
      {"2>>velmora.log, -b/dev/stderr", true, false, true, "/dev/stderr",
       earlier + "Bad.SQD\nlost.sqd\n", run_output(kLines, "2 broken bases\n")},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_bases(dir.path());
    testing::write_file(dir / "velmora.log", earlier);
    ASSERT_EQ(::link((dir / "velmora.log").c_str(), (dir / "hard.log").c_str()), 0);
    ASSERT_EQ(::symlink("velmora.log", (dir / "soft.log").c_str()), 0);
    const RunResult r =
        run_velmora({"-t", "-q", "-b" + c.log, "*"}, ChildSetup{.directory = dir.path(), .prepare = [&c] {
                      return redirect("velmora.log", c.append, c.output, c.errors);
                    }});
    EXPECT_EQ(r.exit_code, 2) << c.name;
    EXPECT_EQ(read_file(dir / "velmora.log"), c.file) << c.name;
    EXPECT_EQ(r.output, c.piped) << c.name;
  }
}

TEST(E2eDamageLog, ALogThatTakesNoRecordWholeIsReportedOnce) {
  struct Case {
    const char* name;
    std::string log;
    rlim_t size_limit;  // 0: none
    std::string file;   // what damage.log holds afterwards
    std::string body;   // the lines of the run
  };
  const std::string bad = line("Bad", "lost frames, use SQFIX\n");
  const std::string lost = line("lost", "    5 - must be 6, use SQFIX\n");
  const std::string alpha = sound_line("alpha", 3, true);
  const std::vector<Case> cases = {
      {"a device that is always full", "/dev/full", 0, "",
       alpha + bad + "Can't write /dev/full\n" + lost},
      // A limit of 16 bytes: the first record goes, the second stops half
      // way, as on a file system that has run full.
      {"a file that runs full", "damage.log", 16, "Bad.SQD\nlost.sqd",
       alpha + bad + lost + "Can't write damage.log\n"},
      {"a device that takes everything", "/dev/null", 0, "", kLines},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_bases(dir.path());
    const rlim_t limit = c.size_limit;
    const RunResult r =
        run_velmora({"-t", "-q", "-b" + c.log, "*"}, ChildSetup{.directory = dir.path(), .prepare = [limit] {
                      const struct rlimit size {limit, limit};
                      return limit == 0 || ::setrlimit(RLIMIT_FSIZE, &size) == 0;
                    }});
    EXPECT_EQ(r.output, run_output(c.body, "2 broken bases\n")) << c.name;
    EXPECT_EQ(r.exit_code, 2) << c.name;
    if (c.log == "damage.log") {
      EXPECT_EQ(read_file(dir / "damage.log"), c.file) << c.name;
    }
  }
}

// A loop device on an image file of its own, detached at the end.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    FILE* pipe = ::popen(("losetup -f --show '" + image + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return;
    char name[64] = {};
    if (std::fgets(name, sizeof name, pipe) != nullptr) device_ = name;
    ::pclose(pipe);
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
  }
  ~LoopDevice() {
    if (!device_.empty()) (void)std::system(("losetup -d '" + device_ + "'").c_str());
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

TEST(E2eDamageLog, ALogNamedByADiskIsNeverWritten) {
  // A slip of "-b/dev/sd..." as root would put the record over the start
  // of a disk: its partition table or its file system.
  TempDir dir;
  make_bases(dir.path());
  const std::string image = dir / "disk.img";
  testing::write_file(image, std::string(1 << 20, '\0'));
  const LoopDevice disk(image);
  if (disk.device().empty()) GTEST_SKIP() << "no loop device here";
  const RunResult r = run_velmora({"-t", "-q", "-b" + disk.device(), "*"}, dir.path());
  EXPECT_EQ(r.output, run_output(sound_line("alpha", 3, true) +
                                     line("Bad", "lost frames, use SQFIX\n") + "Can't write " +
                                     disk.device() + "\n" +
                                     line("lost", "    5 - must be 6, use SQFIX\n"),
                                 "2 broken bases\n"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(read_file(image) == std::string(1 << 20, '\0')) << "the disk was written";
}

// ---- A log that would write over a base ---------------------------------------------

// A sound base "one" that a pack would change, and two damaged ones, "two"
// and "zed", in `dir`.
void make_packing_bases(const std::string& dir) {
  ASSERT_TRUE(base_with_free_frame(6, 1).write_files(dir, "one"));
  for (const char* stem : {"two", "zed"}) {
    builder::Base lost = small_base(5, stem[0]);
    lost.orphan(2);
    ASSERT_TRUE(lost.write_files(dir, stem));
  }
}

TEST(E2eDamageLog, ALogThatWouldWriteOverABaseOrAConfigurationIsNeverOpened) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // with the log named as "-bLOG"
    std::string log;                // the log as the message names it
    std::string body;               // the status lines and the message
    void (*prepare)(const std::string& dir);  // null: nothing
  };
  const std::string two = line("two", "lost frames, use SQFIX\n");
  const std::string zed = line("zed", "lost frames, use SQFIX\n");
  auto lines = [&](const std::string& log) { return two + "Can't write " + log + "\n" + zed; };
  const std::vector<Case> cases = {
      // By the name: a base's, its temporary files' and kept damaged
      // files' endings, in any case, whether a file stands there or not.
      {"a base that is not listed", {"-q", "-bone.sqd", "two", "zed"}, "one.sqd", "", nullptr},
      {"the data file of a listed base", {"-q", "-btwo.sqd", "two", "zed"}, "two.sqd", "", nullptr},
      {"an index", {"-q", "-bone.sqi", "two", "zed"}, "one.sqi", "", nullptr},
      {"an index in another case", {"-q", "-bONE.SQI", "two", "zed"}, "ONE.SQI", "", nullptr},
      {"a name after a blank", {"-qb", "two.sqd", "two", "zed"}, "two.sqd", "", nullptr},
      {"a temporary file", {"-q", "-btwo.DqS", "two", "zed"}, "two.DqS", "", nullptr},
      {"a temporary index", {"-q", "-bzed.IQS", "two", "zed"}, "zed.IQS", "", nullptr},
      {"a rebuilt index's temporary file", {"-q", "-bzed.iqr", "two", "zed"}, "zed.iqr", "",
       nullptr},
      {"a new data file", {"-q", "-bnew.sqd", "two", "zed"}, "new.sqd", "", nullptr},
      {"a kept damaged file", {"-q", "-btwo.damaged", "two", "zed"}, "two.damaged", "", nullptr},
      {"a numbered kept damaged file", {"-q", "-btwo.Damaged.12", "two", "zed"}, "two.Damaged.12",
       "", nullptr},
      // By what the name leads to.
      {"a symbolic link to a base that is not listed", {"-q", "-blink.log", "two", "zed"},
       "link.log", "",
       [](const std::string& dir) {
         ASSERT_EQ(::symlink("one.sqd", (dir + "/link.log").c_str()), 0);
       }},
      {"a symbolic link to a listed base's index", {"-q", "-blink.log", "two", "zed"}, "link.log",
       "",
       [](const std::string& dir) {
         ASSERT_EQ(::symlink("zed.sqi", (dir + "/link.log").c_str()), 0);
       }},
      {"a hard link to a listed base's data file", {"-q", "-bhard.log", "two", "zed"}, "hard.log",
       "",
       [](const std::string& dir) {
         ASSERT_EQ(::link((dir + "/two.sqd").c_str(), (dir + "/hard.log").c_str()), 0);
       }},
      {"a hard link to a listed base's index", {"-q", "-bhard.log", "two", "zed"}, "hard.log", "",
       [](const std::string& dir) {
         ASSERT_EQ(::link((dir + "/zed.sqi").c_str(), (dir + "/hard.log").c_str()), 0);
       }},
      {"a listed base named without its ending", {"-q", "-bhard.log", "ZED", "two"}, "hard.log",
       "",
       [](const std::string& dir) {
         ASSERT_EQ(::link((dir + "/zed.sqd").c_str(), (dir + "/hard.log").c_str()), 0);
       }},
      // The configuration the run read: the main file and an include.
      {"the squish.cfg file", {"-q", "-bsquish.cfg", "squish.cfg"}, "squish.cfg", "",
       [](const std::string& dir) {
         testing::write_file(dir + "/squish.cfg", "EchoArea TWO two -$\nEchoArea ZED zed -$\n");
       }},
      {"the areas.bbs list", {"-q", "-bareas.bbs", "-f", "areas.bbs"}, "areas.bbs", "",
       [](const std::string& dir) { testing::write_file(dir + "/areas.bbs", "$two\n$zed\n"); }},
      {"the fidoconfig file", {"-q", "-bconfig", "-c", "./config"}, "config", "",
       [](const std::string& dir) {
         testing::write_file(dir + "/config", "EchoArea TWO ./two -b Squish\ninclude areas\n");
         testing::write_file(dir + "/areas", "EchoArea ZED ./zed -b Squish\n");
       }},
      {"a fidoconfig include", {"-q", "-bareas", "-c", "./config"}, "areas", "",
       [](const std::string& dir) {
         testing::write_file(dir + "/config", "EchoArea TWO ./two -b Squish\ninclude areas\n");
         testing::write_file(dir + "/areas", "EchoArea ZED ./zed -b Squish\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    make_packing_bases(dir.path());
    if (c.prepare != nullptr) c.prepare(dir.path());
    const Snapshot before = snapshot(dir.path());
    const RunResult r = run_velmora(c.args, dir.path());
    // Said once, at the first damaged base; the run goes on without a log.
    EXPECT_EQ(r.output, run_output(lines(c.log), "2 broken bases\n"));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(E2eDamageLog, ALogBesideTheBasesIsWrittenAsUsual) {
  // Names near the guarded ones, and a base not in the list, are no base's
  // file: the log is written.
  for (const std::string log : {"two.sqd.log", "damaged", "two.damaged.", "two.damaged.x",
                                "two.sq", "sqd"}) {
    SCOPED_TRACE(log);
    TempDir dir;
    make_packing_bases(dir.path());
    const RunResult r = run_velmora({"-t", "-q", "-b" + log, "two", "zed"}, dir.path());
    EXPECT_EQ(r.output, run_output(line("two", "lost frames, use SQFIX\n") +
                                       line("zed", "lost frames, use SQFIX\n"),
                                   "2 broken bases\n"));
    EXPECT_EQ(read_file(dir / log), "two.sqd\nzed.sqd\n");
  }
}

TEST(E2eDamageLog, NoLogIsWrittenWithoutTheOption) {
  TempDir dir;
  make_bases(dir.path());
  const Snapshot before = snapshot(dir.path());
  RunResult r = run_velmora({"-t", "-q", "*"}, dir.path());
  EXPECT_EQ(r.output, run_output(kLines, "2 broken bases\n"));
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_EQ(list_dir(dir.path()).size(), 6u);
}

}  // namespace
}  // namespace velmora::e2e
