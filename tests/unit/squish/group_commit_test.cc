// Bases packed in a group, driven through enter_base and finish_group: when
// the group is committed (before a base that is a waiting base's file
// through a link, once its temporary files have grown large, once as many
// bases wait as the descriptors allow), which directories its commit
// flushes, how a failed flush counts for the bases after it, and what of a
// base whose commit stops early, seen in the host's calls, the status
// lines and the files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::list_dir;
using velmora::testing::read_file;

uint64_t file_size(const std::string& path) { return read_file(path).size(); }

class GroupCommitTest : public EngineTest, public BaseEndSink {
 protected:
  GroupCommitTest() {
    options.check_only = false;
    options.quiet = true;
    options.group_commit = true;
    limits_from_header = false;
    // The engine decides on its group when it is made.
    destroy_engine(host, engine);
    engine = make_engine(host, options, buffers, totals);
    // As the run does: the kernel tells a lease holder by SIGIO that an
    // open of its file waits, which would end the test.
    sigio_before = std::signal(SIGIO, SIG_IGN);
    spare_the_disk();
  }

  // The flush of a whole file system is the test's, never the real disk's
  // (which holds other programs' data too); the files' own flushes are real.
  void spare_the_disk() { host.fail_from(HostOp::sync_file_system, 1, HostStatus::ok); }

  ~GroupCommitTest() override { std::signal(SIGIO, sigio_before); }

  void base_ended(char* path, BaseOutcome outcome) override {
    ended.emplace_back(path, outcome);
  }

  // Hands the base whose data file is `path` (as it is spelled) to the
  // group; the name stays for as long as the group may hold it.
  void enter(const std::string& path) {
    names.push_back(std::make_unique<std::string>(path));
    names.back()->resize(path.size() + kPathCapacity, '\0');
    char* name = names.back()->data();
    enter_base(*engine, BaseName{name, name}, PurgeLimits{0, 0, 0, false}, false, *this);
  }

  // Ends the group; nothing may be left open.
  void finish() {
    finish_group(*engine);
    EXPECT_EQ(host.open_handles(), 0u);
  }

  // The position in the log of the first call of `op` on `path` (for a
  // rename: to `path`); the log's size when there is none.
  size_t first_call(HostOp op, const std::string& path) const {
    for (size_t i = 0; i < host.log.size(); ++i) {
      const HostCall& call = host.log[i];
      if (call.op == op && (op == HostOp::rename ? call.path_b : call.path) == path) {
        return i;
      }
    }
    return host.log.size();
  }

  // Whether this file system lets the run take a lease, without which no
  // writer is told to wait.
  bool leases_here() {
    dir.file("probe");
    int handle = -1;
    if (real.open_file(at("probe").c_str(), FileAccess::read_write, FileCreate::existing,
                       FileKind::regular, &handle) != HostStatus::ok) {
      return false;
    }
    const bool leased = real.lease(handle, LockKind::exclusive) == HostStatus::ok;
    real.close(handle);
    (void)::unlink(at("probe").c_str());
    return leased;
  }

  // The quiet line of a base of `count` messages, none dropped, that packs,
  // up to the flush of its temporary files.
  static std::string written(const std::string& name, uint32_t count) {
    char kept[32];
    std::snprintf(kept, sizeof kept, "\b> %5u: SQD ", count);
    return name_field(name) + count_field(count) + kept + "done - SQI ";
  }

  // The same line once the temporary files are flushed, up to the end its
  // commit gives it.
  static std::string packing(const std::string& name, uint32_t count) {
    return written(name, count) + "done: ";
  }

  // The end of a packed base's line.
  static std::string sizes(uint64_t old_size, uint64_t new_size) {
    char text[96];
    std::snprintf(text, sizeof text, "%4lluK -> %4lluK (%llu%%)\n",
                  static_cast<unsigned long long>(old_size >> 10),
                  static_cast<unsigned long long>(new_size >> 10),
                  static_cast<unsigned long long>(new_size * 100 / old_size));
    return text;
  }

  std::vector<std::pair<std::string, BaseOutcome>> ended;
  std::vector<std::unique_ptr<std::string>> names;
  void (*sigio_before)(int) = SIG_DFL;
};

using Ends = std::vector<std::pair<std::string, BaseOutcome>>;

