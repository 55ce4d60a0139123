/*
 * Keeps what a configuration defines as records packed end to end in one fixed block, and puts
 * variable values into statements. After open_store, put_record appends, drop_records closes the
 * gaps it makes, and find_record walks the headers from a cursor. expand_variables asks that store
 * first and the environment second. The TagSet functions share no state with the store: they keep
 * area tags in a hash table that grows.
 */
#include "config/fidoconfig_store.h"

#include <cstring>

#include "text/path.h"

namespace velmora::fido {

namespace {

constexpr char kOpenBracket = '[';
constexpr char kCloseBracket = ']';
constexpr char kBackquote = '`';
// The characters that "[c]" stands for.
constexpr const char* kEscaped = "[`\"'#";
constexpr const char* kConfigDir = "configdir";
constexpr const char* kBareDir = "./";
// A power of two, kept so by doubling, because tag_slot masks with the slot count less one.
constexpr size_t kFirstSlots = 256;
constexpr size_t kFirstText = 4096;

// The variables every configuration has.
struct Predefined {
  const char* name;
  const char* value;
};
constexpr Predefined kPredefined[] = {{"OS", "UNIX"}, {"module", "velmora"}};

// Each record: its kind, the lengths of name and value, then name and value
// with a zero byte behind each.
struct Header {
  Record kind;
  uint32_t name_length;
  uint32_t value_length;
};
constexpr size_t kHeaderSize = sizeof(Header);

// Records follow one another without padding, so a header may start at an odd address; it is
// copied out rather than read in place.
Header header_at(const Store& store, size_t at) {
  Header header;
  std::memcpy(&header, store.bytes + at, kHeaderSize);
  return header;
}

// The step from one record to the next. OS with UNIX and a 12-byte header takes 12 + 2 + 1 + 4 + 1
// = 20 bytes.
size_t record_size(const Header& header) {
  return kHeaderSize + header.name_length + 1 + header.value_length + 1;
}

// The value of the variable `name`: one set, else the environment's; when
// neither defines it, *length is left as it is.
void variable_value(Host& host, Store& store, const char* name, const char** value,
                    size_t* length) {
  size_t cursor = 0;
  Found found;
  if (find_record(store, Record::variable, name, &cursor, &found)) {
    *value = found.value;
    *length = found.value_length;
  } else if ((*value = host.get_env(name)) != nullptr) {
    *length = std::strlen(*value);
  }
}

}  // namespace

bool open_store(Host& host, Store& store, const char* main_name) {
  store.bytes = static_cast<char*>(host.allocate(kStoreSize));
  store.used = 0;
  if (store.bytes == nullptr) return false;
  for (const Predefined& variable : kPredefined) {
    // They fit an empty block.
    (void)put_record(store, Record::variable, variable.name, variable.value,
                     std::strlen(variable.value), false);
  }
  // A name that was opened is shorter than the block.
  const size_t dir = directory_length(main_name);
  (void)put_record(store, Record::variable, kConfigDir, dir > 0 ? main_name : kBareDir,
                   dir > 0 ? dir : std::strlen(kBareDir), false);
  return true;
}

void close_store(Host& host, Store& store) {
  host.release(store.bytes);
  store = Store{};
}

void drop_records(Store& store, Record kind, const char* name) {
  size_t at = 0;
  while (at < store.used) {
    Header header = header_at(store, at);
    size_t size = record_size(header);
    if (header.kind == kind &&
        (name == nullptr || equal_ignoring_case(store.bytes + at + kHeaderSize, name))) {
      // `at` does not advance here, because the following record now starts there. Pointers that
      // find_record gave out into this or later records no longer hold.
      std::memmove(store.bytes + at, store.bytes + at + size, store.used - at - size);
      store.used -= size;
    } else {
      at += size;
    }
  }
}

bool put_record(Store& store, Record kind, const char* name, const char* value,
                size_t value_length, bool replace, const void* head, size_t head_length) {
  size_t name_length = std::strlen(name);
  if (head == nullptr) head_length = 0;
  // Lengths are bounded before they are added or narrowed to 32 bits, and the value is compared
  // with a difference, so no sum can wrap.
  if (name_length >= kStoreSize || head_length >= kStoreSize ||
      value_length >= kStoreSize - head_length) {
    return false;
  }
  Header header{kind, static_cast<uint32_t>(name_length),
                static_cast<uint32_t>(head_length + value_length)};
  size_t size = record_size(header);
  size_t room = kStoreSize - store.used;
  // The old records count as free room before they are dropped, so a refusal leaves them in place.
  // With 100 bytes free and an old record of 40, a new one of up to 140 fits.
  if (replace) {
    for (size_t at = 0; at < store.used; at += record_size(header_at(store, at))) {
      Header old = header_at(store, at);
      if (old.kind == kind && equal_ignoring_case(store.bytes + at + kHeaderSize, name)) {
        room += record_size(old);
      }
    }
  }
  if (size > room) return false;
  // Must come before the end of the block is taken, as it lowers `used`. It also shifts bytes, so
  // `name` must not point into the store.
  if (replace) drop_records(store, kind, name);
  char* to = store.bytes + store.used;
  std::memcpy(to, &header, kHeaderSize);
  std::memcpy(to + kHeaderSize, name, name_length + 1);
  char* stored = to + kHeaderSize + name_length + 1;
  if (head_length > 0) std::memcpy(stored, head, head_length);
  if (value_length > 0) std::memcpy(stored + head_length, value, value_length);
  stored[head_length + value_length] = 0;
  store.used += size;
  return true;
}

// The cursor passes a record before that record is tested, so a repeated call goes on to the next
// match. Of several records with one name, the oldest comes first.
bool find_record(Store& store, Record kind, const char* name, size_t* cursor, Found* found) {
  while (*cursor < store.used) {
    size_t at = *cursor;
    Header header = header_at(store, at);
    *cursor += record_size(header);
    char* record_name = store.bytes + at + kHeaderSize;
    if (header.kind != kind) continue;
    if (name != nullptr && !equal_ignoring_case(record_name, name)) continue;
    found->name = record_name;
    found->value = record_name + header.name_length + 1;
    found->value_length = header.value_length;
    return true;
  }
  return false;
}

bool variable_defined(Host& host, Store& store, const char* name) {
  size_t cursor = 0;
  Found found;
  return find_record(store, Record::variable, name, &cursor, &found) ||
         host.get_env(name) != nullptr;
}

Fault expand_variables(Host& host, Store& store, char* text, size_t capacity) {
  if (std::strchr(text, kOpenBracket) == nullptr) return Fault::none;
  // The statement moves to the end of its buffer and is written anew from
  // the start; the writing must never pass the reading.
  size_t length = std::strlen(text);
  // Needs length below capacity, or this wraps. With capacity 16, "a[OS]b" moves to 9..14 and its
  // zero byte to 15; UNIX then lands at 1..4, giving "aUNIXb".
  size_t in = capacity - 1 - length;
  std::memmove(text + in, text, length + 1);
  // The next "]" at or ahead of the reading, once looked for; null when
  // there is none left, so that a line of many "[" stays linear.
  const char* close = text + in;
  size_t out = 0;
  while (text[in] != 0) {
    // The test for zero matters twice: strchr would match the end of kEscaped, and after a final
    // "[" text[in + 2] lies past the buffer.
    if (text[in] == kOpenBracket && text[in + 1] != 0 && text[in + 2] == kCloseBracket &&
        std::strchr(kEscaped, text[in + 1]) != nullptr) {
      text[out++] = text[in + 1];
      in += 3;
      continue;
    }
    if (text[in] == kOpenBracket && close != nullptr) {
      if (close <= text + in) close = std::strchr(text + in + 1, kCloseBracket);
      if (close != nullptr) {
        // The name is whatever stands up to the next "]".
        const size_t end = static_cast<size_t>(close - text);
        text[end] = 0;
        const char* value = nullptr;
        size_t value_length = 0;
        variable_value(host, store, text + in + 1, &value, &value_length);
        in = end + 1;
        // Writing may reach `in` but not pass it, or unread text would be lost. A long value is
        // refused even when later empty ones would shorten the line enough; the text is then left
        // partly rewritten.
        if (out + value_length > in) return Fault::expanded_too_long;
        if (value_length > 0) std::memcpy(text + out, value, value_length);
        out += value_length;
        continue;
      }
    }
    text[out++] = text[in++];
  }
  text[out] = 0;
  return Fault::none;
}

bool holds_command(const char* text) {
  for (const char* p = std::strchr(text, kBackquote); p != nullptr;
       p = std::strchr(p + 1, kBackquote)) {
    // The p == text test guards p[-1]. Run this before expand_variables, which turns "[`]" into a
    // bare backquote.
    if (p == text || p[-1] != kOpenBracket || p[1] != kCloseBracket) return true;
  }
  return false;
}

namespace {

// FNV-1a over the upper-cased bytes.
uint64_t tag_hash(const char* tag) {
  uint64_t hash = 14695981039346656037ULL;
  for (; *tag != 0; ++tag) {
    // Tags differing only in case must hash alike, since tag_slot compares that way; the cast
    // keeps bytes above 127 from being sign-extended.
    hash ^= static_cast<unsigned char>(ascii_upper(*tag));
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The slot of `tag` in `slots`: where it stands, or the empty one where it
// would go.
size_t tag_slot(const uint32_t* slots, size_t slot_count, const char* text, const char* tag) {
  size_t at = static_cast<size_t>(tag_hash(tag)) & (slot_count - 1);
  // Linear probing ends because make_room keeps at least half of the slots empty.
  while (slots[at] != 0 && !equal_ignoring_case(text + slots[at] - 1, tag)) {
    at = (at + 1) & (slot_count - 1);
  }
  return at;
}

// Room for one more tag of `length` bytes: false when memory is short.
bool make_room(Host& host, TagSet& tags, size_t length) {
  // Counts the tag about to come: with 256 slots the 128th still fits (2 * 128 = 256), and the
  // 129th doubles the table.
  if (tags.slot_count < 2 * (tags.count + 1)) {
    const size_t count = tags.slot_count == 0 ? kFirstSlots : 2 * tags.slot_count;
    auto* slots = static_cast<uint32_t*>(host.allocate(count * sizeof(uint32_t)));
    if (slots == nullptr) return false;
    std::memset(slots, 0, count * sizeof(uint32_t));
    for (size_t i = 0; i < tags.slot_count; ++i) {
      if (tags.slots[i] == 0) continue;
      slots[tag_slot(slots, count, tags.text, tags.text + tags.slots[i] - 1)] = tags.slots[i];
    }
    host.release(tags.slots);
    tags.slots = slots;
    tags.slot_count = count;
  }
  if (tags.text_size - tags.text_used < length + 1) {
    size_t size = tags.text_size == 0 ? kFirstText : 2 * tags.text_size;
    while (size - tags.text_used < length + 1) size *= 2;
    // Places are 32 bits wide.
    if (size > UINT32_MAX) return false;
    // Slots hold offsets, not pointers, so the text can move without touching them. A failure here
    // leaves the old text in use, even if the slots have already grown.
    auto* text = static_cast<char*>(host.allocate(size));
    if (text == nullptr) return false;
    if (tags.text_used > 0) std::memcpy(text, tags.text, tags.text_used);
    host.release(tags.text);
    tags.text = text;
    tags.text_size = size;
  }
  return true;
}

}  // namespace

bool has_tag(const TagSet& tags, const char* tag) {
  // Without the count test, a set never filled would probe a null table.
  return tags.count > 0 && tags.slots[tag_slot(tags.slots, tags.slot_count, tags.text, tag)] != 0;
}

TagResult add_tag(Host& host, TagSet& tags, const char* tag) {
  if (has_tag(tags, tag)) return TagResult::present;
  const size_t length = std::strlen(tag);
  if (!make_room(host, tags, length)) return TagResult::low_memory;
  char* to = tags.text + tags.text_used;
  for (size_t i = 0; i <= length; ++i) to[i] = ascii_upper(tag[i]);
  // Searched only after make_room, which may change the slots. The place is stored plus 1: a first
  // tag "ABC" gets 1, the next gets 5.
  tags.slots[tag_slot(tags.slots, tags.slot_count, tags.text, tag)] =
      static_cast<uint32_t>(tags.text_used + 1);
  tags.text_used += length + 1;
  ++tags.count;
  return TagResult::added;
}

void close_tags(Host& host, TagSet& tags) {
  host.release(tags.slots);
  host.release(tags.text);
  tags = TagSet{};
}

}  // namespace velmora::fido
