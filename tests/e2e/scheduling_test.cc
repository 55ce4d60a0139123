// The nightly job as the package ships it and the README shows it: the
// systemd service and timer, and the README's drop-ins, pass systemd's own
// check; the service's command packs the areas of a fidoconfig from the
// working directory and logs where the unit says; the mail drop-in mails
// after a failed run only; the report script speaks only when something
// needs the sysop; and every crontab line runs as shown on a fresh account
// and leaves the logs it names.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"

#ifndef VELMORA_SOURCE_DIR
#define VELMORA_SOURCE_DIR "."
#endif

namespace velmora::e2e {
namespace {

using testing::file_exists;
using testing::list_dir;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kUnits = kSource + "/packaging/systemd/";
const std::string kExamples = kSource + "/packaging/examples/";

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The values of `key` in a unit file, in order.
std::vector<std::string> unit_values(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  for (const std::string& l : lines_beginning(unit, key + "=")) values.push_back(l.substr(key.size() + 1));
  return values;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string w; in >> w;) found.push_back(w);
  return found;
}

// Where systemd-analyze cannot run, the verification is skipped, except in
// CI, which installs it.
bool systemd_analyze_runs() {
  const RunResult r = finish_child(testing::start_child("systemd-analyze", {"--version"}));
  if (r.exit_code == 0) return true;
  EXPECT_EQ(std::getenv("CI"), nullptr) << "CI must install systemd-analyze (package systemd)";
  return false;
}

// Runs systemd-analyze verify on the two units, put into `dir` with their
// ExecStart pointing at the built velmora (the check wants the program to
// exist), instantiated for the user "fido". Its whole output, "" when clean.
RunResult verify_units(const TempDir& dir, const std::string& service, const std::string& timer) {
  write_file(dir / "velmora@.service", replaced(service, "/usr/bin/velmora", VELMORA_BINARY));
  write_file(dir / "velmora@.timer", timer);
  return finish_child(testing::start_child(
      "systemd-analyze",
      {"verify", "--man=no", dir / "velmora@fido.service", dir / "velmora@fido.timer"}));
}

TEST(Scheduling, TheServiceAndTimerPassSystemdAnalyzeVerify) {
  if (!systemd_analyze_runs()) GTEST_SKIP() << "systemd-analyze cannot run here; the units are not verified";
  const std::string service = read_file(kUnits + "velmora@.service");
  const std::string timer = read_file(kUnits + "velmora@.timer");
  ASSERT_FALSE(service.empty());
  ASSERT_FALSE(timer.empty());
  {
    TempDir dir;
    const RunResult r = verify_units(dir, service, timer);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  // The check reads what it is given: a misspelt key is reported.
  TempDir dir;
  const RunResult typo = verify_units(dir, replaced(service, "SuccessExitStatus=", "SucessExitStatus="), timer);
  EXPECT_NE(typo.output.find("Unknown key"), std::string::npos) << typo.output;
  TempDir bad_value;
  const RunResult wrong = verify_units(bad_value, replaced(service, "IOSchedulingClass=idle", "IOSchedulingClass=idel"), timer);
  EXPECT_NE(wrong.output, "");
}

// Into `dir`: "alpha" with a free frame to pack, "Bad" damaged, "echo"
// sound.
void write_night_bases(const std::string& dir) {
  ASSERT_TRUE(base_with_free_frame(3, 1).write_files(dir, "alpha"));
  builder::Base bad = small_base(4, 2);
  bad.orphan(2);
  ASSERT_TRUE(bad.write_files_named(dir, "Bad.SQD", "Bad.SQI"));
  ASSERT_TRUE(small_base(2, 3).write_files(dir, "echo"));
}

// A fidoconfig in `dir` whose areas name their bases relative to `dir`, as
// a tosser that runs there reads them.
void make_spool(const TempDir& dir) {
  dir.directory("fido");
  dir.directory("fido/bases");
  write_night_bases(dir / "fido/bases");
  dir.file("fido/config",
           "EchoAreaDefaults -b Squish\n"
           "include areas\n");
  dir.file("fido/areas",
           "EchoArea ALPHA bases/alpha\n"
           "EchoArea BAD bases/Bad\n"
           "EchoArea ECHO bases/echo\n");
}

TEST(Scheduling, TheServicePacksTheFidoconfigAreasFromTheTossersDirectory) {
  const std::string service = read_file(kUnits + "velmora@.service");
  const std::vector<std::string> starts = unit_values(service, "ExecStart");
  const std::vector<std::string> pres = unit_values(service, "ExecStartPre");
  const std::vector<std::string> logs = unit_values(service, "LogsDirectory");
  const std::vector<std::string> envs = unit_values(service, "Environment");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(pres.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_EQ(envs, std::vector<std::string>{"FIDOCONFIG=/etc/fido/config"});
  // The night's pack gives way to the tosser and the readers.
  EXPECT_EQ(unit_values(service, "Nice"), std::vector<std::string>{"10"});
  EXPECT_EQ(unit_values(service, "IOSchedulingClass"), std::vector<std::string>{"idle"});

  TempDir dir;
  make_spool(dir);
  // What systemd puts in: the instance, the log root, the variable (here
  // set as a drop-in or /etc/default/velmora would set it); LogsDirectory=
  // has made its folder before the service starts.
  const std::string log_dir = dir / "log/" + replaced(logs[0], "%i", "fido");
  ASSERT_EQ(::mkdir((dir / "log").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "log/velmora").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(log_dir.c_str(), 0755), 0);
  auto expand = [&](const std::string& command) {
    std::string out = replaced(command, "%i", "fido");
    out = replaced(out, "%L", dir / "log");
    out = replaced(out, "${FIDOCONFIG}", dir / "fido/config");
    EXPECT_EQ(out.find_first_of("%$"), std::string::npos) << "not expanded: " << out;
    return words(out);
  };
  const std::vector<std::string> pre = expand(pres[0]);
  std::vector<std::string> start = expand(starts[0]);
  ASSERT_GE(start.size(), 2u);
  ASSERT_EQ(start[0], "/usr/bin/velmora");
  start.erase(start.begin());
  // The log is where the unit's folder is, and goes before the run.
  const std::string log = log_dir + "/damaged.log";
  EXPECT_NE(std::find(start.begin(), start.end(), "-b" + log), start.end());
  write_file(log, "/old/night.sqd\n");

  const Expected alpha = expected_pack(read_file(dir / "fido/bases/alpha.sqd"),
                                       read_file(dir / "fido/bases/alpha.sqi"), {});
  testing::ChildSetup setup;
  setup.directory = dir / "fido";
  setup.env = {"FIDOCONFIG"};
  ASSERT_EQ(finish_child(testing::start_child(pre[0], {pre.begin() + 1, pre.end()}, setup)).exit_code, 0);
  const RunResult r = run_velmora(start, setup);
  EXPECT_EQ(r.output, run_output(packed_line("alpha", alpha, true) + line("Bad", "lost frames, use SQFIX\n") +
                                     sound_line("echo", 2, true),
                                 summary({alpha}) + "1 broken base\n"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(read_file(log), "bases/Bad.SQD\n");

  // A night with the damaged area gone and nothing to pack ends with 1,
  // which the unit counts as success, and leaves no log of an older night.
  dir.file("fido/areas", "EchoArea ALPHA bases/alpha\nEchoArea ECHO bases/echo\n");
  ASSERT_EQ(finish_child(testing::start_child(pre[0], {pre.begin() + 1, pre.end()}, setup)).exit_code, 0);
  const RunResult clean = run_velmora(start, setup);
  EXPECT_EQ(clean.exit_code, 1) << clean.output;
  EXPECT_EQ(words(unit_values(service, "SuccessExitStatus").at(0)), std::vector<std::string>{"1"});
  EXPECT_FALSE(file_exists(log));
}

// The README's ```ini blocks, in order.
std::vector<std::string> readme_drop_ins() {
  std::vector<std::string> blocks;
  const std::string readme = read_file(kSource + "/README.md");
  for (size_t at = readme.find("```ini\n"); at != std::string::npos; at = readme.find("```ini\n", at)) {
    at += 7;
    const size_t end = readme.find("```\n", at);
    if (end == std::string::npos) break;
    blocks.push_back(readme.substr(at, end - at));
    at = end;
  }
  return blocks;
}

TEST(Scheduling, TheReadmesDropInsPassSystemdAnalyzeVerify) {
  const std::vector<std::string> drop_ins = readme_drop_ins();
  ASSERT_EQ(drop_ins.size(), 2u);  // the settings, the mail
  if (!systemd_analyze_runs()) GTEST_SKIP() << "systemd-analyze cannot run here; the drop-ins are not verified";
  for (const std::string& drop_in : drop_ins) {
    TempDir dir;
    dir.directory("velmora@fido.service.d");
    write_file(dir / "velmora@fido.service.d/override.conf", drop_in);
    const RunResult r = verify_units(dir, read_file(kUnits + "velmora@.service"), read_file(kUnits + "velmora@.timer"));
    EXPECT_EQ(r.output, "") << drop_in;
    EXPECT_EQ(r.exit_code, 0) << drop_in;
  }
}

// The mail drop-in's command as systemd runs it after the service: a mail
// with the journal's lines after every run that did not succeed, none after
// one that did.
TEST(Scheduling, TheMailDropInMailsTheJournalWhenTheRunFailed) {
  const std::vector<std::string> drop_ins = readme_drop_ins();
  ASSERT_EQ(drop_ins.size(), 2u);
  std::vector<std::string> posts = unit_values(drop_ins[1], "ExecStopPost");
  ASSERT_EQ(posts.size(), 1u);
  std::string post = replaced(replaced(posts[0], "$$", "$"), "%n", "velmora@fido.service");
  const std::string head = "+/bin/sh -c '";
  ASSERT_EQ(post.rfind(head, 0), 0u) << post;
  ASSERT_EQ(post.back(), '\'');
  const std::string script = post.substr(head.size(), post.size() - head.size() - 1);

  TempDir dir;
  dir.directory("bin");
  // Stand-ins for journalctl and mail that say what they were asked.
  dir.file("bin/journalctl", "#!/bin/sh\necho \"journal $*\"\n");
  dir.file("bin/mail", "#!/bin/sh\n{ echo \"mail $*\"; cat; } >\"$MAILBOX\"\n");
  ASSERT_EQ(::chmod((dir / "bin/journalctl").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "bin/mail").c_str(), 0755), 0);
  for (const std::string result : {"success", "exit-code", "signal"}) {
    SCOPED_TRACE(result);
    ::unlink((dir / "mailbox").c_str());
    testing::ChildSetup setup;
    setup.env = {"PATH=" + dir / "bin:/usr/bin:/bin", "MAILBOX=" + dir / "mailbox",
                 "SERVICE_RESULT=" + result};
    const RunResult r = finish_child(testing::start_child("/bin/sh", {"-c", script}, setup));
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exit_code, 0);
    if (result == std::string("success")) {
      EXPECT_FALSE(file_exists(dir / "mailbox"));
    } else {
      EXPECT_EQ(read_file(dir / "mailbox"),
                "mail -s velmora: velmora@fido.service failed fido\n"
                "journal -u velmora@fido.service -n 200 --no-pager\n");
    }
  }
}

// The report script: silent on a good night, a short report otherwise, and
// velmora's exit code.
TEST(Scheduling, TheNightlyScriptReportsOnlyWhatNeedsThePerson) {
  TempDir dir;
  dir.directory("home");
  dir.directory("spool");
  write_night_bases(dir / "spool");
  const std::string logdir = dir / "home/log";
  struct Case {
    std::vector<std::string> args;
    std::string report;  // "LOG" stands for the log's path
    int exit_code;
  };
  const std::vector<Case> cases = {
      {{"spool/Bad"},
       "velmora: damaged bases or failed packs (the whole run is in LOG):\nspool/Bad.SQD\n"
       "    [Bad         ] lost frames, use SQFIX\n",
       2},
      {{"spool/alpha", "spool/echo"}, "", 0},
      {{"spool/alpha", "spool/echo"}, "", 1},
      {{"-x", "spool/echo"}, "velmora: unknown option, no name given, or no base found at all (see LOG)\n", 3},
      {{"-c" + dir / "missing"},
       "velmora: out of memory, or the configuration cannot be read, holds an error or names no base "
       "that exists (see LOG)\n",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {kExamples + "velmora-nightly"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::ChildSetup setup;
    setup.directory = dir.path();
    setup.env = {"HOME=" + dir / "home", std::string("VELMORA=") + VELMORA_BINARY, "VELMORA_LOG_DIR"};
    const RunResult r = finish_child(testing::start_child("/bin/sh", args, setup));
    EXPECT_EQ(r.output, replaced(c.report, "LOG", logdir + "/velmora.log"));
    EXPECT_EQ(r.exit_code, c.exit_code);
    // The log of damaged bases is the last run's alone.
    EXPECT_EQ(file_exists(logdir + "/damaged.log"), c.exit_code == 2);
  }
  const std::string log = read_file(logdir + "/velmora.log");
  EXPECT_NE(log.find(line("Bad", "lost frames, use SQFIX\n")), std::string::npos) << log;
  EXPECT_NE(log.find("Illegal key"), std::string::npos) << log;
}

// Sets the modification time of `path` to `seconds` ago.
void make_old(const std::string& path, long seconds) {
  struct timeval times[2];
  ASSERT_EQ(::gettimeofday(&times[0], nullptr), 0);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// The report of a night with damaged bases: for each, its path, its own
// status line from this run (as a terminal shows it, a backspace taking the
// character before it back), and the repair's copies and the kept pairs
// still standing beside it, with their age; nothing of other bases or of
// other names.
TEST(Scheduling, TheNightlyReportShowsEachDamagedBasesLineAndWhatStandsBesideIt) {
  TempDir dir;
  dir.directory("home");
  dir.directory("spool");
  dir.directory("old mail");
  write_night_bases(dir / "spool");
  // alpha has free frames to pack but no index: its pack fails after the
  // data file was written, and nothing is changed.
  ASSERT_EQ(::unlink((dir / "spool/alpha.sqi").c_str()), 0);
  builder::Base lost = small_base(3, 4);
  lost.orphan(1);
  ASSERT_TRUE(lost.write_files(dir / "old mail", "lost"));
  const long day = 86400;
  const std::vector<std::pair<std::string, long>> beside = {
      {"spool/Bad.SQD.damaged", 3 * day + 600},
      {"spool/Bad.SQI.damaged.1", 60},
      {"spool/Bad.kept1.sqd", day + 600},
      {"spool/Bad.kept1.sqi", day + 600},
      {"old mail/lost.sqd.damaged", 40 * day},
      // None of these is the listed bases' own.
      {"spool/Badge.SQD.damaged", day},
      {"spool/echo.sqd.damaged", day},
      {"spool/Bad.SQD.bak", day},
      {"spool/Bad.kept.sqd", day},
      {"spool/alpha.txt", day},
  };
  for (const auto& [name, age] : beside) {
    dir.file(name, "copy");
    make_old(dir / name, age);
  }
  const std::string logdir = dir / "home/log";
  testing::ChildSetup setup;
  setup.directory = dir.path();
  setup.env = {"HOME=" + dir / "home", std::string("VELMORA=") + VELMORA_BINARY, "VELMORA_LOG_DIR"};
  // An older night's lines in the log are not this night's.
  dir.directory("home/log");
  write_file(logdir + "/velmora.log", "[Bad         ] an older night\n");
  const RunResult r = finish_child(testing::start_child(
      "/bin/sh", {kExamples + "velmora-nightly", "old mail/lost", "spool/Bad", "spool/alpha", "spool/echo"},
      setup));
  EXPECT_EQ(r.output,
            "velmora: damaged bases or failed packs (the whole run is in " + logdir + "/velmora.log):\n"
            "old mail/lost.sqd\n"
            "    [lost        ] lost frames, use SQFIX\n"
            "    still beside it: old mail/lost.sqd.damaged (40 days old)\n"
            "spool/alpha.sqd\n"
            "    [alpha       ]     3 ->     3: SQD done - SQI open error\n"
            "spool/Bad.SQD\n"
            "    [Bad         ] lost frames, use SQFIX\n"
            "    still beside it: spool/Bad.SQD.damaged (3 days old)\n"
            "    still beside it: spool/Bad.SQI.damaged.1 (less than a day old)\n"
            "    still beside it: spool/Bad.kept1.sqd (1 day old)\n"
            "    still beside it: spool/Bad.kept1.sqi (1 day old)\n");
  EXPECT_EQ(r.exit_code, 2);
}

// Where logrotate is not installed, the rotation example is not run, except
// in CI, which installs it.
bool logrotate_runs() {
  const RunResult r = finish_child(testing::start_child("logrotate", {"--version"}));
  if (r.exit_code == 0) return true;
  EXPECT_EQ(std::getenv("CI"), nullptr) << "CI must install logrotate";
  return false;
}

// The rotation example, with the home and the user and group of this
// process put in as its comment says, run by logrotate month after month
// (forced) around the nights of the report script: the cron log is moved
// aside whole, the older ones compressed, an empty or missing log is left
// alone, and the next night starts a new log.
TEST(Scheduling, TheLogrotateExampleRotatesTheCronLog) {
  if (!logrotate_runs()) GTEST_SKIP() << "logrotate cannot run here; the rotation example is not run";
  TempDir dir;
  dir.directory("home");
  dir.directory("spool");
  write_night_bases(dir / "spool");
  const std::string logdir = dir / "home/log";
  std::string config = read_file(kExamples + "logrotate");
  ASSERT_NE(config.find("/home/fido/log/velmora.log {"), std::string::npos);
  ASSERT_NE(config.find("    su fido fido\n"), std::string::npos);
  const passwd* user = ::getpwuid(::geteuid());
  const group* grp = ::getgrgid(::getegid());
  ASSERT_NE(user, nullptr);
  ASSERT_NE(grp, nullptr);
  config = replaced(config, "/home/fido", dir / "home");
  config = replaced(config, "su fido fido", std::string("su ") + user->pw_name + " " + grp->gr_name);
  write_file(dir / "logrotate.conf", config);
  ASSERT_EQ(::chmod((dir / "logrotate.conf").c_str(), 0644), 0);
  auto rotate = [&] {
    const RunResult r = finish_child(testing::start_child(
        "logrotate", {"-f", "-s", dir / "logrotate.state", dir / "logrotate.conf"}));
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exit_code, 0);
  };
  auto night = [&] {
    testing::ChildSetup setup;
    setup.directory = dir.path();
    setup.env = {"HOME=" + dir / "home", std::string("VELMORA=") + VELMORA_BINARY, "VELMORA_LOG_DIR"};
    const RunResult r =
        finish_child(testing::start_child("/bin/sh", {kExamples + "velmora-nightly", "spool/echo"}, setup));
    EXPECT_EQ(r.exit_code, 1) << r.output;
  };
  rotate();  // no log yet
  EXPECT_EQ(list_dir(dir / "home"), std::vector<std::string>{});
  night();
  const std::string first = read_file(logdir + "/velmora.log");
  EXPECT_NE(first.find(sound_line("echo", 2, true)), std::string::npos) << first;
  rotate();
  EXPECT_EQ(list_dir(logdir), std::vector<std::string>{"velmora.log.1"});
  EXPECT_EQ(read_file(logdir + "/velmora.log.1"), first);
  night();
  const std::string second = read_file(logdir + "/velmora.log");
  EXPECT_NE(second.find(sound_line("echo", 2, true)), std::string::npos) << second;
  // A night after the rotation starts a new log: one run in it.
  EXPECT_EQ(second.find(kBanner), second.rfind(kBanner)) << second;
  rotate();
  EXPECT_EQ(list_dir(logdir), (std::vector<std::string>{"velmora.log.1", "velmora.log.2.gz"}));
  EXPECT_EQ(read_file(logdir + "/velmora.log.1"), second);
  const RunResult unpacked =
      finish_child(testing::start_child("gzip", {"-dc", logdir + "/velmora.log.2.gz"}));
  EXPECT_EQ(unpacked.output, first);
  // An empty log stays where it is.
  write_file(logdir + "/velmora.log", "");
  rotate();
  EXPECT_EQ(list_dir(logdir), (std::vector<std::string>{"velmora.log", "velmora.log.1", "velmora.log.2.gz"}));
  EXPECT_EQ(read_file(logdir + "/velmora.log.1"), second);
}

// Each crontab line, run by the shell as cron runs it, in a home that holds
// nothing yet, over a spool and a fidoconfig that stand where the line
// names /var/spool/fido and $FIDOCONFIG: the line makes what it writes to,
// the run reaches the damaged base, and the logs hold what they promise.
TEST(Scheduling, EveryCrontabLineRunsAsShownOnAFreshAccount) {
  const std::string cron_start = "30 3 * * * ";
  const std::vector<std::string> lines = lines_beginning(read_file(kSource + "/README.md"), cron_start);
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& cron : lines) {
    SCOPED_TRACE(cron);
    // Nothing in the system's own folders is touched by the test.
    ASSERT_EQ(cron.find("/var/log"), std::string::npos);
    TempDir dir;
    dir.directory("home");
    dir.directory("spool");
    write_night_bases(dir / "spool");
    dir.file("config", "EchoArea ALPHA " + dir / "spool/alpha -b Squish\n" + "EchoArea BAD " +
                           dir / "spool/Bad -b Squish\n");

    std::string command = cron.substr(cron_start.size());
    command = replaced(command, "/usr/local/bin/velmora-nightly", kExamples + "velmora-nightly");
    command = replaced(command, "/usr/bin/velmora", VELMORA_BINARY);
    command = replaced(command, "/var/spool/fido", dir / "spool");
    testing::ChildSetup setup;
    setup.directory = dir / "home";
    setup.env = {"HOME=" + dir / "home", "FIDOCONFIG=" + dir / "config",
                 std::string("VELMORA=") + VELMORA_BINARY, "VELMORA_LOG_DIR"};
    const RunResult r = finish_child(testing::start_child("/bin/sh", {"-c", command}, setup));
    EXPECT_EQ(r.exit_code, 2) << r.output;

    const std::string log = read_file(dir / "home/log/velmora.log");
    EXPECT_NE(log.find(line("Bad", "lost frames, use SQFIX\n")), std::string::npos) << log;
    EXPECT_NE(log.find("1 base packed"), std::string::npos) << log;
    EXPECT_EQ(read_file(dir / "home/log/damaged.log"), dir / "spool/Bad.SQD\n");
    // What cron would mail: nothing from velmora alone, whose output goes to
    // its log; the report from the script.
    if (cron.find("velmora-nightly") == std::string::npos) {
      EXPECT_EQ(r.output, "");
    } else {
      EXPECT_NE(r.output.find(dir / "spool/Bad.SQD"), std::string::npos) << r.output;
    }
  }
}

}  // namespace
}  // namespace velmora::e2e
