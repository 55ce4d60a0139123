// The failing host that the engine's tests rely on: it must fail exactly the
// call it was told to, really perform partial transfers, and count by path.
#include "fault_host.h"

#include <sys/stat.h>

#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/posix_host.h"
#include "child_process.h"
#include "temp_dir.h"

namespace velmora {
namespace {

// Checks the failing host by putting it over a real PosixHost and a scratch directory, then
// comparing what it reports with what is really on disk. A test sets a rule on the host, makes
// calls through it, and reads files back by ways that bypass it, so a reported failure and a real
// effect can be told apart. Rules count calls from the moment they are set, which makes the order
// of setup and calls matter. Members are built in the order directory, real host, failing host and
// destroyed in reverse, so the reference between the hosts stays valid.
class FaultHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch.path().empty()); }

  // Goes through the failing host, so the open is counted and logged like the test's own calls.
  // The name must be new, and -1 comes back if the open fails.
  int create(const std::string& name) {
    int handle = -1;
    EXPECT_EQ(host.open_file((scratch / name).c_str(), FileAccess::read_write,
                             FileCreate::create_new, FileKind::regular, &handle),
              HostStatus::ok);
    return handle;
  }
  // Writes `text` at the end of the file.
  HostStatus put(int handle, const std::string& text, size_t* count = nullptr) {
    // The size comes from a direct fstat, not from the host, so finding the end adds no entry to
    // the log and uses up no rule.
    struct stat st;
    EXPECT_EQ(::fstat(handle, &st), 0);
    size_t done = 0;
    HostStatus status = host.write_at(handle, text.data(), text.size(),
                                      static_cast<uint64_t>(st.st_size), &done);
    // Stored on failure too, so a test that presets 99 sees what the failed write reported.
    if (count != nullptr) *count = done;
    return status;
  }

  testing::TempDir scratch;
  PosixHost real;
  FaultHost host{real};
};

TEST_F(FaultHostTest, FailsOnlyTheNthCallCountedFromWhenItIsSet) {
  int handle = create("a.SqD");
  ASSERT_EQ(put(handle, "1"), HostStatus::ok);  // before the rule: not counted
  // Counting starts here: "2" is call one and passes, "3" is call two and fails, and "4" is past
  // the rule.
  host.fail(HostOp::write_at, 2, HostStatus::error);
  EXPECT_EQ(put(handle, "2"), HostStatus::ok);
  size_t count = 99;
  EXPECT_EQ(put(handle, "3", &count), HostStatus::error);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(put(handle, "4"), HostStatus::ok);  // a rule acts once
  host.close(handle);
  EXPECT_EQ(scratch.content("a.SqD"), "124");  // the failed call wrote nothing
  // The total takes in the write made before the rule and the one that failed, unlike the rule's
  // own count.
  EXPECT_EQ(host.calls(HostOp::write_at), 4);
  EXPECT_EQ(host.open_handles(), 0u);
}

TEST_F(FaultHostTest, PathFilterCountsOnlyCallsOnThatFile) {
  int data = create("a.SqD");
  int temp = create("a.DqS");
  // Without the filter the second write would be "t1". Counting only .DqS paths, "t1" is the first
  // and "t2" the second, so "t2" fails and "d2" passes.
  host.fail_on_path(HostOp::write_at, ".DqS", 2, HostStatus::no_space);
  host.fail_on_path(HostOp::rename, ".SqD", 1, HostStatus::error);  // either name counts
  EXPECT_EQ(put(data, "d1"), HostStatus::ok);
  EXPECT_EQ(put(temp, "t1"), HostStatus::ok);
  EXPECT_EQ(put(data, "d2"), HostStatus::ok);
  EXPECT_EQ(put(temp, "t2"), HostStatus::no_space);
  EXPECT_EQ(put(temp, "t3"), HostStatus::ok);
  host.close(data);
  host.close(temp);
  EXPECT_EQ(scratch.content("a.SqD"), "d1d2");
  EXPECT_EQ(scratch.content("a.DqS"), "t1t3");
  // The source ends in .DqS, so the .SqD rule can only match through the target name.
  EXPECT_EQ(host.rename((scratch / "a.DqS").c_str(), (scratch / "a.SqD").c_str()),
            HostStatus::error);
  EXPECT_EQ(scratch.content("a.DqS"), "t1t3");  // nothing renamed
}

TEST_F(FaultHostTest, ACallThatFailsAfterTakingEffectIsReallyMade) {
  const std::string from = scratch / "a.DqS";
  const std::string to = scratch / "a.SqD";
  int handle = create("a.DqS");
  host.fail_after_effect(HostOp::write_at, 1, HostStatus::error);
  size_t count = 99;
  // The caller sees an error and a count of 0 although all three bytes are in the file: the status
  // alone does not tell whether the write happened.
  EXPECT_EQ(put(handle, "abc", &count), HostStatus::error);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(scratch.content("a.DqS"), "abc");
  host.close(handle);

  host.fail_after_effect_on_path(HostOp::rename, ".SqD", 1, HostStatus::error);
  EXPECT_EQ(host.rename(from.c_str(), to.c_str()), HostStatus::error);
  EXPECT_EQ(scratch.content("a.SqD"), "abc");
  struct stat st;
  EXPECT_NE(::stat(from.c_str(), &st), 0);

  // An open that took effect leaves the file it created, and no handle.
  host.fail_after_effect(HostOp::open_file, 1, HostStatus::error);
  // Preset to a value that is not -1, so the check below proves the failed open overwrote it.
  handle = 99;
  // create_new can succeed underneath because the rename above really moved the old file away and
  // left this name free.
  EXPECT_EQ(host.open_file(from.c_str(), FileAccess::read_write, FileCreate::create_new,
                           FileKind::regular, &handle),
            HostStatus::error);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(::stat(from.c_str(), &st), 0);
  EXPECT_EQ(host.open_handles(), 0u);
  host.fail_after_effect(HostOp::remove, 1, HostStatus::error);
  EXPECT_EQ(host.remove(from.c_str()), HostStatus::error);
  EXPECT_NE(::stat(from.c_str(), &st), 0);
}

