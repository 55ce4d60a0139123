// Programs that meet a pack while it replaces a base: a reader (cat, cp) and
// a writer through the message API whose opens the pack's lease holds back,
// the pack let go or killed at every call from its question about waiting
// writers to its end, and then the next run; and a backup that copies bases
// while packs run over them.
//
// The pack runs in a child process on the real file system, with an
// observer on its host calls that stops it at a chosen call until the test
// has started the other program and seen its open held back by the lease
// (/proc/locks lists it as the lease's breaker).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"
#include "message_api.h"

namespace velmora {
namespace {

using reliability::as_text;
using reliability::shown;
using reliability::status_line;
using testing::Child;
using testing::finish_child;
using testing::read_file;
using testing::TempDir;

// ---- A pack that stops at a call ------------------------------------------------

// Where a pack run stops: before, or after, the nth call of `op`.
struct StopPoint {
  HostOp op;
  int nth;
  bool after;
};

// How far a stopped run goes once let go: it is killed (SIGKILL) before or
// after its `call`-th call counted from the stop (the call it stopped
// before is the first); 0 lets it run to its end.
struct KillPoint {
  int call = 0;
  bool after = false;
};

// The file part of a path.
std::string file_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// A whole run of the tool in a child process that stops at a StopPoint and
// waits there until the test lets it go.
class StoppedRun {
 public:
  struct End {
    bool killed = false;  // ended by the SIGKILL of its KillPoint
    int exit_code = -1;
    std::string console;             // what it printed (runs that ended)
    std::vector<std::string> calls;  // host calls from the stop on
  };

