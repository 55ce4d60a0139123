// The one decision of what is done with a base: a pure function from what
// the reading found on disk (BaseSurvey) and what the run asks for to the
// base's course. A new state of a base is added here: a fact in the
// survey, a row in the decision, and the act it leads to (engine.cc).
#pragma once

#include "squish/progress.h"
#include "squish/survey.h"

namespace velmora {

// What the run asks of every base, as far as it changes the course.
struct RunMode {
  bool check_only = false;  // check, write nothing
  bool repair = false;      // a packing run repairs a damaged base
  bool dry_run = false;     // a packing run that only shows what it would do
};

// What is done with a base.
enum class CourseKind {
  verdict,        // the line ends with what loading the base gave
  end,            // the line ends with the course's ending
  keep,           // purge selection (and its listing), then the course's
                  // ending ends the line: the base is left as it is
  pack,           // purge selection, then the pack
  repair,         // the repair; the course's ending is the damage that
                  // begins its line
  finish_pack,    // the leftovers are put in place; the base starts again
  mend_index,     // the data file is rewritten with an index rebuilt from
                  // it and the leftover index; the base starts again
  finish_repair,  // the pair a stopped repair left is put in place; the
                  // base starts again
  preview_pack,   // a dry run: purge selection, then the pack's line, from
                  // what the pack would write
  preview_repair, // a dry run: the repair's line, from what it would keep
  unrepaired,     // the course's ending is the damage that begins a
                  // repair's line; the line ends that the run may not
                  // give the new files the base's owner
};

// What is done first with leftovers that put nothing in place, before the
// rest of the base's course.
enum class Aside {
  none,
  drop,  // they hold nothing the data file lacks: they are deleted
  keep,  // they may hold mail: renamed aside as a base of their own, and
         // the base counts as broken
  tell,  // the same, seen by a check: the line says so, nothing is renamed
};

// A base's course: what is done, the ending that goes with it, and whether
// the line shows the message count before it.
struct Course {
  CourseKind kind = CourseKind::verdict;
  Ending ending = Ending::none;
  bool after_count = false;
  Aside aside = Aside::none;
};

// Decides the course of the base `survey` describes, in a run of `mode`.
Course decide(const BaseSurvey& survey, const RunMode& mode);

// Whether a data file that loaded with `ending` is damaged in a way a
// repair mends: its chain or its count. A header that is wrong, a file too
// large or unreadable, and a table that cannot grow are not.
bool repairs_data_damage(Ending ending);

}  // namespace velmora
