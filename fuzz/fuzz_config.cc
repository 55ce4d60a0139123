// The bytes are configuration text; the first byte chooses the dialect
// (bit 2: fidoconfig's; else bit 0: the area list's, else squish.cfg's) and
// the pattern of the second reading (bit 1). The text is read twice, with
// no pattern and with one, in a private directory that holds a base "a" and
// a base "B" in upper case, so that relative area paths can be found (the
// current directory is that one only during the reading), and, for the
// includes of fidoconfig, a file "inc" of two lines that includes back the
// text. Neither reading may crash, leave a descriptor open or keep a block;
// every area it hands on names a path.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/area_sink.h"
#include "config/config_reader.h"
#include "config/fidoconfig_reader.h"
#include "fixed_bases.h"
#include "fuzz_support.h"

using namespace velmora;
using namespace velmora::fuzz;

namespace {

constexpr size_t kLargestInput = 1 << 20;

bool write_text(const std::string& path, const char* text) {
  return write_bytes(path, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

struct State {
  State() {
    const builder::Base base = fixed_index_base();
    home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || !base.write_files(world.dir, "a") ||
        !base.write_files(world.dir, "B", builder::NameCase::upper) ||
        !write_text(world.dir + "/inc", "EchoArea INC ./a -b Squish -$m 2\ninclude area.cfg\n")) {
      failure("setting up the directory", "");
    }
  }
  World world;
  std::string config = world.dir + "/area.cfg";
  int home = -1;  // the current directory as the process found it
};

// Counts the areas a reading hands on.
class CountedAreas final : public AreaSink {
 public:
  bool add_area(const char* path, const char* data_file, int64_t, const PurgeLimits&) override {
    if (path[0] == '\0' || data_file[0] == '\0') empty_path = true;
    ++count;
    return true;
  }
  int count = 0;
  bool empty_path = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static State& s = *new State;
  if (size == 0 || size > kLargestInput) return 0;
  World& w = s.world;
  FUZZ_CHECK(write_bytes(s.config, bytes + 1, size - 1), "");
  const bool area_list_dialect = (bytes[0] & 1) != 0;
  const bool fidoconfig = (bytes[0] & 4) != 0;
  const ConfigBuffers buffers{reinterpret_cast<char*>(w.buffers.read_buffer),
                              reinterpret_cast<char*>(w.buffers.write_buffers[0]), kBufferSize};

  for (int round = 0; round < 2; ++round) {
    // The words are upper-cased in place and must outlive the reading.
    static char word[16];
    std::strcpy(word, (bytes[0] & 2) != 0 ? "[a-m]*.?" : "linux*");
    char* words[] = {word};
    CountedAreas areas;
    w.host.console.clear();
    FUZZ_CHECK(chdir(w.dir.c_str()) == 0, "");
    const int blocks_before = w.host.live_blocks;
    const ConfigStatus status =
        fidoconfig ? read_fidoconfig_file(w.host, buffers, areas, s.config.c_str(),
                                          round == 0 ? nullptr : words, round)
                   : read_config_file(w.host, buffers, areas, s.config.c_str(), area_list_dialect,
                                      round == 0 ? nullptr : words, round);
    FUZZ_CHECK(fchdir(s.home) == 0, "");
    FUZZ_CHECK(status != ConfigStatus::low_memory, w.host.console);
    FUZZ_CHECK(!areas.empty_path, w.host.console);
    FUZZ_CHECK(w.host.live_blocks == blocks_before, w.host.console);
    FUZZ_CHECK(w.host.open_handles == 0, w.host.console);
  }
  return 0;
}
