#include "config/fidoconfig_areas.h"

#include <cstring>
#include <initializer_list>

#include "config/area_patterns.h"
#include "text/ascii.h"

namespace velmora::fido {

namespace {

constexpr char kOptionMark = '-';
constexpr char kSlash = '/';

struct AreaKeyword {
  const char* word;
  AreaKind kind;
};
constexpr AreaKeyword kAreaKeywords[] = {
    {"echoarea", AreaKind::echo}, {"localarea", AreaKind::local},
    {"netmailarea", AreaKind::netmail}, {"netarea", AreaKind::netmail},
    {"badarea", AreaKind::bad}, {"dupearea", AreaKind::dupe},
};

// The options whose value is the next word.
constexpr const char* kValueOptions[] = {
    "-b", "-a", "-g", "-d", "-p", "-$m", "-lr", "-lw", "-dupeCheck", "-dupeHistory",
    "-scan", "-tooOld", "-tooNew",
};

struct TypeName {
  const char* name;
  BaseType type;
};
constexpr TypeName kTypeNames[] = {
    {"squish", BaseType::squish}, {"jam", BaseType::jam}, {"msg", BaseType::msg}};

constexpr const char* kNoBasePath = "passthrough";

bool takes_value(const char* option) {
  for (const char* name : kValueOptions) {
    if (equal_ignoring_case(option, name)) return true;
  }
  return false;
}

// Where options stand, which changes what some of them mean.
enum class OptionsOf {
  area,      // an area line
  defaults,  // EchoAreaDefaults, AreaGroupDefaults: the word passthrough counts
  kindless,  // an area of a group without defaults: no kind for the tossers
};

// Applies the options among `words`. An area of a group without defaults
// has no kind for the tossers: its -p is ignored, and a -b or -$m is
// refused (the tossers reject the file). Faults: bad_base_type (*named is
// the value), bad_purge_value, option_not_allowed.
Fault apply_options(const WordList& words, AreaSettings& settings, OptionsOf where,
                    const char** named) {
  const bool kindless = where == OptionsOf::kindless;
  for (char* word = words.first; word != words.end; word = next_word(word)) {
    if (word[0] != kOptionMark) {
      // A link address, or in defaults the path that makes areas pass-through.
      if (where == OptionsOf::defaults && equal_ignoring_case(word, kNoBasePath)) {
        settings.pass = true;
      }
      continue;
    }
    char* value = nullptr;
    if (takes_value(word)) {
      char* after = next_word(word);
      if (after != words.end) value = after;
    }
    int32_t number = 0;
    if (equal_ignoring_case(word, "-b")) {
      if (kindless) return Fault::option_not_allowed;
      const TypeName* type = nullptr;
      for (const TypeName& t : kTypeNames) {
        if (value != nullptr && equal_ignoring_case(value, t.name)) type = &t;
      }
      if (type == nullptr) {
        *named = value != nullptr ? value : "";
        return Fault::bad_base_type;
      }
      settings.type = type->type;
    } else if (equal_ignoring_case(word, "-p")) {
      if (!kindless) {
        if (!read_number(value, NumberSyntax::fidoconfig, &number)) return Fault::bad_purge_value;
        settings.values.days = number;
        settings.no_pack = false;
      }
    } else if (equal_ignoring_case(word, "-$m")) {
      if (kindless) return Fault::option_not_allowed;
      if (!read_number(value, NumberSyntax::fidoconfig, &number)) return Fault::bad_purge_value;
      settings.values.max = number;
      settings.no_pack = false;
    } else if (equal_ignoring_case(word, "-pass")) {
      settings.pass = true;
    } else if (equal_ignoring_case(word, "-noPack")) {
      settings.no_pack = true;
    } else if (equal_ignoring_case(word, "-pack")) {
      settings.no_pack = false;
    }
    if (value != nullptr) word = value;
  }
  return Fault::none;
}

// The settings stored in the record of `kind` and `name`; false when there
// is none.
bool stored_settings(Store& store, Record kind, const char* name, AreaSettings* settings) {
  size_t cursor = 0;
  Found found;
  if (!find_record(store, kind, name, &cursor, &found)) return false;
  std::memcpy(settings, found.value, sizeof *settings);
  return true;
}

bool put_settings(Store& store, Record kind, const char* name, const AreaSettings& settings) {
  return put_record(store, kind, name, "", 0, true, &settings, sizeof settings);
}

// The echo area defaults: empty before the first EchoAreaDefaults line.
AreaSettings echo_defaults(Store& store) {
  AreaSettings settings;
  (void)stored_settings(store, Record::echo_defaults, "", &settings);
  return settings;
}

// Where the first record of the group `name` ends: the later, the later
// the group was defined.
size_t first_defined(Store& store, const char* name) {
  size_t cursor = 0;
  Found first;
  (void)find_record(store, Record::group, name, &cursor, &first);
  return cursor;
}

// The group one of whose patterns matches the upper-cased `tag`, of those
// the one defined first; null when none matches. One pass over the
// patterns, and a look for the first definition only where one matches.
const char* matching_group(Store& store, const char* tag) {
  const char* group = nullptr;
  size_t group_defined = 0;
  size_t cursor = 0;
  Found found;
  while (find_record(store, Record::group, nullptr, &cursor, &found)) {
    WordList patterns = found.words();
    bool matches = false;
    for (char* p = patterns.first; p != patterns.end && !matches; p = next_word(p)) {
      matches = wildcard_match(p, tag) != 0;
    }
    if (!matches) continue;
    const size_t defined = first_defined(store, found.name);
    if (group == nullptr || defined < group_defined) {
      group = found.name;
      group_defined = defined;
    }
  }
  return group;
}

// Whether the echo area defaults and groups reach lines of `kind`.
bool takes_defaults(AreaKind kind) {
  return kind == AreaKind::echo || kind == AreaKind::bad || kind == AreaKind::dupe;
}

}  // namespace

bool is_area_keyword(const char* word, AreaKind* kind) {
  for (const AreaKeyword& k : kAreaKeywords) {
    if (equal_ignoring_case(word, k.word)) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

Fault define_echo_defaults(Store& store, const WordList& options, const char** named) {
  AreaSettings settings;
  settings.type = BaseType::msg;
  if (Fault fault = apply_options(options, settings, OptionsOf::defaults, named);
      fault != Fault::none) {
    return fault;
  }
  return put_settings(store, Record::echo_defaults, "", settings) ? Fault::none
                                                                  : Fault::store_full;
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

Fault define_group_defaults(Store& store, const WordList& words, const char** named) {
  if (words.empty()) return Fault::none;
  const char* name = words.first;
  size_t cursor = 0;
  Found group;
  if (!find_record(store, Record::group, name, &cursor, &group)) {
    *named = name;
    return Fault::unknown_group;
  }
  AreaSettings settings = echo_defaults(store);
  if (Fault fault =
          apply_options(words_after(words, words.first), settings, OptionsOf::defaults, named);
      fault != Fault::none) {
    return fault;
  }
  return put_settings(store, Record::group_defaults, name, settings) ? Fault::none
                                                                     : Fault::store_full;
}

Fault read_area_line(ConfigReader& areas, Store& store, TagSet& tags, const WordList& words,
                     AreaKind kind, const char** named) {
  char* tag = next_word(words.first);
  if (tag == words.end) return Fault::pathname_missing;
  char* path = next_word(tag);
  if (path == words.end) return Fault::pathname_missing;
  const bool passthrough = equal_ignoring_case(path, kNoBasePath);
  if (!passthrough && std::strchr(path, kSlash) == nullptr) return Fault::pathname_missing;
  if (kind == AreaKind::echo || kind == AreaKind::local) {
    switch (add_tag(areas.host, tags, tag)) {
      case TagResult::added:
        break;
      case TagResult::present:
        *named = tag;
        return Fault::defined_twice;
      case TagResult::low_memory:
        console_print(areas.host, "low memory\n");
        return Fault::low_memory;
    }
  }
  upper_in_place(tag);

  // The echo area defaults, or the defaults of the area's group in their
  // place; netmail and local areas start from nothing.
  AreaSettings settings;
  OptionsOf where = OptionsOf::area;
  if (takes_defaults(kind)) {
    const char* group = matching_group(store, tag);
    if (group == nullptr) {
      settings = echo_defaults(store);
    } else if (!stored_settings(store, Record::group_defaults, group, &settings)) {
      where = OptionsOf::kindless;
    }
  }
  if (Fault fault = apply_options(words_after(words, path), settings, where, named);
      fault != Fault::none) {
    return fault;
  }
  const bool squish = settings.type == BaseType::none || settings.type == BaseType::squish;
  const bool taken = !passthrough && !settings.pass && squish && !settings.no_pack;
  if (kind == AreaKind::bad || kind == AreaKind::dupe) {
    // The last line of its kind counts: kept until the file has been read.
    const Record last = kind == AreaKind::bad ? Record::bad_area : Record::dupe_area;
    drop_records(store, last, nullptr);
    if (taken && !put_record(store, last, tag, path, std::strlen(path), false, &settings.values,
                             sizeof settings.values)) {
      return Fault::store_full;
    }
    return Fault::none;
  }
  if (!taken || !area_selected(areas.patterns, tag)) return Fault::none;
  return add_config_base(areas, path, false, settings.values) ? Fault::none : Fault::low_memory;
}

Fault hand_on_last_areas(ConfigReader& areas, Store& store, char* scratch) {
  for (Record last : {Record::bad_area, Record::dupe_area}) {
    size_t cursor = 0;
    Found found;
    if (!find_record(store, last, nullptr, &cursor, &found)) continue;
    PurgeLimits values;
    std::memcpy(&values, found.value, sizeof values);
    // The tag is upper-cased where it is tested: in a copy.
    std::strcpy(scratch, found.name);
    if (!area_selected(areas.patterns, scratch)) continue;
    if (!add_config_base(areas, found.value + sizeof values, false, values)) {
      return Fault::low_memory;
    }
  }
  return Fault::none;
}

}  // namespace velmora::fido
