// A dry run reads a base as a mail reader does: it takes no lock and no
// lease, and writes, cuts, renames and deletes nothing, whatever the
// course of the base.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

class DryRunTest : public EngineTest {
 protected:
  DryRunTest() {
    options.check_only = false;
    options.dry_run = true;
    limits_from_header = false;
  }
};

TEST_F(DryRunTest, HoldsNoTosserBackAndChangesNothing) {
  struct Case {
    const char* what;
    b::BasePlan plan;
    int32_t max;
    bool repair;
  };
  b::BasePlan lost = b::sound_plan(6, 3);
  lost.frames[2].kind = b::FrameKind::loose;  // a message no link reaches
  const Case cases[] = {
      {"free frames to drop", plan_with_free_frame(5, 1), 0, false},
      {"messages to purge", b::sound_plan(8, 2), 3, false},
      {"damaged, repaired", lost, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    options.repair = c.repair;
    const std::string path = put(b::layout(c.plan));
    const int before[] = {host.calls(HostOp::lock), host.calls(HostOp::lease),
                          host.calls(HostOp::write_at), host.calls(HostOp::set_length),
                          host.calls(HostOp::rename), host.calls(HostOp::remove),
                          host.calls(HostOp::sync)};
    // run() checks that neither file changed and that nothing is left open.
    const RunResult r = run(path, 0, c.max);
    EXPECT_EQ(r.outcome, c.repair ? BaseOutcome::repaired : BaseOutcome::packed);
    const int after[] = {host.calls(HostOp::lock), host.calls(HostOp::lease),
                         host.calls(HostOp::write_at), host.calls(HostOp::set_length),
                         host.calls(HostOp::rename), host.calls(HostOp::remove),
                         host.calls(HostOp::sync)};
    for (size_t i = 0; i < sizeof before / sizeof before[0]; ++i) EXPECT_EQ(after[i], before[i]) << i;
    EXPECT_EQ(velmora::testing::list_dir(dir.path()).size(), 2u);
  }
}

}  // namespace
}  // namespace velmora::enginetest
