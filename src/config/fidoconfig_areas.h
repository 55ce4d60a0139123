// The area lines of a fidoconfig file, with the defaults and groups that
// apply to them: which areas are Squish bases to pack, and by what limits.
#pragma once

#include <cstdint>

#include "config/config_areas.h"
#include "config/fidoconfig_lines.h"
#include "config/fidoconfig_store.h"

namespace velmora::fido {

// The base type that -b gives; none when no -b has been read, which the
// tossers take for Squish.
enum class BaseType : uint8_t { none, squish, jam, msg };

// What the options of an area come to, for Velmora. Options are read in
// order; a word that does not begin with "-" is a link address. Option
// names count without regard to letter case and only as whole words; the
// options that take a value take the next word. A -p or -$m value is read
// like strtol with base 0 and must take the whole word; one that does not,
// that is missing, negative or above 2147483647 is a bad_purge_value. A -b
// value other than Squish, Jam or Msg (letter case aside) is a
// bad_base_type. The word passthrough in defaults makes the areas that
// start from them pass-through.
struct AreaSettings {
  BaseType type = BaseType::none;
  bool pass = false;     // passthrough or -pass: no base
  bool no_pack = false;  // -noPack, undone by a later -pack, -p or -$m
  // -$m sets values.max (most messages kept) and -p values.days (most days
  // a message is kept), 0 meaning no limit; values.skip stays 0.
  PurgeLimits values;
};

// The kinds of area line.
enum class AreaKind : uint8_t { echo, local, netmail, bad, dupe };

// Whether `word` is an area keyword: EchoArea, LocalArea, NetmailArea,
// NetArea, BadArea or DupeArea, letter case aside; *kind tells which.
bool is_area_keyword(const char* word, AreaKind* kind);

// The addresses that the words of AreaGroupDefaults lines are checked
// against, as the tossers' library checks them: the system's own (Address
// lines) and its links' (the Aka line of each Link) read so far, each kept
// as "zone:net/node.point".
struct KnownAddresses {
  TagSet own;
  TagSet links;
  bool in_link = false;  // a Link line has been read: an Aka names a link
};

// Whether `word` is Address, Link or Aka, letter case aside.
bool is_address_keyword(const char* word);

// Address ADDRESS, Link NAME or Aka ADDRESS (`words` the whole statement):
// notes the address of an Address line, or of an Aka line after a Link
// line. A word that is no address is left to the tossers to judge. Fault:
// low_memory ("low memory\n" printed).
Fault read_address_line(Host& host, KnownAddresses& known, const WordList& words);
void close_known_addresses(Host& host, KnownAddresses& known);

// EchoAreaDefaults [options]: clears the echo area defaults and gives them
// the type Msg, then applies the options; a first option that begins with
// "off" (letter case aside) switches them off: nothing more of the line is
// read. They are what EchoArea, BadArea and DupeArea lines start from until
// the next such line. Faults: bad_purge_value, bad_base_type, store_full.
Fault define_echo_defaults(Store& store, const WordList& options, const char** named);

// AreaGroup NAME PATTERNS...: the EchoArea, BadArea and DupeArea lines
// whose tag one of the patterns matches start from the group's defaults
// instead of the echo area defaults; the group defined first wins. Fault:
// store_full.
Fault define_group(Store& store, const WordList& words);

// AreaGroupDefaults NAME [options]: the group's defaults become the echo
// area defaults as they stand, with the options applied up to the first
// word the tossers' library rejects there (a link or an -a address not in
// `known`, a -dupeCheck other than off, move or del, an option it does not
// know, a missing value): the values before it stand and the rest of the
// line is not read. A first option that begins with "off" leaves the echo
// area defaults as they stand. Faults: unknown_group (no AreaGroup line
// has defined NAME; *named is NAME), bad_purge_value, bad_base_type,
// store_full.
Fault define_group_defaults(Store& store, const KnownAddresses& known, const WordList& words,
                            const char** named);

// One area line, its keyword first: "<keyword> TAG PATH [options]", of
// `kind`; PATH holds a "/", or is the word passthrough, or is left out
// where the defaults the line starts from are pass-through. Adds the base of a
// selected Squish area that is not pass-through or left out; of BadArea and
// DupeArea lines the last of each kind counts, and it is added by
// hand_on_last_areas. Echo and local area tags, letter case aside, are
// taken once. Faults: pathname_missing, defined_twice (*named is the tag),
// bad_purge_value, bad_base_type, option_not_allowed (a -b or -$m on the
// line of an area whose group has no defaults), store_full, low_memory.
Fault read_area_line(AreaHandOff& areas, Store& store, TagSet& tags, const WordList& words,
                     AreaKind kind, const char** named);

// Adds the bases of the last BadArea and DupeArea lines, when they are
// selected Squish bases; called once the whole file has been read.
// `scratch` has room for any tag. Fault: low_memory.
Fault hand_on_last_areas(AreaHandOff& areas, Store& store, char* scratch);

}  // namespace velmora::fido
