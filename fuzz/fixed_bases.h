// Bases that a harness and the seed corpus generator must agree on.
#pragma once

#include "base_builder.h"

namespace velmora::fuzz {

// A small message as the API writes it: no control information and a short
// text, so that a seed stays small.
inline builder::Frame small_message(uint64_t seed, size_t text, uint32_t written) {
  builder::Frame f;
  f.msg = builder::api_message(seed, 0, written);
  f.msg.control.clear();
  f.msg.text = builder::text_body(text, seed);
  return f;
}

// Five messages with a free frame among them, and a message limit of four
// in the header: a pack with the header's values drops the oldest message
// and rewrites the base.
inline builder::Base fixed_index_base() {
  builder::BasePlan plan;
  for (int i = 0; i < 5; ++i) {
    plan.frames.push_back(small_message(100 + i, 20 + 7 * i,
                                        builder::dos_stamp(2024, 1, 1 + i, 12, 0, 0)));
    if (i == 2) {
      builder::Frame free_frame = small_message(200, 30, builder::dos_stamp(2023, 1, 1));
      free_frame.kind = builder::FrameKind::free;
      plan.frames.push_back(free_frame);
    }
  }
  plan.order = builder::ChainOrder::shuffled;
  plan.chain_seed = 7;
  plan.max_msg = 4;
  return builder::layout(plan);
}

}  // namespace velmora::fuzz
