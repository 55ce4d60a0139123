#include "config/fidoconfig_conditions.h"

#include <cstring>

#include "config/area_patterns.h"

namespace velmora::fido {

namespace {

constexpr char kQuote = '"';

struct Keyword {
  const char* word;
  Conditional kind;
};
constexpr Keyword kKeywords[] = {
    {"if", Conditional::if_},         {"ifdef", Conditional::ifdef},
    {"ifndef", Conditional::ifndef},  {"elseif", Conditional::elseif},
    {"elif", Conditional::elseif},    {"else", Conditional::else_},
    {"endif", Conditional::endif},
};

enum class Operator { equal, not_equal, matches, not_matches };

// The operator at `p`, if one stands there.
bool operator_at(const char* p, Operator* op) {
  if (p[0] == '=' && p[1] == '=') *op = Operator::equal;
  else if (p[0] == '!' && p[1] == '=') *op = Operator::not_equal;
  else if (p[0] == '=' && p[1] == '~') *op = Operator::matches;
  else if (p[0] == '!' && p[1] == '~') *op = Operator::not_matches;
  else return false;
  return true;
}

// One operand from `p`: quoted, or up to white space or an operator.
// *start and *end delimit its text; returns the position behind it, or
// null for an unclosed quote.
char* operand(char* p, char** start, char** end) {
  if (*p == kQuote) {
    *start = p + 1;
    char* close = std::strchr(p + 1, kQuote);
    if (close == nullptr) return nullptr;
    *end = close;
    return close + 1;
  }
  *start = p;
  Operator op;
  while (*p != 0 && !is_separator(*p) && !operator_at(p, &op)) ++p;
  *end = p;
  return p;
}

}  // namespace

Conditional conditional_of(const char* text) {
  for (const Keyword& k : kKeywords) {
    if (first_word_is(text, k.word)) return k.kind;
  }
  return Conditional::none;
}

Fault open_condition(Conditions& conditions, bool value, uint32_t line) {
  if (conditions.depth == kMaxConditionDepth) return Fault::conditions_too_deep;
  const bool outer = conditions.active();
  ConditionLevel& level = conditions.levels[conditions.depth++];
  level = ConditionLevel{};
  level.active = outer && value;
  level.taken = !outer || value;
  level.line = line;
  return Fault::none;
}

Fault elseif_condition(Conditions& conditions, bool value, int floor) {
  if (conditions.depth <= floor || conditions.levels[conditions.depth - 1].in_else) {
    return Fault::unmatched_elseif;
  }
  ConditionLevel& level = conditions.levels[conditions.depth - 1];
  level.active = !level.taken && value;
  level.taken = level.taken || value;
  return Fault::none;
}

Fault else_condition(Conditions& conditions, int floor) {
  if (conditions.depth <= floor || conditions.levels[conditions.depth - 1].in_else) {
    return Fault::unmatched_else;
  }
  ConditionLevel& level = conditions.levels[conditions.depth - 1];
  level.active = !level.taken;
  level.taken = true;
  level.in_else = true;
  return Fault::none;
}

Fault end_condition(Conditions& conditions, int floor) {
  if (conditions.depth <= floor) return Fault::unmatched_endif;
  --conditions.depth;
  return Fault::none;
}

Fault test_condition(char* text, bool* value) {
  char* p = skip_spaces(text);
  bool negated = false;
  Operator op;
  // "not" is a word of its own, and no operand when an operator follows.
  if (equal_ignoring_case(p, "not", 3) && p[3] != 0 && is_separator(p[3]) &&
      !operator_at(skip_spaces(p + 3), &op)) {
    negated = true;
    p = skip_spaces(p + 3);
  }
  char *a = nullptr, *a_end = nullptr, *b = nullptr, *b_end = nullptr;
  p = operand(p, &a, &a_end);
  if (p == nullptr) return Fault::bad_condition;
  p = skip_spaces(p);
  if (!operator_at(p, &op)) return Fault::bad_condition;
  p = skip_spaces(p + 2);
  p = operand(p, &b, &b_end);
  if (p == nullptr || *skip_spaces(p) != 0) return Fault::bad_condition;
  *a_end = 0;
  *b_end = 0;
  upper_in_place(a);
  upper_in_place(b);
  bool result = false;
  switch (op) {
    case Operator::equal: result = std::strcmp(a, b) == 0; break;
    case Operator::not_equal: result = std::strcmp(a, b) != 0; break;
    case Operator::matches: result = wildcard_match(b, a) != 0; break;
    case Operator::not_matches: result = wildcard_match(b, a) == 0; break;
  }
  *value = result != negated;
  return Fault::none;
}

Fault test_defined(Host& host, Store& store, char* text, bool* value) {
  WordList words = split_words(text);
  if (words.empty() || next_word(words.first) != words.end) return Fault::bad_condition;
  *value = variable_defined(host, store, words.first);
  return Fault::none;
}

}  // namespace velmora::fido
