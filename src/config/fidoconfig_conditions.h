// The conditional lines of a fidoconfig file: if, if not, ifdef, ifndef,
// elseif (elif), else and endif, nested in one stack for the main file and
// its includes, and the conditions they test.
#pragma once

#include <cstdint>

#include "config/fidoconfig_lines.h"
#include "config/fidoconfig_store.h"
#include "host/host.h"

namespace velmora::fido {

// Most conditions open at once.
inline constexpr int kMaxConditionDepth = 64;

// Which conditional line a statement is.
enum class Conditional { none, if_, ifdef, ifndef, elseif, else_, endif };

// The conditional line that `text` (before any variable is put in) is, by
// its beginning, as the tossers tell: "if ", "ifdef ", "ifndef ", "elseif "
// and "elif " with their blank, any line that begins with "else" or
// "endif", letter case aside. *rest is what follows the keyword.
Conditional conditional_of(char* text, char** rest);

struct ConditionLevel {
  bool active = false;  // the lines of the current branch are read
  // A branch has been chosen, or none can be: set from the start when the
  // lines around the if are not read, and never cleared.
  bool taken = false;
  bool in_else = false;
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

// Opens an if, ifdef or ifndef whose outcome is `value` (not
// looked at when the lines around it are not read). Fault:
// conditions_too_deep.
Fault open_condition(Conditions& conditions, bool value);

// Applies an elseif whose outcome is `value`, an else or an endif, to the
// innermost if, whichever file opened it. Faults: unmatched_elseif,
// unmatched_else, unmatched_endif.
Fault elseif_condition(Conditions& conditions, bool value);
Fault else_condition(Conditions& conditions);
Fault end_condition(Conditions& conditions);

// Tests the condition of an if or elseif: `text` is what follows the
// keyword, its variables put in. The first "==", "!=", "=~" or "!~" outside
// double quotes divides it; the two sides, blanks around them taken off,
// are compared as they stand, quotes included. "A == B" and "A != B"
// compare letter case aside. As the tossers evaluate them, "A =~ P" is
// true when the area-name pattern P does not match A, and "A !~ P" when it
// does, letter case aside too. The word "not" first turns it round, also
// when nothing stands between it and the operator. For ifdef and ifndef,
// the one word is the name of a variable. Rewrites `text`. Fault:
// bad_condition.
Fault test_condition(char* text, bool* value);
Fault test_defined(Host& host, Store& store, char* text, bool* value);

}  // namespace velmora::fido
