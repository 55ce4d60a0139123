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
constexpr RunMode kPack{false, false};
constexpr RunMode kRepair{false, true};
constexpr RunMode kCheckRepair{true, true};

BaseSurvey header_fails(Ending header, bool emptied = false, Leftovers l = L::none) {
  BaseSurvey s;
  s.header = header;
  s.emptied = emptied;
  s.leftovers = l;
  return s;
}

// A header that a repair mends ("bad header").
BaseSurvey header_repairable(HeaderRepair repair, Leftovers l = L::none, bool twin = false) {
  BaseSurvey s = header_fails(Ending::bad_header, false, l);
  s.header_repair = repair;
  s.case_twin = twin;
  return s;
}

BaseSurvey damaged(Ending data, Leftovers l = L::none, bool twin = false) {
  BaseSurvey s;
  s.data = data;
  s.leftovers = l;
  s.case_twin = twin;
  return s;
}

BaseSurvey sound(V index = V::sound, bool rewrites = false, Leftovers l = L::none,
                 bool twin = false, bool repairable = false) {
  BaseSurvey s;
  s.index = index;
  s.purge_rewrites = rewrites;
  s.leftovers = l;
  s.case_twin = twin;
  s.index_repairable = repairable;
  return s;
}

struct Row {
  const char* state;
  BaseSurvey survey;
  RunMode mode;
  CourseKind kind;
  Ending ending;
  bool after_count;
};

std::string describe(const Course& c) {
  return std::to_string(static_cast<int>(c.kind)) + "/" + std::to_string(static_cast<int>(c.ending)) +
         (c.after_count ? "/count" : "");
}

TEST(Course, EachStateAndModeGivesItsCourse) {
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
      {"emptied beside a lone data file", header_fails(Ending::read_error, true, L::lone_data),
       kPack, K::end, Ending::needs_a_person, false},
      {"emptied beside a lone data file, checked",
       header_fails(Ending::read_error, true, L::lone_data), kCheck, K::end,
       Ending::needs_a_person, false},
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
      {"a pair beside a failing index", sound(V::out_of_step, true, L::pair_beside), kRepair,
       K::end, Ending::needs_a_person, true},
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
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    const Course c = decide(r.survey, r.mode);
    EXPECT_EQ(describe(c), describe(Course{r.kind, r.ending, r.after_count}));
  }
}

TEST(Course, OnlyChainAndCountDamageIsRepaired) {
  for (const Ending e : {Ending::lost_frames, Ending::base_damaged, Ending::overlapped_frames,
                         Ending::wrong_count}) {
    EXPECT_TRUE(repairs_data_damage(e));
  }
  for (const Ending e : {Ending::none, Ending::read_error, Ending::too_large, Ending::bad_header,
                         Ending::too_many_messages, Ending::sync_error}) {
    EXPECT_FALSE(repairs_data_damage(e));
  }
  EXPECT_EQ(index_failure(IndexVerdict::cannot_open), Ending::open_error);
  EXPECT_EQ(index_failure(IndexVerdict::cannot_read), Ending::read_error);
  EXPECT_EQ(index_failure(IndexVerdict::out_of_step), Ending::sync_error);
  EXPECT_EQ(index_failure(IndexVerdict::short_index), Ending::none);
  EXPECT_EQ(index_failure(IndexVerdict::sound), Ending::none);
}

}  // namespace
}  // namespace velmora
