// The decision of a base's course, over the states a base can be found in
// and the options that change the answer: one row a state.
#include "squish/course.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

using K = CourseKind;
using L = Leftovers;
using V = IndexVerdict;

// Modes of a run.
constexpr RunMode kCheck{true, false};
// With neither flag set, the run may rewrite a base but not mend damage: lost frames give
// K::verdict here and K::repair under kRepair. The third flag, not given, takes its default, and
// the K::pack rows need that to be "not a dry run".
constexpr RunMode kPack{false, false};
// A repairing run is also a packing one: a sound base whose free chain is broken gets K::pack
// under this mode, and an emptied base beside a mended pair gets K::finish_pack.
constexpr RunMode kRepair{false, true};
// The check wins over the repair: damage stays K::verdict, a repairable index stays K::keep with
// its failure, and a stopped repair's pair is told of as not finished and left alone.
constexpr RunMode kCheckRepair{true, true};
// The third flag turns K::pack into K::preview_pack. An interrupted pack is not previewed: beside
// an exact pair the course is K::end with not_finished, as in a check.
constexpr RunMode kDryRun{false, false, true};
// Turns K::repair into K::preview_repair with the same ending, so lost frames are still named as
// lost frames.
constexpr RunMode kDryRepair{false, true, true};
// The check wins over the dry run too: a base that a purge would rewrite gives K::keep with ok,
// not K::preview_pack.
constexpr RunMode kDryCheck{true, false, true};

// Surveys a base that stops at its header. The fields not set here keep the defaults of
// BaseSurvey, so the rows rely on those defaults to mean that nothing else is wrong and the owner
// can be kept.
BaseSurvey header_fails(Ending header, bool emptied = false, Leftovers l = L::none) {
  BaseSurvey s;
  s.header = header;
  // Kept apart from the header's ending because an empty data file is what lets a leftover pair be
  // put in place. With L::pair, an emptied base gives K::finish_pack, while a bad header that is
  // not emptied gives K::verdict.
  s.emptied = emptied;
  s.leftovers = l;
  return s;
}

// A header that a repair mends ("bad header").
BaseSurvey header_repairable(HeaderRepair repair, Leftovers l = L::none, bool twin = false) {
  // The header's ending is fixed as bad_header, and that is the ending the K::repair rows expect
  // whichever way the header is mended. `emptied` is false, so no row built here can ask for an
  // interrupted pack to be finished.
  BaseSurvey s = header_fails(Ending::bad_header, false, l);
  s.header_repair = repair;
  // A case twin takes the repair away: wrong counts under kRepair give K::repair without it and
  // K::verdict with it.
  s.case_twin = twin;
  return s;
}

// Surveys a base whose header passes and whose data file fails. The header is left at its default,
// so the decision gets as far as `data`, and a repair then carries that same ending: wrong_count
// in, wrong_count out.
BaseSurvey damaged(Ending data, Leftovers l = L::none, bool twin = false) {
  BaseSurvey s;
  s.data = data;
  // What leftovers mean here depends on the mode. A foreign pair beside lost frames stops a
  // repairing run with needs_a_person, but a packing run gives the plain verdict; a stopped
  // repair's pair is finished only when a repair is asked for.
  s.leftovers = l;
  s.case_twin = twin;
  return s;
}

// Surveys a base whose header and data file both pass, so the index, the purge and the leftovers
// decide. The arguments go by position: sound(V::out_of_step, true, L::none, false, true) is an
// index out of step, a rewrite due, no leftovers, no case twin, and an index a repair can mend.
BaseSurvey sound(V index = V::sound, bool rewrites = false, Leftovers l = L::none,
                 bool twin = false, bool repairable = false) {
  BaseSurvey s;
  // The verdicts differ in whether a pack can go on past them. With a rewrite due, out_of_step
  // still gives K::pack, since the pack makes a new index, but denied and no_handles give K::keep
  // with their own failure.
  s.index = index;
  // True when a purge or free frames call for new files. It is not the only cause of a pack: a
  // short index or a broken free chain gives K::pack with this false.
  s.purge_rewrites = rewrites;
  s.leftovers = l;
  // Stops a run that would write, with Ending::case_twin, but not a check: a sound twin under
  // kCheck is still K::keep with ok.
  s.case_twin = twin;
  // Separate from `index` because the verdict alone does not settle a repair. Under kRepair an
  // out_of_step index with this set gives K::repair, while cannot_read without it stays K::keep
  // with read_error.
  s.index_repairable = repairable;
  return s;
}

