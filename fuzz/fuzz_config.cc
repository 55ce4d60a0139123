// The bytes are configuration text; the first byte chooses the dialect
// (bit 2: fidoconfig's; else bit 0: the area list's, else squish.cfg's) and
// the pattern of the second reading (bit 1). The text is read twice, with
// no pattern and with one, in a private directory that holds a base "a" and
// a base "B" in upper case, so that relative area paths can be found (the
// current directory is that one only during the reading), and, for the
// includes of fidoconfig, a file "inc" of two lines that includes back the
// text. Neither reading may crash, leave a descriptor open, give up a write
// buffer, or keep a block other than the nodes; the nodes are given back
// after each.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/config_reader.h"
#include "config/fidoconfig_reader.h"
#include "fixed_bases.h"
#include "fuzz_support.h"
#include "run/base_list.h"
#include "run/run_types.h"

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
        !write_text(world.dir + "/inc", "EchoArea INC a -b Squish -$m 2\ninclude area.cfg\n")) {
      failure("setting up the directory", "");
    }
  }
  World world;
  std::string config = world.dir + "/area.cfg";
  int home = -1;  // the current directory as the process found it
};

// Gives back every node of the list (a node and its path are one block);
// returns how many there were.
int release_nodes(World& w, BaseList& list) {
  int count = 0;
  for (BaseNode* node = list.head; node != nullptr; ++count) {
    BaseNode* next = node->next;
    w.host.release(node);
    node = next;
  }
  list = BaseList{};
  return count;
}

// Counts the blocks the reading takes and gives back.
class CountingHost final : public ForwardingHost {
 public:
  using ForwardingHost::ForwardingHost;
  void* allocate(size_t n) override {
    void* block = ForwardingHost::allocate(n);
    if (block != nullptr) ++live;
    return block;
  }
  void release(void* block) override {
    if (block != nullptr) --live;
    ForwardingHost::release(block);
  }
  int live = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static State& s = *new State;
  if (size == 0 || size > kLargestInput) return 0;
  World& w = s.world;
  FUZZ_CHECK(write_bytes(s.config, bytes + 1, size - 1), "");
  RunOptions options;
  options.area_list_dialect = (bytes[0] & 1) != 0;
  const bool fidoconfig = (bytes[0] & 4) != 0;

  for (int round = 0; round < 2; ++round) {
    // The words are upper-cased in place and must outlive the reading.
    static char word[16];
    std::strcpy(word, (bytes[0] & 2) != 0 ? "[a-m]*.?" : "linux*");
    char* words[] = {word};
    BaseList list;
    w.host.console.clear();
    FUZZ_CHECK(chdir(w.dir.c_str()) == 0, "");
    CountingHost host(w.host);
    const int code =
        fidoconfig
            ? read_fidoconfig_file(host, w.buffers, list, s.config.c_str(),
                                   round == 0 ? nullptr : words, round)
            : read_config_file(host, options, w.buffers, list, s.config.c_str(),
                               round == 0 ? nullptr : words, round);
    FUZZ_CHECK(fchdir(s.home) == 0, "");
    FUZZ_CHECK(code == 0 || code == kExitMemory || code == kExitLongLine, w.host.console);
    FUZZ_CHECK(w.buffers.write_buffer_count == 2, w.host.console);
    FUZZ_CHECK(release_nodes(w, list) == host.live, w.host.console);
    FUZZ_CHECK(w.host.open_handles == 0, w.host.console);
  }
  return 0;
}
