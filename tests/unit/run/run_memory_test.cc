// The run when memory is short: the buffers, the engine's tables and the
// nodes of the base list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_builder.h"
#include "fault_host.h"
#include "host/posix_host.h"
#include "run/run.h"
#include "temp_dir.h"
#include "version.h"

namespace velmora {
namespace {

namespace b = velmora::builder;

// Allocations of a run, in the order it makes them.
constexpr int kReadBuffer = 1;
constexpr int kFirstWriteBuffer = 2;
constexpr int kSecondWriteBuffer = 3;
constexpr int kFirstNodeWithFourBuffers = 8;  // after four buffers, engine, table

const std::string kBanner =
    "Velmora for OS/2 -- Fast Squish Message Base Pack Utility -- Version 1.7\n"
    "Checks and packs Squish message bases; Linux edition " VELMORA_VERSION "\n\n";

class RunMemoryTest : public ::testing::Test {
 protected:
  RunMemoryTest() : host(real) {
    host.capture_console(true);
    host.set_recording(false);
    host.fake_environment(true);
    for (const char* stem : {"one", "two"}) {
      EXPECT_TRUE(b::layout(b::sound_plan(3)).write_files(dir.path(), stem, b::NameCase::lower));
    }
  }

  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "velmora");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    const int code = real_main(host, static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(host.live_blocks(), 0) << "the run gives back what it took";
    return code;
  }

  std::string lines_of_bases() const {
    return "[one         ]     3 - ok   \n[two         ]     3 - ok   \n";
  }