// The survey `s` with a free chain the message API refuses to walk.
BaseSurvey free_chain_broken(BaseSurvey s) {
  // The survey came by value, so the helper changes a copy and can wrap any other one. A check
  // reports the broken chain only if the index has no failure of its own: a short index gives
  // free_frames_damaged, one out of step gives sync_error.
  s.free_chain_broken = true;
  return s;
}

// One case of the table: `survey` and `mode` go into the decision, the members after them are the
// course expected. Rows are filled by position, so the order of the members is part of the table.
struct Row {
  // Names the row in a failure's trace. The rows give string literals, so the pointer stays good
  // for the whole test.
  const char* state;
  BaseSurvey survey;
  RunMode mode;
  CourseKind kind;
  // Ending::none where the course does not carry an ending itself, as in the K::verdict and
  // K::pack rows. A verdict's cause is already in the survey, as its header or data ending.
  Ending ending;
  // Whether the message count comes before the ending. It is true in the rows built on sound() and
  // false in those built on header_fails(), header_repairable() or damaged(), where the count
  // cannot be relied on.
  bool after_count;
  // Last and with a default, so that a row names it only when leftovers are dealt with. The same
  // L::keep_aside gives Aside::keep in a packing run and Aside::tell in a check, which may not
  // move the file.
  Aside aside = Aside::none;
};

// Joins the four parts of a course into one string, so a single comparison covers them all and a
// failure prints both courses. Kind 1, ending 2, after the count and aside 0 read "1/2/count/aside
// 0". A part left out of the string would go unchecked.
std::string describe(const Course& c) {
  // The slash keeps the two numbers apart: without it kind 1 with ending 12 and kind 11 with
  // ending 2 would compare equal.
  return std::to_string(static_cast<int>(c.kind)) + "/" + std::to_string(static_cast<int>(c.ending)) +
         (c.after_count ? "/count" : "") + "/aside " + std::to_string(static_cast<int>(c.aside));
}

// Takes the owner away from a copy of any survey. Courses that would write then change: a pack, or
// the finishing of one, becomes K::end with not_owner, and a repair becomes K::unrepaired, which
// keeps the damage's own ending. K::keep and checks stay as they were.
BaseSurvey not_owned(BaseSurvey s) {
  s.owner_kept = false;
  return s;
}

