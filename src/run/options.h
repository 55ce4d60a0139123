// The command line: options (keys) and the usage text.
#pragma once

#include <cstdint>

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

// What the first argument asks for instead of a run.
enum class [[nodiscard]] InfoRequest {
  none,     // a run: the arguments go to the option table
  help,     // "--help": the banner and the usage text, exit 0
  version,  // "--version": "velmora <version>" alone, exit 0
};

// Whether argv[1] is exactly "--help" or "--version". Only the first
// argument is looked at and only these two spellings count: any other
// argument beginning with "--" is an unknown key, and a later "--help"
// is an option or a name like any other.
InfoRequest info_request(int argc, char** argv);

// Reads the number of a -D, -M or -S option: empty gives 0; otherwise
// blanks, one optional sign and at least one digit, with nothing behind and
// a magnitude of at most 2147483647. False (and *value 0) for anything else,
// so that a typo such as "1,000", "1.5" or "1e3" is refused, not half read.
bool read_option_number(const char* text, int32_t* value);

// Applies the options among argv[1..argc-1], which end at the first
// argument that does not begin with "-". Returns the index of the first
// name, or -1 for a key the tool does not know or a number it cannot take
// whole.
int parse_options(int argc, char** argv, RunOptions& options);

// Whether `name` chooses configuration mode by its ending ".cfg" in any
// case.
bool names_config_file(const char* name);

}  // namespace velmora