  PosixHost real;
  FaultHost host;
  velmora::testing::TempDir dir;
};

TEST_F(RunMemoryTest, NoReadBufferOrNoWriteBufferEndsTheRunWithFour) {
  for (int nth : {kReadBuffer, kFirstWriteBuffer}) {
    SCOPED_TRACE(nth);
    host.clear_faults();
    host.clear_console();
    host.fail(HostOp::allocate, nth, HostStatus::error);
    EXPECT_EQ(run({"-t", dir / "*.sqd"}), 4);
    EXPECT_EQ(host.console(), kBanner + " - low\n");
  }
}

TEST_F(RunMemoryTest, OneWriteBufferIsEnough) {
  host.fail(HostOp::allocate, kSecondWriteBuffer, HostStatus::error);
  EXPECT_EQ(run({"-t", dir / "*.sqd"}), 1);
  EXPECT_EQ(host.console(), kBanner + "\n\n" + lines_of_bases() + "\n");
}

TEST_F(RunMemoryTest, ANodeThatCannotBeHadCostsAWriteBufferAndTheListStaysWhole) {
  host.fail(HostOp::allocate, kFirstNodeWithFourBuffers, HostStatus::error);
  EXPECT_EQ(run({"-t", dir / "*.sqd"}), 1);
  EXPECT_EQ(host.console(), kBanner + "\n\n" + lines_of_bases() + "\n");
}

TEST_F(RunMemoryTest, ANodeThatCannotBeHadWithOneWriteBufferEndsTheRunBeforeAnyBase) {
  // One write buffer; then the engine, its table, and the first node.
  host.fail(HostOp::allocate, kSecondWriteBuffer, HostStatus::error);
  host.fail(HostOp::allocate, kSecondWriteBuffer + 3, HostStatus::error);
  EXPECT_EQ(run({"-t", dir / "*.sqd"}), 4);
  // The search of the name goes on (the second node is made), then the run
  // ends before any base is processed.
  EXPECT_EQ(host.console(), kBanner + "\n\nlow memory\nLow memory\n");
}

TEST_F(RunMemoryTest, ATableThatCannotGrowEndsItsBaseAndTheRunGoesOn) {
  // 16385 frames of 28 bytes each, with room behind the last for its
  // message header: one more than the frame table's first rows.
  b::BasePlan plan;
  plan.frames.resize(16385);
  for (auto& f : plan.frames) f.msg.xmsg_size = 0;
  plan.tail_gap = 242;
  ASSERT_TRUE(b::layout(plan).write_files(dir.path(), "big", b::NameCase::lower));
  // The allocations of a whole run; the table's growth is the first larger
  // than the table it starts with.
  host.set_recording(true);
  EXPECT_EQ(run({"-t", "-q", dir / "*.sqd"}), 1);
  size_t first_growth = 0;
  size_t allocations = 0;
  size_t table = 0;
  for (const HostCall& call : host.log) {
    if (call.op != HostOp::allocate || !call.done) continue;
    ++allocations;
    if (allocations == kFirstNodeWithFourBuffers - 1) table = call.bytes;
    if (table != 0 && call.bytes > table && first_growth == 0) first_growth = allocations;
  }
  ASSERT_NE(first_growth, 0u);
  host.set_recording(false);
  host.clear_console();
  host.fail_from(HostOp::allocate, static_cast<int>(first_growth), HostStatus::error);
  EXPECT_EQ(run({"-t", "-q", dir / "*.sqd"}), 2);
  EXPECT_EQ(host.console(), kBanner + "\n\n[big         ] 16384 - too many messages\n" +
                                lines_of_bases() + "\n1 broken base\n");
}

TEST_F(RunMemoryTest, AFidoconfigReadingShortOfMemoryEndsTheRunOrCostsAWriteBuffer) {
  velmora::testing::write_file(dir / "config", "EchoAreaDefaults -b Squish\nEchoArea ONE " +
                                                   dir / "one\nEchoArea TWO " + dir / "two\n");
  const std::string config = "-c" + dir / "config";
  // With one write buffer, after the engine and its table: the file's
  // name, the store of variables and groups, the two blocks of the echo
  // area tags, the first node.
  for (int nth = kSecondWriteBuffer + 3; nth <= kSecondWriteBuffer + 7; ++nth) {
    SCOPED_TRACE(nth);
    host.clear_faults();
    host.clear_console();
    host.fail(HostOp::allocate, kSecondWriteBuffer, HostStatus::error);
    host.fail(HostOp::allocate, nth, HostStatus::error);
    EXPECT_EQ(run({"-t", config}), 4);
    EXPECT_EQ(host.console(), kBanner + "\n\nlow memory\n");
  }
  // With four, the first node costs one of them.
  host.clear_faults();
  host.clear_console();
  host.fail(HostOp::allocate, kFirstNodeWithFourBuffers + 4, HostStatus::error);
  EXPECT_EQ(run({"-t", config}), 1);
  EXPECT_EQ(host.console(), kBanner + "\n\n" + lines_of_bases() + "\n");
}

TEST_F(RunMemoryTest, ThePatternsOfAConfigurationCostAWriteBufferOrEndTheRunBeforeAnyBase) {
  velmora::testing::write_file(dir / "areas.cfg", "EchoArea GONE " + dir / "gone -$\n" +
                                                      "EchoArea ONE " + dir / "one -$\n" +
                                                      "EchoArea TWO " + dir / "two -$m9\n");
  const std::vector<std::string> args = {"-t", dir / "areas.cfg", "one", "T*", "gone"};
  const std::string gone = dir / "gone.SqD not found\n";
  // With one write buffer, after the engine and its table: the copies of
  // the patterns, before any line is read.
  host.fail(HostOp::allocate, kSecondWriteBuffer, HostStatus::error);
  host.fail(HostOp::allocate, kSecondWriteBuffer + 3, HostStatus::error);
  EXPECT_EQ(run(args), 4);
  EXPECT_EQ(host.console(), kBanner + "\n\nlow memory\n");
  // With four, they cost one of them.
  host.clear_faults();
  host.clear_console();
  host.fail(HostOp::allocate, kFirstNodeWithFourBuffers, HostStatus::error);
  EXPECT_EQ(run(args), 1);
  EXPECT_EQ(host.console(), kBanner + "\n\n" + gone + lines_of_bases() + "\n");
}

}  // namespace
}  // namespace velmora