TEST_F(FaultHostTest, ShortTransfersReallyHappen) {
  int handle = create("a.SqD");
  // The first write from here moves 3 of its 8 bytes. A shortened write reports no_space along
  // with the true partial count.
  host.shorten(HostOp::write_at, 1, 3);
  size_t count = 0;
  EXPECT_EQ(put(handle, "abcdefgh", &count), HostStatus::no_space);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(scratch.content("a.SqD"), "abc");

  host.shorten(HostOp::write_at, 1, 2);
  // Starts at offset 1 of "abc": X and Y replace b and c, and Z is cut off, giving "aXY".
  EXPECT_EQ(host.write_at(handle, "XYZ", 3, 1, &count), HostStatus::no_space);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(scratch.content("a.SqD"), "aXY");

  host.shorten(HostOp::read_at, 1, 1);
  char buffer[8] = {};
  // A shortened read still returns ok, unlike a write, so only the count shows it. The file holds
  // 3 bytes, and the rule lets 1 through.
  EXPECT_EQ(host.read_at(handle, buffer, sizeof buffer, 0, &count), HostStatus::ok);
  EXPECT_EQ(std::string(buffer, count), "a");
  host.close(handle);
}

TEST_F(FaultHostTest, FailedAllocationIsNullAndBlocksAreCounted) {
  host.fail(HostOp::allocate, 2, HostStatus::error);
  void* first = host.allocate(16);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(host.allocate(16), nullptr);
  // Two allocations were asked for, but the failed one gave no block and must not be counted.
  EXPECT_EQ(host.live_blocks(), 1);
  host.release(first);
  // Releasing null must leave the count alone, or it would end at -1.
  host.release(nullptr);
  EXPECT_EQ(host.live_blocks(), 0);
}

TEST_F(FaultHostTest, LogKeepsEveryCallInOrderWithItsArgumentsAndOutcome) {
  const std::string path = scratch / "a.SqD";
  const int handle = create("a.SqD");
  ASSERT_EQ(put(handle, "12345"), HostStatus::ok);
  host.fail(HostOp::lock, 1, HostStatus::busy);
  EXPECT_EQ(host.lock(handle, LockKind::exclusive, 0, 1), HostStatus::busy);
  host.close(handle);
  // Holds only what differs between the calls; path, handle and completion are the same for all
  // four.
  struct Entry {
    HostOp op;
    size_t bytes;
    uint64_t offset;
    HostStatus status;
  };
  // A lock logs its length as bytes, here 1. The write's offset is 0 because the file was empty
  // when put measured it.
  const Entry want[] = {{HostOp::open_file, 0, 0, HostStatus::ok},
                        {HostOp::write_at, 5, 0, HostStatus::ok},
                        {HostOp::lock, 1, 0, HostStatus::busy},
                        {HostOp::close, 0, 0, HostStatus::ok}};
  // Stops the test on a mismatch, since the loop below indexes the log by the size of the expected
  // list.
  ASSERT_EQ(host.log.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(host_op_name(want[i].op));
    const HostCall& call = host.log[i];
    EXPECT_EQ(call.op, want[i].op);
    // Write, lock and close are given only a handle, so the host has to remember which path it was
    // opened with.
    EXPECT_EQ(call.path, path);
    EXPECT_EQ(call.handle, handle);  // the open's too, once it returned
    EXPECT_EQ(call.bytes, want[i].bytes);
    EXPECT_EQ(call.offset, want[i].offset);
    EXPECT_TRUE(call.done);
    EXPECT_EQ(call.status, want[i].status);
  }
}

TEST_F(FaultHostTest, ClockKeysStopAndConsoleBelongToTheTest) {
  host.set_now(1700000000);
  EXPECT_EQ(host.now_local_seconds(), 1700000000);
  host.capture_console(true);
  console_print(host, "[%-6s] %d\n", "echo", 7);
  EXPECT_EQ(host.console(), "[echo  ] 7\n");

  host.push_key('x');
  host.push_key(27);
  EXPECT_EQ(host.poll_key(), 'x');
  EXPECT_EQ(host.poll_key(), 27);
  // Keys come back in the order pushed, and an empty queue gives -1.
  EXPECT_EQ(host.poll_key(), -1);

  host.fake_environment(true);
  EXPECT_TRUE(host.set_env("TZ", "GMT0"));
  EXPECT_STREQ(host.get_env("TZ"), "GMT0");
  host.unset_env("TZ");
  EXPECT_EQ(host.get_env("TZ"), nullptr);
  host.fail(HostOp::set_env, 1, HostStatus::error);
  EXPECT_FALSE(host.set_env("TZ", "GMT0"));

  // Asks for a stop at the second path_info: the first call leaves the flag clear, the second sets
  // it and still succeeds.
  host.request_stop_at(HostOp::path_info, 2);
  FileInfo info;
  (void)host.path_info(scratch.path().c_str(), &info);
  EXPECT_FALSE(host.stop_requested());
  EXPECT_EQ(host.path_info(scratch.path().c_str(), &info), HostStatus::ok);  // goes ahead
  EXPECT_TRUE(host.stop_requested());
}

}  // namespace
}  // namespace velmora
