/*
 * Recognises the conditional lines of a fidoconfig file, evaluates what they test and keeps the
 * stack of open conditions. A line is classified first, the text behind its keyword is then tested
 * to a bool, and that bool opens a level or moves the innermost one to its next branch. All state
 * between lines lives in the caller's Conditions, whose top level alone tells whether lines are
 * read, because each level takes in the state around it when it is opened.
 */
#include "config/fidoconfig_conditions.h"

#include <cstring>

#include "config/area_patterns.h"
#include "text/ascii.h"

namespace velmora::fido {

namespace {

constexpr char kQuote = '"';

// Each keyword with the text that begins its lines.
struct Keyword {
  const char* beginning;
  Conditional kind;
};
// In this order: "elseif " before "else".
constexpr Keyword kKeywords[] = {
    {"if ", Conditional::if_},         {"ifdef ", Conditional::ifdef},
    {"ifndef ", Conditional::ifndef},  {"elseif ", Conditional::elseif},
    {"elif ", Conditional::elseif},    {"else", Conditional::else_},
    {"endif", Conditional::endif},
};

enum class Operator { equal, not_equal, matches, not_matches };

// The operator at `p`, if one stands there.
bool operator_at(const char* p, Operator* op) {
  // The second character is looked at only when the first is not the terminating NUL, so a scan up
  // to the end of the text stays inside it.
  if (p[0] == '=' && p[1] == '=') *op = Operator::equal;
  else if (p[0] == '!' && p[1] == '=') *op = Operator::not_equal;
  else if (p[0] == '=' && p[1] == '~') *op = Operator::matches;
  else if (p[0] == '!' && p[1] == '~') *op = Operator::not_matches;
  else return false;
  return true;
}

// The first operator outside double quotes, or null.
char* find_operator(char* p, Operator* op) {
  bool quoted = false;
  for (; *p != 0; ++p) {
    // A quote that is never closed hides every operator behind it, and the condition then ends as
    // bad_condition.
    if (*p == kQuote) quoted = !quoted;
    else if (!quoted && operator_at(p, op)) return p;
  }
  return nullptr;
}

}  // namespace

Conditional conditional_of(char* text, char** rest) {
  for (const Keyword& k : kKeywords) {
    if ((*rest = text_behind(text, k.beginning)) != nullptr) return k.kind;
  }
  return Conditional::none;
}

Fault open_condition(Conditions& conditions, bool value) {
  if (conditions.depth == kMaxConditionDepth) return Fault::conditions_too_deep;
  // Taken before depth grows, since active() looks at the top level, which would then be the new
  // one.
  const bool outer = conditions.active();
  ConditionLevel& level = conditions.levels[conditions.depth++];
  // Slots are used again after an endif, so in_else of an earlier if must be cleared.
  level = ConditionLevel{};
  level.active = outer && value;
  // Inside skipped lines taken starts true, which keeps every later elseif and else of this if
  // inactive whatever their outcome.
  level.taken = !outer || value;
  return Fault::none;
}

Fault elseif_condition(Conditions& conditions, bool value) {
  if (conditions.depth == 0 || conditions.levels[conditions.depth - 1].in_else) {
    return Fault::unmatched_elseif;
  }
  ConditionLevel& level = conditions.levels[conditions.depth - 1];
  // Must come before taken is updated. With outcomes false, true, true for an if and two elseifs,
  // active goes false, true, false.
  level.active = !level.taken && value;
  level.taken = level.taken || value;
  return Fault::none;
}

Fault else_condition(Conditions& conditions) {
  if (conditions.depth == 0 || conditions.levels[conditions.depth - 1].in_else) {
    return Fault::unmatched_else;
  }
  ConditionLevel& level = conditions.levels[conditions.depth - 1];
  level.active = !level.taken;
  level.taken = true;
  level.in_else = true;
  return Fault::none;
}

Fault end_condition(Conditions& conditions) {
  if (conditions.depth == 0) return Fault::unmatched_endif;
  --conditions.depth;
  return Fault::none;
}

Fault test_condition(char* text, bool* value) {
  char* p = skip_spaces(text);
  bool negated = false;
  // "not" as a word of its own turns the comparison round, also when the
  // left side has expanded to nothing and an operator follows at once.
  if (equal_ignoring_case(p, "not", 3) && p[3] != 0 && is_separator(p[3])) {
    negated = true;
    p = skip_spaces(p + 3);
  }
  Operator op;
  char* at = find_operator(p, &op);
  if (at == nullptr) return Fault::bad_condition;
  // Every operator is two characters long, so the right side begins at at + 2.
  char* b = trimmed(at + 2, at + 2 + std::strlen(at + 2));
  char* a = trimmed(p, at);
  if (op == Operator::matches || op == Operator::not_matches) {
    // Letter case aside, as for == and !=.
    upper_in_place(a);
    upper_in_place(b);
  }
  bool result = false;
  switch (op) {
    case Operator::equal: result = equal_ignoring_case(a, b); break;
    case Operator::not_equal: result = !equal_ignoring_case(a, b); break;
    // The pattern is the right side and comes first; a nonzero result means it matches.
    case Operator::matches: result = wildcard_match(b, a) == 0; break;
    case Operator::not_matches: result = wildcard_match(b, a) != 0; break;
  }
  *value = result != negated;
  return Fault::none;
}

Fault test_defined(Host& host, Store& store, char* text, bool* value) {
  WordList words = split_words(text);
  // Exactly one word is accepted: none, or a second one, is a fault.
  if (words.empty() || next_word(words.first) != words.end) return Fault::bad_condition;
  *value = variable_defined(host, store, words.first);
  return Fault::none;
}

}  // namespace velmora::fido
