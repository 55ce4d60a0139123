// Taking and giving back the run's read buffer and write buffers.
#pragma once

#include "host/host.h"
#include "run/run_types.h"

namespace velmora {

// Takes the read buffer and then up to `most_write_buffers` write buffers
// (as many as memory allows), each kBufferSize bytes at a kBufferAlignment
// boundary with kBufferLead bytes of room before it. Returns false when the
// read buffer or the first write buffer cannot be had; what was taken is
// then still to be given back by release_buffers.
bool take_buffers(Host& host, IoBuffers& buffers, int most_write_buffers = kMaxWriteBuffers);

// Gives back the last write buffer when more than one is held, so that
// memory can be had for something else; false when only one is left.
bool give_back_write_buffer(Host& host, IoBuffers& buffers);

// Gives back every buffer take_buffers took and empties `buffers`.
void release_buffers(Host& host, IoBuffers& buffers);

}  // namespace velmora
