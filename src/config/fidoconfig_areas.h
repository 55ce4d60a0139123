// The area lines of a fidoconfig file, with the defaults and groups that
// apply to them: which areas are Squish bases to pack, and by what limits.
#pragma once

#include <cstdint>

#include "config/config_reader.h"
#include "config/fidoconfig_lines.h"
#include "config/fidoconfig_store.h"

namespace velmora::fido {

// What the options of an area come to, for Velmora.
struct AreaSettings {
  bool squish = false;   // -b Squish (the default type is Msg)
  bool pass = false;     // -pass: no base
  bool no_pack = false;  // -noPack, undone by a later -pack
  // -$m sets values.max (most messages kept) and -p values.days (most days
  // a message is kept), 0 meaning no limit; values.skip stays 0.
  PurgeValues values;
};

// Applies the options among `words` in order; a word that does not begin
// with "-" is a link address. Option names count without regard to letter
// case and only as whole words; the options that take a value take the
// next word. Fault: bad_purge_value (a -p or -$m value that is not a whole
// number from 0 to 2147483647, or none).
Fault apply_area_options(const WordList& words, AreaSettings& settings);

// Whether `word` is an area keyword: EchoArea, LocalArea, NetmailArea,
// NetArea, BadArea or DupeArea. *echo_defaults tells whether the echo area
// defaults apply to it (EchoArea and LocalArea).
bool is_area_keyword(const char* word, bool* echo_defaults);

// EchoAreaDefaults with its options: in force for the echo and local areas
// that follow; none, or the one word OFF, ends them. Faults:
// bad_purge_value, store_full.
Fault define_echo_defaults(Store& store, const WordList& options);

// AreaGroup NAME PATTERNS...: areas whose tag one of the patterns matches
// belong to the group NAME unless they name a group of their own. Fault:
// store_full.
Fault define_group(Store& store, const WordList& words);

// AreaGroupDefaults NAME [options]: the defaults of the areas of that group;
// none, or OFF, ends them. Faults: bad_purge_value, store_full.
Fault define_group_defaults(Store& store, const WordList& words);

// One area line, its keyword first: "<keyword> TAG PATH [options]". Adds the
// base of a selected Squish area that is not pass-through or left out.
// Options apply in this order, the last one winning: the echo area
// defaults (when `echo_defaults`), the defaults of the area's group, the
// line's own. The group is the line's -g, else the first AreaGroup that
// matches the tag, else the -g of the echo area defaults. Faults:
// bad_purge_value, low_memory.
Fault read_area_line(ConfigReader& areas, Store& store, const WordList& words,
                     bool echo_defaults);

}  // namespace velmora::fido
