// The conditional lines of a fidoconfig file: if, if not, ifdef, ifndef,
// elseif (elif), else and endif, nested, and the conditions they test.
#pragma once

#include <cstdint>

#include "config/fidoconfig_lines.h"
#include "config/fidoconfig_store.h"
#include "host/host.h"

namespace velmora::fido {

// Most conditions open at once.
inline constexpr int kMaxConditionDepth = 64;

// Which conditional line a statement is, by its first word.
enum class Conditional { none, if_, ifdef, ifndef, elseif, else_, endif };

// The first word of `text` (before any variable is put in) as a
// conditional line.
Conditional conditional_of(const char* text);

struct ConditionLevel {
  bool active = false;  // the lines of the current branch are read
  // A branch has been chosen, or none can be: set from the start when the
  // lines around the if are not read, and never cleared.
  bool taken = false;
  bool in_else = false;
  uint32_t line = 0;  // the line of the if
};

struct Conditions {
  ConditionLevel levels[kMaxConditionDepth];
  int depth = 0;
  // Whether the lines at this point are read.
  bool active() const { return depth == 0 || levels[depth - 1].active; }
  // Whether an elseif here would have its condition tested: no branch is
  // taken yet (so the lines around the if are read) and no else came.
  bool elseif_tests() const {
    return depth > 0 && !levels[depth - 1].taken && !levels[depth - 1].in_else;
  }
};

// Opens an if, ifdef or ifndef at `line` whose outcome is `value` (not
// looked at when the lines around it are not read). Fault:
// conditions_too_deep.
Fault open_condition(Conditions& conditions, bool value, uint32_t line);

// Applies an elseif whose outcome is `value`, an else or an endif.
// `floor` is the depth at which the current file began: its lines cannot
// close what an including file opened. Faults: unmatched_elseif,
// unmatched_else, unmatched_endif.
Fault elseif_condition(Conditions& conditions, bool value, int floor);
Fault else_condition(Conditions& conditions, int floor);
Fault end_condition(Conditions& conditions, int floor);

// Tests the condition of an if or elseif: `text` is what follows the
// keyword, its variables put in. "A == B", "A != B" (equal without regard
// to letter case), "A =~ P", "A !~ P" (the area-name pattern P matches A,
// letter case aside), each of A, B and P plain or in double quotes, "not"
// before it turning it round. For ifdef and ifndef, the one word is the
// name of a variable. Rewrites `text`. Fault: bad_condition.
Fault test_condition(char* text, bool* value);
Fault test_defined(Host& host, Store& store, char* text, bool* value);

}  // namespace velmora::fido
