#include "run/base_list.h"

#include <climits>
#include <cstring>
#include <new>

#include "squish/io_buffers.h"
#include "text/ascii.h"
#include "text/base_names.h"
#include "text/path.h"

namespace velmora {

namespace {

// Longest search pattern, and longest path of a match: the system opens no
// longer path, so a longer name matches nothing.
constexpr size_t kPatternCapacity = PATH_MAX + kExtensionLength + 1;
constexpr size_t kMatchCapacity = PATH_MAX + NAME_MAX + 1;

// A node with room for its path and, when it is spelled otherwise, its data
// file's path, `data_length` bytes (0: none).
BaseNode* allocate_node(Host& host, size_t path_length, size_t data_length) {
  const size_t data_room = data_length == 0 ? 0 : data_length + 1;
  void* block = host.allocate(sizeof(BaseNode) + path_length + 1 + data_room);
  if (block == nullptr) return nullptr;
  auto* node = new (block) BaseNode;
  node->path = reinterpret_cast<char*>(node + 1);
  node->data_file = data_length == 0 ? node->path : node->path + path_length + 1;
  return node;
}

// Appends a node for every file that one search finds, as it finds them;
// the nodes are the only memory the search takes, so a shortage takes the
// list's own low-memory path.
class NodeAppender final : public FoundFileSink {
 public:
  NodeAppender(Host& host, const RunOptions& options, BaseList& list, IoBuffers& buffers,
               const char* prefix, size_t prefix_length)
      : host_(host), options_(options), list_(list), buffers_(buffers),
        prefix_length_(prefix_length) {
    std::memcpy(path_, prefix, prefix_length);
  }

  void found(const char* name, uint64_t size) override {
    const size_t name_length = std::strlen(name);
    if (prefix_length_ + name_length >= sizeof path_) return;  // no system opens it
    std::memcpy(path_ + prefix_length_, name, name_length + 1);
    BaseNode* node = append_base(host_, list_, buffers_, path_);
    if (node == nullptr) {
      failed_ = true;
      return;
    }
    node->size = static_cast<int64_t>(size);
    node->limits = options_.limits;
    if (first_ == nullptr) first_ = node;
  }

  // The first node this search appended, or null.
  BaseNode* first() const { return first_; }
  bool failed() const { return failed_; }

 private:
  Host& host_;
  const RunOptions& options_;
  BaseList& list_;
  IoBuffers& buffers_;
  size_t prefix_length_;
  BaseNode* first_ = nullptr;
  bool failed_ = false;
  char path_[kMatchCapacity];
};

bool has_wildcard(const char* text) { return std::strpbrk(text, "*?") != nullptr; }

int path_key_compare(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const auto x = static_cast<signed char>(ascii_upper(*a));
    const auto y = static_cast<signed char>(ascii_upper(*b));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

// The orders of the list: by path or size (stable), and the byte order of
// the names that one directory search found.
enum class Order { path, size, bytes };

bool key_less(const BaseNode* a, const BaseNode* b, Order order) {
  switch (order) {
    case Order::size: return a->size < b->size;
    case Order::path: return path_key_compare(a->path, b->path) < 0;
    case Order::bytes: return std::strcmp(a->path, b->path) < 0;
  }
  return false;
}

Order list_order(bool by_size) { return by_size ? Order::size : Order::path; }

BaseNode* merge(BaseNode* a, BaseNode* b, Order order) {
  BaseNode head;
  BaseNode* tail = &head;
  while (a != nullptr && b != nullptr) {
    if (key_less(a, b, order)) {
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

BaseNode* merge_sort(BaseNode* first, Order order) {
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
  BaseNode* front = merge_sort(first, order);
  BaseNode* back = merge_sort(second, order);
  return merge(back, front, order);
}

// Puts the nodes from `first` to the list's end, which one directory search
// appended (behind `before`, null when they begin the list) in the order
// the directory holds them, in byte order of their names, so that the list
// does not depend on how the directory is stored.
void order_found(BaseList& list, BaseNode* before, BaseNode* first) {
  BaseNode* sorted = merge_sort(first, Order::bytes);
  if (before == nullptr) {
    list.head = sorted;
  } else {
    before->next = sorted;
  }
  BaseNode* tail = sorted;
  while (tail->next != nullptr) tail = tail->next;
  list.tail = tail;
}

// One name without wildcards, its stem `stem_length` bytes long: its
// likely spellings are tried before the directory is read, first the name
// as given (the shell's expansion of *.sqd gives every name as it stands).
void find_one_name(Host& host, const char* name, size_t stem_length, size_t prefix,
                   NodeAppender& appender) {
  char first[kPatternCapacity];
  char second[kPatternCapacity];
  char actual[kPatternCapacity];
  data_file_spellings(name, stem_length, first, second);
  FileInfo info;
  if (host.resolve_name(first, second, actual) == HostStatus::ok &&
      host.path_info(actual, &info) == HostStatus::ok) {
    appender.found(actual + prefix, info.size);
  }
}

// Searches the directory of `name` (its first `prefix` bytes) for the
// files `pattern_file` matches. A search that finds no memory to begin
// costs a write buffer, like a node, down to the last one; false, after
// "low memory\n", when none is left to give.
bool search_directory(Host& host, IoBuffers& buffers, const char* name, size_t prefix,
                      const char* pattern_file, NodeAppender& appender) {
  char directory[kPatternCapacity];
  std::memcpy(directory, name, prefix);
  directory[prefix] = '\0';
  while (host.find_files(directory, pattern_file, appender) == HostStatus::no_memory) {
    if (!give_back_write_buffer(host, buffers)) {
      console_print(host, "low memory\n");
      return false;
    }
  }
  return true;
}

}  // namespace

BaseNode* append_base(Host& host, BaseList& list, IoBuffers& buffers, const char* path,
                      const char* data_file) {
  const size_t length = std::strlen(path);
  if (data_file != nullptr && std::strcmp(data_file, path) == 0) data_file = nullptr;
  const size_t data_length = data_file == nullptr ? 0 : std::strlen(data_file);
  BaseNode* node = allocate_node(host, length, data_length);
  if (node == nullptr && give_back_write_buffer(host, buffers)) {
    node = allocate_node(host, length, data_length);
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
  if (data_file != nullptr) std::memcpy(node->data_file, data_file, data_length + 1);
  return node;
}

bool ListedAreas::add_area(const char* path, const char* data_file, int64_t size,
                           const PurgeLimits& limits) {
  BaseNode* node = append_base(host_, list_, buffers_, path, data_file);
  if (node == nullptr) return false;
  node->size = size;
  node->limits = limits;
  return true;
}

void ListedAreas::file_read(uint64_t device, uint64_t inode) {
  ReadFiles& read = list_.read_files;
  if (read.count < ReadFiles::kHeld) {
    read.held[read.count++] = FileIdentity{device, inode};
    return;
  }
  const uint32_t later = read.count - ReadFiles::kHeld;
  if (later == read.more_capacity) {
    // Doubled when full.
    const uint32_t capacity =
        read.more_capacity == 0 ? ReadFiles::kHeld / 2 : read.more_capacity * 2;
    auto* more = static_cast<FileIdentity*>(host_.allocate(capacity * sizeof(FileIdentity)));
    if (more == nullptr) {
      read.incomplete = true;
      return;
    }
    for (uint32_t i = 0; i < later; ++i) more[i] = read.more[i];
    host_.release(read.more);
    read.more = more;
    read.more_capacity = capacity;
  }
  read.more[later] = FileIdentity{device, inode};
  ++read.count;
}

bool expand_data_file_name(Host& host, const RunOptions& options, BaseList& list,
                           IoBuffers& buffers, const char* name) {
  size_t prefix = written_directory_length(name);
  const char* file_part = name + prefix;
  size_t file_length = std::strlen(file_part);
  if (ends_with_ignoring_case(file_part, kDataExtensionHint)) file_length -= kExtensionLength;
  const size_t stem_length = prefix + file_length;

  // The search pattern: prefix, file part, ".SqD".
  char pattern[kPatternCapacity];
  if (stem_length + kExtensionLength >= sizeof pattern) {
    console_print_names(host, "%.*s%s not found\n", static_cast<int>(stem_length), name,
                        kDataExtension);
    ++list.not_found;
    return false;
  }
  std::memcpy(pattern, name, stem_length);
  std::memcpy(pattern + stem_length, kDataExtension, kExtensionLength + 1);
  const char* pattern_file = pattern + prefix;

  NodeAppender appender(host, options, list, buffers, name, prefix);
  BaseNode* const before = list.tail;
  if (!has_wildcard(pattern_file)) {
    find_one_name(host, name, stem_length, prefix, appender);
  } else if (!search_directory(host, buffers, name, prefix, pattern_file, appender)) {
    return true;
  }
  if (appender.first() == nullptr) {
    if (!appender.failed()) {
      console_print_names(host, "%s not found\n", pattern);
      ++list.not_found;
    }
    return appender.failed();
  }
  order_found(list, before, appender.first());
  return appender.failed();
}

BaseNode* sort_bases(BaseNode* first, bool by_size) {
  return merge_sort(first, list_order(by_size));
}

}  // namespace velmora
