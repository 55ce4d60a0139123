// The bytes are a data file. A check runs first; it must leave the file as
// it was. When the base is sound, an index that matches its chain is
// written beside it and the base is packed: first with the purge values of
// its own header, then, when that leaves it alone, with values that force
// a rewrite. A base that is not packed must be exactly as it was; a packed
// one must keep its messages, pass a check and stay as it is when packed
// again (see check_pack_result).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

using namespace velmora;
using namespace velmora::fuzz;

namespace {

// Larger inputs only slow the search down.
constexpr size_t kLargestInput = 1 << 20;
// A clock so far ahead that every stamp a data file can hold is old.
constexpr int64_t kFarFuture = 4102444800;  // 2100-01-01

struct State {
  World world;
  BasePaths paths{world.dir};
  std::vector<uint8_t> input, index, file;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static State& s = *new State;
  if (size > kLargestInput) return 0;
  World& w = s.world;
  const BasePaths& p = s.paths;
  s.input.assign(bytes, bytes + size);
  FUZZ_CHECK(write_bytes(p.data, bytes, size), "");
  unlink(p.index.c_str());
  w.host.now = 1717243200;

  // A check changes nothing, whatever it finds. Without an index a base
  // whose frames are sound ends at the index tests, with its frame table
  // complete.
  w.options = EngineOptions{};
  w.limits_from_header = true;
  w.options.check_only = true;
  BaseOutcome checked = w.process(p.data);
  FUZZ_CHECK(checked == BaseOutcome::broken, w.host.console);
  FUZZ_CHECK(read_bytes(p.data, s.file) && s.file == s.input, w.host.console);
  FUZZ_CHECK(!exists(p.temp) && !exists(p.index), w.host.console);
  FUZZ_CHECK(w.host.open_handles == 0, w.host.console);
  const std::string& line = w.host.console;
  const std::string no_index = " - open error\n";
  if (line.size() < no_index.size() ||
      line.compare(line.size() - no_index.size(), no_index.size(), no_index) != 0) {
    return 0;
  }

  // Sound: give it the index its chain calls for; then it checks sound.
  index_from_table(w.engine->table, s.index);
  const uint32_t count = w.engine->table.count;
  FUZZ_CHECK(write_bytes(p.index, s.index.data(), s.index.size()), "");
  checked = w.process(p.data);
  FUZZ_CHECK(checked == BaseOutcome::unchanged, w.host.console);

  // Packing with the base's own purge values.
  w.options = EngineOptions{};
  w.limits_from_header = true;
  BaseOutcome outcome = w.process(p.data);
  check_pack_result(w, p, outcome, s.input, s.index, 0, 0, 0);
  FUZZ_CHECK(w.host.open_handles == 0, w.host.console);
  if (outcome != BaseOutcome::unchanged || count == 0) return 0;

  // Left alone: force a rewrite, by a message limit one below the count,
  // or for a single message by an age limit it is past.
  w.options = EngineOptions{};
  w.limits_from_header = false;
  int32_t max = 0;
  int32_t days = 0;
  if (count >= 2) {
    max = static_cast<int32_t>(count - 1);
  } else {
    days = 1;
    w.host.now = kFarFuture;
  }
  outcome = w.process(p.data, 0, max, days);
  check_pack_result(w, p, outcome, s.input, s.index, 0, max, days);
  FUZZ_CHECK(w.host.open_handles == 0, w.host.console);
  return 0;
}
