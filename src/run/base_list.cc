#include "run/base_list.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "run/io_buffers.h"

namespace velmora {

namespace {

// Room a node's path keeps beyond its text, for the ".SqD" ending.
constexpr size_t kPathSlack = 4;

BaseNode* allocate_node(Host& host, size_t path_length) {
  void* block = host.allocate(sizeof(BaseNode) + path_length + kPathSlack + 1);
  if (block == nullptr) return nullptr;
  auto* node = new (block) BaseNode;
  node->path = reinterpret_cast<char*>(node + 1);
  return node;
}

// Collects what one directory search finds, so that the list is appended
// once the search is over.
class MatchCollector final : public FoundFileSink {
 public:
  struct Match {
    std::string name;
    uint64_t size;
  };
  void found(const char* name, uint64_t size) override { matches.push_back(Match{name, size}); }
  std::vector<Match> matches;
};

bool has_wildcard(const char* text) { return std::strpbrk(text, "*?") != nullptr; }

// Length of the directory prefix of a command-line name: up to and
// including its last backslash, else its last "/", else its last ":".
size_t prefix_length(const char* name) {
  for (char separator : {'\\', '/', ':'}) {
    const char* at = std::strrchr(name, separator);
    if (at != nullptr) return static_cast<size_t>(at - name) + 1;
  }
  return 0;
}

bool equals_ignoring_case(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 32) : *a;
    char y = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

int path_key_compare(const char* a, const char* b) {
  for (;; ++a, ++b) {
    auto x = static_cast<signed char>((*a >= 'a' && *a <= 'z') ? *a - 32 : *a);
    auto y = static_cast<signed char>((*b >= 'a' && *b <= 'z') ? *b - 32 : *b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

bool key_less(const BaseNode* a, const BaseNode* b, bool by_size) {
  if (by_size) return a->size < b->size;
  return path_key_compare(a->path, b->path) < 0;
}

}  // namespace

BaseNode* append_base(Host& host, BaseList& list, IoBuffers& buffers, const char* path) {
  size_t length = std::strlen(path);
  BaseNode* node = allocate_node(host, length);
  if (node == nullptr && give_back_write_buffer(host, buffers)) {
    node = allocate_node(host, length);
  }
  if (node == nullptr) {
    console_print(host, "low memory\n");
    return nullptr;
  }
  if (list.tail == nullptr) {
    list.head = node;
  } else {
    list.tail->next = node;
  }
  list.tail = node;
  std::memcpy(node->path, path, length + 1);
  return node;
}

bool expand_data_file_name(Host& host, const RunOptions& options, BaseList& list,
                           IoBuffers& buffers, const char* name) {
  size_t prefix = prefix_length(name);
  const char* file_part = name + prefix;
  size_t file_length = std::strlen(file_part);
  const char* dot = std::strrchr(file_part, '.');
  if (dot != nullptr && equals_ignoring_case(dot, ".sqd")) {
    file_length = static_cast<size_t>(dot - file_part);
  }

  // The search pattern: prefix, file part, ".SqD".
  std::string pattern(name, prefix + file_length);
  pattern += ".SqD";
  const char* pattern_file = pattern.c_str() + prefix;

  MatchCollector collector;
  if (!has_wildcard(pattern_file)) {
    // One name: try its likely spellings before reading the directory.
    std::string actual(pattern.size(), '\0');
    std::string hint = pattern.substr(0, prefix + file_length) + ".sqd";
    FileInfo info;
    if (host.resolve_name(pattern.c_str(), hint.c_str(), actual.data()) == HostStatus::ok &&
        host.path_info(actual.c_str(), &info) == HostStatus::ok) {
      collector.found(actual.c_str() + prefix, info.size);
    }
  } else {
    std::string directory(name, prefix);
    (void)host.find_files(directory.c_str(), pattern_file, collector);
  }

  if (collector.matches.empty()) {
    console_print(host, "%s not found\n", pattern.c_str());
    return false;
  }
  bool failed = false;
  std::string path;
  for (const auto& match : collector.matches) {
    path.assign(name, prefix);
    path += match.name;
    BaseNode* node = append_base(host, list, buffers, path.c_str());
    if (node == nullptr) {
      failed = true;
      continue;
    }
    node->size = static_cast<int64_t>(match.size);
    node->days = static_cast<uint32_t>(options.days);
    node->max = options.max;
    node->skip = options.skip;
  }
  return failed;
}

BaseNode* merge_bases(BaseNode* a, BaseNode* b, bool by_size) {
  BaseNode head;
  BaseNode* tail = &head;
  while (a != nullptr && b != nullptr) {
    if (key_less(a, b, by_size)) {
      tail->next = a;
      a = a->next;
    } else {
      tail->next = b;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = (a != nullptr) ? a : b;
  return head.next;
}

BaseNode* sort_bases(BaseNode* first, bool by_size) {
  if (first == nullptr || first->next == nullptr) return first;
  // Cut after the first ceil(n/2) nodes.
  BaseNode* slow = first;
  BaseNode* fast = first->next;
  while (fast != nullptr && fast->next != nullptr) {
    slow = slow->next;
    fast = fast->next->next;
  }
  BaseNode* second = slow->next;
  slow->next = nullptr;
  BaseNode* front = sort_bases(first, by_size);
  BaseNode* back = sort_bases(second, by_size);
  return merge_bases(back, front, by_size);
}

}  // namespace velmora
