// The damaged-base log when its file fails: every way a record can miss the
// file says "Can't write" once, and the log takes nothing more.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora
