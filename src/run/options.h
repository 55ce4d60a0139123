// The command line: options (keys), the usage text and the help text.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "run/run_types.h"

namespace velmora {

inline constexpr const char kUsageText[] =
    "Usage:\tVELMORA {key} {wildcardedSQDfilename}\n"
    "\t\tas usual SQPACK\n"
    "\tVELMORA {key} squish.CFG {wildareanames}\n"
    "\t\tpack all Squish areas using real -$[smd] values from .CFG\n"
    "\tkey:\t-bFILE - log pathnames of damaged bases\n"
    "\t\t-t - check only, do not pack\n"
    "\t\t-q - minimize output to console\n"
    "\t\t-f - AREAS.BBS-like CFG name follows\n"
    "\t\t-c[FILE] - areas from fidoconfig FILE, $FIDOCONFIG or /etc/fido/config\n"
    "\t\t-s - pack smaller bases first\n"
    "\t\t-Ddays - \\  Override purge parameters from .SQD\n"
    "\t\t-Sskip -  > Do not used when VELMORA called on .CFG file\n"
    "\t\t-Mmaxm - /\n";

// What --help prints, without the banner: every key of kOptionKeys has a
// line of its own that begins with two blanks, the key and its argument.
inline constexpr const char kHelpText[] =
    "Usage: velmora [KEY]... BASE[.sqd]...\n"
    "  or:  velmora [KEY]... squish.cfg [AREA]...\n"
    "  or:  velmora [KEY]... -f areas.bbs [AREA]...\n"
    "  or:  velmora [KEY]... -c[FILE] [AREA]...\n"
    "Check Squish message bases and pack the sound ones: each BASE (wildcards\n"
    "allowed, any letter case), or the areas of a squish.cfg file, an areas.bbs\n"
    "list or a fidoconfig file, all of them or those that match an AREA pattern.\n"
    "\n"
    "  -t          check only; write nothing\n"
    "  -n          a dry run (also --dry-run): the lines and summary a pack\n"
    "                would print; nothing is changed and no tosser held back\n"
    "  -q          leave out the progress counters (for logs)\n"
    "  -s          process smaller bases first\n"
    "  -d          list every message weighed for purging, with its date\n"
    "  -f          the first name is an areas.bbs-style area list\n"
    "  -r          repair a damaged base: keep its sound messages in a packed\n"
    "                base, the damaged files aside as NAME.damaged\n"
    "  -bFILE      write the path of every damaged base to FILE, one per line\n"
    "  -cFILE      read the areas from the fidoconfig FILE; -c alone reads\n"
    "                $FIDOCONFIG, else /etc/fido/config\n"
    "  -Ddays      purge messages older than this many days\n"
    "  -Mmax       keep at most this many messages\n"
    "  -Sskip      never purge this many leading messages\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Keys come before the names. Keys may be bundled (-qt is -q -t); a key with\n"
    "a value may end a bundle and takes the rest of the argument (-qM500).\n"
    "-b FILE takes the next argument as its file, and so does -c FILE when\n"
    "FILE holds a \"/\". A value is a whole number of at most 2147483647; the\n"
    "letter alone means 0. -D, -M and -S act on data files only: any of them\n"
    "replaces the limits in every base's header. -h, --help, -V and --version\n"
    "count only alone, as the first argument. An unknown key prints \"Illegal\n"
    "key\" and, on standard error, which key it was.\n"
    "\n"
    "Exit status:\n"
    "  0   a base was packed and none is damaged; --help, --version\n"
    "  1   nothing was packed and nothing is damaged\n"
    "  2   a base is damaged or could not be packed\n"
    "  3   an unknown key, a bad value, or no name; no base found while a name\n"
    "      matched nothing\n"
    "  4   out of memory, or the configuration cannot be read or holds an error;\n"
    "      no base found while an area or a pattern was not found\n"
    "  99  a configuration line longer than 256 KB\n"
    "A run stopped by a signal finishes the base at hand, prints its summary\n"
    "and then ends by that signal (exit status 128+N in a shell).\n"
    "\n"
    "Full documentation: man velmora, and /usr/share/doc/velmora/README.md\n";

// What a key takes behind its letter.
enum class KeyValue {
  none,    // a flag: another key of the bundle may follow
  number,  // a decimal number, the rest of the argument (empty gives 0)
  file,    // the rest of the argument, else the next argument (never one
           // that begins with "-")
  config,  // the rest of the argument, else the next argument when it holds
           // a "/" and does not begin with "-", else the usual file
};

// One key of the command line: its letter, what it takes, and what it
// sets. `apply` gets the value (null for a flag, and for a config key
// without a file); false when the value cannot be taken.
struct OptionKey {
  char letter;
  KeyValue value;
  bool (*apply)(RunOptions& options, const char* value);
};

// Every key the tool knows, one row each.
extern const OptionKey kOptionKeys[];
extern const int kOptionKeyCount;

// The short spellings of --help and --version.
inline constexpr char kHelpKey = 'h';
inline constexpr char kVersionKey = 'V';

// What the first argument asks for instead of a run.
enum class [[nodiscard]] InfoRequest {
  none,     // a run: the arguments go to the option table
  help,     // "--help" or "-h": the help text alone, exit 0
  version,  // "--version" or "-V": "velmora <version>" alone, exit 0
};

// Whether argv[1] is exactly "--help", "-h", "--version" or "-V". Only the
// first argument is looked at and only these spellings count: any other
// argument beginning with "--" is an unknown key, -h and -V in a bundle or
// behind another key are refused, and a later "--help" is an option or a
// name like any other.
InfoRequest info_request(int argc, char** argv);

// Why parse_options refused the command line.
enum class KeyFault {
  none,
  unknown_key,   // a letter that names no key
  lone_dash,     // an argument that is "-" alone
  long_key,      // an argument that begins with "--"
  info_key,      // -h or -V, but not alone as the first argument
  bad_number,    // a value of -D, -M or -S that is not taken whole
  missing_file,  // -b with no file behind it
};

// Where parse_options refused the command line: the fault, the index of
// the argument in argv, and the offset of the key's letter in it.
struct KeyError {
  KeyFault fault = KeyFault::none;
  int argument = 0;
  int letter = 0;
};

// Reads the number of a -D, -M or -S option: empty gives 0; otherwise
// blanks, one optional sign and at least one digit, with nothing behind and
// a magnitude of at most 2147483647. False (and *value 0) for anything else,
// so that a typo such as "1,000", "1.5" or "1e3" is refused, not half read.
bool read_option_number(const char* text, int32_t* value);

// Applies the options among argv[1..argc-1], which end at the first
// argument that does not begin with "-" and is not the file of a -b or -c
// before it. An argument may bundle flag keys, the last of them perhaps a
// key with a value. Returns the index of the first name, or -1 for a key
// the tool does not know, a number it cannot take whole, or a -b without
// its file; then *error (when given) says which and where.
int parse_options(int argc, char** argv, RunOptions& options, KeyError* error = nullptr);

// Writes to `out` the one line that tells the user why `error` refused the
// command line `argv`: the key and its argument (control characters shown
// as "?"), and that velmora --help lists the keys.
void write_key_error(ConsoleOut& out, const KeyError& error, char** argv);

// Whether `name` chooses configuration mode by its ending ".cfg" in any
// case.
bool names_config_file(const char* name);

}  // namespace velmora
