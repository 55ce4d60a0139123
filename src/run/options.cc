#include "run/options.h"

#include <cstring>

#include "text/ascii.h"

namespace velmora {

InfoRequest info_request(int argc, char** argv) {
  if (argc < 2) return InfoRequest::none;
  if (std::strcmp(argv[1], "--help") == 0) return InfoRequest::help;
  if (std::strcmp(argv[1], "--version") == 0) return InfoRequest::version;
  return InfoRequest::none;
}

bool read_option_number(const char* text, int32_t* value) {
  // Blanks, one optional sign, then digits to the end; a magnitude that
  // does not fit is refused instead of wrapped.
  constexpr uint32_t kLargest = 2147483647u;
  *value = 0;
  if (*text == '\0') return true;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text < '0' || *text > '9') return false;
  uint32_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint32_t digit = static_cast<uint32_t>(*text - '0');
    if (magnitude > (kLargest - digit) / 10u) return false;
    magnitude = magnitude * 10u + digit;
  }
  if (*text != '\0') return false;
  *value = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
  return true;
}

int parse_options(int argc, char** argv, RunOptions& options) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* argument = argv[i];
    bool number_ok = true;
    switch (argument[1]) {
      case 'b': options.log_path = argument + 2; break;
      case 'c': options.fidoconfig = argument + 2; break;
      case 't': options.engine.check_only = true; break;
      case 'q': options.engine.quiet = true; break;
      case 'f': options.area_list_dialect = true; break;
      case 's': options.by_size = true; break;
      case 'd': options.engine.list_messages = true; break;
      case 'D': number_ok = read_option_number(argument + 2, &options.days); break;
      case 'S': number_ok = read_option_number(argument + 2, &options.skip); break;
      case 'M': number_ok = read_option_number(argument + 2, &options.max); break;
      default: return -1;
    }
    if (!number_ok) return -1;
  }
  return i;
}

bool names_config_file(const char* name) { return ends_with_ignoring_case(name, ".cfg"); }

}  // namespace velmora
