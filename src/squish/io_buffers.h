// The buffers all file data moves through: one read buffer and up to four
// write buffers, taken once for the run and used for every base.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

namespace velmora {

// Size of the read buffer and of each write buffer.
inline constexpr size_t kBufferSize = 262144;
// Every buffer starts at a page boundary, where the kernel copies file
// bytes fastest, and has this many bytes of room in front of it: the frame
// scan puts the bytes it carries from one chunk to the next there.
inline constexpr size_t kBufferAlignment = 4096;
inline constexpr size_t kBufferLead = 4096;
// And this many behind it, so that the fixed fields of a frame header may
// be read and written wherever a frame in the buffer starts, however short
// the frame.
inline constexpr size_t kBufferTail = 32;
// Most write buffers the run holds.
inline constexpr int kMaxWriteBuffers = 4;

// The run's buffers, as take_buffers leaves them.
struct IoBuffers {
  uint8_t* read_buffer = nullptr;
  uint8_t* write_buffers[kMaxWriteBuffers] = {};
  int write_buffer_count = 0;  // slots 0 .. count-1 hold a buffer
  // What the allocations returned, to give back.
  void* read_block = nullptr;
  void* write_blocks[kMaxWriteBuffers] = {};
};

// Takes the read buffer and then up to `most_write_buffers` write buffers
// (as many as memory allows), each kBufferSize bytes at a kBufferAlignment
// boundary with kBufferLead bytes of room before it and kBufferTail after. Returns false when the
// read buffer or the first write buffer cannot be had; what was taken is
// then still to be given back by release_buffers.
bool take_buffers(Host& host, IoBuffers& buffers, int most_write_buffers = kMaxWriteBuffers);

// Gives back the last write buffer when more than one is held, so that
// memory can be had for something else; false when only one is left.
bool give_back_write_buffer(Host& host, IoBuffers& buffers);

// Gives back every buffer take_buffers took and empties `buffers`.
void release_buffers(Host& host, IoBuffers& buffers);

}  // namespace velmora
