// The bytes are configuration text; the first byte chooses the dialect
// (bit 0: the area list's, else squish.cfg's) and the pattern of the
// second reading (bit 1). The text is read twice, with no pattern and with
// one, in a private directory that holds a base "a" and a base "B" in upper
// case, so that relative area paths can be found (the current directory is
// that one only during the reading). Neither reading
// may crash, leave a descriptor open, or give up a write buffer; the nodes
// are given back after each.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/config_reader.h"
#include "fixed_bases.h"
#include "fuzz_support.h"
#include "run/base_list.h"

using namespace velmora;
using namespace velmora::fuzz;

namespace {

constexpr size_t kLargestInput = 1 << 20;

struct State {
  State() {
    const builder::Base base = fixed_index_base();
    home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || !base.write_files(world.dir, "a") ||
        !base.write_files(world.dir, "B", builder::NameCase::upper)) {
      failure("setting up the directory", "");
    }
    free_descriptor = lowest_free_descriptor();
  }
  World world;
  std::string config = world.dir + "/area.cfg";
  int free_descriptor = -1;
  int home = -1;  // the current directory as the process found it
};

// Gives back every node of the list (a node and its path are one block).
void release_nodes(World& w, BaseList& list) {
  for (BaseNode* node = list.head; node != nullptr;) {
    BaseNode* next = node->next;
    w.host.release(node);
    node = next;
  }
  list = BaseList{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static State& s = *new State;
  if (size == 0 || size > kLargestInput) return 0;
  World& w = s.world;
  FUZZ_CHECK(write_bytes(s.config, bytes + 1, size - 1), "");
  w.options = RunOptions{};
  w.options.area_list_dialect = (bytes[0] & 1) != 0;

  for (int round = 0; round < 2; ++round) {
    // The words are upper-cased in place and must outlive the reading.
    static char word[16];
    std::strcpy(word, (bytes[0] & 2) != 0 ? "[a-m]*.?" : "linux*");
    char* words[] = {word};
    BaseList list;
    w.host.console.clear();
    FUZZ_CHECK(chdir(w.dir.c_str()) == 0, "");
    const int code = read_config_file(w.host, w.options, w.buffers, list, s.config.c_str(),
                                      round == 0 ? nullptr : words, round);
    FUZZ_CHECK(fchdir(s.home) == 0, "");
    FUZZ_CHECK(code == 0 || code == kExitMemory || code == kExitLongLine, w.host.console);
    FUZZ_CHECK(w.buffers.write_buffer_count == 2, w.host.console);
    release_nodes(w, list);
    FUZZ_CHECK(lowest_free_descriptor() == s.free_descriptor, w.host.console);
  }
  return 0;
}
