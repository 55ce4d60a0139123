// What a fidoconfig file defines for the lines after it: variables, the
// defaults of echo areas, area groups and their defaults. All of it is kept
// in one block of fixed size, taken once for the reading, as records of a
// kind, a name and a value; and the variables are put into the statements
// that use them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/fidoconfig_lines.h"
#include "host/host.h"

namespace velmora::fido {

// Room for every record together. A configuration holds a few dozen
// variables and groups; a value may still be a long line.
inline constexpr size_t kStoreSize = 65536;

enum class Record : uint8_t {
  variable,        // set NAME=VALUE: the value text
  echo_defaults,   // EchoAreaDefaults: the settings it gives (no name)
  group,           // AreaGroup NAME: its patterns, upper-cased (one record a line)
  group_defaults,  // AreaGroupDefaults NAME: the settings it gives
  bad_area,        // the last BadArea TAG to take: its purge values, then its path
  dupe_area,       // the last DupeArea TAG to take, alike
};

struct Store {
  char* bytes = nullptr;  // kStoreSize bytes
  size_t used = 0;
};

// One record as found: name and value, each ended by a zero byte; a value
// of words is a word list.
struct Found {
  const char* name = nullptr;
  char* value = nullptr;
  size_t value_length = 0;  // without the final zero byte
  WordList words() const { return WordList{value, value + value_length + 1}; }
};

// Takes the block and puts in the variables every configuration has:
// [OS] is UNIX, [module] velmora, and [configdir] the directory of
// `main_name`, the main file, with a "/" at its end ("./" for a name
// without one). false when there is no memory.
bool open_store(Host& host, Store& store, const char* main_name);
void close_store(Host& host, Store& store);

// Adds a record; with `replace`, first drops every record of that kind and
// name (names compare without regard to letter case). The value is the
// `head_length` bytes at `head` (none when it is null), then the
// `value_length` bytes at `value`, a zero byte put behind them; both lie
// outside the store. false when the block is full (the old records are
// then kept).
bool put_record(Store& store, Record kind, const char* name, const char* value,
                size_t value_length, bool replace, const void* head = nullptr,
                size_t head_length = 0);

// Drops every record of that kind and name, or of that kind when `name` is
// null.
void drop_records(Store& store, Record kind, const char* name);

// Finds the next record of that kind (and, unless `name` is null, that
// name) at or after *cursor (start with 0), and moves *cursor behind it.
bool find_record(Store& store, Record kind, const char* name, size_t* cursor, Found* found);

// Whether the variable NAME has a value: one set or given, or one in the
// environment.
bool variable_defined(Host& host, Store& store, const char* name);

// Replaces every [NAME] in `text` (a statement in its buffer of `capacity`
// bytes) by the variable's value, else by the environment variable's, else
// by nothing. NAME is any text up to the next "]" (blanks, "-", ".", "/"
// and "[" included); "[[]", "[`]", "[\"]", "[']" and "[#]" stand for the
// character in the brackets, and a "[" with no "]" after it stays. The
// values are not looked at again. Fault: expanded_too_long.
Fault expand_variables(Host& host, Store& store, char* text, size_t capacity);

// Whether `text` holds a backquote that does not stand for itself ("[`]").
bool holds_command(const char* text);

// The tags of the echo and local areas read so far, letter case aside: a
// table of their places in a block of the tags (upper-cased), open
// addressed; both are taken with the first tag and doubled as the file
// needs them.
struct TagSet {
  uint32_t* slots = nullptr;  // a tag's place in `text` plus 1; 0 is empty
  size_t slot_count = 0;      // a power of two, at least twice `count`
  size_t count = 0;
  char* text = nullptr;
  size_t text_size = 0;
  size_t text_used = 0;
};

enum class [[nodiscard]] TagResult { added, present, low_memory };

// Adds `tag` unless it is there, letter case aside. low_memory when the
// table cannot grow (nothing is printed; the set stays as it was).
TagResult add_tag(Host& host, TagSet& tags, const char* tag);
// Whether `tag` is in the set, letter case aside.
bool has_tag(const TagSet& tags, const char* tag);
void close_tags(Host& host, TagSet& tags);

}  // namespace velmora::fido
