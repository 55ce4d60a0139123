// The commit's phases on real files: for each place a commit can stop,
// its verdict, which files stand under the base's names, and which
// temporary files remain once the caller has given up what nothing needs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fault_host.h"
#include "host/posix_host.h"
#include "squish/commit.h"
#include "host/file_owner.h"
#include "temp_dir.h"

namespace velmora {
namespace {

using velmora::testing::file_exists;
using velmora::testing::list_dir;
using velmora::testing::read_file;

// What a case sets up before the commit.
enum class Writer { none, waits, waits_on_linked_file };

struct CommitCase {
  const char* name;
  Writer writer;
  HostOp op;            // the call that fails (HostOp::close: none)
  int nth;
  bool after_effect;    // the call is made, then reports failure
  bool through_leftover;  // the index goes over a leftover name first
  bool data_stays;      // only the index is replaced, with no question first
  CommitVerdict verdict;
  bool committed;       // the caller keeps what the commit did
  const char* data;     // what the data file's name holds at the end
  const char* index;
  std::vector<std::string> names;  // every name in the folder at the end
};

constexpr HostOp kNoFault = HostOp::close;

class CommitTest : public ::testing::TestWithParam<CommitCase> {
 protected:
  CommitTest() : host(real) { host.set_recording(false); }

