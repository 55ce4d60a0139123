// The bytes are a data file and its index: the last two bytes give the
// index's length (0: no index), the bytes before them the index, the rest
// the data file. A run with -r repairs the base, packs it or leaves it. A
// base that is not repaired keeps its files or is a pack's result; a
// repaired one has the damaged files kept aside byte for byte, one index
// record per message with UMSGIDs that ascend, a uid above them that the
// message API takes, passes a check, and is left as it is by -r again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace velmora;
using namespace velmora::fuzz;

namespace {

// Larger inputs only slow the search down.
constexpr size_t kLargestInput = 1 << 20;
// The uid that makes the message API refuse a base.
constexpr uint32_t kUnusableUid = 0xFFFFFFFF;

struct State {
  World world;
  BasePaths paths{world.dir};
  std::string data_copy = world.dir + "/b.sqd.damaged";
  std::string index_copy = world.dir + "/b.sqi.damaged";
  std::vector<uint8_t> data, index, file;
};

// Removes the copies a repair kept aside, so that each input starts alone.
void remove_copies(const State& s) {
  unlink(s.data_copy.c_str());
  unlink(s.index_copy.c_str());
  unlink((s.data_copy + ".0").c_str());
  unlink((s.index_copy + ".0").c_str());
}

// Checks a repaired base: its copies, its index against its header, a check
// and a second repair of it.
void check_repaired(State& s, bool had_index) {
  World& w = s.world;
  const BasePaths& p = s.paths;
  const std::string console = w.host.console;
  FUZZ_CHECK(read_bytes(s.data_copy, s.file) && s.file == s.data, console);
  FUZZ_CHECK(exists(s.index_copy) == had_index, console);
  if (had_index) FUZZ_CHECK(read_bytes(s.index_copy, s.file) && s.file == s.index, console);
  FUZZ_CHECK(!exists(p.temp) && !exists(p.index_temp), console);

  std::vector<uint8_t> data;
  std::vector<uint8_t> index;
  FUZZ_CHECK(read_bytes(p.data, data) && data.size() >= kSqBaseSize, console);
  FUZZ_CHECK(read_bytes(p.index, index), console);
  SQBASE header;
  std::memcpy(header.bytes, data.data(), kSqBaseSize);
  FUZZ_CHECK(index.size() == size_t{header.num_msg()} * kSqIdxSize, console);
  uint32_t last = 0;
  for (uint32_t i = 0; i < header.num_msg(); ++i) {
    const uint32_t umsgid = SQIDX::decode(index.data(), i).umsgid;
    FUZZ_CHECK(umsgid > last, console);
    last = umsgid;
  }
  FUZZ_CHECK(header.uid() > last && header.uid() != kUnusableUid, console);

  // Again with no purge: a repair applies none, and the header may hold
  // limits.
  w.limits_from_header = false;
  w.options.check_only = true;
  FUZZ_CHECK(w.process(p.data) == BaseOutcome::unchanged, w.host.console);
  w.options.check_only = false;
  FUZZ_CHECK(w.process(p.data) == BaseOutcome::unchanged, w.host.console);
  FUZZ_CHECK(read_bytes(p.data, s.file) && s.file == data, w.host.console);
  FUZZ_CHECK(read_bytes(p.index, s.file) && s.file == index, w.host.console);
  FUZZ_CHECK(!exists(s.data_copy + ".1"), w.host.console);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static State& s = *new State;
  if (size > kLargestInput || size < 2) return 0;
  World& w = s.world;
  const BasePaths& p = s.paths;
  const size_t body = size - 2;
  const size_t index_length = std::min<size_t>(get_u16le(bytes + body), body);
  const bool had_index = get_u16le(bytes + body) != 0;
  s.data.assign(bytes, bytes + body - index_length);
  s.index.assign(bytes + body - index_length, bytes + body);
  remove_copies(s);
  FUZZ_CHECK(write_bytes(p.data, s.data.data(), s.data.size()), "");
  unlink(p.index.c_str());
  if (had_index) FUZZ_CHECK(write_bytes(p.index, s.index.data(), s.index.size()), "");

  w.options = EngineOptions{};
  w.options.repair = true;
  w.limits_from_header = true;
  const BaseOutcome outcome = w.process(p.data);
  FUZZ_CHECK(w.host.open_handles == 0, w.host.console);
  if (outcome == BaseOutcome::repaired) {
    check_repaired(s, had_index);
    return 0;
  }
  // Anything else is a pack's doing or nothing at all: no copy is kept.
  FUZZ_CHECK(!exists(s.data_copy) && !exists(s.index_copy), w.host.console);
  FUZZ_CHECK(!exists(p.temp) && !exists(p.index_temp), w.host.console);
  if (outcome != BaseOutcome::packed) {
    FUZZ_CHECK(read_bytes(p.data, s.file) && s.file == s.data, w.host.console);
    if (had_index) FUZZ_CHECK(read_bytes(p.index, s.file) && s.file == s.index, w.host.console);
  }
  return 0;
}