// Runs decide() over the table. The rows also fix which finding wins: a failing header comes
// before the data file, the data file before the index, and leftovers that cannot be judged or
// opened end the base before its index failure is told.
TEST(Course, EachStateAndModeGivesItsCourse) {
  // Shortens the rows. It stands for Ending::none only; L::none and Aside::none belong to other
  // types and are written out.
  const Ending none = Ending::none;
  const Row rows[] = {
      // A header that fails is the verdict, unless the data file is empty
      // beside leftovers of a pack stopped before its renames.
      {"bad header", header_fails(Ending::bad_header), kPack, K::verdict, none, false},
      {"bad header, leftovers not looked at", header_fails(Ending::bad_header, false, L::pair),
       kPack, K::verdict, none, false},
      {"emptied, none beside it", header_fails(Ending::read_error, true), kPack, K::verdict, none,
       false},
      {"emptied beside an exact pair", header_fails(Ending::read_error, true, L::pair), kPack,
       K::finish_pack, none, false},
      {"emptied beside an exact pair, checked", header_fails(Ending::read_error, true, L::pair),
       kCheck, K::end, Ending::not_finished, false},
      {"emptied beside a rebuilt index's pair",
       header_fails(Ending::read_error, true, L::mended_pair), kRepair, K::finish_pack, none,
       false},
      // A leftover data file that makes no pair is judged by what it holds:
      // kept aside (or, in a check, told of), then the verdict as usual.
      {"emptied beside leftovers that may hold mail",
       header_fails(Ending::read_error, true, L::keep_aside), kPack, K::verdict, none, false,
       Aside::keep},
      {"emptied beside leftovers that may hold mail, checked",
       header_fails(Ending::read_error, true, L::keep_aside), kCheck, K::verdict, none, false,
       Aside::tell},
      {"emptied beside leftovers that hold no message",
       header_fails(Ending::read_error, true, L::stale_copy), kPack, K::verdict, none, false,
       Aside::drop},
      {"bad header beside leftovers that may hold mail",
       header_fails(Ending::bad_header, false, L::keep_aside), kRepair, K::verdict, none, false,
       Aside::keep},
      {"emptied beside leftovers with no descriptor left",
       header_fails(Ending::read_error, true, L::no_handles), kPack, K::end,
       Ending::too_many_files, false},
      {"emptied beside leftovers it may not open",
       header_fails(Ending::read_error, true, L::denied), kPack, K::end, Ending::access_denied,
       false},
      {"emptied case twin beside leftovers", header_fails(Ending::read_error, true, L::unjudged),
       kPack, K::end, Ending::needs_a_person, false},
      // A header a repair mends is damage: repaired under -r, else the
      // verdict.
      {"wrong counts, repaired", header_repairable(HeaderRepair::counts), kRepair, K::repair,
       Ending::bad_header, false},
      {"a failed header, repaired", header_repairable(HeaderRepair::rebuilt), kRepair, K::repair,
       Ending::bad_header, false},
      {"wrong counts, packed", header_repairable(HeaderRepair::counts), kPack, K::verdict, none,
       false},
      {"wrong counts, repair asked under a check", header_repairable(HeaderRepair::counts),
       kCheckRepair, K::verdict, none, false},
      {"wrong counts of a case twin", header_repairable(HeaderRepair::counts, L::none, true),
       kRepair, K::verdict, none, false},
      {"a failed header beside a stopped repair's pair",
       header_repairable(HeaderRepair::rebuilt, L::repair_pair), kRepair, K::finish_repair, none,
       false},
      {"a failed header beside a stopped repair's pair, checked",
       header_repairable(HeaderRepair::rebuilt, L::repair_pair), kCheckRepair, K::end,
       Ending::not_finished, false},
      {"a failed header beside a pair no repair left",
       header_repairable(HeaderRepair::counts, L::foreign_pair), kRepair, K::end,
       Ending::needs_a_person, false},
      {"a failed header beside stale leftovers", header_repairable(HeaderRepair::counts, L::stale),
       kRepair, K::repair, Ending::bad_header, false},

      // A damaged data file: a verdict, or a repair where one is asked for.
      {"lost frames", damaged(Ending::lost_frames), kPack, K::verdict, none, false},
      {"lost frames, repaired", damaged(Ending::lost_frames), kRepair, K::repair,
       Ending::lost_frames, false},
      {"wrong count, repaired", damaged(Ending::wrong_count), kRepair, K::repair,
       Ending::wrong_count, false},
      {"overlapped, repair asked under a check", damaged(Ending::overlapped_frames), kCheckRepair,
       K::verdict, none, false},
      {"a damaged case twin is never repaired", damaged(Ending::base_damaged, L::none, true),
       kRepair, K::verdict, none, false},
      {"unreadable frames are no repair's", damaged(Ending::read_error), kRepair, K::verdict,
       none, false},
      {"too many messages are no repair's", damaged(Ending::too_many_messages), kRepair,
       K::verdict, none, false},
      {"a stopped repair's pair", damaged(Ending::lost_frames, L::repair_pair), kRepair,
       K::finish_repair, none, false},
      {"a stopped repair's pair, no repair asked", damaged(Ending::lost_frames, L::repair_pair),
       kPack, K::end, Ending::not_finished, false},
      {"a stopped repair's pair, checked", damaged(Ending::lost_frames, L::repair_pair),
       kCheckRepair, K::end, Ending::not_finished, false},
      {"a pair no repair left, repaired", damaged(Ending::lost_frames, L::foreign_pair), kRepair,
       K::end, Ending::needs_a_person, false},
      {"a pair no repair left, not repaired", damaged(Ending::lost_frames, L::foreign_pair),
       kPack, K::verdict, none, false},
      {"stale leftovers beside damage", damaged(Ending::lost_frames, L::stale), kRepair,
       K::repair, Ending::lost_frames, false},
      {"leftovers it may not open beside damage", damaged(Ending::lost_frames, L::denied), kPack,
       K::end, Ending::access_denied, false},
      {"the data file unreadable after them", damaged(Ending::lost_frames, L::unreadable),
       kCheck, K::end, Ending::read_error, false},

      // A sound data file: its count, then its course.
      {"sound, checked", sound(), kCheck, K::keep, Ending::ok, true},
      {"sound, nothing to do", sound(), kPack, K::keep, Ending::ok, true},
      {"sound, purge or free frames", sound(V::sound, true), kPack, K::pack, none, true},
      {"a short index is made whole", sound(V::short_index), kPack, K::pack, none, true},
      {"a short index, checked", sound(V::short_index), kCheck, K::keep, Ending::ok, true},
      {"out of step", sound(V::out_of_step), kPack, K::keep, Ending::sync_error, true},
      {"out of step, checked", sound(V::out_of_step), kCheck, K::keep, Ending::sync_error, true},
      {"out of step, rewritten: the rebuild tells", sound(V::out_of_step, true), kPack, K::pack,
       none, true},
      {"no index", sound(V::cannot_open), kPack, K::keep, Ending::open_error, true},
      {"unreadable index", sound(V::cannot_read), kPack, K::keep, Ending::read_error, true},
      {"out of step, repaired", sound(V::out_of_step, true, L::none, false, true), kRepair,
       K::repair, Ending::sync_error, true},
      {"no index, repaired", sound(V::cannot_open, false, L::none, false, true), kRepair,
       K::repair, Ending::open_error, true},
      {"an index a repair does not mend", sound(V::cannot_read), kRepair, K::keep,
       Ending::read_error, true},
      {"a repairable index, checked", sound(V::out_of_step, false, L::none, false, true),
       kCheckRepair, K::keep, Ending::sync_error, true},
      {"case twin, packing", sound(V::sound, true, L::none, true), kPack, K::end,
       Ending::case_twin, true},
      {"case twin, repairing", sound(V::out_of_step, false, L::none, true, true), kRepair,
       K::end, Ending::case_twin, true},
      {"case twin, checked", sound(V::sound, false, L::none, true), kCheck, K::keep, Ending::ok,
       true},
      {"the leftover index is the pair", sound(V::sound, false, L::index_pair), kPack,
       K::finish_pack, none, true},
      {"the leftover index is the pair, checked", sound(V::sound, false, L::index_pair), kCheck,
       K::end, Ending::not_finished, true},
      {"a leftover index to rebuild from", sound(V::short_index, false, L::index_to_mend),
       kPack, K::mend_index, none, true},
      {"a leftover index to rebuild from, checked", sound(V::sound, false, L::index_to_mend),
       kCheck, K::end, Ending::not_finished, true},
      // Beside a failing index too: a provably stale leftover goes and the
      // base is mended or repaired as usual; one that may hold mail is kept
      // aside first.
      {"a stale copy beside a failing index", sound(V::out_of_step, true, L::stale_copy), kPack,
       K::pack, none, true, Aside::drop},
      {"a stale copy beside a failing index, repaired",
       sound(V::out_of_step, false, L::stale_copy, false, true), kRepair, K::repair,
       Ending::sync_error, true, Aside::drop},
      {"a stale copy beside a failing index, checked",
       sound(V::out_of_step, false, L::stale_copy), kCheck, K::keep, Ending::sync_error, true},
      {"a stale copy beside a short index", sound(V::short_index, false, L::stale_copy), kPack,
       K::pack, none, true, Aside::drop},
      {"a stale copy, checked: a plain ok", sound(V::sound, false, L::stale_copy), kCheck,
       K::keep, Ending::ok, true},
      {"leftovers that may hold mail beside a sound base", sound(V::sound, false, L::keep_aside),
       kPack, K::keep, Ending::ok, true, Aside::keep},
      {"leftovers that may hold mail, checked: never a plain ok",
       sound(V::sound, false, L::keep_aside), kCheck, K::keep, Ending::ok, true, Aside::tell},
      {"leftovers that may hold mail beside damage", damaged(Ending::lost_frames, L::keep_aside),
       kRepair, K::repair, Ending::lost_frames, false, Aside::keep},
      {"a case twin's leftovers that may hold mail, checked",
       sound(V::sound, false, L::keep_aside, true), kCheck, K::end, Ending::needs_a_person, true},
      {"a case twin's stale copy, checked", sound(V::sound, false, L::stale_copy, true), kCheck,
       K::keep, Ending::ok, true},
      {"leftovers with no descriptor left", sound(V::out_of_step, false, L::no_handles), kPack,
       K::end, Ending::too_many_files, true},
      {"leftovers with no descriptor left beside damage",
       damaged(Ending::lost_frames, L::no_handles), kRepair, K::end, Ending::too_many_files,
       false},

      // An index that stands but may not be opened as a pack needs it.
      {"an index the run may not open", sound(V::denied, true), kPack, K::keep,
       Ending::access_denied, true},
      {"an index the run may not open, repairing", sound(V::denied), kRepair, K::keep,
       Ending::access_denied, true},
      {"an index with no descriptor left", sound(V::no_handles, true), kPack, K::keep,
       Ending::too_many_files, true},

      // A packing run that cannot give the new files the base's owner
      // writes nothing; a check is as ever.
      {"not the owner: no pack", not_owned(sound(V::sound, true)), kPack, K::end,
       Ending::not_owner, true},
      {"not the owner: no pack to make records", not_owned(sound(V::short_index)), kPack, K::end,
       Ending::not_owner, true},
      {"not the owner, nothing to pack", not_owned(sound()), kPack, K::keep, Ending::ok, true},
      {"not the owner, checked", not_owned(sound()), kCheck, K::keep, Ending::ok, true},
      {"not the owner, a repairable index checked",
       not_owned(sound(V::out_of_step, false, L::none, false, true)), kCheckRepair, K::keep,
       Ending::sync_error, true},
      {"not the owner: no repair", not_owned(damaged(Ending::lost_frames)), kRepair,
       K::unrepaired, Ending::lost_frames, false},
      {"not the owner: no index repair",
       not_owned(sound(V::out_of_step, false, L::none, false, true)), kRepair, K::unrepaired,
       Ending::sync_error, true},
      {"not the owner: no interrupted pack finished",
       not_owned(header_fails(Ending::read_error, true, L::pair)), kPack, K::end,
       Ending::not_owner, false},
      {"not the owner: no index mended", not_owned(sound(V::short_index, false, L::index_to_mend)),
       kPack, K::end, Ending::not_owner, true},
      {"not the owner: no stopped repair finished",
       not_owned(damaged(Ending::lost_frames, L::repair_pair)), kRepair, K::end,
       Ending::not_owner, false},
      {"not the owner: leftovers are still kept aside",
       not_owned(sound(V::sound, true, L::keep_aside)), kPack, K::end, Ending::not_owner, true,
       Aside::keep},
      {"a stopped repair of the index", sound(V::out_of_step, false, L::repair_pair), kRepair,
       K::finish_repair, none, true},
      {"a stopped repair of a missing index", sound(V::cannot_open, false, L::repair_pair),
       kRepair, K::finish_repair, none, true},
      {"a stopped repair of the index, no repair asked",
       sound(V::out_of_step, true, L::repair_pair), kPack, K::end, Ending::not_finished, true},
      {"a stopped repair of the index, checked", sound(V::cannot_read, false, L::repair_pair),
       kCheckRepair, K::end, Ending::not_finished, true},
      {"a case twin's leftovers", sound(V::out_of_step, false, L::unjudged, true), kPack, K::end,
       Ending::needs_a_person, true},
      {"leftovers it may not open", sound(V::out_of_step, false, L::denied), kPack, K::end,
       Ending::access_denied, true},
      {"unreadable after the leftovers", sound(V::out_of_step, false, L::unreadable), kPack,
       K::end, Ending::read_error, true},
      {"stale leftovers: as it stands", sound(V::sound, true, L::stale), kPack, K::pack, none,
       true},

      // A dry run shows what a pack or a repair would do and changes
      // nothing: leftovers stay as a check leaves them.
      {"dry run, purge", sound(V::sound, true), kDryRun, K::preview_pack, none, true},
      {"dry run, a short index", sound(V::short_index), kDryRun, K::preview_pack, none, true},
      {"dry run, nothing to do", sound(), kDryRun, K::keep, Ending::ok, true},
      {"dry run, out of step", sound(V::out_of_step), kDryRun, K::keep, Ending::sync_error, true},
      {"dry run, damaged, repaired", damaged(Ending::lost_frames), kDryRepair, K::preview_repair,
       Ending::lost_frames, false},
      {"dry run, an index repaired", sound(V::out_of_step, false, L::none, false, true),
       kDryRepair, K::preview_repair, Ending::sync_error, true},
      {"dry run, a case twin", sound(V::sound, true, L::none, true), kDryRun, K::end,
       Ending::case_twin, true},
      {"dry run beside an exact pair", header_fails(Ending::read_error, true, L::pair), kDryRun,
       K::end, Ending::not_finished, false},
      {"dry run beside a leftover index", sound(V::sound, false, L::index_pair), kDryRun, K::end,
       Ending::not_finished, true},
      {"dry run beside a stopped repair", damaged(Ending::lost_frames, L::repair_pair),
       kDryRepair, K::end, Ending::not_finished, false},
      {"a check that is also a dry run is a check", sound(V::sound, true), kDryCheck, K::keep,
       Ending::ok, true},
      {"free frames damaged, checked", free_chain_broken(sound()), kCheck, K::keep,
       Ending::free_frames_damaged, true},
      {"free frames damaged beside a short index, checked",
       free_chain_broken(sound(V::short_index)), kCheck, K::keep, Ending::free_frames_damaged,
       true},
      {"free frames damaged, the index fails first", free_chain_broken(sound(V::out_of_step)),
       kCheck, K::keep, Ending::sync_error, true},
      {"free frames damaged, packed", free_chain_broken(sound(V::sound, true)), kPack, K::pack,
       none, true},
      {"free frames damaged, packed even with nothing counted",
       free_chain_broken(sound()), kRepair, K::pack, none, true},
      {"free frames damaged, a case twin packing",
       free_chain_broken(sound(V::sound, true, L::none, true)), kPack, K::end, Ending::case_twin,
       true},
  };
  for (const Row& r : rows) {
    // Puts the row's name into a failure message. The check below does not stop the test, so one
    // run shows all the rows that fail.
    SCOPED_TRACE(r.state);
    const Course c = decide(r.survey, r.mode);
    // The expected course is built by position from the row and goes through the same describe()
    // as the real one, so equal strings mean equal kind, ending, count and aside.
    EXPECT_EQ(describe(c), describe(Course{r.kind, r.ending, r.after_count, r.aside}));
  }
}

