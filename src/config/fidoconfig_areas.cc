#include "config/fidoconfig_areas.h"

#include <cstdio>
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

// The flags the tossers' library knows besides the options that take a
// value and the seen-by lists: with them, what group defaults may hold.
constexpr const char* kKnownFlags[] = {
    "-pass", "-noPack", "-pack", "-tinySB", "-killSB", "-keepUnread", "-killRead", "-h",
    "-manual", "-mandatory", "-noPause", "-nolink", "-debug", "-ccoff", "-r", "-w", "-mn", "-def",
};
// Options that carry their list in parentheses, by their beginning.
constexpr const char* kSeenByLists[] = {"-sbadd(", "-sbign(", "-sbstrip(", "-sbkeep("};
// The values -dupeCheck takes.
constexpr const char* kDupeChecks[] = {"off", "move", "del"};
// What begins the first option of defaults that are switched off.
constexpr const char* kOff = "off";
constexpr size_t kOffLength = 3;

// An address as it is kept: "zone:net/node.point".
constexpr size_t kAddressKeySize = 48;
constexpr uint32_t kLargestAddressPart = 65535;

template <size_t N>
bool one_of(const char* const (&names)[N], const char* word) {
  for (const char* name : names) {
    if (equal_ignoring_case(word, name)) return true;
  }
  return false;
}

bool takes_value(const char* option) { return one_of(kValueOptions, option); }

bool is_seen_by_list(const char* option) {
  for (const char* list : kSeenByLists) {
    if (equal_ignoring_case(option, list, std::strlen(list))) return true;
  }
  return false;
}

// Reads the digits at *p (at most those of 65535) into *part and moves *p
// behind them; false when there are none or the value is larger.
bool address_part(const char** p, uint32_t* part) {
  const char* from = *p;
  uint32_t value = 0;
  while (**p >= '0' && **p <= '9' && value <= kLargestAddressPart) {
    value = value * 10 + static_cast<uint32_t>(**p - '0');
    ++*p;
  }
  *part = value;
  return *p != from && value <= kLargestAddressPart;
}

// The address `word` ("zone:net/node", then ".point" and "@domain" if
// given) as it is kept, the point 0 when none is given; false when the
// word is no such address.
bool address_key(const char* word, char (&key)[kAddressKeySize]) {
  uint32_t zone = 0, net = 0, node = 0, point = 0;
  const char* p = word;
  if (!address_part(&p, &zone) || *p++ != ':' || !address_part(&p, &net) || *p++ != '/' ||
      !address_part(&p, &node)) {
    return false;
  }
  if (*p == '.') {
    ++p;
    if (!address_part(&p, &point)) return false;
  }
  if (*p != 0 && *p != '@') return false;
  std::snprintf(key, sizeof key, "%u:%u/%u.%u", zone, net, node, point);
  return true;
}

// Whether `word` is an address in `addresses`.
bool known_address(const TagSet& addresses, const char* word) {
  char key[kAddressKeySize];
  return address_key(word, key) && has_tag(addresses, key);
}

// Whether the tossers' library rejects `word` in group defaults, `value`
// the next word where the option takes one (null when there is none): a
// link or an -a address it does not know from the lines before, a
// -dupeCheck it does not take, an option it does not know, a value
// missing. -b, -p and -$m have faults of their own.
bool rejected_in_group_defaults(const KnownAddresses& known, const char* word,
                                const char* value) {
  if (word[0] != kOptionMark) return !known_address(known.links, word);
  if (equal_ignoring_case(word, "-a")) return value == nullptr || !known_address(known.own, value);
  if (equal_ignoring_case(word, "-dupeCheck")) {
    return value == nullptr || !one_of(kDupeChecks, value);
  }
  if (takes_value(word)) {
    return value == nullptr && !equal_ignoring_case(word, "-b") &&
           !equal_ignoring_case(word, "-p") && !equal_ignoring_case(word, "-$m");
  }
  return !one_of(kKnownFlags, word) && !is_seen_by_list(word);
}

// Where options stand, which changes what some of them mean.
enum class OptionsOf {
  area,            // an area line
  echo_defaults,   // EchoAreaDefaults: the word passthrough counts
  group_defaults,  // AreaGroupDefaults: so too, and a word the tossers reject ends it
  kindless,        // an area of a group without defaults: no kind for the tossers
};

// Applies the option `word`, with `value` (null when it has none), to
// `settings`. For an area of a group without defaults (`kindless`) its -p
// is ignored, and a -b or -$m is refused (the tossers reject the file).
// Faults: bad_base_type (*named is the value), bad_purge_value,
// option_not_allowed.
Fault apply_option(const char* word, const char* value, AreaSettings& settings, bool kindless,
                   const char** named) {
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
  return Fault::none;
}

