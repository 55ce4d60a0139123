// The area lines of a fidoconfig file, with the defaults and groups that
// apply to them: which areas are Squish bases to pack, and by what limits.
#pragma once

#include <cstdint>

#include "config/config_reader.h"
#include "config/fidoconfig_lines.h"
#include "config/fidoconfig_store.h"

namespace velmora::fido {

// The base type that -b gives; none when no -b has been read, which the
// tossers take for Squish.
enum class BaseType : uint8_t { none, squish, jam, msg };

// What the options of an area come to, for Velmora.
struct AreaSettings {
  BaseType type = BaseType::none;
  bool pass = false;     // passthrough or -pass: no base
  bool no_pack = false;  // -noPack, undone by a later -pack, -p or -$m
  // -$m sets values.max (most messages kept) and -p values.days (most days
  // a message is kept), 0 meaning no limit; values.skip stays 0.
  PurgeValues values;
};

// The kinds of area line.
enum class AreaKind : uint8_t { echo, local, netmail, bad, dupe };

// Whether `word` is an area keyword: EchoArea, LocalArea, NetmailArea,
// NetArea, BadArea or DupeArea, letter case aside; *kind tells which.
bool is_area_keyword(const char* word, AreaKind* kind);

// Applies the options among `words` in order; a word that does not begin
// with "-" is a link address. Option names count without regard to letter
// case and only as whole words; the options that take a value take the
// next word. Faults: bad_purge_value (a -p or -$m value that strtol with
// base 0 does not read whole, that is negative or above 2147483647, or is
// missing).
Fault apply_area_options(const WordList& words, AreaSettings& settings);

// EchoAreaDefaults [options]: clears the echo area defaults and gives them
// the type Msg, then applies the options. They are what EchoArea, BadArea
// and DupeArea lines start from until the next such line. Faults:
// bad_purge_value, store_full.
Fault define_echo_defaults(Store& store, const WordList& options);

// AreaGroup NAME PATTERNS...: the EchoArea, BadArea and DupeArea lines
// whose tag one of the patterns matches start from the group's defaults
// instead of the echo area defaults; the group defined first wins. Fault:
// store_full.
Fault define_group(Store& store, const WordList& words);

// AreaGroupDefaults NAME [options]: the group's defaults become the echo
// area defaults as they stand, with the options applied. Faults:
// unknown_group (no AreaGroup line has defined NAME; *named is NAME),
// bad_purge_value, store_full.
Fault define_group_defaults(Store& store, const WordList& words, const char** named);

// One area line, its keyword first: "<keyword> TAG PATH [options]", of
// `kind`. Adds the base of a selected Squish area that is not pass-through
// or left out. Faults: bad_purge_value, option_not_allowed (a -b or -$m
// on the line of an area whose group has no defaults), low_memory.
Fault read_area_line(ConfigReader& areas, Store& store, const WordList& words, AreaKind kind);

}  // namespace velmora::fido
