// What the steps that read and write a base's files work with: the host,
// the run's buffers and the frame table.
#pragma once

#include "host/host.h"
#include "squish/frame_table.h"
#include "squish/io_buffers.h"

namespace velmora {

struct Workspace {
  Host& host;
  IoBuffers& buffers;
  FrameTable& frames;
};

}  // namespace velmora
