// Configuration mode for fidoconfig, run by the built binary: a
// configuration of the shape sysops keep, whose Squish areas are bases the
// message API wrote, checked and packed by each area's own limits; the
// file found by -c, -cFILE and $FIDOCONFIG; and the errors that end a run
// before any base.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base_damage.h"
#include "e2e_helpers.h"

namespace velmora::e2e {
namespace {

using testing::file_exists;
using testing::list_dir;
using testing::read_file;
using testing::run_velmora;
using testing::TempDir;
using testing::write_file;

constexpr int kEchoAreas = 100;
const char* const kFixtures[] = {"echo", "empty", "limits", "crashed", "quoted"};
// The options of the Squish echo areas in turn; the defaults give -b Squish
// and -$m 200.
const char* const kOptions[] = {"", "-$m 100", "-p 36500 -b squish", "-noPack"};

// A Squish area of the test system and what a pack must print for it.
struct SquishArea {
  std::string stem;
  std::string fixture;
  int max = 0;
  bool packed_out = false;  // -noPack: not listed
};

std::string three(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", i);
  return text;
}

// The positions a pack with `max` drops from a base of `count` messages.
std::set<unsigned> oldest(unsigned count, int max) {
  std::set<unsigned> drops;
  for (unsigned k = 1; max > 0 && k + static_cast<unsigned>(max) <= count; ++k) drops.insert(k);
  return drops;
}

// The main file: variables, keywords of other programs, netmail, bad and
// dupe areas, the echo area defaults and the include of the areas file.
std::string main_config(const std::string& base_dir) {
  return "# Fido configuration of 2:5020/999\n"
         "set BASEDIR=" + base_dir + "\n"
         "Sysop Test Sysop\n"
         "Address 2:5020/999\n"
         "Inbound /var/spool/fido/in\n"
         "Link Uplink\n"
         "  Aka 2:5020/1\n"
         "  Password \"secret#1\"\n"
         "if [module] == hpt\n"
         "  EchoArea HPT.ONLY [BASEDIR]/hpt -b Squish\n"
         "endif\n"
         "NetmailArea NETMAIL [BASEDIR]/netmail -b Squish -$m 50\n"
         "BadArea BAD [BASEDIR]/bad -b Squish\n"
         "DupeArea DUPES [BASEDIR]/dupes -b Jam\n"
         "EchoAreaDefaults -b Squish -$m 200 -dupeCheck move -dupeHistory 11 \\\n"
         "                 -tooOld 30 2:5020/1\n"
         "include [configdir]areas\n"
         "EchoAreaDefaults OFF\n"
         "LocalArea SYSOP [BASEDIR]/sysop -b Squish   # the sysop's own\n";
}

// A hundred echo areas of all three types, and pass-through areas.
std::string areas_config(std::vector<SquishArea>* squish) {
  std::string text = "# echo areas, one line each\n";
  for (int i = 0; i < kEchoAreas; ++i) {
    const std::string n = three(i);
    if (i % 3 == 1) {
      text += "EchoArea JAM.ECHO" + n + " [BASEDIR]/jam/echo" + n + " -b Jam -p 30 2:5020/1\n";
    } else if (i % 3 == 2) {
      text += "EchoArea MSG.ECHO" + n + " [BASEDIR]/msg/echo" + n + " -b Msg -d \"Fido -p 1\"\n";
    } else {
      const int j = i / 3;
      const std::string options = kOptions[j % 4];
      text += "EchoArea ECHO" + n + " [BASEDIR]/echo" + n + " " + options + " 2:5020/1\n";
      SquishArea area{"echo" + n, kFixtures[j % 5], options == "-$m 100" ? 100 : 200,
                      options == "-noPack"};
      squish->push_back(area);
    }
    if (i % 20 == 0) text += "EchoArea PASS" + n + " passthrough -b Squish 2:5020/7\n";
    if (i % 25 == 0) text += "EchoArea LINK" + n + " [BASEDIR]/echo000 -pass\n";
  }
  return text;
}

// The copies of "quoted" have two index records swapped, as a program
// that writes the index by hand may leave them: their UMSGIDs no longer
// ascend, and the message API's search misses messages.
void copy_area(const SquishArea& area, const std::string& base_dir) {
  const std::string stem = base_dir + "/" + area.stem;
  testing::copy_file(fixture(area.fixture + ".sqd"), stem + ".sqd");
  testing::copy_file(fixture(area.fixture + ".sqi"), stem + ".sqi");
  if (area.fixture == "quoted") {
    ASSERT_TRUE(damage::swap_records(stem, 10, 11));
  }
}

// What a pack of `area` prints (quiet), or "" for an area not listed.
std::string pack_line(const SquishArea& area, std::vector<Expected>* packed, int* broken) {
  if (area.packed_out) return "";
  const std::string data = read_file(fixture(area.fixture + ".sqd"));
  const std::string index = read_file(fixture(area.fixture + ".sqi"));
  const Expected e = expected_pack(data, index, {});
  const Expected after = expected_pack(data, index, oldest(e.count, area.max));
  if (area.fixture == "quoted") {
    ++*broken;
    return line(area.stem, "   60 - sync error\n");
  }
  // The writer that crashed never wrote its last records: a pack makes
  // them, with nothing to drop too.
  if (area.fixture != "echo" && area.fixture != "crashed" && after.kept.size() == e.count) {
    return sound_line(area.stem, e.count, true);
  }
  packed->push_back(after);
  return packed_line(area.stem, after, true);
}

TEST(E2eFidoconfig, ASysopsConfigurationPacksItsSquishAreasByTheirOwnLimits) {
  TempDir dir;
  const std::string base_dir = dir / "msgbase";
  ASSERT_EQ(::mkdir(base_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base_dir + "/jam").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base_dir + "/msg").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "etc").c_str(), 0755), 0);
  std::vector<SquishArea> squish;
  write_file(dir / "etc/config", main_config(base_dir));
  write_file(dir / "etc/areas", areas_config(&squish));
  ASSERT_EQ(squish.size(), 34u);
  // The last Squish area has no base on disk.
  const SquishArea missing = squish.back();
  squish.pop_back();
  for (const SquishArea& area : squish) {
    copy_area(area, base_dir);
  }
  const SquishArea netmail{"netmail", "echo", 50};
  const SquishArea bad{"bad", "empty", 0};
  const SquishArea sysop{"sysop", "limits", 0};
  for (const SquishArea& area : {netmail, bad, sysop}) {
    copy_area(area, base_dir);
  }
  const Snapshot before = snapshot(base_dir);
  const std::string not_found = base_dir + "/" + missing.stem + ".SqD not found\n";

  // A check of the areas some patterns select changes nothing.
  RunResult r = run_velmora({"-t", "-q", "-c" + dir / "etc/config", "echo00?", "NetMail"},
                            dir.path());
  EXPECT_EQ(r.output, run_output(sound_line("echo000", 230, true) + sound_line("echo003", 3, true) +
                                 sound_line("echo006", 150, true) +
                                 sound_line("netmail", 230, true)));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(snapshot(base_dir), before);

  // The pack: bases in path order, each by its own limits; -M, -D and -S
  // play no part.
  std::vector<Expected> packed;
  int broken = 0;
  std::string body = pack_line(bad, &packed, &broken);
  std::string damaged;
  // The crashed writer's data file is in packed form already: its pack
  // changes only the index.
  size_t index_only = 0;
  for (const SquishArea& area : squish) {
    body += pack_line(area, &packed, &broken);
    if (area.fixture == "quoted" && !area.packed_out) {
      damaged += base_dir + "/" + area.stem + ".sqd\n";
    }
    if (area.fixture == "crashed" && !area.packed_out) ++index_only;
  }
  body += pack_line(netmail, &packed, &broken) + pack_line(sysop, &packed, &broken);
  ASSERT_EQ(broken, 5);
  r = run_velmora({"-q", "-M1", "-D1", "-S5", "-bdamaged.log", "-c"}, dir / "etc",
                  {"FIDOCONFIG=" + dir / "etc/config"});
  EXPECT_EQ(r.output, run_output(not_found + body, summary(packed) + "5 broken bases\n"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(read_file(dir / "etc/damaged.log"), damaged);

  // The files left: packed bases at their new sizes, every other base as it
  // was, nothing in the Jam and Msg folders, no temporary file.
  const Snapshot after = snapshot(base_dir);
  EXPECT_EQ(after.size(), before.size());
  size_t changed = 0;
  for (const auto& [name, bytes] : before) {
    if (after.at(name) != bytes) ++changed;
  }
  EXPECT_EQ(changed, 2 * packed.size() - index_only);
  EXPECT_TRUE(list_dir(base_dir + "/jam").empty());
  EXPECT_TRUE(list_dir(base_dir + "/msg").empty());
}

TEST(E2eFidoconfig, TheFileIsNamedAfterTheLetterOrByTheEnvironment) {
  TempDir dir;
  copy_fixture_bases(dir.path(), {"empty"});
  write_file(dir / "config", "Address 2:5020/999\nEchoArea E ./empty -b Squish\n");
  write_file(dir / "other", "Address 2:5020/999\nEchoArea E ./nothing\n");
  const std::string ok = run_output(sound_line("empty", 3, true));
  struct Case {
    std::vector<std::string> args;
    testing::EnvChanges env;
    std::string output;
    int code;
  };
  std::vector<Case> cases = {
      {{"-t", "-q", "-cconfig"}, {"FIDOCONFIG=other"}, ok, 1},
      {{"-t", "-q", "-f", "-cconfig", "e"}, {}, ok, 1},  // -c decides the dialect
      {{"-t", "-q", "-c"}, {"FIDOCONFIG=config"}, ok, 1},
      {{"-t", "-q", "-c", "E"}, {"FIDOCONFIG=config"}, ok, 1},
      {{"-t", "-q", "-c", "X*"}, {"FIDOCONFIG=config"}, run_output("X* not found\n"), 4},
      {{"-t", "-q", "-c"}, {"FIDOCONFIG=other"}, run_output("./nothing.SqD not found\n"), 4},
      {{"-t", "-q", "-cnone"}, {}, kBanner + "\n\ncan't open none\n", 4},
  };
  // With no name and no FIDOCONFIG, the usual place, which this machine
  // does not have.
  if (!file_exists("/etc/fido/config")) {
    cases.push_back({{"-t", "-c"}, {"FIDOCONFIG"}, kBanner + "\n\ncan't open /etc/fido/config\n", 4});
    cases.push_back({{"-t", "-c"}, {"FIDOCONFIG="}, kBanner + "\n\ncan't open /etc/fido/config\n", 4});
  }
  for (const Case& c : cases) {
    RunResult r = run_velmora(c.args, dir.path(), c.env);
    EXPECT_EQ(r.output, c.output) << c.args.back();
    EXPECT_EQ(r.exit_code, c.code) << c.args.back();
  }
}

TEST(E2eFidoconfig, AnErrorInTheFileEndsTheRunBeforeAnyBase) {
  TempDir dir;
  copy_fixture_bases(dir.path(), {"echo"});
  ASSERT_EQ(::mkdir((dir / "etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0755), 0);
  write_file(dir / "shared/areas", "EchoArea E ./echo -$m 10\n");
  const std::string area = "EchoArea E " + dir / "echo -b Squish\n";
  struct Case {
    const char* what;
    std::string text;
    std::string message;
    int code;
  };
  const std::vector<Case> cases = {
      {"a command", area + "set HOST=`hostname`\n", dir / "etc/config(2): command in backquotes\n",
       4},
      {"a bad limit", area + "EchoArea F ./echo -b Squish -$m 1.000\n",
       dir / "etc/config(2): bad purge value\n", 4},
      {"an include of itself", area + "include etc/config\n",
       dir / "etc/config(2): etc/config is already being read\n", 4},
      {"an unmatched endif", area + "endif\n", dir / "etc/config(2): unmatched endif\n", 4},
      {"a NUL byte in a comment", area + "# crashed" + std::string(3, '\0') + "\n",
       dir / "etc/config(2): NUL byte in line\n", 4},
      {"a tag twice", area + "LocalArea e " + dir / "echo\n",
       dir / "etc/config(2): area e defined twice\n", 4},
      {"a path without a slash", area + "EchoArea F echo\n",
       dir / "etc/config(2): pathname is missing\n", 4},
      {"a long line", area + std::string(300000, ' ') + "\n",
       dir / "etc/config(2): line too long\n", 99},
  };
  const Snapshot before = snapshot(dir.path());
  for (const Case& c : cases) {
    write_file(dir / "etc/config", c.text);
    RunResult r = run_velmora({"-c" + dir / "etc/config"}, dir.path());
    EXPECT_EQ(r.output, kBanner + "\n\n" + c.message) << c.what;
    EXPECT_EQ(r.exit_code, c.code) << c.what;
  }
  EXPECT_EQ(snapshot(dir.path()), before);

  // An include is looked for in the current directory, not beside the
  // including file.
  write_file(dir / "etc/config", "include shared/areas\n");
  const Expected e = expected_pack(read_file(fixture("echo.sqd")), read_file(fixture("echo.sqi")),
                                   oldest(230, 10));
  RunResult r = run_velmora({"-q", "-cetc/config"}, dir.path());
  EXPECT_EQ(r.output, run_output(packed_line("echo", e, true), summary({e})));
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
}  // namespace velmora::e2e