// A waiting base holds its data file with a lease and a lock until the
// group is committed. A later listed name that leads to the same file, a
// hard-linked snapshot elsewhere or a symbolic link beside it, is opened
// only once the group before it is committed: it is neither refused nor
// made to wait, and the first base's commit is not taken for one a writer
// waits for.
TEST_F(GroupCommitTest, ANameThatIsAWaitingBasesFileIsOpenedOnlyOnceTheGroupIsCommitted) {
  dir.directory("snap");
  const b::Base base = b::layout(plan_with_free_frame(5, 41));
  const std::string area = put(base);
  const uint64_t old_size = file_size(area) + file_size(at("area.sqi"));
  struct Case {
    const char* what;
    std::string second;  // the second name of the file, as listed
    BaseOutcome outcome;  // packed: a hard link; unchanged: a symbolic link
  };
  const Case cases[] = {
      {"a hard-linked snapshot", at("snap/area.sqd"), BaseOutcome::packed},
      {"a symbolic link beside it", at("link.sqd"), BaseOutcome::unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"area.sqd", "area.sqi", "snap/area.sqd", "snap/area.sqi",
                             "link.sqd", "link.sqi"}) {
      (void)::unlink(at(name).c_str());
    }
    ASSERT_TRUE(base.write_files(dir.path(), "area"));
    for (const char* ending : {".sqd", ".sqi"}) {
      const std::string second = c.second.substr(0, c.second.size() - 4) + ending;
      const std::string first = at(std::string("area") + ending);
      if (c.outcome == BaseOutcome::packed) {
        ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
      } else {
        ASSERT_EQ(::symlink(first.c_str(), second.c_str()), 0);
      }
    }
    ended.clear();
    host.clear_console();
    host.log.clear();
    host.set_recording(true);
    enter(area);
    enter(c.second);
    finish();
    host.set_recording(false);

    const uint64_t new_size = file_size(area) + file_size(at("area.sqi"));
    const std::string first_line = packing("area", 5) + sizes(old_size, new_size);
    const std::string second_line = c.outcome == BaseOutcome::packed
                                        ? first_line
                                        : name_field("link") + count_field(5) + "ok   \n";
    EXPECT_EQ(host.console(), first_line + second_line);
    EXPECT_EQ(ended, (Ends{{area, BaseOutcome::packed}, {c.second, c.outcome}}));
    EXPECT_LT(first_call(HostOp::rename, area), first_call(HostOp::open_file, c.second))
        << "the second name was opened before the first base was committed";
    if (c.outcome == BaseOutcome::packed) {
      EXPECT_TRUE(read_file(c.second) == read_file(area)) << "the snapshot packs alike";
    }
  }
}

// The bases wait until their temporary files reach 8 MB: the group is
// committed as soon as the bases waiting add up to that, before the next
// base is opened; the next group counts from nothing.
// A base given to process_base on an engine that packs in groups commits
// alone, after the bases that wait: their leases never hold its open back.
TEST_F(GroupCommitTest, ABaseGivenAloneCommitsAfterTheWaitingOnes) {
  const b::Base base = b::layout(plan_with_free_frame(5, 43));
  ASSERT_TRUE(base.write_files(dir.path(), "a"));
  ASSERT_TRUE(base.write_files(dir.path(), "b"));
  host.set_recording(true);
  enter(at("a.sqd"));
  EXPECT_TRUE(ended.empty()) << "a waits in the group";
  std::string b_path = at("b.sqd");
  b_path.resize(b_path.size() + kPathCapacity, '\0');
  const BaseOutcome alone = process_base(*engine, BaseName{b_path.c_str(), b_path.data()},
                                         PurgeLimits{0, 0, 0, false}, false);
  EXPECT_EQ(alone, BaseOutcome::packed);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].second, BaseOutcome::packed);
  EXPECT_LT(first_call(HostOp::rename, at("a.sqd")), first_call(HostOp::open_file, at("b.sqd")));
  finish();
}

