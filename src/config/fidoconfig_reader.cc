#include "config/fidoconfig_reader.h"

#include <cstring>

#include "config/config_areas.h"
#include "config/fidoconfig_areas.h"
#include "config/fidoconfig_conditions.h"
#include "config/fidoconfig_lines.h"
#include "config/fidoconfig_store.h"

namespace velmora {

namespace {

using fido::Conditional;
using fido::Fault;
using fido::skip_spaces;
using fido::WordList;

constexpr const char* kFidoconfigVariable = "FIDOCONFIG";
constexpr const char* kDefaultFidoconfig = "/etc/fido/config";
constexpr char kQuote = '"';
constexpr char kEquals = '=';
constexpr char kBlank = ' ';
constexpr char kTab = '\t';

// Everything one reading works with.
struct FidoReader {
  FidoReader(Host& h, const ConfigBuffers& b, AreaSink& a)
      : areas(h, a), source(h, b.text, b.statement, b.size) {}

  Host& host() { return areas.host; }

  AreaHandOff areas;  // the patterns and the way the areas go
  fido::LineSource source;
  fido::Store store;
  fido::TagSet tags;
  fido::KnownAddresses known;
  fido::Conditions conditions;
  const char* named = "";  // the file or group a message names
};

// The message of each fault, at the fault's place in Fault. Most take the
// file and the line; read_error takes the file alone; cannot_open and
// include_loop, met here for an include only (the main file that cannot
// be opened has a message of its own), the name it wrote as well, and
// unknown_group, defined_twice and bad_base_type the name at fault. Null
// where nothing is printed: low_memory is reported where the memory ran
// out.
struct FaultMessage {
  Fault fault;
  const char* format;
};
constexpr FaultMessage kFaultMessages[] = {
    {Fault::none, nullptr},
    {Fault::cannot_open, "%s(%u): can't open %s\n"},
    {Fault::include_loop, "%s(%u): %s is already being read\n"},
    {Fault::includes_too_deep, "%s(%u): includes nested too deeply\n"},
    {Fault::backquote, "%s(%u): command in backquotes\n"},
    {Fault::nul_byte, "%s(%u): NUL byte in line\n"},
    {Fault::byte_order_mark, "%s(%u): byte order mark\n"},
    {Fault::unmatched_else, "%s(%u): unmatched else\n"},
    {Fault::unmatched_elseif, "%s(%u): unmatched elseif\n"},
    {Fault::unmatched_endif, "%s(%u): unmatched endif\n"},
    {Fault::conditions_too_deep, "%s(%u): conditions nested too deeply\n"},
    {Fault::bad_condition, "%s(%u): bad condition\n"},
    {Fault::bad_purge_value, "%s(%u): bad purge value\n"},
    {Fault::unknown_group, "%s(%u): unknown group %s\n"},
    {Fault::option_not_allowed, "%s(%u): option not allowed here\n"},
    {Fault::pathname_missing, "%s(%u): pathname is missing\n"},
    {Fault::defined_twice, "%s(%u): area %s defined twice\n"},
    {Fault::bad_base_type, "%s(%u): bad base type %s\n"},
    {Fault::expanded_too_long, "%s(%u): line too long with its variables\n"},
    {Fault::store_full, "%s(%u): too many variables and groups\n"},
    {Fault::low_memory, nullptr},
    {Fault::long_line, "%s(%u): line too long\n"},
    {Fault::read_error, "%s read error\n"},
};

// Whether every fault has its entry, in the order of Fault.
constexpr bool fault_messages_in_order() {
  constexpr size_t count = sizeof kFaultMessages / sizeof kFaultMessages[0];
  if (count != static_cast<size_t>(Fault::read_error) + 1) return false;
  for (size_t i = 0; i < count; ++i) {
    if (static_cast<size_t>(kFaultMessages[i].fault) != i) return false;
  }
  return true;
}
static_assert(fault_messages_in_order());

// Prints the message of `fault`, naming the file and the line.
void report(FidoReader& r, Fault fault) {
  const char* format = kFaultMessages[static_cast<size_t>(fault)].format;
  if (format == nullptr) return;
  Host& host = r.host();
  const char* file = r.source.current().name;
  const unsigned line = r.source.statement_line;
  switch (fault) {
    case Fault::read_error:
      console_print_names(host, format, file);
      return;
    case Fault::cannot_open:
    case Fault::include_loop:
    case Fault::unknown_group:
    case Fault::defined_twice:
    case Fault::bad_base_type:
      console_print_names(host, format, file, line, r.named);
      return;
    default:
      console_print_names(host, format, file, line);
      return;
  }
}

// Refuses a command and puts the variables in: what every statement that
// is read goes through. `text` is the statement or the part of it after
// its keyword; it may grow up to the end of the statement's buffer.
Fault prepare(FidoReader& r, char* text) {
  if (fido::holds_command(text)) return Fault::backquote;
  const auto offset = static_cast<size_t>(text - r.source.statement);
  return fido::expand_variables(r.host(), r.store, text, r.source.buffer_size - offset);
}

// The outcome of the condition `rest` of an if, ifdef, ifndef or elseif.
Fault condition_value(FidoReader& r, Conditional kind, char* rest, bool* value) {
  if (Fault fault = prepare(r, rest); fault != Fault::none) return fault;
  if (kind == Conditional::if_ || kind == Conditional::elseif) {
    return fido::test_condition(rest, value);
  }
  Fault fault = fido::test_defined(r.host(), r.store, rest, value);
  if (kind == Conditional::ifndef) *value = !*value;
  return fault;
}

// A conditional line, `rest` what follows its keyword: read whatever the
// lines around it are.
Fault read_conditional(FidoReader& r, Conditional kind, char* rest) {
  fido::Conditions& c = r.conditions;
  bool value = false;
  switch (kind) {
    case Conditional::if_:
    case Conditional::ifdef:
    case Conditional::ifndef:
      if (c.active()) {
        if (Fault fault = condition_value(r, kind, rest, &value); fault != Fault::none) {
          return fault;
        }
      }
      return open_condition(c, value);
    case Conditional::elseif:
      if (c.elseif_tests()) {
        if (Fault fault = condition_value(r, kind, rest, &value); fault != Fault::none) {
          return fault;
        }
      }
      return elseif_condition(c, value);
    case Conditional::else_:
      return else_condition(c);
    case Conditional::endif:
      return end_condition(c);
    case Conditional::none:
      break;
  }
  return Fault::none;
}

// set NAME=VALUE, blanks around either allowed, the value in double quotes
// or not. An empty value (set NAME= or set NAME alone) removes NAME: the
// environment's NAME shows again.
Fault define_variable(FidoReader& r, char* text) {
  char* name = skip_spaces(text);
  char* equals = std::strchr(name, kEquals);
  char* name_end = equals != nullptr ? equals : name + std::strlen(name);
  while (name_end > name && is_separator(name_end[-1])) --name_end;
  if (name_end == name) return Fault::none;
  char* value = equals != nullptr ? skip_spaces(equals + 1) : name_end;
  char* value_end = value + std::strlen(value);
  while (value_end > value && is_separator(value_end[-1])) --value_end;
  if (value_end - value >= 2 && value[0] == kQuote && value_end[-1] == kQuote) {
    ++value;
    --value_end;
  }
  *name_end = 0;
  const size_t length = static_cast<size_t>(value_end - value);
  if (length == 0) {
    drop_records(r.store, fido::Record::variable, name);
    return Fault::none;
  }
  return put_record(r.store, fido::Record::variable, name, value, length, true)
             ? Fault::none
             : Fault::store_full;
}

// commentChar C: the first character after the blanks and tabs behind the
// keyword is the comment character of the lines after it; what follows it
// is not read.
void define_comment(FidoReader& r, const char* rest) {
  while (*rest == kBlank || *rest == kTab) ++rest;
  if (*rest != 0) r.source.comment = *rest;
}

// The text behind "commentChar" and the blank or tab that must follow it,
// when `text` is such a line; else null.
char* comment_line(char* text) {
  char* rest = fido::text_behind(text, "commentChar");
  return rest != nullptr && (*rest == kBlank || *rest == kTab) ? rest : nullptr;
}

// include FILE: the rest of the line, blanks around it and double quotes
// around it taken off.
Fault read_include(FidoReader& r, char* rest) {
  char* name = fido::trimmed(rest, rest + std::strlen(rest));
  const size_t length = std::strlen(name);
  if (length >= 2 && name[0] == kQuote && name[length - 1] == kQuote) {
    name[length - 1] = 0;
    ++name;
  }
  r.named = name;
  if (Fault fault = open_include(r.source, name); fault != Fault::none) return fault;
  r.areas.areas.file_read(r.source.current().device, r.source.current().inode);
  return Fault::none;
}

// One statement of the lines that are read. The preprocessor's words are
// told by their beginning, as the tossers tell them; other keywords are
// whole words, and those not known here belong to other programs.
Fault read_statement(FidoReader& r) {
  char* text = r.source.statement;
  char* rest = nullptr;
  if (Conditional kind = fido::conditional_of(text, &rest); kind != Conditional::none) {
    return read_conditional(r, kind, rest);
  }
  if (!r.conditions.active()) return Fault::none;
  if (Fault fault = prepare(r, text); fault != Fault::none) return fault;
  if ((rest = fido::text_behind(text, "set ")) != nullptr) return define_variable(r, rest);
  if ((rest = fido::text_behind(text, "include")) != nullptr) return read_include(r, rest);
  if ((rest = comment_line(text)) != nullptr) {
    define_comment(r, rest);
    return Fault::none;
  }

  const WordList words = fido::split_words(text);
  if (words.empty()) return Fault::none;
  const char* keyword = words.first;
  const WordList options = fido::words_after(words, words.first);
  fido::AreaKind kind = fido::AreaKind::echo;
  if (fido::is_area_keyword(keyword, &kind)) {
    return read_area_line(r.areas, r.store, r.tags, words, kind, &r.named);
  }
  if (equal_ignoring_case(keyword, "EchoAreaDefaults")) {
    return define_echo_defaults(r.store, options, &r.named);
  }
  if (equal_ignoring_case(keyword, "AreaGroup")) return define_group(r.store, options);
  if (equal_ignoring_case(keyword, "AreaGroupDefaults")) {
    return define_group_defaults(r.store, r.known, options, &r.named);
  }
  if (fido::is_address_keyword(keyword)) return read_address_line(r.host(), r.known, words);
  return Fault::none;
}

// Reads every statement of the main file and its includes, then hands on
// the last bad and dupe areas. The conditions are one stack for all the
// files, and one still open at the end is no error.
Fault read_statements(FidoReader& r) {
  for (;;) {
    bool ended = false;
    if (Fault fault = next_statement(r.source, &ended); fault != Fault::none) return fault;
    if (!ended) {
      if (Fault fault = read_statement(r); fault != Fault::none) return fault;
      continue;
    }
    if (r.source.depth == 1) {
      return hand_on_last_areas(r.areas, r.store, r.source.statement);
    }
    close_current_file(r.source);
  }
}

}  // namespace

const char* fidoconfig_name(Host& host, const char* attached) {
  if (attached != nullptr && attached[0] != 0) return attached;
  const char* named = host.get_env(kFidoconfigVariable);
  return named != nullptr && named[0] != 0 ? named : kDefaultFidoconfig;
}

ConfigStatus read_fidoconfig_file(Host& host, const ConfigBuffers& buffers, AreaSink& areas,
                                  const char* name, char** patterns, int pattern_count) {
  FidoReader r(host, buffers, areas);
  if (Fault opened = open_main_file(r.source, name); opened != Fault::none) {
    if (opened == Fault::low_memory) return ConfigStatus::low_memory;
    console_print_names(host, "can't open %s\n", name);
    return ConfigStatus::failed;
  }
  areas.file_read(r.source.current().device, r.source.current().inode);
  set_area_patterns(r.areas.patterns, patterns, pattern_count, buffers.pattern_marks);
  Fault fault = Fault::low_memory;
  if (open_store(host, r.store, name)) {
    fault = read_statements(r);
    report(r, fault);
  } else {
    console_print(host, "low memory\n");
  }
  close_store(host, r.store);
  close_tags(host, r.tags);
  close_known_addresses(host, r.known);
  close_all_files(r.source);
  switch (fault) {
    case Fault::none: return ConfigStatus::ok;
    case Fault::long_line: return ConfigStatus::long_line;
    case Fault::low_memory: return ConfigStatus::low_memory;
    default: return ConfigStatus::failed;
  }
}

}  // namespace velmora
