// The run's buffers: every one at a page boundary, where the kernel copies
// file bytes fastest, with room in front of it for the bytes the frame scan
// carries, and all given back.
#include "squish/io_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "fault_host.h"
#include "host/posix_host.h"

namespace velmora {
namespace {

bool aligned(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p) % kBufferAlignment == 0; }

TEST(IoBuffersTest, EveryBufferIsAlignedWithItsLeadInFront) {
  PosixHost real;
  FaultHost host(real);
  host.set_recording(false);
  for (int most = 1; most <= kMaxWriteBuffers; ++most) {
    SCOPED_TRACE(most);
    IoBuffers buffers;
    ASSERT_TRUE(take_buffers(host, buffers, most));
    EXPECT_EQ(buffers.write_buffer_count, most);
    EXPECT_TRUE(aligned(buffers.read_buffer));
    // The lead and the whole buffer are the run's to write (a sanitizer
    // build sees any byte outside the block).
    std::memset(buffers.read_buffer - kBufferLead, 1, kBufferLead + kBufferSize + kBufferTail);
    for (int i = 0; i < most; ++i) {
      EXPECT_TRUE(aligned(buffers.write_buffers[i])) << i;
      std::memset(buffers.write_buffers[i] - kBufferLead, 2,
                  kBufferLead + kBufferSize + kBufferTail);
    }
    release_buffers(host, buffers);
    EXPECT_EQ(host.live_blocks(), 0);
    EXPECT_EQ(buffers.read_buffer, nullptr);
  }
}

TEST(IoBuffersTest, WriteBuffersAreTakenAsFarAsMemoryGoesAndGivenBackOneByOne) {
  PosixHost real;
  FaultHost host(real);
  host.set_recording(false);
  IoBuffers buffers;
  host.fail(HostOp::allocate, 4, HostStatus::error);  // the third write buffer
  ASSERT_TRUE(take_buffers(host, buffers));
  EXPECT_EQ(buffers.write_buffer_count, 2);
  EXPECT_TRUE(give_back_write_buffer(host, buffers));
  EXPECT_EQ(buffers.write_buffer_count, 1);
  EXPECT_EQ(buffers.write_buffers[1], nullptr);
  EXPECT_FALSE(give_back_write_buffer(host, buffers));  // the last one stays
  EXPECT_EQ(buffers.write_buffer_count, 1);
  EXPECT_EQ(host.live_blocks(), 2);
  release_buffers(host, buffers);
  EXPECT_EQ(host.live_blocks(), 0);
}

}  // namespace
}  // namespace velmora