TEST_F(GroupCommitTest, AGroupWhoseTemporaryFilesReachEightMegabytesIsCommittedBeforeTheNext) {
  // Two bases of about 5 MB each, and two small ones.
  for (const char* stem : {"a", "b"}) {
    b::BasePlan plan;
    for (uint64_t i = 0; i < 25; ++i) {
      b::Frame frame;
      frame.msg = b::api_message(i + 7, 200000, 0);
      plan.frames.push_back(frame);
    }
    plan.frames[1].kind = b::FrameKind::free;
    put(b::layout(plan), stem);
  }
  put(b::layout(plan_with_free_frame(3, 5)), "c");
  put(b::layout(plan_with_free_frame(3, 6)), "d");
  // The flushes are the test's, not the disk's.
  host.fail_from(HostOp::sync, 1, HostStatus::ok);
  host.fail_from(HostOp::sync_directory, 1, HostStatus::ok);
  host.set_recording(true);
  for (const char* stem : {"a", "b", "c", "d"}) enter(at(std::string(stem) + ".sqd"));
  finish();
  host.set_recording(false);

  EXPECT_EQ(ended, (Ends{{at("a.sqd"), BaseOutcome::packed},
                         {at("b.sqd"), BaseOutcome::packed},
                         {at("c.sqd"), BaseOutcome::packed},
                         {at("d.sqd"), BaseOutcome::packed}}));
  ASSERT_GT(file_size(at("a.sqd")) + file_size(at("b.sqd")), uint64_t{9} << 20);
  auto opened = [this](const char* stem) {
    return first_call(HostOp::open_file, at(std::string(stem) + ".sqd"));
  };
  auto renamed = [this](const char* stem) {
    return first_call(HostOp::rename, at(std::string(stem) + ".sqd"));
  };
  EXPECT_LT(opened("b"), renamed("a")) << "a base of 5 MB was committed without waiting";
  EXPECT_LT(renamed("a"), renamed("b"));
  EXPECT_LT(renamed("b"), opened("c"))
      << "the next base was opened before the group of 10 MB was committed";
  EXPECT_LT(opened("d"), renamed("c")) << "a small base was committed without waiting";
}

// The bases that wait at once, four descriptors each, fit the descriptors
// the process may open, less 32 kept for the base in hand and the run:
// with about 62 free, six wait, and the seventh is opened once they are
// committed.
TEST_F(GroupCommitTest, AsManyBasesWaitAsTheDescriptorsLeftAllow) {
  // The descriptors open now, as the engine counts them.
  uint64_t open_now = 0;
  for (const std::string& name : list_dir("/proc/self/fd")) {
    if (name[0] != '.') ++open_now;
  }
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = open_now + 62;
  ASSERT_LE(tight.rlim_cur, before.rlim_max);
  destroy_engine(host, engine);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  engine = make_engine(host, options, buffers, totals);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_NE(engine, nullptr);

  const std::vector<std::string> stems = {"b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8"};
  for (size_t i = 0; i < stems.size(); ++i) put(b::layout(plan_with_free_frame(3, 20 + i)), stems[i]);
  host.fail_from(HostOp::sync, 1, HostStatus::ok);
  host.fail_from(HostOp::sync_directory, 1, HostStatus::ok);
  host.set_recording(true);
  for (const std::string& stem : stems) enter(at(stem + ".sqd"));
  finish();
  host.set_recording(false);

  ASSERT_EQ(ended.size(), stems.size());
  for (const auto& [path, outcome] : ended) EXPECT_EQ(outcome, BaseOutcome::packed) << path;
  EXPECT_LT(first_call(HostOp::open_file, at("b6.sqd")), first_call(HostOp::rename, at("b1.sqd")))
      << "fewer than six bases waited";
  EXPECT_LT(first_call(HostOp::rename, at("b6.sqd")), first_call(HostOp::open_file, at("b7.sqd")))
      << "more than six bases waited";
}

// Where a group's renamed files stand, and which of their directories a
// flush is to make durable.
enum class Layout {
  together,         // every file in one directory
  index_elsewhere,  // each index a symbolic link into the directory idx
};

// Two bases, a and b, for the commit's calls on their files.
class GroupFlushTest : public GroupCommitTest {
 protected:
  GroupFlushTest() { dir.directory("idx"); }

  // Writes the bases in `layout` and keeps their sizes.
  void put_bases(Layout layout) {
    const b::Base bases[] = {b::layout(plan_with_free_frame(4, 11)),
                             b::layout(plan_with_free_frame(6, 12))};
    for (size_t i = 0; i < 2; ++i) {
      const std::string stem = kStems[i];
      for (const std::string& name : {stem + ".sqi", "idx/" + stem + ".sqi"}) {
        (void)::unlink(at(name).c_str());
      }
      put(bases[i], stem);
      if (layout == Layout::index_elsewhere) {
        ASSERT_EQ(::rename(at(stem + ".sqi").c_str(), at("idx/" + stem + ".sqi").c_str()), 0);
        ASSERT_EQ(::symlink(at("idx/" + stem + ".sqi").c_str(), at(stem + ".sqi").c_str()), 0);
      }
      old_sizes[i] = file_size(at(stem + ".sqd")) + file_size(at(stem + ".sqi"));
    }
  }

