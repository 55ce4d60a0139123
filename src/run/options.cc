/*
 * Turns the command line into RunOptions and, when that fails, into one line of explanation.
 * parse_options walks the leading arguments letter by letter, looks each letter up in kOptionKeys,
 * lets key_value find the text that belongs to it, and has the row's apply store the result. A
 * refusal travels as a KeyError holding positions in argv, so write_key_error must get the same
 * argv. info_request has to be asked first, because parse_options refuses the help and version
 * keys wherever they stand among the options.
 */
#include "run/options.h"

#include <cstring>

#include "text/ascii.h"

namespace velmora {

namespace {

constexpr const char kLongHelp[] = "--help";
constexpr const char kLongVersion[] = "--version";
constexpr const char kLongDryRun[] = "--dry-run";

// Whether `argument` is "-" and `letter` alone.
bool is_short_key(const char* argument, char letter) {
  // The tests run left to right and stop at the terminator, so an empty argument is never read
  // past its end.
  return argument[0] == '-' && argument[1] == letter && argument[2] == '\0';
}

}  // namespace

InfoRequest info_request(int argc, char** argv) {
  if (argc < 2) return InfoRequest::none;
  const char* first = argv[1];
  if (std::strcmp(first, kLongHelp) == 0 || is_short_key(first, kHelpKey)) {
    return InfoRequest::help;
  }
  if (std::strcmp(first, kLongVersion) == 0 || is_short_key(first, kVersionKey)) {
    return InfoRequest::version;
  }
  return InfoRequest::none;
}

bool read_option_number(const char* text, int32_t* value) {
  return read_number(text, NumberSyntax::command_line, value);
}

namespace {

// Returns true so that a flag's row can set and report success in one expression; giving a flag
// twice changes nothing.
bool set_flag(bool& flag) {
  flag = true;
  return true;
}

}  // namespace

// A new key is one row here and a line of the help text.
const OptionKey kOptionKeys[] = {
    {'t', KeyValue::none, [](RunOptions& o, const char*) { return set_flag(o.engine.check_only); }},
    {'q', KeyValue::none, [](RunOptions& o, const char*) { return set_flag(o.engine.quiet); }},
    {'s', KeyValue::none, [](RunOptions& o, const char*) { return set_flag(o.by_size); }},
    {'d', KeyValue::none,
     [](RunOptions& o, const char*) { return set_flag(o.engine.list_messages); }},
    {'f', KeyValue::none, [](RunOptions& o, const char*) { return set_flag(o.area_list_dialect); }},
    {'r', KeyValue::none, [](RunOptions& o, const char*) { return set_flag(o.engine.repair); }},
    {'n', KeyValue::none, [](RunOptions& o, const char*) { return set_flag(o.engine.dry_run); }},
    {'b', KeyValue::file,
     [](RunOptions& o, const char* file) {
       // Not null here: parse_options refuses a -b without its file before it calls apply.
       o.log_path = file;
       return true;
     }},
    {'c', KeyValue::config,
     [](RunOptions& o, const char* file) {
       o.fidoconfig = file != nullptr ? file : "";
       return true;
     }},
    {'D', KeyValue::number,
     [](RunOptions& o, const char* number) { return read_option_number(number, &o.limits.days); }},
    {'M', KeyValue::number,
     [](RunOptions& o, const char* number) { return read_option_number(number, &o.limits.max); }},
    {'S', KeyValue::number,
     [](RunOptions& o, const char* number) { return read_option_number(number, &o.limits.skip); }},
};
const int kOptionKeyCount = static_cast<int>(sizeof kOptionKeys / sizeof kOptionKeys[0]);

namespace {

// Letter case counts: 'd' lists messages while 'D' takes a number of days.
const OptionKey* find_key(char letter) {
  for (const OptionKey& key : kOptionKeys) {
    if (key.letter == letter) return &key;
  }
  return nullptr;
}

// The value of the key that ends the bundle at argv[*i] with `rest` behind
// it; *i moves on when the value is the next argument. Null for a config
// key that reads the usual file; *missing for a file key without its file.
const char* key_value(const OptionKey& key, const char* rest, int argc, char** argv, int* i,
                      bool* missing) {
  *missing = false;
  // A number never comes from the next argument: "-D 30" hands over the empty rest, which sets
  // days to 0, and leaves "30" as the first name.
  if (key.value == KeyValue::number || *rest != '\0') return rest;
  const char* next = *i + 1 < argc ? argv[*i + 1] : nullptr;
  // In "-b -q" the "-q" stays a key and the file is missing, but "-b-q" has already returned "-q"
  // as the file above.
  const bool usable = next != nullptr && next[0] != '-';
  // An area pattern never holds a "/": a path after -c is its file.
  if (key.value == KeyValue::config && !(usable && std::strchr(next, '/') != nullptr)) {
    // *missing stays false and *i stays put, so in "-c AREA" the AREA is still there as the first
    // name.
    return nullptr;
  }
  if (!usable) {
    *missing = true;
    return nullptr;
  }
  // Stands on the file now; the loop in parse_options then steps past it.
  ++*i;
  return next;
}

// Notes in *error why and where the options were refused; returns the -1
// of parse_options.
int refuse(KeyError* error, KeyFault fault, int argument, int letter) {
  if (error != nullptr) *error = KeyError{fault, argument, letter};
  return -1;
}

}  // namespace

int parse_options(int argc, char** argv, RunOptions& options, KeyError* error) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* letters = argv[i] + 1;
    // "-" alone names no key.
    if (*letters == '\0') return refuse(error, KeyFault::lone_dash, i, 0);
    // Has to come before the "--" test below, which refuses whatever reaches it, a bare "--"
    // included.
    if (std::strcmp(argv[i], kLongDryRun) == 0) {
      options.engine.dry_run = true;
      continue;
    }
    if (*letters == '-') {
      const bool info =
          std::strcmp(argv[i], kLongHelp) == 0 || std::strcmp(argv[i], kLongVersion) == 0;
      return refuse(error, info ? KeyFault::info_key : KeyFault::long_key, i, 1);
    }
    for (; *letters != '\0'; ++letters) {
      // Counted from the start of the argument, dash included: in "-qx" the x is at 2.
      const int at = static_cast<int>(letters - argv[i]);
      const OptionKey* key = find_key(*letters);
      if (key == nullptr) {
        // -h and -V have no row in the table, so they end up here, as in "-qh", and get a fault of
        // their own.
        const bool info = *letters == kHelpKey || *letters == kVersionKey;
        return refuse(error, info ? KeyFault::info_key : KeyFault::unknown_key, i, at);
      }
      if (key->value == KeyValue::none) {
        (void)key->apply(options, nullptr);
        continue;
      }
      // key_value may move i on to a file, while `at` is an offset in the key's own argument; the
      // two must stay together.
      const int argument = i;
      bool missing = false;
      const char* value = key_value(*key, letters + 1, argc, argv, &i, &missing);
      if (missing) return refuse(error, KeyFault::missing_file, argument, at);
      // Only a number can be refused.
      if (!key->apply(options, value)) return refuse(error, KeyFault::bad_number, argument, at);
      // The value used up the rest of the argument: in "-qM500", q is set, M gets "500", and no
      // digit is looked up as a key.
      break;
    }
  }
  // Equals argc when no name follows the options.
  return i;
}