  PosixHost real;
  FaultHost host;
  velmora::testing::TempDir dir;
};

bool write_all(Host& host, int handle, const std::string& bytes) {
  size_t put = 0;
  return host.write_at(handle, bytes.data(), bytes.size(), 0, &put) == HostStatus::ok &&
         put == bytes.size();
}

TEST_P(CommitTest, StopsWhereItsFaultIsAndLeavesWhatTheNextRunNeeds) {
  const CommitCase& c = GetParam();
  dir.file("area.sqd", "old data");
  dir.file("area.sqi", "old index");
  if (c.writer == Writer::waits_on_linked_file) {
    ASSERT_EQ(::link((dir / "area.sqd").c_str(), (dir / "snapshot.sqd").c_str()), 0);
  }
  const std::string data = dir / "area.sqd";
  const std::string index = dir / "area.sqi";
  const std::string via = dir / "area.IqS";
  FileHandle old_data(host);
  ASSERT_EQ(claim_file(host, data.c_str(), FileCreate::existing, Claim::exclusive, old_data),
            HostStatus::ok);
  if (c.writer != Writer::none && !old_data.leased()) GTEST_SKIP() << "no leases here";
  FileHandle old_index(host);
  ASSERT_EQ(claim_file(host, index.c_str(), FileCreate::existing, Claim::exclusive, old_index),
            HostStatus::ok);
  TempFile data_temp(host);
  TempFile index_temp(host);
  ASSERT_TRUE(data_temp.create((dir / "area.DqS").c_str(), old_data.get()));
  ASSERT_TRUE(index_temp.create((dir / (c.through_leftover ? "area.IqR" : "area.IqS")).c_str(),
                                old_data.get()));
  if (c.through_leftover) dir.file("area.IqS", "leftover index");
  ASSERT_TRUE(write_all(host, data_temp.handle(), "new data"));
  ASSERT_TRUE(write_all(host, index_temp.handle(), "new index"));

  CommitFiles files;
  files.old_data = &old_data;
  files.old_index = &old_index;
  files.data_temp = c.data_stays ? nullptr : &data_temp;
  files.index_temp = &index_temp;
  files.data_target = data.c_str();
  files.index_target = index.c_str();
  if (c.through_leftover) files.index_via = via.c_str();
  files.ask_first = !c.data_stays;
  if (c.writer != Writer::none) host.script_lease_waiter(".sqd", LeaseWaiter::writer);
  if (c.op != kNoFault) {
    if (c.after_effect) {
      host.fail_after_effect(c.op, c.nth, HostStatus::error);
    } else {
      host.fail(c.op, c.nth, HostStatus::error);
    }
  }

  ASSERT_EQ(flush_temporaries(host, files), CommitVerdict::done);
  files.flush = false;
  CommitFiles* one = &files;
  CommitVerdict verdict = CommitVerdict::done;
  commit_pairs(host, &one, &verdict, 1);
  EXPECT_EQ(verdict, c.verdict);
  EXPECT_EQ(nothing_committed(verdict, files), !c.committed);
  FileInfo held;
  ASSERT_EQ(host.file_info(old_data.get(), &held), HostStatus::ok);
  if (!c.committed) {
    data_temp.discard();
    index_temp.discard();
  }
  // Closed before any file is read: an open by this process would break
  // its own leases.
  const bool leased = old_data.leased();
  old_data.close();
  old_index.close();
  data_temp.discard();
  index_temp.discard();
  // A writer let in on the old data file finds nothing to write into
  // unless the data file still stands as it was; nor does anyone else once
  // it has no name (where a lease tells that no reader waits).
  const bool old_stands = read_file(data) == "old data";
  EXPECT_EQ(held.size, !old_stands && (c.writer == Writer::waits || leased) ? 0u : 8u);
  EXPECT_EQ(read_file(data), c.data);
  EXPECT_EQ(read_file(index), c.index);
  std::vector<std::string> names = c.names;
  if (c.writer == Writer::waits_on_linked_file) names.push_back("snapshot.sqd");
  EXPECT_EQ(list_dir(dir.path()), names);
  EXPECT_EQ(host.open_handles(), 0u);
}

const std::vector<std::string> kPair = {"area.sqd", "area.sqi"};
const std::vector<std::string> kPairAndIndexTemp = {"area.IqS", "area.sqd", "area.sqi"};
const std::vector<std::string> kPairAndBothTemps = {"area.DqS", "area.IqS", "area.sqd",
                                                    "area.sqi"};

const CommitCase kCases[] = {
    {"clean", Writer::none, kNoFault, 0, false, false, false, CommitVerdict::done, true,
     "new data", "new index", kPair},
    {"first_rename_fails", Writer::none, HostOp::rename, 1, false, false, false,
     CommitVerdict::not_renamed, false, "old data", "old index", kPair},
    {"first_rename_made_but_failed", Writer::none, HostOp::rename, 1, true, false, false,
     CommitVerdict::done, true, "new data", "new index", kPair},
    {"second_rename_fails", Writer::none, HostOp::rename, 2, false, false, false,
     CommitVerdict::half_renamed, true, "new data", "old index", kPairAndIndexTemp},
    {"second_rename_made_but_failed", Writer::none, HostOp::rename, 2, true, false, false,
     CommitVerdict::done, true, "new data", "new index", kPair},
    // The temporary files' names are flushed before anything is renamed or
    // cut; the renames' after them.
    {"names_flush_fails", Writer::none, HostOp::sync_directory, 1, false, false, false,
     CommitVerdict::flush_failed, false, "old data", "old index", kPair},
    {"directory_flush_fails", Writer::none, HostOp::sync_directory, 2, false, false, false,
     CommitVerdict::directory_failed, true, "new data", "new index", kPair},
    {"writer_cut_off", Writer::waits, kNoFault, 0, false, false, false, CommitVerdict::done,
     true, "new data", "new index", kPair},
    {"writer_on_linked_file", Writer::waits_on_linked_file, kNoFault, 0, false, false, false,
     CommitVerdict::held, false, "old data", "old index", kPair},
    {"names_not_counted", Writer::waits, HostOp::file_info, 1, false, false, false,
     CommitVerdict::links_unknown, false, "old data", "old index", kPair},
    {"flush_before_cut_fails", Writer::waits, HostOp::sync_directory, 1, false, false, false,
     CommitVerdict::flush_failed, false, "old data", "old index", kPair},
    {"cut_fails", Writer::waits, HostOp::set_length, 1, false, false, false,
     CommitVerdict::cut_failed, false, "old data", "old index", kPair},
    {"cut_made_but_failed", Writer::waits, HostOp::set_length, 1, true, false, false,
     CommitVerdict::done, true, "new data", "new index", kPair},
    {"first_rename_fails_after_cut", Writer::waits, HostOp::rename, 1, false, false, false,
     CommitVerdict::not_renamed, true, "", "old index", kPairAndBothTemps},
    {"through_leftover", Writer::none, kNoFault, 0, false, true, false, CommitVerdict::done,
     true, "new data", "new index", kPair},
    {"through_leftover_second_step_fails", Writer::none, HostOp::rename, 3, false, true, false,
     CommitVerdict::half_renamed, true, "new data", "old index", kPairAndIndexTemp},
    {"index_alone", Writer::none, kNoFault, 0, false, false, true, CommitVerdict::done, true,
     "old data", "new index", kPair},
    {"index_alone_rename_fails", Writer::none, HostOp::rename, 1, false, false, true,
     CommitVerdict::not_renamed, false, "old data", "old index", kPair},
};

INSTANTIATE_TEST_SUITE_P(Phases, CommitTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The directories are flushed before the renames (the temporary files'
// names) and after any rename, the index's failed or not, and a writer
// that came since the first question is cut off the file that lost its
// name; nothing renamed, nothing flushed after.
TEST(CommitPhases, WhatWasRenamedIsFlushedAndAWriterCutOffHoweverTheIndexWent) {
  struct Case {
    int failing_rename;
    int directory_flushes;
    bool writer_cut;
  };
  for (const Case c : {Case{0, 2, true}, Case{1, 1, false}, Case{2, 2, true}}) {
    SCOPED_TRACE(c.failing_rename);
    PosixHost real;
    FaultHost host(real);
    velmora::testing::TempDir dir;
    dir.file("area.sqd", "old data");
    dir.file("area.sqi", "old index");
    const std::string data = dir / "area.sqd";
    const std::string index = dir / "area.sqi";
    FileHandle old_data(host);
    ASSERT_EQ(claim_file(host, data.c_str(), FileCreate::existing, Claim::exclusive, old_data),
              HostStatus::ok);
    if (!old_data.leased()) GTEST_SKIP() << "no leases here";
    TempFile data_temp(host);
    TempFile index_temp(host);
    ASSERT_TRUE(data_temp.create((dir / "area.DqS").c_str(), old_data.get()));
    ASSERT_TRUE(index_temp.create((dir / "area.IqS").c_str(), old_data.get()));
    FileHandle old_index(host);
    ASSERT_EQ(claim_file(host, index.c_str(), FileCreate::existing, Claim::exclusive, old_index),
              HostStatus::ok);
    CommitFiles files;
    files.old_data = &old_data;
    files.old_index = &old_index;
    files.data_temp = &data_temp;
    files.index_temp = &index_temp;
    files.data_target = data.c_str();
    files.index_target = index.c_str();
    files.ask_first = false;  // as the run that finishes a stopped pack
    if (c.failing_rename != 0) host.fail(HostOp::rename, c.failing_rename, HostStatus::error);
    // The writer comes once the question before the renames is past.
    host.script_lease_waiter(".sqd", LeaseWaiter::writer);
    files.flush = false;  // flushed before that pack cut anything
    CommitFiles* one = &files;
    CommitVerdict verdict = CommitVerdict::done;
    commit_pairs(host, &one, &verdict, 1);
    EXPECT_EQ(host.calls(HostOp::sync_directory), c.directory_flushes);
    FileInfo held;
    ASSERT_EQ(host.file_info(old_data.get(), &held), HostStatus::ok);
    EXPECT_EQ(held.size, c.writer_cut ? 0u : 8u);
    old_data.close();
  }
}

// The temporary files of a group of bases, a pair for each stem, with a
// few bytes in each data file's, made like a file of `dir`.
struct TempGroup {
  std::vector<std::unique_ptr<TempFile>> temps;
  std::vector<CommitFiles> files;
  std::vector<CommitFiles*> bases;
};

bool make_group(Host& host, velmora::testing::TempDir& dir, const std::vector<std::string>& stems,
                TempGroup& g) {
  dir.file("like", "");
  const int like = ::open((dir / "like").c_str(), O_RDONLY);
  if (like < 0) return false;
  g.files.resize(stems.size());
  bool made = true;
  for (size_t i = 0; i < stems.size() && made; ++i) {
    for (const char* ending : {".DqS", ".IqS"}) {
      g.temps.push_back(std::make_unique<TempFile>(host));
      made = made && g.temps.back()->create((stems[i] + ending).c_str(), like);
    }
    g.files[i].data_temp = g.temps[2 * i].get();
    g.files[i].index_temp = g.temps[2 * i + 1].get();
    made = made && write_all(host, g.files[i].data_temp->handle(), "data");
    g.bases.push_back(&g.files[i]);
  }
  ::close(like);
  return made;
}

// The temporary files of several bases are made durable by one flush of
// their file system where the system reports every failure of it; where it
// cannot, or the flush fails, or a file cannot be told apart, each base's
// files are flushed by themselves and each base keeps its own fate.
TEST(CommitPhases, AGroupsTemporaryFilesAreFlushedWithTheirFileSystemOrEachByItself) {
  struct Case {
    const char* name;
    int bases;
    HostOp op;  // fails as `nth` (kNoFault: nothing fails)
    int nth;
    HostStatus status;
    int file_system_flushes;
    int file_flushes;
    std::vector<bool> flushed;
  };
  const HostStatus ok = HostStatus::ok;
  const HostStatus error = HostStatus::error;
  const Case cases[] = {
      {"one base flushes its own files", 1, kNoFault, 0, ok, 0, 2, {true}},
      {"three bases, one flush for all", 3, kNoFault, 0, ok, 1, 0, {true, true, true}},
      {"a file system that would not report", 3, HostOp::sync_file_system, 1,
       HostStatus::unsupported, 1, 6, {true, true, true}},
      {"a failed flush of the file system", 3, HostOp::sync_file_system, 1, error, 1, 6,
       {true, true, true}},
      {"a file of its own fails after that", 3, HostOp::sync, 3, error, 1, 5,
       {true, false, true}},
      {"a file whose file system is unknown", 3, HostOp::file_info, 3, error, 1, 2,
       {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PosixHost real;
    FaultHost host(real);
    velmora::testing::TempDir dir;
    std::vector<std::string> stems;
    for (int i = 0; i < c.bases; ++i) stems.push_back(dir / ("area" + std::to_string(i)));
    TempGroup g;
    ASSERT_TRUE(make_group(host, dir, stems, g));
    // The flush of the file system is the script's, never the real disk's
    // (which may hold other programs' data at the time); two failures in
    // a row for the case whose own flush fails too.
    if (c.op != HostOp::sync_file_system) {
      host.fail(HostOp::sync_file_system, 1, c.op == HostOp::sync ? error : ok);
    }
    if (c.op != kNoFault) host.fail(c.op, c.nth, c.status);
    const int flushes_before = host.calls(HostOp::sync);
    flush_all_temporaries(host, g.bases.data(), g.bases.size());
    EXPECT_EQ(host.calls(HostOp::sync_file_system), c.file_system_flushes);
    EXPECT_EQ(host.calls(HostOp::sync) - flushes_before, c.file_flushes);
    for (size_t i = 0; i < c.flushed.size(); ++i) EXPECT_EQ(g.files[i].flushed, c.flushed[i]) << i;
  }
}

// The names of a group's temporary files are flushed once for their
// folder; when that finds no descriptor, every base of the folder says so
// and none is renamed.
TEST(CommitPhases, AFolderFlushThatFindsNoDescriptorIsEveryBasesOfTheFolder) {
  PosixHost real;
  FaultHost host(real);
  velmora::testing::TempDir dir;
  const std::vector<std::string> stems = {dir / "a", dir / "b"};
  TempGroup g;
  ASSERT_TRUE(make_group(host, dir, stems, g));
  std::vector<std::string> targets;
  for (const std::string& stem : stems) {
    targets.push_back(stem + ".sqd");
    targets.push_back(stem + ".sqi");
  }
  for (size_t i = 0; i < g.files.size(); ++i) {
    g.files[i].data_target = targets[2 * i].c_str();
    g.files[i].index_target = targets[2 * i + 1].c_str();
  }
  host.fail_from(HostOp::sync_file_system, 1, HostStatus::ok);  // spares the real disk
  host.fail(HostOp::sync_directory, 1, HostStatus::no_handles);
  std::vector<CommitVerdict> verdicts(g.bases.size(), CommitVerdict::done);
  commit_pairs(host, g.bases.data(), verdicts.data(), g.bases.size());
  EXPECT_EQ(host.calls(HostOp::sync_directory), 1);
  EXPECT_EQ(host.calls(HostOp::rename), 0);
  for (size_t i = 0; i < g.files.size(); ++i) {
    EXPECT_EQ(verdicts[i], CommitVerdict::flush_failed) << i;
    EXPECT_EQ(commit_ending(verdicts[i], g.files[i]), Ending::too_many_files) << i;
  }
}

// Bases on two file systems: each file system is flushed once, through the
// first of the group's files on it.
TEST(CommitPhases, EachFileSystemOfAGroupIsFlushedOnce) {
  velmora::testing::TempDir dir;
  struct stat here;
  struct stat shm;
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system to write on here";
  }
  const std::string other = "/dev/shm/velmora-commit-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  PosixHost real;
  FaultHost host(real);
  TempGroup g;
  const bool made = make_group(host, dir, {dir / "a", other + "/b", dir / "c", other + "/d"}, g);
  std::vector<std::string> flushed_through;
  host.observe([&](const HostCall& call) {
    if (!call.done && call.op == HostOp::sync_file_system) flushed_through.push_back(call.path);
  });
  host.fail_from(HostOp::sync_file_system, 1, HostStatus::ok);  // spares the real disk
  const int flushes_before = host.calls(HostOp::sync);
  if (made) flush_all_temporaries(host, g.bases.data(), g.bases.size());
  bool flushed[4] = {};
  for (size_t i = 0; i < g.files.size() && i < 4; ++i) flushed[i] = g.files[i].flushed;
  g.temps.clear();  // the files go, so that the folder can
  ::rmdir(other.c_str());
  ASSERT_TRUE(made);
  EXPECT_EQ(flushed_through,
            (std::vector<std::string>{dir / "a.DqS", other + "/b.DqS"}));
  EXPECT_EQ(host.calls(HostOp::sync) - flushes_before, 0);
  for (bool f : flushed) EXPECT_TRUE(f);
}

}  // namespace
}  // namespace velmora
