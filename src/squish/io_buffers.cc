/*
 * Carves page-aligned I/O buffers out of larger host allocations and keeps both pointers of each:
 * the aligned one for use, the raw one for release. A partial take leaves its blocks recorded in
 * the struct, so release_buffers can follow either result.
 */
#include "squish/io_buffers.h"

#include <cstdint>

namespace velmora {

namespace {

// One buffer with its lead and tail, placed at the first aligned address
// that leaves room for the lead in front; `*block` gets what the allocation
// returned.
uint8_t* take_buffer(Host& host, void** block) {
  *block = host.allocate(kBufferLead + kBufferSize + kBufferTail + kBufferAlignment - 1);
  if (*block == nullptr) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(*block) + kBufferLead;
  // Rounds up to the boundary: a block at 10000 gives start 14096 and aligned 16384, so the buffer
  // lies 6384 bytes into the block.
  const uintptr_t aligned = (start + kBufferAlignment - 1) & ~uintptr_t{kBufferAlignment - 1};
  return static_cast<uint8_t*>(*block) + (aligned - reinterpret_cast<uintptr_t>(*block));
}

}  // namespace

bool take_buffers(Host& host, IoBuffers& buffers, int most_write_buffers) {
  buffers.read_buffer = take_buffer(host, &buffers.read_block);
  if (buffers.read_buffer == nullptr) return false;
  buffers.write_buffer_count = 0;
  for (int slot = 0; slot < most_write_buffers && slot < kMaxWriteBuffers; ++slot) {
    buffers.write_buffers[slot] = take_buffer(host, &buffers.write_blocks[slot]);
    if (buffers.write_buffers[slot] == nullptr) break;
    buffers.write_buffer_count = slot + 1;
  }
  return buffers.write_buffer_count > 0;
}

bool give_back_write_buffer(Host& host, IoBuffers& buffers) {
  if (buffers.write_buffer_count <= 1) return false;
  // The lowered count is also the index of the slot to empty: 4 becomes 3.
  const int last = --buffers.write_buffer_count;
  host.release(buffers.write_blocks[last]);
  // Cleared because release_buffers goes over every slot, whatever the count, and would release
  // this block again.
  buffers.write_blocks[last] = nullptr;
  buffers.write_buffers[last] = nullptr;
  return true;
}

void release_buffers(Host& host, IoBuffers& buffers) {
  host.release(buffers.read_block);
  for (void* block : buffers.write_blocks) host.release(block);
  buffers = IoBuffers{};
}

}  // namespace velmora
