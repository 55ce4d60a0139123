// The state the engine works in for the whole run: the host, the run's
// options, buffers and totals, and the frame table, which is the engine's
// own. Only the engine sees it; the run holds an Engine by pointer.
#pragma once

#include "host/host.h"
#include "squish/engine.h"
#include "squish/frame_table.h"
#include "squish/io_buffers.h"
#include "squish/workspace.h"

namespace velmora {

class CommitGroup;

// What the engine keeps for the whole run and uses for every base. The
// buffers and totals are the run's; the options are a copy of the run's;
// the frame table is the engine's own, and grows for a base that needs
// more rows.
struct Engine {
  Engine(Host& h, const EngineOptions& o, IoBuffers& b, PackTotals& t)
      : host(h), options(o), buffers(b), totals(t), work{h, b, table} {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Host& host;
  EngineOptions options;
  IoBuffers& buffers;
  PackTotals& totals;            // what each pack adds
  FrameTable table;
  Workspace work;                // the host, the buffers and the table
  CommitGroup* group = nullptr;  // the bases whose commits wait, when a run
                                 // packs in groups
};

}  // namespace velmora
