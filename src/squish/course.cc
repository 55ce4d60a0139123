#include "squish/course.h"

namespace velmora {

namespace {

Course ends(Ending ending, bool after_count) {
  return Course{CourseKind::end, ending, after_count};
}

Course of_kind(CourseKind kind, Ending ending, bool after_count) {
  return Course{kind, ending, after_count};
}

// The pair a repair stopped before its renames left beside the base: a run
// that repairs puts it in place; any other run leaves it waiting.
Course stopped_repair(const RunMode& m, bool after_count) {
  if (m.repair && !m.check_only) {
    return of_kind(CourseKind::finish_repair, Ending::none, after_count);
  }
  return ends(Ending::not_finished, after_count);
}

// A base, no case twin, with the damage `damage` that a repair mends.
// Leftovers beside it are a stopped repair, or a pair that a repair must
// not write over.
Course beside_damage(const BaseSurvey& s, const RunMode& m, Ending damage) {
  const bool repairing = m.repair && !m.check_only;
  switch (s.leftovers) {
    case Leftovers::repair_pair: return stopped_repair(m, false);
    case Leftovers::denied: return ends(Ending::access_denied, false);
    case Leftovers::no_handles: return ends(Ending::too_many_files, false);
    case Leftovers::unreadable: return ends(Ending::read_error, false);
    case Leftovers::foreign_pair:
      if (repairing) return ends(Ending::needs_a_person, false);
      break;
    default: break;
  }
  if (repairing) return of_kind(CourseKind::repair, damage, false);
  return Course{};
}

// A data file whose header fails. Only an empty one may be what a pack
// stopped before its renames left for a writer: then the leftovers hold
// the base, and are put in place when they are an exact pair (any other
// leftover data file is kept aside, see decide).
Course beside_failed_header(const BaseSurvey& s, const RunMode& m) {
  const bool packing = !m.check_only;
  // A header that a repair mends is damage like a broken chain's.
  if (!s.emptied) {
    if (s.header_repair == HeaderRepair::none || s.case_twin) return Course{};
    return beside_damage(s, m, s.header);
  }
  switch (s.leftovers) {
    case Leftovers::unjudged: return ends(Ending::needs_a_person, false);
    case Leftovers::denied: return ends(Ending::access_denied, false);
    case Leftovers::no_handles: return ends(Ending::too_many_files, false);
    case Leftovers::pair:
    case Leftovers::mended_pair:
      return packing ? of_kind(CourseKind::finish_pack, Ending::none, false)
                     : ends(Ending::not_finished, false);
    default: return Course{};
  }
}

// A data file that loads as damaged. Leftovers beside it are a stopped
// repair, or a pair that a repair must not write over.
Course damaged(const BaseSurvey& s, const RunMode& m) {
  if (!repairs_data_damage(s.data) || s.case_twin) return Course{};
  return beside_damage(s, m, s.data);
}

// Leftovers beside a sound data file whose own pair is not exact: they may
// be a pack stopped between its renames. None: they change nothing.
bool beside_sound(const BaseSurvey& s, bool packing, Course* course) {
  switch (s.leftovers) {
    case Leftovers::unjudged: *course = ends(Ending::needs_a_person, true); return true;
    case Leftovers::denied: *course = ends(Ending::access_denied, true); return true;
    case Leftovers::no_handles: *course = ends(Ending::too_many_files, true); return true;
    case Leftovers::unreadable: *course = ends(Ending::read_error, true); return true;
    case Leftovers::index_pair:
      *course = packing ? of_kind(CourseKind::finish_pack, Ending::none, true)
                        : ends(Ending::not_finished, true);
      return true;
    case Leftovers::index_to_mend:
      *course = packing ? of_kind(CourseKind::mend_index, Ending::none, true)
                        : ends(Ending::not_finished, true);
      return true;
    default: return false;
  }
}

// A sound data file: its message count is shown, then its course.
Course sound(const BaseSurvey& s, const RunMode& m) {
  const bool packing = !m.check_only;
  // A repair of the index stopped before its renames.
  if (s.leftovers == Leftovers::repair_pair) return stopped_repair(m, true);
  Course course;
  if (beside_sound(s, packing, &course)) return course;
  // A case twin shares its temporary names with its twin: a packing run
  // writes, renames and deletes nothing for it.
  if (s.case_twin && packing) return ends(Ending::case_twin, true);
  if (m.repair && packing && s.index_repairable) {
    return of_kind(CourseKind::repair, index_failure(s.index), true);
  }
  // An index that stands but may not be opened as a pack needs it is not
  // renamed over either.
  if (s.index == IndexVerdict::denied || s.index == IndexVerdict::no_handles) {
    return of_kind(CourseKind::keep, index_failure(s.index), true);
  }
  if (s.purge_rewrites && packing) return of_kind(CourseKind::pack, Ending::none, true);
  if (const Ending failure = index_failure(s.index); failure != Ending::none) {
    return of_kind(CourseKind::keep, failure, true);
  }
  // A free chain the message API refuses to walk: a pack leaves none.
  if (s.free_chain_broken) {
    return packing ? of_kind(CourseKind::pack, Ending::none, true)
                   : of_kind(CourseKind::keep, Ending::free_frames_damaged, true);
  }
  // An index that lacks records hides those messages from the tossers and
  // readers; a pack makes them.
  if (s.index == IndexVerdict::short_index && packing) {
    return of_kind(CourseKind::pack, Ending::none, true);
  }
  return of_kind(CourseKind::keep, Ending::ok, true);
}

// The course of a dry run, which writes nothing: a pack or a repair only
// shows what it would do, and leftovers stay as they are, as a check
// leaves them.
Course as_dry_run(Course course) {
  switch (course.kind) {
    case CourseKind::pack: course.kind = CourseKind::preview_pack; break;
    case CourseKind::repair: course.kind = CourseKind::preview_repair; break;
    case CourseKind::finish_pack:
    case CourseKind::mend_index:
    case CourseKind::finish_repair:
      course.kind = CourseKind::end;
      course.ending = Ending::not_finished;
      break;
    default: break;
  }
  // Leftovers are neither deleted nor renamed aside: a pack would keep
  // aside those that may hold mail, and the line says so, as a check's.
  if (course.aside == Aside::keep) course.aside = Aside::tell;
  if (course.aside == Aside::drop) course.aside = Aside::none;
  return course;
}

// The course of the base itself, its leftovers judged as a pair to put in
// place (or not at all).
Course own_course(const BaseSurvey& s, const RunMode& m) {
  if (s.header != Ending::none) return beside_failed_header(s, m);
  if (s.data != Ending::none) return damaged(s, m);
  return sound(s, m);
}

// A packing run that cannot give the files it would make the data file's
// owner checks the base but writes, renames and deletes nothing of it: the
// tosser's base would go to another user, and it would be packed without
// the lease that holds the tosser back.
Course owned(const BaseSurvey& s, const RunMode& m, const Course& c) {
  if (m.check_only || s.owner_kept) return c;
  switch (c.kind) {
    case CourseKind::pack:
    case CourseKind::finish_pack:
    case CourseKind::mend_index:
    case CourseKind::finish_repair: return ends(Ending::not_owner, c.after_count);
    case CourseKind::repair: return of_kind(CourseKind::unrepaired, c.ending, c.after_count);
    default: return c;
  }
}

// What is done first with a leftover data file that puts nothing in place.
Aside aside_of(const BaseSurvey& s, const RunMode& m) {
  switch (s.leftovers) {
    case Leftovers::stale_copy: return m.check_only ? Aside::none : Aside::drop;
    case Leftovers::keep_aside: return m.check_only ? Aside::tell : Aside::keep;
    default: return Aside::none;
  }
}

// The course of a run that may write.
Course decide_writing(const BaseSurvey& s, const RunMode& m) {
  // A case twin's leftovers may be its twin's, and no run keeps them aside
  // or deletes them while the twins share their names.
  if (s.case_twin && s.leftovers == Leftovers::keep_aside) {
    return ends(Ending::needs_a_person, s.header == Ending::none && s.data == Ending::none);
  }
  const Aside aside = aside_of(s, m);
  if (aside == Aside::none && s.leftovers != Leftovers::stale_copy) {
    return owned(s, m, own_course(s, m));
  }
  // Once set aside, the leftovers are no part of the base's course.
  BaseSurvey without = s;
  without.leftovers = Leftovers::none;
  Course c = owned(without, m, own_course(without, m));
  c.aside = aside;
  return c;
}

}  // namespace

Course decide(const BaseSurvey& s, const RunMode& m) {
  const Course course = decide_writing(s, m);
  return m.dry_run && !m.check_only ? as_dry_run(course) : course;
}

bool repairs_data_damage(Ending ending) {
  switch (ending) {
    case Ending::lost_frames:
    case Ending::base_damaged:
    case Ending::overlapped_frames:
    case Ending::wrong_count: return true;
    default: return false;
  }
}

}  // namespace velmora
