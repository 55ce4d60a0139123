#include "run/options.h"

#include <cstring>

namespace velmora {

int32_t read_decimal(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10u + static_cast<uint32_t>(*text - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

InfoRequest info_request(int argc, char** argv) {
  if (argc < 2) return InfoRequest::none;
  if (std::strcmp(argv[1], "--help") == 0) return InfoRequest::help;
  if (std::strcmp(argv[1], "--version") == 0) return InfoRequest::version;
  return InfoRequest::none;
}

int parse_options(int argc, char** argv, RunOptions& options) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* argument = argv[i];
    switch (argument[1]) {
      case 'b': options.log_path = argument + 2; break;
      case 'c': options.fidoconfig = argument + 2; break;
      case 't': options.check_only = true; break;
      case 'q': options.quiet = true; break;
      case 'f': options.area_list_dialect = true; break;
      case 's': options.by_size = true; break;
      case 'd': options.list_messages = true; break;
      case 'D': options.days = read_decimal(argument + 2); break;
      case 'S': options.skip = read_decimal(argument + 2); break;
      case 'M': options.max = read_decimal(argument + 2); break;
      default: return -1;
    }
  }
  return i;
}

bool names_config_file(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return false;
  const char* ext = dot + 1;
  static constexpr char kCfg[] = "cfg";
  for (size_t k = 0; k < 3; ++k) {
    char c = ext[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kCfg[k]) return false;
  }
  return ext[3] == '\0';
}

}  // namespace velmora