  // Packs the two bases in one group, with `calls` taking the directory
  // flushes, the renames and the cuts of a data file to 0 bytes, in order,
  // by their paths in the scratch directory.
  void pack_both() {
    calls.clear();
    const std::string prefix = dir.path() + "/";
    auto shown = [prefix](const std::string& path) {
      return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
    };
    host.observe([this, shown](const HostCall& call) {
      if (call.done) return;
      if (call.op == HostOp::sync_directory) calls.push_back("flush " + shown(call.path));
      if (call.op == HostOp::rename) {
        calls.push_back("rename " + shown(call.path) + " " + shown(call.path_b));
      }
      if (call.op == HostOp::set_length && call.path.ends_with(".sqd") && call.offset == 0) {
        calls.push_back("cut " + shown(call.path));
      }
    });
    ended.clear();
    host.clear_console();
    enter(at("a.sqd"));
    enter(at("b.sqd"));
    finish();
    host.observe(nullptr);
    host.clear_faults();
    spare_the_disk();
  }

  // The two lines, each ended with its sizes when `packed`, else with a
  // failed directory flush.
  std::string lines(bool packed) const {
    std::string text;
    for (size_t i = 0; i < 2; ++i) {
      const std::string stem = kStems[i];
      const uint64_t new_size = file_size(at(stem + ".sqd")) + file_size(at(stem + ".sqi"));
      text += packing(stem, i == 0 ? 4 : 6) +
              (packed ? sizes(old_sizes[i], new_size) : "flush error, next run finishes it\n");
    }
    return text;
  }

  static constexpr const char* kStems[] = {"a", "b"};
  uint64_t old_sizes[2] = {0, 0};
  std::vector<std::string> calls;
};

