// A dry run (-n): each base's line, the summary and the exit code as the
// pack would give them, the summary marked, and nothing on disk changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace velmora::e2e {
namespace {

using testing::run_velmora;
using testing::TempDir;

constexpr char kMarker[] = "dry run: nothing was changed\n";

// The bases of the table: the message-API bases and the sample set, with
// free frames, purge limits in headers and each kind of damage.
void put_bases(const std::string& dir) {
  copy_fixture_bases(dir, {"crashed", "echo", "empty", "limits", "loopfree", "quoted", "textfree"});
  ASSERT_EQ(testing::finish_child(testing::start_child(mkbases_binary(), {"sample", dir})).exit_code,
            0)
      << mkbases_binary() << " (the mkbases target must be built)";
}

TEST(E2eDryRun, ShowsWhatThePackWouldDoAndChangesNothing) {
  const std::vector<std::vector<std::string>> runs = {
      {},
      {"-q"},
      {"-d", "-D400", "-M3", "-S1"},
      {"-M100", "-s"},
      {"-r"},
      {"-q", "-r", "-M20"},
  };
  for (const std::vector<std::string>& keys : runs) {
    std::string shown;
    for (const std::string& k : keys) shown += k + " ";
    SCOPED_TRACE(shown);
    TempDir dry;
    TempDir real;
    ASSERT_NO_FATAL_FAILURE(put_bases(dry.path()));
    ASSERT_NO_FATAL_FAILURE(put_bases(real.path()));
    const Snapshot before = snapshot(dry.path());
    std::vector<std::string> dry_args = {"-n"};
    dry_args.insert(dry_args.end(), keys.begin(), keys.end());
    dry_args.push_back("*.sqd");
    std::vector<std::string> real_args = keys;
    real_args.push_back("*.sqd");
    const testing::RunResult previewed = run_velmora(dry_args, dry.path());
    const testing::RunResult packed = run_velmora(real_args, real.path());
    EXPECT_EQ(previewed.output, packed.output + kMarker);
    EXPECT_EQ(previewed.exit_code, packed.exit_code);
    EXPECT_TRUE(snapshot(dry.path()) == before) << "a dry run changed a file";
    EXPECT_FALSE(snapshot(real.path()) == before) << "the pack changed nothing to compare";
  }
}

TEST(E2eDryRun, BundlesLikeAFlagAndHasALongForm) {
  TempDir dir;
  ASSERT_TRUE(base_with_free_frame(3).write_files(dir.path(), "area"));
  const Snapshot before = snapshot(dir.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-qn", "area"}, {"--dry-run", "-q", "area"},
        {"-q", "--dry-run", "area"}}) {
    const testing::RunResult r = run_velmora(args, dir.path());
    EXPECT_NE(r.output.find("SQD done - SQI done: "), std::string::npos) << args[0];
    EXPECT_NE(r.output.find(kMarker), std::string::npos) << args[0];
    EXPECT_EQ(r.exit_code, 0);
  }
  // A check stays a check; no marker.
  const testing::RunResult checked = run_velmora({"-tn", "area"}, dir.path());
  EXPECT_EQ(checked.output, run_output(sound_line("area", 3, false)));
  EXPECT_TRUE(snapshot(dir.path()) == before);
}

}  // namespace
}  // namespace velmora::e2e
