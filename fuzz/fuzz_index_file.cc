// The bytes are an index, beside a fixed sound data file that a pack with
// its own header values rewrites (it has a free frame, and its message
// limit drops the oldest message). A base that is not packed must be
// exactly as it was, index included, with no temporary file; a packed one
// must have an index of whole records that name its messages in chain
// order, keep its messages, pass a check and stay as it is when packed
// again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fixed_bases.h"
#include "fuzz_support.h"

using namespace velmora;
using namespace velmora::fuzz;

namespace {

constexpr size_t kLargestInput = 1 << 20;

struct State {
  World world;
  BasePaths paths{world.dir};
  std::vector<uint8_t> data = fixed_index_base().data_bytes();
  std::vector<uint8_t> index;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static State& s = *new State;
  if (size > kLargestInput) return 0;
  World& w = s.world;
  const BasePaths& p = s.paths;
  FUZZ_CHECK(write_bytes(p.data, s.data.data(), s.data.size()), "");
  FUZZ_CHECK(write_bytes(p.index, bytes, size), "");
  s.index.assign(bytes, bytes + size);

  w.options = EngineOptions{};
  const BaseOutcome outcome = w.process(p.data);
  check_pack_result(w, p, outcome, s.data, s.index, 0, 0, 0);
  FUZZ_CHECK(w.host.open_handles == 0, w.host.console);
  return 0;
}