// The commit flushes each directory a temporary file stands in once for the
// group before any rename, so that the temporary names last, and each
// directory a renamed file stands in once after the renames: the data
// files' and, where the indexes stand elsewhere, theirs. Each base's
// nameless old data file is cut right after its own renames. A flush after
// the renames that fails counts for every base with a file in that
// directory, which is then told that the next run finishes it.
TEST_F(GroupFlushTest, EachDirectoryOfAGroupIsFlushedOnceAndAFailedFlushCountsForEveryBaseInIt) {
  struct Case {
    const char* what;
    Layout layout;
    const char* failing;  // the directory flush that fails (for the file named)
    std::vector<std::string> flushes;  // before the renames, and again after them
  };
  const Case cases[] = {
      {"one directory", Layout::together, nullptr, {"flush a.sqd"}},
      {"its flush fails", Layout::together, "a.sqd", {"flush a.sqd"}},
      {"indexes elsewhere", Layout::index_elsewhere, nullptr, {"flush a.sqd", "flush idx/a.sqi"}},
      {"the flush of the indexes' directory fails", Layout::index_elsewhere, "idx/a.sqi",
       {"flush a.sqd", "flush idx/a.sqi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_bases(c.layout);
    if (c.failing != nullptr) {
      // The flush after the renames: the one before them goes through.
      host.fail_on_path(HostOp::sync_directory, std::string("/") + c.failing, 2,
                        HostStatus::error);
    }
    pack_both();

    const std::string index_at = c.layout == Layout::together ? "" : "idx/";
    std::vector<std::string> want = c.flushes;
    for (const char* stem : kStems) {
      want.push_back(std::string("rename ") + stem + ".DqS " + stem + ".sqd");
      want.push_back("rename " + index_at + stem + ".IqS " + index_at + stem + ".sqi");
      want.push_back(std::string("cut ") + stem + ".sqd");
    }
    want.insert(want.end(), c.flushes.begin(), c.flushes.end());
    EXPECT_EQ(calls, want);
    const bool packed = c.failing == nullptr;
    EXPECT_EQ(host.console(), lines(packed));
    const BaseOutcome outcome = packed ? BaseOutcome::packed : BaseOutcome::broken;
    EXPECT_EQ(ended, (Ends{{at("a.sqd"), outcome}, {at("b.sqd"), outcome}}));
    // Renamed either way: no temporary file is left.
    const std::vector<std::string> indexes = {"a.sqi", "b.sqi"};
    EXPECT_EQ(list_dir(at("idx")),
              c.layout == Layout::together ? std::vector<std::string>{} : indexes);
    EXPECT_EQ(list_dir(dir.path()),
              (std::vector<std::string>{"a.sqd", "a.sqi", "b.sqd", "b.sqi", "idx"}));
  }
}

// A base of the group whose commit stops before its renames, because its
// temporary files cannot be flushed or its first rename fails, ends as it
// would alone: its line says so and its files stay as they were. The
// others are committed, each directory flushed for a base that was renamed
// into it.
TEST_F(GroupFlushTest, ABaseWhoseCommitStopsBeforeItsRenamesIsLeftAsItWasAndTheOthersCommit) {
  struct Case {
    const char* what;
    HostOp op;           // fails for a's temporary data file
    std::string line_a;  // how a's line ends after its data file is written
    std::vector<std::string> calls;
  };
  const std::vector<std::string> b_committed = {"rename b.DqS b.sqd", "rename b.IqS b.sqi",
                                                "cut b.sqd", "flush b.sqd"};
  // The temporary names are flushed first, through the first base that
  // takes part.
  std::vector<std::string> after_failed_flush = {"flush b.sqd"};
  after_failed_flush.insert(after_failed_flush.end(), b_committed.begin(), b_committed.end());
  std::vector<std::string> after_failed_rename = {"flush a.sqd", "rename a.DqS a.sqd"};
  after_failed_rename.insert(after_failed_rename.end(), b_committed.begin(), b_committed.end());
  const Case cases[] = {
      {"its flush fails", HostOp::sync, "flush error\n", after_failed_flush},
      {"its first rename fails", HostOp::rename, "done: rename error\n", after_failed_rename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_bases(Layout::together);
    const std::string data_a = read_file(at("a.sqd"));
    const std::string index_a = read_file(at("a.sqi"));
    host.clear_faults();
    // A file system that cannot report its failures has each file flushed
    // by itself.
    host.fail(HostOp::sync_file_system, 1, HostStatus::unsupported);
    host.fail_on_path(c.op, "a.DqS", 1, HostStatus::error);
    pack_both();
    EXPECT_EQ(calls, c.calls);
    const uint64_t new_b = file_size(at("b.sqd")) + file_size(at("b.sqi"));
    EXPECT_EQ(host.console(),
              written("a", 4) + c.line_a + packing("b", 6) + sizes(old_sizes[1], new_b));
    EXPECT_EQ(ended,
              (Ends{{at("a.sqd"), BaseOutcome::broken}, {at("b.sqd"), BaseOutcome::packed}}));
    EXPECT_TRUE(read_file(at("a.sqd")) == data_a && read_file(at("a.sqi")) == index_a);
    EXPECT_EQ(list_dir(dir.path()),
              (std::vector<std::string>{"a.sqd", "a.sqi", "b.sqd", "b.sqi", "idx"}));
  }
}

// Before a waiting writer is cut off the old data file, both directories
// of the base, its data file's and its index's, are flushed, so that the
// temporary names that now hold the base last.
TEST_F(GroupFlushTest, BothDirectoriesOfABaseAreFlushedBeforeAWaitingWriterIsCutOff) {
  if (!leases_here()) GTEST_SKIP() << "no leases here, so no writer is told to wait";
  put_bases(Layout::index_elsewhere);
  host.script_lease_waiter(".sqd", LeaseWaiter::writer);
  pack_both();
  EXPECT_EQ(host.console(), lines(true));
  for (const char* stem : kStems) {
    SCOPED_TRACE(stem);
    // The directories flushed before the base's first cut.
    const std::string cut = std::string("cut ") + stem + ".sqd";
    bool data_directory = false;
    bool index_directory = false;
    bool cut_seen = false;
    for (const std::string& call : calls) {
      if (call == cut) {
        cut_seen = true;
        break;
      }
      if (!call.starts_with("flush ")) continue;
      (call.starts_with("flush idx/") ? index_directory : data_directory) = true;
    }
    EXPECT_TRUE(cut_seen);
    EXPECT_TRUE(data_directory) << "the data file's directory was not flushed before the cut";
    EXPECT_TRUE(index_directory) << "the index's directory was not flushed before the cut";
  }
}

}  // namespace
}  // namespace velmora::enginetest