namespace {

void put(ConsoleOut& out, const char* text) { out.write(text, std::strlen(text)); }

// Writes "'x' in ARG": the key's letter (shown as "?" unless it is a
// printable ASCII character) and its whole argument.
void put_key_in(ConsoleOut& out, const char* argument, int letter) {
  // Unsigned, so that bytes above 127 fail the range test whether or not plain char is signed.
  const unsigned char c = static_cast<unsigned char>(argument[letter]);
  const char shown[] = {'\'', c > ' ' && c < 127 ? static_cast<char>(c) : '?', '\''};
  out.write(shown, sizeof shown);
  put(out, " in ");
  console_write_name(out, argument, std::strlen(argument));
}

}  // namespace

void write_key_error(ConsoleOut& out, const KeyError& error, char** argv) {
  const char* argument = argv[error.argument];
  put(out, "velmora: ");
  switch (error.fault) {
    case KeyFault::lone_dash:
      put(out, "'-' alone is no key");
      break;
    case KeyFault::long_key:
      put(out, "unknown key ");
      console_write_name(out, argument, std::strlen(argument));
      break;
    case KeyFault::info_key:
      if (argument[1] == '-') {
        // Written as it stands: with this fault, an argument beginning with "--" is exactly
        // "--help" or "--version", so it holds no control characters.
        put(out, argument);
        put(out, " counts only as the first argument");
      } else {
        put(out, "key ");
        put_key_in(out, argument, error.letter);
        put(out, " counts only alone, as the first argument");
      }
      break;
    case KeyFault::bad_number:
      put(out, "key ");
      put_key_in(out, argument, error.letter);
      put(out, " takes a whole number up to 2147483647");
      break;
    case KeyFault::missing_file:
      put(out, "key ");
      put_key_in(out, argument, error.letter);
      put(out, " needs a file");
      break;
    case KeyFault::none:
    case KeyFault::unknown_key:
      put(out, "unknown key ");
      put_key_in(out, argument, error.letter);
      break;
  }
  put(out, "; velmora --help lists the keys\n");
}

bool names_config_file(const char* name) { return ends_with_ignoring_case(name, ".cfg"); }

}  // namespace velmora
