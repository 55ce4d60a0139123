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
  return read_number(text, NumberSyntax::command_line, value);
}

namespace {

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
    {'b', KeyValue::file,
     [](RunOptions& o, const char* file) {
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
  if (key.value == KeyValue::number || *rest != '\0') return rest;
  const char* next = *i + 1 < argc ? argv[*i + 1] : nullptr;
  const bool usable = next != nullptr && next[0] != '-';
  // An area pattern never holds a "/": a path after -c is its file.
  if (key.value == KeyValue::config && !(usable && std::strchr(next, '/') != nullptr)) {
    return nullptr;
  }
  if (!usable) {
    *missing = true;
    return nullptr;
  }
  ++*i;
  return next;
}

}  // namespace

int parse_options(int argc, char** argv, RunOptions& options) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* letters = argv[i] + 1;
    // "-" alone names no key.
    if (*letters == '\0') return -1;
    for (; *letters != '\0'; ++letters) {
      const OptionKey* key = find_key(*letters);
      if (key == nullptr) return -1;
      if (key->value == KeyValue::none) {
        (void)key->apply(options, nullptr);
        continue;
      }
      bool missing = false;
      const char* value = key_value(*key, letters + 1, argc, argv, &i, &missing);
      if (missing || !key->apply(options, value)) return -1;
      break;
    }
  }
  return i;
}

bool names_config_file(const char* name) { return ends_with_ignoring_case(name, ".cfg"); }

}  // namespace velmora
