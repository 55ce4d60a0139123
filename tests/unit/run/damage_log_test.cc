// The damaged-base log when its file fails: every way a record can miss the
// file says "Can't write" once, and the log takes nothing more.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fault_host.h"
#include "host/posix_host.h"
#include "run/damage_log.h"
#include "temp_dir.h"

namespace velmora {
namespace {

struct Rule {
  HostOp op;
  int nth;
  bool shorten;  // shorten to 3 bytes instead of failing with `status`
  HostStatus status;
};

struct Case {
  const char* what;
  std::vector<Rule> rules;
  bool reported;     // "Can't write" printed (once)
  std::string file;  // what the log holds afterwards
};

TEST(DamageLogTest, ARecordThatMissesTheFileIsReportedOnceAndTheLogTakesNoMore) {
  const std::vector<Case> cases = {
      {"every record goes", {}, false, "a/one.SqD\ntwo?.SqD\n"},
      {"the first append fails", {{HostOp::append, 1, false, HostStatus::no_space}}, true, ""},
      {"the first append falls short", {{HostOp::append, 1, true, HostStatus::ok}}, true, "a/o"},
      {"the second record's append fails", {{HostOp::append, 2, false, HostStatus::error}}, true,
       "a/one.SqD\n"},
      {"the flush fails", {{HostOp::sync, 1, false, HostStatus::error}}, true, "a/one.SqD\n"},
      {"nothing to flush (a pipe, a terminal)",
       {{HostOp::sync, 1, false, HostStatus::unsupported},
        {HostOp::sync, 1, false, HostStatus::unsupported}},
       false,
       "a/one.SqD\ntwo?.SqD\n"},
      {"the old log cannot be emptied", {{HostOp::set_length, 1, false, HostStatus::error}}, true,
       "an old line\n"},
      {"the log is locked by another program", {{HostOp::lock, 1, false, HostStatus::busy}}, true,
       "an old line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = dir / "damage.log";
    testing::write_file(path, "an old line\n");
    PosixHost real;
    FaultHost host(real);
    host.capture_console(true);
    for (const Rule& r : c.rules) {
      if (r.shorten) {
        host.shorten_on_path(r.op, "damage.log", r.nth, 3);
      } else {
        host.fail_on_path(r.op, "damage.log", r.nth, r.status);
      }
    }
    DamagedBaseLog log;
    log.log_path = path.c_str();
    log_damaged_base(host, log, "a/one.SqD");
    log_damaged_base(host, log, "two\x01.SqD");
    const int writes = host.calls(HostOp::append);
    log_damaged_base(host, log, "three.SqD");
    close_damaged_base_log(host, log);
    EXPECT_EQ(host.console(), c.reported ? "Can't write " + path + "\n" : "");
    if (c.reported) {
      EXPECT_EQ(host.calls(HostOp::append), writes);  // nothing more tried
    }
    EXPECT_EQ(testing::read_file(path), c.reported ? c.file : c.file + "three.SqD\n");
    EXPECT_EQ(host.open_handles(), 0u);
  }
}

TEST(DamageLogTest, EachRecordIsThePathAndALineFeedWhateverItsLength) {
  // Around the size of the record buffer (1024 bytes), where the path and
  // its line feed go out in more than one write.
  testing::TempDir dir;
  const std::string path = dir / "damage.log";
  PosixHost real;
  FaultHost host(real);
  host.capture_console(true);
  DamagedBaseLog log;
  log.log_path = path.c_str();
  std::string expected;
  for (size_t length : {1u, 1022u, 1023u, 1024u, 1025u, 2047u, 2048u, 3000u}) {
    const std::string record(length, static_cast<char>('a' + length % 26));
    log_damaged_base(host, log, record.c_str());
    expected += record + "\n";
  }
  close_damaged_base_log(host, log);
  EXPECT_EQ(host.console(), "");
  EXPECT_EQ(testing::read_file(path), expected);
}

TEST(DamageLogTest, ALogThatIsAConfigurationFileReadIsNeverOpened) {
  struct Case {
    const char* what;
    bool log_in_table;  // the table holds the log's own file
    bool incomplete;    // a file read could not be kept
    bool written;
  };
  const Case cases[] = {
      {"another file was read", false, false, true},
      {"the log was read", true, false, false},
      {"not every file read is known", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = dir / "damage.log";
    testing::write_file(path, "an old line\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    BaseList bases;
    ReadFiles& read = bases.read_files;
    read.held[read.count++] = FileIdentity{1, 2};
    if (c.log_in_table) {
      read.held[read.count++] =
          FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    read.incomplete = c.incomplete;
    PosixHost real;
    FaultHost host(real);
    host.capture_console(true);
    DamagedBaseLog log;
    log.log_path = path.c_str();
    log.bases = &bases;
    log_damaged_base(host, log, "a/one.SqD");
    close_damaged_base_log(host, log);
    EXPECT_EQ(host.console(), c.written ? "" : "Can't write " + path + "\n");
    EXPECT_EQ(testing::read_file(path), c.written ? "a/one.SqD\n" : "an old line\n");
    if (!c.written) {
      EXPECT_EQ(host.calls(HostOp::open_file), 0);
    }
  }
}

TEST(DamageLogTest, ABaseThatTakesTheLogsNameBeforeTheOpenIsLeftAlone) {
  // Between the look at the name and the open, the name comes to lead to a
  // listed base's data file (another program links it there).
  testing::TempDir dir;
  const std::string base = dir / "one.sqd";
  const std::string content(300, 'q');
  testing::write_file(base, content);
  std::string listed = base;
  BaseNode node;
  node.path = listed.data();
  BaseList bases;
  bases.head = bases.tail = &node;
  const std::string path = dir / "damage.log";
  PosixHost real;
  FaultHost host(real);
  host.capture_console(true);
  host.observe([&](const HostCall& call) {
    if (call.op == HostOp::path_info && call.done && call.path == path) {
      ASSERT_EQ(::link(base.c_str(), path.c_str()), 0);
    }
  });
  DamagedBaseLog log;
  log.log_path = path.c_str();
  log.bases = &bases;
  log_damaged_base(host, log, "two.SqD");
  close_damaged_base_log(host, log);
  EXPECT_EQ(host.console(), "Can't write " + path + "\n");
  EXPECT_EQ(testing::read_file(base), content);
  EXPECT_EQ(host.open_handles(), 0u);
}

}  // namespace
}  // namespace velmora