// Checks the two helper mappings directly, where the table above reaches them only through whole
// courses.
TEST(Course, OnlyChainAndCountDamageIsRepaired) {
  // The table has no row in which base_damaged or overlapped_frames is in fact repaired: one
  // stands with a case twin, the other under a check. This loop is what holds them as repairable.
  for (const Ending e : {Ending::lost_frames, Ending::base_damaged, Ending::overlapped_frames,
                         Ending::wrong_count}) {
    EXPECT_TRUE(repairs_data_damage(e));
  }
  // bad_header and sync_error are false here although the table repairs both: a header is mended
  // by way of `header_repair` and an index by way of `index_repairable`, not as damage of the data
  // file. Ending::none must be false too, or a sound data file would count as damaged.
  for (const Ending e : {Ending::none, Ending::read_error, Ending::too_large, Ending::bad_header,
                         Ending::too_many_messages, Ending::sync_error}) {
    EXPECT_FALSE(repairs_data_damage(e));
  }
  // These are the endings a K::keep course carries when the index fails: a missing index under
  // kPack is kept with open_error.
  EXPECT_EQ(index_failure(IndexVerdict::cannot_open), Ending::open_error);
  EXPECT_EQ(index_failure(IndexVerdict::cannot_read), Ending::read_error);
  EXPECT_EQ(index_failure(IndexVerdict::out_of_step), Ending::sync_error);
  // Denied and no_handles give the same endings as leftovers that fail in the same way, but the
  // course differs: K::keep for the index, K::end for the leftovers.
  EXPECT_EQ(index_failure(IndexVerdict::denied), Ending::access_denied);
  EXPECT_EQ(index_failure(IndexVerdict::no_handles), Ending::too_many_files);
  // A short index is no failure: a pack makes it whole and a check calls the base ok. A value
  // other than none here would also hide a broken free chain, which a check reports beside a short
  // index.
  EXPECT_EQ(index_failure(IndexVerdict::short_index), Ending::none);
  EXPECT_EQ(index_failure(IndexVerdict::sound), Ending::none);
}

}  // namespace
}  // namespace velmora