// Applies the options among `words` in order; a word that does not begin
// with "-" is a link address, or in defaults the word passthrough. In
// group defaults (`known` is then what they are checked against) the
// first word the tossers reject ends the reading: the values before it
// stand. Faults: those of apply_option.
Fault apply_options(const WordList& words, AreaSettings& settings, OptionsOf where,
                    const KnownAddresses* known, const char** named) {
  const bool defaults = where == OptionsOf::echo_defaults || where == OptionsOf::group_defaults;
  for (char* word = words.first; word != words.end; word = next_word(word)) {
    if (word[0] != kOptionMark && defaults && equal_ignoring_case(word, kNoBasePath)) {
      settings.pass = true;
      continue;
    }
    char* value = nullptr;
    if (word[0] == kOptionMark && takes_value(word)) {
      char* after = next_word(word);
      if (after != words.end) value = after;
    }
    if (where == OptionsOf::group_defaults && rejected_in_group_defaults(*known, word, value)) {
      return Fault::none;
    }
    if (word[0] == kOptionMark) {
      if (Fault fault = apply_option(word, value, settings, where == OptionsOf::kindless, named);
          fault != Fault::none) {
        return fault;
      }
    }
    if (value != nullptr) word = value;
  }
  return Fault::none;
}

// Whether the options `words` of defaults begin with a word that switches
// them off ("off", "OFF", "offline"): the rest of the line is not read.
bool switched_off(const WordList& words) {
  return !words.empty() && equal_ignoring_case(words.first, kOff, kOffLength);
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

// The settings an area line of `kind` whose tag is `tag` (upper-cased)
// starts from, put in *settings: the echo area defaults, or the defaults of
// the area's group in their place; netmail and local areas start from
// nothing, and so does an area of a group without defaults, which has no
// kind for the tossers. Returns where the line's options stand.
OptionsOf starting_settings(Store& store, AreaKind kind, const char* tag,
                            AreaSettings* settings) {
  *settings = AreaSettings{};
  if (!takes_defaults(kind)) return OptionsOf::area;
  const char* group = matching_group(store, tag);
  if (group == nullptr) {
    *settings = echo_defaults(store);
  } else if (!stored_settings(store, Record::group_defaults, group, settings)) {
    return OptionsOf::kindless;
  }
  return OptionsOf::area;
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
  if (!switched_off(options)) {
    if (Fault fault = apply_options(options, settings, OptionsOf::echo_defaults, nullptr, named);
        fault != Fault::none) {
      return fault;
    }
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

Fault define_group_defaults(Store& store, const KnownAddresses& known, const WordList& words,
                            const char** named) {
  if (words.empty()) return Fault::none;
  const char* name = words.first;
  size_t cursor = 0;
  Found group;
  if (!find_record(store, Record::group, name, &cursor, &group)) {
    *named = name;
    return Fault::unknown_group;
  }
  // A first word such as "off" is no link the tossers know: it ends the
  // line as any such word does, and the echo area defaults stand.
  AreaSettings settings = echo_defaults(store);
  if (Fault fault = apply_options(words_after(words, words.first), settings,
                                  OptionsOf::group_defaults, &known, named);
      fault != Fault::none) {
    return fault;
  }
  return put_settings(store, Record::group_defaults, name, settings) ? Fault::none
                                                                     : Fault::store_full;
}

bool is_address_keyword(const char* word) {
  return equal_ignoring_case(word, "Address") || equal_ignoring_case(word, "Link") ||
         equal_ignoring_case(word, "Aka");
}

Fault read_address_line(Host& host, KnownAddresses& known, const WordList& words) {
  if (equal_ignoring_case(words.first, "Link")) {
    known.in_link = true;
    return Fault::none;
  }
  const bool own = equal_ignoring_case(words.first, "Address");
  if (!own && !known.in_link) return Fault::none;
  char* address = next_word(words.first);
  char key[kAddressKeySize];
  if (address == words.end || !address_key(address, key)) return Fault::none;
  if (add_tag(host, own ? known.own : known.links, key) == TagResult::low_memory) {
    console_print(host, "low memory\n");
    return Fault::low_memory;
  }
  return Fault::none;
}

void close_known_addresses(Host& host, KnownAddresses& known) {
  close_tags(host, known.own);
  close_tags(host, known.links);
  known.in_link = false;
}

Fault read_area_line(AreaHandOff& areas, Store& store, TagSet& tags, const WordList& words,
                     AreaKind kind, const char** named) {
  char* tag = next_word(words.first);
  if (tag == words.end) return Fault::pathname_missing;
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
  AreaSettings settings;
  const OptionsOf where = starting_settings(store, kind, tag, &settings);
  char* path = next_word(tag);
  const bool passthrough = path != words.end && equal_ignoring_case(path, kNoBasePath);
  if (!passthrough && (path == words.end || std::strchr(path, kSlash) == nullptr)) {
    // Pass-through defaults need no path: the options follow the tag.
    if (!settings.pass) return Fault::pathname_missing;
    path = tag;
  }
  if (Fault fault = apply_options(words_after(words, path), settings, where, nullptr, named);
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
  if (!taken) return Fault::none;
  areas.areas.area_named();
  if (!area_selected(areas.patterns, tag)) return Fault::none;
  return add_config_base(areas, path, false, settings.values) ? Fault::none : Fault::low_memory;
}

Fault hand_on_last_areas(AreaHandOff& areas, Store& store, char* scratch) {
  for (Record last : {Record::bad_area, Record::dupe_area}) {
    size_t cursor = 0;
    Found found;
    if (!find_record(store, last, nullptr, &cursor, &found)) continue;
    PurgeLimits values;
    std::memcpy(&values, found.value, sizeof values);
    areas.areas.area_named();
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