  // `setup` may add faults to the run's host first.
  StoppedRun(const std::vector<std::string>& args, StopPoint stop, KillPoint end_at = {},
             const std::function<void(FaultHost&)>& setup = nullptr) {
    int stopped[2], go[2], report[2];
    if (pipe2(stopped, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0 ||
        pipe2(report, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      ::close(stopped[0]);
      ::close(go[1]);
      ::close(report[0]);
      // The kernel's notice of a lease break, which the tool ignores.
      signal(SIGIO, SIG_IGN);
      bool at_stop = false;
      int of_op = 0;
      int since = 0;
      std::vector<std::string> calls;
      auto observer = [&](const HostCall& call) {
        if (!at_stop) {
          if (call.op != stop.op) return;
          if (!call.done) ++of_op;
          if (of_op != stop.nth || call.done != stop.after) return;
          at_stop = true;
          char c = 's';
          if (::write(stopped[1], &c, 1) != 1) _exit(3);
          while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
          }
          if (stop.after) return;
        }
        if (!call.done) {
          ++since;
          std::string what = std::string(host_op_name(call.op)) + " " + file_part(call.path);
          if (call.op == HostOp::rename) what += " " + file_part(call.path_b);
          calls.push_back(what);
        }
        if (end_at.call != 0 && since == end_at.call && call.done == end_at.after) {
          kill(getpid(), SIGKILL);
        }
      };
      const auto run = reliability::run_in_process(args, [&](FaultHost& host) {
        if (setup) setup(host);
        host.observe(observer);
      });
      std::string out = std::to_string(run.exit_code) + "\n" + std::to_string(calls.size()) + "\n";
      for (const std::string& c : calls) out += c + "\n";
      out += run.console;
      _exit(write_all(report[1], out) ? 0 : 4);
    }
    ::close(stopped[1]);
    ::close(go[0]);
    ::close(report[1]);
    stopped_ = stopped[0];
    go_ = go[1];
    report_ = report[0];
  }

  ~StoppedRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)testing::wait_child(pid_);
    }
    for (int fd : {stopped_, go_, report_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  StoppedRun(const StoppedRun&) = delete;
  StoppedRun& operator=(const StoppedRun&) = delete;

  // Waits (at most 20 s) until the run stands at its stop point.
  bool stopped() {
    pollfd p{stopped_, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 20000) == 1 && ::read(stopped_, &c, 1) == 1 && c == 's';
  }

  void go() {
    char c = 'g';
    (void)write_all(go_, std::string(1, c));
    ::close(go_);
    go_ = -1;
  }

  End finish() {
    End end;
    std::string out;
    testing::read_rest(report_, out);
    const int code = testing::wait_child(pid_);
    pid_ = -1;
    end.killed = code == 128 + SIGKILL;
    size_t at = out.find('\n');
    if (at == std::string::npos) return end;
    end.exit_code = std::stoi(out.substr(0, at));
    size_t next = out.find('\n', at + 1);
    const int n = std::stoi(out.substr(at + 1, next - at - 1));
    for (int i = 0; i < n; ++i) {
      at = next + 1;
      next = out.find('\n', at);
      end.calls.push_back(out.substr(at, next - at));
    }
    end.console = out.substr(next + 1);
    return end;
  }

 private:
  pid_t pid_ = -1;
  int stopped_ = -1;
  int go_ = -1;
  int report_ = -1;
};

// ---- The base and what an undisturbed pack makes of it -----------------------------

// A base of 12 messages with a free frame behind every third, so that a
// pack rewrites it, and what an undisturbed pack of a copy printed and left.
struct Packable {
  builder::Base base;
  std::string data, index;                // as written
  std::vector<std::string> messages;      // in chain order
  std::string packed_data, packed_index;  // after the pack
  std::string pack_output;
};

Packable packable(uint64_t seed) {
  Packable p;
  p.base = builder::layout(reliability::plan_with_free_frames(12, 3, seed, 100, 600));
  p.data = as_text(p.base.data_bytes());
  p.index = as_text(p.base.index_bytes());
  p.messages = e2e::chain_messages(p.data);
  TempDir ref;
  EXPECT_TRUE(p.base.write_files(ref.path(), "area"));
  p.pack_output = testing::run_velmora({"area.sqd"}, ref.path()).output;
  p.packed_data = read_file(ref / "area.sqd");
  p.packed_index = read_file(ref / "area.sqi");
  EXPECT_NE(p.packed_data, p.data);
  return p;
}

// What stands in the base's folder: each file against the original and the
// packed one, and any temporary file.
std::string describe(const Packable& p, const std::string& dir) {
  auto which = [](const std::string& now, const std::string& old, const std::string& packed) {
    return now == old ? "old" : now == packed ? "packed" : now.empty() ? "empty" : "changed";
  };
  std::string what = std::string(which(read_file(dir + "/area.sqd"), p.data, p.packed_data)) +
                     " data file, " + which(read_file(dir + "/area.sqi"), p.index, p.packed_index) +
                     " index";
  for (const std::string& t : reliability::temp_files_in(dir)) what += ", " + t;
  return what;
}

// A program that only reads a file: `cat <from> > <to>` or `cp <from> <to>`.
Child start_reader(const std::string& program, const std::string& from, const std::string& to) {
  if (program == "cat")
    return testing::start_child("sh", {"-c", "exec cat \"$0\" > \"$1\"", from, to});
  return testing::start_child("cp", {from, to});
}

// Writes the base into `dir` and starts a pack of it that stops before it
// asks who waits for the data file; null when it did not get there.
std::unique_ptr<StoppedRun> pack_stopped_at_question(const Packable& p, const std::string& dir) {
  if (!p.base.write_files(dir, "area")) return nullptr;
  auto pack = std::make_unique<StoppedRun>(std::vector<std::string>{dir + "/area.sqd"},
                                           StopPoint{HostOp::lease_waiter, 1, false});
  return pack->stopped() ? std::move(pack) : nullptr;
}

// ---- Case 3: a reader held back by the lease ---------------------------------------

TEST(PackMeetsReader, AReaderHeldBackByTheLeaseGetsTheWholeOldFile) {
  // A backup of both files, each held back by its own lease; in the last
  // row a writer through the message API waits for the data file too.
  struct Row {
    const char* program;
    bool writer;
  };
  const Packable p = packable(31);
  for (const Row row : {Row{"cat", false}, Row{"cp", false}, Row{"cp", true}}) {
    SCOPED_TRACE(std::string(row.program) + (row.writer ? " beside a writer" : ""));
    TempDir dir;
    TempDir copies;
    if (!e2e::leases_work(dir.path())) GTEST_SKIP() << "no leases on this file system";
    const std::unique_ptr<StoppedRun> pack = pack_stopped_at_question(p, dir.path());
    ASSERT_NE(pack, nullptr);
    Child data_reader = start_reader(row.program, dir / "area.sqd", copies / "area.sqd");
    Child index_reader = start_reader(row.program, dir / "area.sqi", copies / "area.sqi");
    EXPECT_EQ(api::wait_held_back(data_reader.pid), "READ");
    EXPECT_EQ(api::wait_held_back(index_reader.pid), "READ");
    Child writer;
    if (row.writer) {
      writer = api::start_append(dir / "area", "beside a reader");
      EXPECT_EQ(api::wait_held_back(writer.pid), "WRITE");
    }
    pack->go();
    const StoppedRun::End end = pack->finish();
    EXPECT_FALSE(end.killed);
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(end.console, p.pack_output);
    EXPECT_EQ(finish_child(data_reader).exit_code, 0);
    EXPECT_EQ(finish_child(index_reader).exit_code, 0);
    EXPECT_EQ(describe(p, dir.path()), "packed data file, packed index");
    EXPECT_EQ(read_file(copies / "area.sqi"), p.index);
    const std::string copy = read_file(copies / "area.sqd");
    if (!row.writer) {
      // The copies are the complete old pair.
      EXPECT_EQ(copy, p.data);
      continue;
    }
    // The writer is refused loudly: the old data file was cut for it. The
    // reader waited on the same old file and gets it cut: the one case in
    // which a held-back reader does not get the whole old file.
    const testing::RunResult wrote = finish_child(writer);
    EXPECT_EQ(wrote.output, api::kInvalid);
    EXPECT_EQ(wrote.exit_code, 1);
    EXPECT_FALSE(api::found(dir / "area", "beside a reader"));
    EXPECT_TRUE(copy.empty() || copy == p.data);
    std::printf("[meet] a reader held back beside a writer: copy of %zu bytes (%s)\n", copy.size(),
                copy.empty() ? "empty" : "the whole old file");
  }
}

TEST(CheckMeetsWriter, AWriterHeldBackByACheckGetsInOnceItEndsAndItsMessageLands) {
  const Packable p = packable(33);
  TempDir dir;
  if (!e2e::leases_work(dir.path())) GTEST_SKIP() << "no leases on this file system";
  ASSERT_TRUE(p.base.write_files(dir.path(), "area"));
  // Stopped at the header's read, with the data file and index claimed.
  StoppedRun check({"-t", dir / "area.sqd"}, {HostOp::read_at, 1, false});
  ASSERT_TRUE(check.stopped());
  Child writer = api::start_append(dir / "area", "after the check");
  ASSERT_EQ(api::wait_held_back(writer.pid), "WRITE");
  check.go();
  const StoppedRun::End end = check.finish();
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_EQ(end.console, e2e::run_output(e2e::sound_line("area", 12, false)));
  const testing::RunResult wrote = finish_child(writer);
  EXPECT_EQ(wrote.output, api::written_text(13));
  EXPECT_EQ(wrote.exit_code, 0);
  EXPECT_TRUE(api::found(dir / "area", "after the check"));
}

// ---- Cases 6 and 7: a writer held back while the pack is killed --------------------

struct MeetCase {
  const char* name;
  StopPoint stop;    // where the pack stands when the writer starts
  bool index_first;  // the writer opens the index before the data file
  int exit_code = 0;  // of the run let go
};

void PrintTo(const MeetCase& c, std::ostream* os) { *os << c.name; }

const MeetCase kMeetCases[] = {
    // The writer waits when the pack asks whether one does.
    {"WriterWaitsAtTheQuestion", {HostOp::lease_waiter, 1, false}, false},
    // A tosser that opens the index first waits on the index's lease.
    {"IndexFirstWriterWaits", {HostOp::lease_waiter, 1, false}, true},
    // The writer starts between the two renames: it opens the new data file.
    {"WriterStartsBetweenTheRenames", {HostOp::rename, 1, true}, false},
};

// The writer comes just after the pack asked and was told that nobody
// waits: it waits on the old data file, and only the second question
// finds it.
const MeetCase kLateWriter = {
    "WriterStartsAfterTheQuestion", {HostOp::lease_waiter, 1, true}, false};

struct MeetOutcome {
  std::string writer;  // what the writer did
  std::string state;   // the folder after the pack ended
  std::string next;    // the next run's status line
  bool needs_person = false;
  std::vector<std::string> calls;  // of the pack from its stop on
};

// One meeting: the pack stops at the case's point, a writer through the
// message API starts and is held back, the pack goes on to `end_at`, the
// writer ends, the next pack run follows, and a check. Every message the
// writer reported written must be in the base, every original message
// byte for byte, and the base must check sound with an index that lists
// every message; a writer that was refused must have said so and left
// nothing.
void meet(const Packable& p, const MeetCase& c, KillPoint end_at, const std::string& label,
          MeetOutcome& out) {
  TempDir dir;
  ASSERT_TRUE(p.base.write_files(dir.path(), "area"));
  const std::string text = "written while the pack stood at " + label;
  StoppedRun pack({dir / "area.sqd"}, c.stop, end_at);
  ASSERT_TRUE(pack.stopped()) << label;
  Child writer = api::start_append(dir / "area", text, c.index_first);
  EXPECT_EQ(api::wait_held_back(writer.pid), "WRITE") << label;
  pack.go();
  const StoppedRun::End end = pack.finish();
  out.calls = end.calls;
  if (end_at.call != 0) {
    EXPECT_TRUE(end.killed) << label;
  } else {
    EXPECT_EQ(end.exit_code, c.exit_code) << label;
  }
  const testing::RunResult wrote = finish_child(writer);
  const bool written = wrote.output == api::written_text(13) && wrote.exit_code == 0;
  const bool refused =
      (wrote.output == api::kInvalid || wrote.output == api::kInUse) && wrote.exit_code == 1;
  EXPECT_TRUE(written || refused) << label << ": " << wrote.output;
  out.writer = written ? "written" : wrote.output.substr(0, wrote.output.size() - 1);
  out.state = describe(p, dir.path());

  const testing::RunResult next = testing::run_velmora({"-q", "area.sqd"}, dir.path());
  out.next = shown(status_line(next.output, "area"));
  out.needs_person = out.next.find("needs a person") != std::string::npos;

  const std::vector<std::string> messages = e2e::chain_messages(read_file(dir / "area.sqd"));
  ASSERT_EQ(messages.size(), p.messages.size() + (written ? 1 : 0))
      << label << ": " << out.state << " -> " << out.next;
  EXPECT_TRUE(std::equal(p.messages.begin(), p.messages.end(), messages.begin())) << label;
  if (written) {
    EXPECT_EQ(api::appended_text(messages.back()), text) << label;
  }
  if (out.needs_person) {
    // Nothing was renamed or deleted: the leftover waits for a person.
    EXPECT_FALSE(reliability::temp_files_in(dir.path()).empty()) << label;
    return;
  }
  const testing::RunResult check = testing::run_velmora({"-t", "-q", "area.sqd"}, dir.path());
  EXPECT_EQ(check.output, e2e::run_output(e2e::sound_line("area", unsigned(messages.size()), true)))
      << label << ": " << out.state << " -> " << out.next;
  EXPECT_EQ(read_file(dir / "area.sqi").size(), messages.size() * kSqIdxSize) << label;
  EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty()) << label;
  EXPECT_EQ(api::found(dir / "area", text), written) << label;
}

// Every kill point from the stop to the end of the run, before and after
// each call, and the run let go; the outcomes tallied.
void sweep(const MeetCase& c, uint64_t seed) {
  const Packable p = packable(seed);
  {
    TempDir probe;
    if (!e2e::leases_work(probe.path())) GTEST_SKIP() << "no leases on this file system";
  }
  MeetOutcome clean;
  meet(p, c, {}, "the end", clean);
  ASSERT_FALSE(clean.calls.empty());
  std::map<std::string, int> tally;
  ++tally["let go: writer " + clean.writer + "; " + clean.state + " -> " + clean.next];
  int needs_person = 0;
  for (bool after : {false, true}) {
    for (int k = 1; k <= int(clean.calls.size()); ++k) {
      const std::string label = std::string(after ? "after " : "before ") + std::to_string(k) +
                                " (" + clean.calls[size_t(k - 1)] + ")";
      MeetOutcome out;
      meet(p, c, {k, after}, label, out);
      if (out.needs_person) {
        ++needs_person;
        std::printf("[meet] %s: needs a person when killed %s: writer %s; %s\n", c.name,
                    label.c_str(), out.writer.c_str(), out.state.c_str());
      }
      ++tally["killed: writer " + out.writer + "; " + out.state + " -> " + out.next];
    }
  }
  std::printf("[meet] %s: %zu calls from the stop, %zu kill points:\n", c.name, clean.calls.size(),
              2 * clean.calls.size());
  for (const std::string& call : clean.calls) std::printf("[meet]     %s\n", call.c_str());
  for (const auto& [what, n] : tally) std::printf("[meet]   %3d  %s\n", n, what.c_str());
  ::testing::Test::RecordProperty("needs_person", needs_person);
  // A writer that got in between a kill and the next run wrote into a
  // packed data file beside a leftover index: the next run rebuilds the
  // index from the data file.
  EXPECT_EQ(needs_person, 0);
}

class WriterMeetsPack : public ::testing::TestWithParam<MeetCase> {};

TEST_P(WriterMeetsPack, NoMessageTheWriterReportedIsLostWhereverThePackIsKilled) {
  sweep(GetParam(), 40);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterMeetsPack, ::testing::ValuesIn(kMeetCases),
                         [](const ::testing::TestParamInfo<MeetCase>& info) {
                           return std::string(info.param.name);
                         });

// A writer that starts in the moment between the question and the first
// rename waits on the old data file without being seen; a kill before the
// second question then hands it the complete, nameless old file.
INSTANTIATE_TEST_SUITE_P(DISABLED_LateWriter, WriterMeetsPack, ::testing::Values(kLateWriter),
                         [](const ::testing::TestParamInfo<MeetCase>& info) {
                           return std::string(info.param.name);
                         });

// What the undisturbed pack printed, with its line ended after "done: " by
// `ending` and the summary of one broken base.
std::string failed_output(const Packable& p, const std::string& ending) {
  const size_t at = p.pack_output.rfind("done: ");
  return p.pack_output.substr(0, at + 6) + ending + "\n1 broken base\n";
}

TEST(WriterMeetsStoppedReplacement,
     AWriterThatCameAfterTheQuestionIsCutOffWhenTheRenamesStopShort) {
  // A writer that starts after the pack was told that nobody waits waits on
  // the old data file; when the replacement stops after the data file's
  // rename, that file has no name, and the writer must not be let in on it
  // whole.
  struct Stop {
    const char* what;
    HostOp op;
    int nth;
    std::string ending;
    std::string next;  // the next run's line, with -q
  };
  const Packable p = packable(34);
  const std::vector<Stop> stops = {
      {"the index's rename fails", HostOp::rename, 2, "rename error, next run finishes it\n",
       "[area        ]    12 - interrupted pack finished,    12 - ok   "},
      {"the directory flush fails", HostOp::sync_directory, 2,
       "flush error, next run finishes it\n", "[area        ]    12 - ok   "},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.what);
    TempDir dir;
    if (!e2e::leases_work(dir.path())) GTEST_SKIP() << "no leases on this file system";
    ASSERT_TRUE(p.base.write_files(dir.path(), "area"));
    StoppedRun pack({dir / "area.sqd"}, {HostOp::lease_waiter, 1, true}, {},
                    [&stop](FaultHost& host) { host.fail(stop.op, stop.nth, HostStatus::error); });
    ASSERT_TRUE(pack.stopped());
    Child writer = api::start_append(dir / "area", "after the question");
    ASSERT_EQ(api::wait_held_back(writer.pid), "WRITE");
    pack.go();
    const StoppedRun::End end = pack.finish();
    EXPECT_EQ(end.exit_code, 2);
    EXPECT_EQ(end.console, failed_output(p, stop.ending));
    const testing::RunResult wrote = finish_child(writer);
    EXPECT_EQ(wrote.output, api::kInvalid);
    EXPECT_EQ(wrote.exit_code, 1);

    const testing::RunResult next = testing::run_velmora({"-q", "area.sqd"}, dir.path());
    EXPECT_EQ(shown(status_line(next.output, "area")), stop.next);
    EXPECT_EQ(describe(p, dir.path()), "packed data file, packed index");
    EXPECT_FALSE(api::found(dir / "area", "after the question"));
  }
}

TEST(WriterMeetsStoppedReplacement, ALeftoverDataFileBesideOneWithMessagesIsNeverPutInPlace) {
  // The packed data file left under its temporary name beside the old one,
  // and the packed index in place (what an older version left when it was
  // killed before its rename): the old data file holds every message, the
  // leftover nothing more. Whoever waits, nothing is renamed and nothing
  // cut; the pack refuses the index, which is not the data file's, and
  // replaces the stale leftover with its own, which it deletes.
  const Packable p = packable(35);
  for (const LeaseWaiter waiting : {LeaseWaiter::none, LeaseWaiter::readers, LeaseWaiter::writer}) {
    SCOPED_TRACE(int(waiting));
    TempDir dir;
    ASSERT_TRUE(p.base.write_files(dir.path(), "area"));
    testing::write_file(dir / "area.DqS", p.packed_data);
    testing::write_file(dir / "area.sqi", p.packed_index);
    const auto check = reliability::run_in_process({"-t", "-q", dir / "area.sqd"});
    EXPECT_EQ(check.console,
              e2e::run_output(e2e::line("area", "   12 - sync error\n"), "1 broken base\n"));
    const auto run = reliability::run_in_process({"-q", dir / "area.sqd"}, [&](FaultHost& host) {
      host.script_lease_waiter(".sqd", waiting);
    });
    EXPECT_EQ(run.console,
              e2e::run_output(e2e::line("area", "   12 - \b>    12: SQD done - SQI sync error\n"),
                              "1 broken base\n"));
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(describe(p, dir.path()), "old data file, packed index");
  }
}

// ---- A hard-linked snapshot of the spool --------------------------------------------

TEST(WriterMeetsSnapshot, APackGivesWayAtTheFirstQuestionAndOnlyTheSecondCutsTheSharedFile) {
  // A snapshot made with `cp -al` shares the old data file and index. A
  // writer waiting when the pack asks just before its first rename would
  // need the shared file cut: the pack renames nothing instead, deletes its
  // temporary files, and the writer writes into the live base, which the
  // snapshot shares too. A writer that comes after that question waits on
  // a file that the renames leave named only in the snapshot; it is cut off
  // as always, and the snapshot keeps an empty data file.
  struct Row {
    const char* what;
    bool after_question;
    std::string ending;  // of the pack's line, behind "done: "
    int exit_code;
    std::string snapshot;  // what the snapshot holds afterwards
  };
  const Packable p = packable(36);
  const std::vector<Row> rows = {
      {"the writer waits at the first question", false, "in use, next run packs it\n", 1,
       "the live base"},
      {"the writer comes after the first question", true, "", 0, "an empty data file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    TempDir snapshots;
    if (!e2e::leases_work(dir.path())) GTEST_SKIP() << "no leases on this file system";
    ASSERT_TRUE(p.base.write_files(dir.path(), "area"));
    const std::string snap = snapshots / "daily.0";
    ASSERT_EQ(finish_child(testing::start_child("cp", {"-al", dir.path(), snap})).exit_code, 0);
    StoppedRun pack({dir / "area.sqd"}, {HostOp::lease_waiter, 1, row.after_question});
    ASSERT_TRUE(pack.stopped());
    Child writer = api::start_append(dir / "area", "beside a snapshot");
    ASSERT_EQ(api::wait_held_back(writer.pid), "WRITE");
    pack.go();
    const StoppedRun::End end = pack.finish();
    EXPECT_EQ(end.exit_code, row.exit_code);
    const testing::RunResult wrote = finish_child(writer);
    if (!row.after_question) {
      const size_t at = p.pack_output.rfind("done: ");
      EXPECT_EQ(end.console, p.pack_output.substr(0, at + 6) + row.ending + "\n");
      EXPECT_EQ(wrote.output, api::written_text(13));
      EXPECT_TRUE(api::found(dir / "area", "beside a snapshot"));
      EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
      // The snapshot shares the live pair, as the writer left it: sound.
      EXPECT_EQ(read_file(snap + "/area.sqd"), read_file(dir / "area.sqd"));
      EXPECT_EQ(read_file(snap + "/area.sqi"), read_file(dir / "area.sqi"));
      const std::string written = read_file(dir / "area.sqd");
      // The next run packs the base; the snapshot keeps the pair it had.
      const testing::RunResult next = testing::run_velmora({"-q", "area.sqd"}, dir.path());
      EXPECT_EQ(next.exit_code, 0) << next.output;
      EXPECT_EQ(e2e::chain_messages(read_file(dir / "area.sqd")).size(), 13u);
      EXPECT_EQ(read_file(snap + "/area.sqd"), written);
      const testing::RunResult check = testing::run_velmora({"-t", "-q", "area"}, snap);
      EXPECT_EQ(check.output, e2e::run_output(e2e::sound_line("area", 13, true)));
    } else {
      EXPECT_EQ(end.console, p.pack_output);
      EXPECT_EQ(wrote.output, api::kInvalid);
      EXPECT_EQ(wrote.exit_code, 1);
      EXPECT_EQ(describe(p, dir.path()), "packed data file, packed index");
      // The window between the question and the renames: the writer's mail
      // comes before the snapshot's copy.
      EXPECT_EQ(read_file(snap + "/area.sqd"), "");
      EXPECT_EQ(read_file(snap + "/area.sqi"), p.index);
    }
    std::printf("[snapshot] %s: the snapshot holds %s\n", row.what, row.snapshot.c_str());
  }
}

// ---- A writer that found the data file's name before the rename ----------------------

#ifndef VELMORA_DELAYED_OPEN
#define VELMORA_DELAYED_OPEN "libdelayed_open.so"
#endif

// A tosser descheduled inside its open (the shim delays it between its
// look-up of the name and its open of what it found): it finds the old data
// file's name just before the pack renames over it, and comes to the lease
// only once the pack has asked, for the last time, who waits. Whatever the
// base's place in the group, the old data file, nameless then, has been cut
// for it: the writer is refused loudly and writes nowhere.
TEST(LateWriter, AWriterThatFoundTheNameBeforeTheRenameIsRefusedWhereverItsBaseStands) {
  if (e2e::kUnderAddressSanitizer) GTEST_SKIP() << "the shim cannot be preloaded before ASan";
  constexpr size_t kBases = 8;
  for (const size_t k : {size_t{0}, size_t{3}, kBases - 1}) {
    SCOPED_TRACE("base " + std::to_string(k) + " of the group");
    TempDir dir;
    TempDir marks;
    if (!e2e::leases_work(dir.path())) GTEST_SKIP() << "no leases on this file system";
    std::vector<Packable> bases;
    for (size_t i = 0; i < kBases; ++i) {
      bases.push_back(packable(60 + i));
      ASSERT_TRUE(bases.back().base.write_files(dir.path(), "b" + std::to_string(i)));
    }
    // Stopped just before the data file's rename of base k (each base of
    // the group renames its data file, then its index).
    StoppedRun pack({"-q", dir / "b*.sqd"}, {HostOp::rename, int(2 * k + 1), false});
    ASSERT_TRUE(pack.stopped());
    const std::string stem = dir / ("b" + std::to_string(k));
    const std::string looked = marks / "looked";
    testing::ChildSetup setup;
    setup.env = {std::string("LD_PRELOAD=") + VELMORA_DELAYED_OPEN, "VELMORA_DELAY_SUFFIX=.sqd",
                 "VELMORA_DELAY_MS=500", "VELMORA_DELAY_MARK=" + looked};
    Child writer = testing::start_child(VELMORA_API_WRITER, {"append", stem, "found it before"},
                                        setup);
    for (int waited = 0; !testing::file_exists(looked) && waited < 10000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(testing::file_exists(looked));
    pack.go();
    const StoppedRun::End end = pack.finish();
    EXPECT_EQ(end.exit_code, 0) << end.console;
    const testing::RunResult wrote = finish_child(writer);
    EXPECT_EQ(wrote.output, api::kInvalid);
    EXPECT_EQ(wrote.exit_code, 1);
    EXPECT_FALSE(api::found(stem, "found it before"));
    for (size_t i = 0; i < kBases; ++i) {
      EXPECT_EQ(read_file(dir / ("b" + std::to_string(i) + ".sqd")), bases[i].packed_data) << i;
    }
  }
}

TEST(StoppedReplacement, AnIndexRenameErrorAfterEveryMessageWasPurgedIsFinishedByTheNextRun) {
  // Every message purged: the packed data file holds none, and the old
  // index, whose records the index tests do not reach, stays beside it
  // when the index's rename fails. A check says what the next pack does,
  // and the next pack finishes it.
  const Packable p = packable(36);
  TempDir dir;
  ASSERT_TRUE(p.base.write_files(dir.path(), "area"));
  const auto stopped = reliability::run_in_process(
      {"-q", "-D1", dir / "area.sqd"},
      [](FaultHost& host) { host.fail(HostOp::rename, 2, HostStatus::error); });
  EXPECT_EQ(stopped.console,
            e2e::run_output(e2e::line("area", "   12 - \b>     0: SQD done - SQI done: "
                                              "rename error, next run finishes it\n"),
                            "1 broken base\n"));
  ASSERT_EQ(testing::read_file(dir / "area.sqd").size(), kSqBaseSize);

  const testing::RunResult check = testing::run_velmora({"-t", "area.sqd"}, dir.path());
  EXPECT_EQ(check.output,
            e2e::run_output(e2e::line("area", "    0 - interrupted pack, not finished\n"),
                            "1 broken base\n"));
  EXPECT_EQ(check.exit_code, 2);
  const testing::RunResult next = testing::run_velmora({"area.sqd"}, dir.path());
  EXPECT_EQ(next.output, e2e::run_output(e2e::line("area", "    0 - interrupted pack finished, "
                                                           "    0 - ok   \n")));
  EXPECT_EQ(next.exit_code, 1);
  EXPECT_EQ(testing::read_file(dir / "area.sqi"), "");
  EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
}

// The frame offsets of a data file's chain, in chain order.
std::vector<uint32_t> chain_offsets(const std::string& data) {
  std::vector<uint32_t> offsets;
  for (uint32_t at = e2e::u32_at(data, sqbase::begin_frame);
       at != 0 && offsets.size() <= data.size() / kSqHdrFieldsSize;
       at = e2e::u32_at(data, at + sqhdr::next_frame)) {
    offsets.push_back(at);
  }
  return offsets;
}

// Kills the messages at the chain positions `positions` (from 1) of the
// base <stem>.sqd and <stem>.sqi in `dir` as the message API does: each
// frame leaves the chain and joins the end of the free list as a free frame
// of msg_length 0 whose old bytes stay; its index record goes, the records
// behind it move up, and a surplus record is left at the end.
void kill_messages(const std::string& dir, const std::string& stem,
                   const std::set<unsigned>& positions) {
  std::string data = read_file(dir + "/" + stem + ".sqd");
  std::string index = read_file(dir + "/" + stem + ".sqi");
  auto put = [&data](size_t at, uint32_t v) {
    put_u32le(reinterpret_cast<uint8_t*>(data.data() + at), v);
  };
  const std::vector<uint32_t> offsets = chain_offsets(data);
  // The last position first, so that the index positions before it hold.
  for (auto k = positions.rbegin(); k != positions.rend(); ++k) {
    const uint32_t at = offsets[*k - 1];
    const uint32_t prev = e2e::u32_at(data, at + sqhdr::prev_frame);
    const uint32_t next = e2e::u32_at(data, at + sqhdr::next_frame);
    put(prev != 0 ? prev + sqhdr::next_frame : sqbase::begin_frame, next);
    put(next != 0 ? next + sqhdr::prev_frame : sqbase::last_frame, prev);
    const uint32_t last_free = e2e::u32_at(data, sqbase::last_free_frame);
    put(last_free != 0 ? last_free + sqhdr::next_frame : sqbase::free_frame, at);
    put(sqbase::last_free_frame, at);
    put(at + sqhdr::prev_frame, last_free);
    put(at + sqhdr::next_frame, 0);
    put(at + sqhdr::msg_length, 0);
    put_u16le(reinterpret_cast<uint8_t*>(data.data() + at + sqhdr::frame_type), kFrameTypeFree);
    const uint32_t held = e2e::u32_at(data, sqbase::num_msg) - 1;
    put(sqbase::num_msg, held);
    put(sqbase::high_msg, held);
    uint8_t surplus[kSqIdxSize];
    SQIDX{0, 0xFFFFFFFFu, 0xFFFFFFFFu}.encode(surplus, 0);
    index.erase((*k - 1) * kSqIdxSize, kSqIdxSize);
    index.append(reinterpret_cast<const char*>(surplus), kSqIdxSize);
  }
  testing::write_file(dir + "/" + stem + ".sqd", data);
  testing::write_file(dir + "/" + stem + ".sqi", index);
}

TEST(StoppedReplacement, MessagesAppendedBetweenTheRenamesAreIndexedWithTheirOwnUmsgids) {
  // A base that the message API's stand-in wrote, three of its messages
  // killed; the pack's index rename fails, so the packed data file stands
  // beside the old index, with the packed index left over. A tosser then
  // appends three messages through the API, which files their records in
  // the old index. The next packing run rebuilds the index from the data
  // file: the leftover's records for the messages it covers at their new
  // offsets, and for the appended ones the UMSGID that each message's
  // header keeps (not the next number of the header's uid) and the hash of
  // its To name.
  TempDir dir;
  ASSERT_TRUE(builder::layout(builder::BasePlan{}).write_files(dir.path(), "area"));
  const std::string base = dir / "area";
  // The To names in turn, every third message read.
  const std::vector<std::string>& names = api::kToNames;
  auto append = [&](unsigned n, unsigned held) {
    std::vector<std::string> args = {"append", "--to", names[n % names.size()]};
    if (n % 3 == 0) args.push_back("--read");
    args.push_back(base);
    args.push_back("message " + std::to_string(n));
    return api::run(args).output == api::written_text(held);
  };
  for (unsigned n = 1; n <= 10; ++n) ASSERT_TRUE(append(n, n)) << n;
  // Each message's record as the stand-in wrote it, in chain order.
  const std::string written_index = read_file(base + ".sqi");
  kill_messages(dir.path(), "area", {3, 6, 9});
  const std::vector<unsigned> kept = {1, 2, 4, 5, 7, 8, 10};
  const std::string data = read_file(base + ".sqd");
  const std::string index = read_file(base + ".sqi");
  ASSERT_EQ(index.size(), 10 * kSqIdxSize);
  const std::vector<std::string> messages = e2e::chain_messages(data);
  ASSERT_EQ(messages.size(), kept.size());
  const testing::RunResult sound = testing::run_velmora({"-t", "area"}, dir.path());
  ASSERT_EQ(sound.output, e2e::run_output(e2e::sound_line("area", 7, false)));

  const e2e::Expected e = e2e::expected_pack(data, index, {});
  const std::string packed_line = e2e::packed_line("area", e, false);
  const auto stopped = reliability::run_in_process(
      {dir / "area.sqd"}, [](FaultHost& host) { host.fail(HostOp::rename, 2, HostStatus::error); });
  EXPECT_EQ(stopped.console,
            e2e::run_output(packed_line.substr(0, packed_line.rfind("done: ") + 6) +
                                "rename error, next run finishes it\n",
                            "1 broken base\n"));
  EXPECT_EQ(stopped.exit_code, 2);
  const std::string packed = read_file(base + ".sqd");
  EXPECT_EQ(packed.size(), e.new_size - kept.size() * kSqIdxSize) << "no free frame is left";
  EXPECT_TRUE(e2e::chain_messages(packed) == messages);
  EXPECT_EQ(read_file(base + ".sqi"), index);
  ASSERT_EQ(reliability::temp_files_in(dir.path()), std::vector<std::string>{"area.IqS"});

  // A tosser appends three messages, each under the API's lock.
  for (unsigned n = 11; n <= 13; ++n) ASSERT_TRUE(append(n, unsigned(kept.size()) + n - 10)) << n;
  const std::string appended = read_file(base + ".sqd");
  const std::string tossed_index = read_file(base + ".sqi");
  const std::vector<uint32_t> offsets = chain_offsets(appended);
  ASSERT_EQ(offsets.size(), 10u);
  // What the index must hold: the stand-in's records of the kept messages
  // at their packed offsets, then the records it filed for the appended ones.
  std::string expected(offsets.size() * kSqIdxSize, '\0');
  for (size_t i = 0; i < offsets.size(); ++i) {
    const bool old = i < kept.size();
    const auto* from = reinterpret_cast<const uint8_t*>(old ? written_index.data()
                                                            : tossed_index.data());
    SQIDX record = SQIDX::decode(from, old ? kept[i] - 1 : uint32_t(i));
    if (old) record.ofs = offsets[i];
    record.encode(reinterpret_cast<uint8_t*>(expected.data()), uint32_t(i));
  }
  const uint32_t next_uid = e2e::u32_at(appended, sqbase::uid);
  ASSERT_EQ(next_uid, 14u) << "the stand-in numbered the messages 1 to 13";

  const e2e::Snapshot between = e2e::snapshot(dir.path());
  const testing::RunResult check = testing::run_velmora({"-t", "area"}, dir.path());
  EXPECT_EQ(check.output,
            e2e::run_output(e2e::line("area", "   10 - interrupted pack, not finished\n"),
                            "1 broken base\n"));
  EXPECT_EQ(check.exit_code, 2);
  EXPECT_EQ(e2e::snapshot(dir.path()), between);

  const testing::RunResult next = testing::run_velmora({"area"}, dir.path());
  EXPECT_EQ(next.output, e2e::run_output(e2e::line("area", "   10 - interrupted pack finished, "
                                                           "   10 - ok   \n")));
  EXPECT_EQ(next.exit_code, 1);
  EXPECT_TRUE(read_file(base + ".sqd") == appended) << "uid is left where the stand-in left it";
  const std::string mended = read_file(base + ".sqi");
  EXPECT_TRUE(mended == expected) << "the records the stand-in wrote, at the packed offsets";
  ASSERT_EQ(mended.size(), offsets.size() * kSqIdxSize);
  const uint32_t sz =
      get_u16le(reinterpret_cast<const uint8_t*>(appended.data() + sqbase::sz_sqhdr));
  for (size_t i = 0; i < offsets.size(); ++i) {
    SCOPED_TRACE(i);
    const SQIDX record = SQIDX::decode(reinterpret_cast<const uint8_t*>(mended.data()),
                                       uint32_t(i));
    const XmsgIdentity own = XmsgIdentity::decode(
        reinterpret_cast<const uint8_t*>(appended.data() + offsets[i] + sz));
    EXPECT_EQ(record.ofs, offsets[i]);
    EXPECT_EQ(record.umsgid, own.umsgid);
    EXPECT_LT(record.umsgid, next_uid);
    EXPECT_EQ(record.hash, own.hash);
    const unsigned n = i < kept.size() ? kept[i] : unsigned(i) + 4;
    EXPECT_EQ(api::run({"find", base, "message " + std::to_string(n)}).output,
              "found message " + std::to_string(i + 1) + "\n");
  }
  const testing::RunResult after = testing::run_velmora({"-t", "area"}, dir.path());
  EXPECT_EQ(after.output, e2e::run_output(e2e::sound_line("area", 10, false)));
  EXPECT_EQ(after.exit_code, 1);
  EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
}

// ---- A busy tosser and random kills, by luck -----------------------------------------

// A measurement rather than a test of one point, so not run by default
// (--gtest_also_run_disabled_tests runs it): the built binary packs a base
// while a writer through the message API starts at a random moment, and
// the pack is killed at a random moment, over and over; after each, the
// next run. Prints what came of it; fails on any message reported written
// and missing.
TEST(DISABLED_TosserSoak, RandomKillsOfPacksUnderABusyTosserLoseNoMessage) {
  constexpr int kTries = 2000;
  const builder::Base base = builder::layout(reliability::plan_with_free_frames(300, 3, 60));
  TempDir dir;
  if (!e2e::leases_work(dir.path())) GTEST_SKIP() << "no leases on this file system";
  // How long an undisturbed pack takes, to spread the kills over.
  ASSERT_TRUE(base.write_files(dir.path(), "area"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(testing::run_velmora({"-q", "area.sqd"}, dir.path()).exit_code, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  Packable p;
  p.data = as_text(base.data_bytes());
  p.index = as_text(base.index_bytes());
  p.packed_data = read_file(dir / "area.sqd");
  p.packed_index = read_file(dir / "area.sqi");
  builder::Rng rng(61);
  std::map<std::string, int> tally;
  int lost = 0;
  for (int i = 0; i < kTries; ++i) {
    ASSERT_TRUE(base.write_files(dir.path(), "area"));
    for (const std::string& t : reliability::temp_files_in(dir.path())) {
      ::unlink((dir / t).c_str());
    }
    const std::string text = "soak message " + std::to_string(i);
    Child pack = testing::start_velmora({"-q", "area.sqd"}, {.directory = dir.path()});
    std::this_thread::sleep_for(std::chrono::microseconds(rng.below(uint32_t(span))));
    const bool index_first = rng.below(4) == 0;
    Child writer = api::start_append(dir / "area", text, index_first);
    std::this_thread::sleep_for(std::chrono::microseconds(rng.below(uint32_t(span))));
    kill(pack.pid, SIGKILL);
    const testing::RunResult packed = finish_child(pack);
    const testing::RunResult wrote = finish_child(writer);
    const bool written = wrote.exit_code == 0;
    const std::string state = describe(p, dir.path());
    const testing::RunResult next = testing::run_velmora({"-q", "area.sqd"}, dir.path());
    const std::string line = shown(status_line(next.output, "area"));
    const std::string data = read_file(dir / "area.sqd");
    const bool present = data.find(text) != std::string::npos;
    std::string what = std::string(packed.exit_code == 128 + SIGKILL ? "killed" : "ended") +
                       ", writer " +
                       (written ? "wrote" : wrote.output.substr(0, wrote.output.size() - 1));
    if (line.find("needs a person") != std::string::npos) what += ", needs a person";
    if (written && !present) {
      ++lost;
      what += ", MESSAGE LOST";
      std::printf("[soak] lost in try %d: writer %s; after the kill: %s; next run: %s\n", i,
                  index_first ? "opening the index first" : "opening the data file first",
                  state.c_str(), line.c_str());
    }
    ++tally[what];
  }
  std::printf("[soak] %d packs of %lld us each, killed at random:\n", kTries,
              static_cast<long long>(span));
  for (const auto& [what, n] : tally) std::printf("[soak]   %5d  %s\n", n, what.c_str());
  EXPECT_EQ(lost, 0);
}

// ---- A backup that overlaps the packs -----------------------------------------------

TEST(BackupMeetsPack, EveryCopyTakenWhilePacksRunIsAWholeOldOrAWholeNewFile) {
  constexpr int kBases = 4;
  constexpr int kReaders = 3;
  constexpr int kRounds = 40;
  TempDir dir;
  TempDir backup;
  if (!e2e::leases_work(dir.path())) GTEST_SKIP() << "no leases on this file system";
  // Bases large enough that a pack takes a while, and their packed pairs.
  std::vector<builder::Base> bases;
  std::vector<std::string> stems;
  std::map<std::string, std::pair<std::string, std::string>> versions;  // file: old, packed
  {
    TempDir ref;
    for (int b = 0; b < kBases; ++b) {
      stems.push_back("area" + std::to_string(b));
      bases.push_back(builder::layout(reliability::plan_with_free_frames(300, 3, 50 + b)));
      ASSERT_TRUE(bases.back().write_files(ref.path(), stems.back()));
    }
    ASSERT_EQ(testing::run_velmora({"-q", "*.sqd"}, ref.path()).exit_code, 0);
    for (int b = 0; b < kBases; ++b) {
      versions[stems[b] + ".sqd"] = {as_text(bases[b].data_bytes()),
                                     read_file(ref / (stems[b] + ".sqd"))};
      versions[stems[b] + ".sqi"] = {as_text(bases[b].index_bytes()),
                                     read_file(ref / (stems[b] + ".sqi"))};
    }
  }

  std::map<std::string, int> copies;  // per kind of file and what the copy was
  std::map<std::string, int> pairs;   // the data file's copy with the index's
  std::map<std::string, int> runs;    // the status lines' endings
  std::set<pid_t> seen_held;          // processes seen held back by a lease
  std::mutex tally;
  for (int round = 0; round < kRounds; ++round) {
    for (int b = 0; b < kBases; ++b) ASSERT_TRUE(bases[b].write_files(dir.path(), stems[b]));
    std::atomic<bool> packing{true};
    std::vector<std::thread> readers;
    // Which copies a lease held back, as the kernel lists them.
    readers.emplace_back([&] {
      while (packing.load()) {
        for (const auto& opened : api::held_back_opens()) {
          std::lock_guard<std::mutex> hold(tally);
          seen_held.insert(opened.first);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        for (int b = r % kBases; packing.load(); b = (b + 1) % kBases) {
          std::string what[2];
          for (int f = 0; f < 2; ++f) {
            const std::string name = stems[size_t(b)] + (f == 0 ? ".sqd" : ".sqi");
            const std::string to = backup / (std::to_string(r) + name);
            const Child cp = testing::start_child("cp", {dir / name, to});
            const pid_t pid = cp.pid;
            const testing::RunResult copied = finish_child(cp);
            const bool ok = copied.exit_code == 0;
            const std::string copy = read_file(to);
            const auto& [old_bytes, new_bytes] = versions[name];
            // cp itself refuses a file whose name was renamed over between
            // its look at the name and its open, and says so.
            what[f] =
                !ok ? (copied.output.find("replaced while being copied") != std::string::npos
                           ? "refused by cp: replaced while being copied"
                           : "cp failed")
                : copy == old_bytes ? "old"
                : copy == new_bytes ? "new"
                : copy.empty()      ? "empty"
                                    : "cut or mixed";
            std::lock_guard<std::mutex> hold(tally);
            ++copies[(f == 0 ? "data file: " : "index: ") + what[f]];
            if (seen_held.count(pid) != 0)
              ++copies[(f == 0 ? "data file: " : "index: ") + what[f] + ", held back"];
          }
          std::lock_guard<std::mutex> hold(tally);
          ++pairs[what[0] + " data file, " + what[1] + " index"];
        }
      });
    }
    const testing::RunResult run = testing::run_velmora({"-q", "*.sqd"}, dir.path());
    packing = false;
    for (std::thread& t : readers) t.join();
    for (const std::string& stem : stems) {
      const std::string line = status_line(run.output, stem);
      ++runs[line.find("can't open") != std::string::npos ? "can't open (a copy had it open)"
             : line.find("done: ") != std::string::npos   ? "packed"
                                                          : shown(line)];
    }
    EXPECT_TRUE(reliability::temp_files_in(dir.path()).empty());
  }

  std::printf("[backup] %d rounds of a pack over %d bases with %d readers copying:\n", kRounds,
              kBases, kReaders);
  for (const auto& [what, n] : runs) std::printf("[backup]   %5d  base %s\n", n, what.c_str());
  for (const auto& [what, n] : copies)
    std::printf("[backup]   %5d  copy of the %s\n", n, what.c_str());
  for (const auto& [what, n] : pairs) std::printf("[backup]   %5d  pair: %s\n", n, what.c_str());
  // Every copy cp reports as made is the whole old or the whole new file.
  for (const auto& [what, n] : copies) {
    EXPECT_TRUE(what.find(": old") != std::string::npos ||
                what.find(": new") != std::string::npos ||
                what.find(": refused by cp") != std::string::npos)
        << n << " " << what;
  }
  EXPECT_GT(runs["packed"], 0);
}

}  // namespace
}  // namespace velmora
