#include "config/fidoconfig_areas.h"

#include <initializer_list>

#include "config/area_patterns.h"

namespace velmora::fido {

namespace {

constexpr char kOptionMark = '-';
constexpr uint64_t kLargestPurgeValue = 2147483647;

// Area keywords; true for those the echo area defaults apply to.
struct AreaKeyword {
  const char* word;
  bool echo_defaults;
};
constexpr AreaKeyword kAreaKeywords[] = {
    {"echoarea", true},  {"localarea", true}, {"netmailarea", false},
    {"netarea", false},  {"badarea", false},  {"dupearea", false},
};

// The options whose value is the next word.
constexpr const char* kValueOptions[] = {
    "-b", "-a", "-g", "-d", "-p", "-$m", "-lr", "-lw", "-dupeCheck", "-dupeHistory",
    "-scan", "-tooOld", "-tooNew",
};

constexpr const char* kSquishType = "squish";
constexpr const char* kNoBasePath = "passthrough";
constexpr const char* kDefaultsOff = "off";

bool takes_value(const char* option) {
  for (const char* name : kValueOptions) {
    if (equal_ignoring_case(option, name)) return true;
  }
  return false;
}

// A whole number from 0 to 2147483647, digits only.
bool read_purge_value(const char* text, uint64_t* value) {
  if (text == nullptr || *text == 0) return false;
  *value = 0;
  for (; *text != 0; ++text) {
    if (*text < '0' || *text > '9') return false;
    *value = *value * 10 + static_cast<uint64_t>(*text - '0');
    if (*value > kLargestPurgeValue) return false;
  }
  return true;
}

// Calls `visit(option, value)` for every option among `words`, with its
// value word or null.
template <typename Visit>
bool each_option(const WordList& words, Visit visit) {
  for (char* word = words.first; word != words.end; word = next_word(word)) {
    if (word[0] != kOptionMark) continue;  // a link address
    char* value = nullptr;
    if (takes_value(word)) {
      char* after = next_word(word);
      if (after != words.end) value = after;
    }
    if (!visit(word, value)) return false;
    if (value != nullptr) word = value;
  }
  return true;
}

// The group that the last -g among `words` names, or null.
const char* named_group(const WordList& words) {
  const char* group = nullptr;
  (void)each_option(words, [&](const char* option, const char* value) {
    if (equal_ignoring_case(option, "-g") && value != nullptr) group = value;
    return true;
  });
  return group;
}

// The group of the first AreaGroup record with a pattern that matches the
// upper-cased `tag`, or null.
const char* matching_group(Store& store, const char* tag) {
  size_t cursor = 0;
  Found found;
  while (find_record(store, Record::group, nullptr, &cursor, &found)) {
    WordList patterns = found.words();
    for (char* p = patterns.first; p != patterns.end; p = next_word(p)) {
      if (wildcard_match(p, tag) != 0) return found.name;
    }
  }
  return nullptr;
}

// The words of the one record of `kind` and `name`, or an empty list.
WordList defaults_of(Store& store, Record kind, const char* name) {
  size_t cursor = 0;
  Found found;
  if (!find_record(store, kind, name, &cursor, &found)) return WordList{};
  return found.words();
}

// Stores defaults that the options check out, or drops them for none or OFF.
Fault define_defaults(Store& store, Record kind, const char* name, const WordList& options) {
  if (options.empty() || (next_word(options.first) == options.end &&
                          equal_ignoring_case(options.first, kDefaultsOff))) {
    drop_records(store, kind, name);
    return Fault::none;
  }
  AreaSettings checked;
  if (Fault fault = apply_area_options(options, checked); fault != Fault::none) return fault;
  const size_t length = static_cast<size_t>(options.end - options.first) - 1;
  return put_record(store, kind, name, options.first, length, true) ? Fault::none
                                                                     : Fault::store_full;
}

}  // namespace

Fault apply_area_options(const WordList& words, AreaSettings& settings) {
  bool ok = each_option(words, [&](const char* option, const char* value) {
    uint64_t number = 0;
    if (equal_ignoring_case(option, "-b")) {
      if (value != nullptr) settings.squish = equal_ignoring_case(value, kSquishType);
    } else if (equal_ignoring_case(option, "-p")) {
      if (!read_purge_value(value, &number)) return false;
      settings.values.days = static_cast<uint32_t>(number);
    } else if (equal_ignoring_case(option, "-$m")) {
      if (!read_purge_value(value, &number)) return false;
      settings.values.max = static_cast<int32_t>(number);
    } else if (equal_ignoring_case(option, "-pass")) {
      settings.pass = true;
    } else if (equal_ignoring_case(option, "-noPack")) {
      settings.no_pack = true;
    } else if (equal_ignoring_case(option, "-pack")) {
      settings.no_pack = false;
    }
    return true;
  });
  return ok ? Fault::none : Fault::bad_purge_value;
}

bool is_area_keyword(const char* word, bool* echo_defaults) {
  for (const AreaKeyword& k : kAreaKeywords) {
    if (equal_ignoring_case(word, k.word)) {
      *echo_defaults = k.echo_defaults;
      return true;
    }
  }
  return false;
}

Fault define_echo_defaults(Store& store, const WordList& options) {
  return define_defaults(store, Record::echo_defaults, "", options);
}

Fault define_group(Store& store, const WordList& words) {
  if (words.empty()) return Fault::none;
  WordList patterns = words_after(words, words.first);
  if (patterns.empty()) return Fault::none;
  for (char* p = patterns.first; p != patterns.end; p = next_word(p)) upper_in_place(p);
  const size_t length = static_cast<size_t>(patterns.end - patterns.first) - 1;
  return put_record(store, Record::group, words.first, patterns.first, length, false)
             ? Fault::none
             : Fault::store_full;
}

Fault define_group_defaults(Store& store, const WordList& words) {
  if (words.empty()) return Fault::none;
  return define_defaults(store, Record::group_defaults, words.first,
                         words_after(words, words.first));
}

Fault read_area_line(ConfigReader& areas, Store& store, const WordList& words,
                     bool echo_defaults) {
  char* tag = next_word(words.first);
  if (tag == words.end) return Fault::none;
  char* path = next_word(tag);
  WordList options = words_after(words, tag);
  if (path != words.end && path[0] != kOptionMark) {
    options = words_after(words, path);
  } else {
    path = nullptr;  // no path: no base
  }
  upper_in_place(tag);

  const WordList echo = echo_defaults ? defaults_of(store, Record::echo_defaults, "") : WordList{};
  const char* group = named_group(options);
  if (group == nullptr) group = matching_group(store, tag);
  if (group == nullptr) group = named_group(echo);
  const WordList group_defaults =
      group != nullptr ? defaults_of(store, Record::group_defaults, group) : WordList{};

  AreaSettings settings;
  for (const WordList& list : {echo, group_defaults, options}) {
    if (Fault fault = apply_area_options(list, settings); fault != Fault::none) return fault;
  }
  if (path == nullptr || equal_ignoring_case(path, kNoBasePath) || settings.pass ||
      !settings.squish || settings.no_pack) {
    return Fault::none;
  }
  if (!area_selected(areas.patterns, tag)) return Fault::none;
  return add_config_base(areas, path, false, settings.values) ? Fault::none : Fault::low_memory;
}

}  // namespace velmora::fido
