// The engine's entry and the course of one base: read what is on disk,
// decide what to do with it, act. The acts are here; the reading is in
// base_entry.cc, the decision in course.cc, the writing in pair_writer.cc
// and the commit in commit.cc.
#include "squish/engine_state.h"

#include <cstring>
#include <new>

#include "squish/base_entry.h"
#include "squish/base_state.h"
#include "squish/commit.h"
#include "squish/commit_group.h"
#include "squish/course.h"
#include "squish/kept_leftovers.h"
#include "squish/outcome.h"
#include "squish/pair_writer.h"
#include "squish/purge.h"
#include "squish/repair.h"
#include "squish/status_line.h"
#include "text/path.h"

namespace velmora {

namespace {

// The group's slot of the base in hand, or null for a base alone (no
// group, or a base given to process_base).
GroupSlot* slot_in_hand(Engine& e) { return e.group != nullptr ? e.group->current() : nullptr; }

// Ends the line with `ending` and gives the base's outcome by it.
BaseOutcome end_line(StatusLine& line, Ending ending) {
  line.end(ending);
  return outcome_of(ending);
}

// What an act left of the base's course.
enum class Acted {
  ended,  // the line is ended
  again,  // leftovers were put in place: the base is read again
};

// Packs the base and ends its line with the sizes, which the run's totals
// take, or with the failure. In a group (unless the base is to commit
// alone), the base's temporary files are written and its commit waits for
// the group's (its line is ended then).
BaseOutcome pack(Engine& e, BaseState& b, StatusLine& line, bool alone) {
  PairPlan plan;
  plan.index_temp = b.files.index_temp;
  if (GroupSlot* in_hand = slot_in_hand(e); in_hand != nullptr && !alone) {
    GroupSlot& slot = *in_hand;
    if (const Ending failure = write_pair(e.work, b, plan, slot.pair, line);
        failure != Ending::none) {
      return end_line(line, failure);
    }
    slot.waits = true;
    return BaseOutcome::packed;
  }
  PairFiles files(e.host);
  if (const Ending failure = write_and_commit(e.work, b, plan, files, line);
      failure != Ending::none) {
    return end_line(line, failure);
  }
  line.end_packed(files.old_size, files.new_size);
  add_packed(e.totals, files.old_size, files.new_size);
  return BaseOutcome::packed;
}

// Shows what a pack of the base would write, its line and sizes as the
// pack's, which the run's totals take as a pack's, or the failure it would
// meet in the base's own index.
BaseOutcome preview_pack(Engine& e, BaseState& b, StatusLine& line) {
  PairPlan plan;
  PairFiles files(e.host);
  if (const Ending failure = preview_pair(e.work, b, plan, files, line); failure != Ending::none) {
    return end_line(line, failure);
  }
  line.end_packed(files.old_size, files.new_size);
  add_packed(e.totals, files.old_size, files.new_size);
  return BaseOutcome::packed;
}

// Repairs the damaged base, whose verdict `damage` begins the line, and
// ends the line with what was kept, or with the failure; `preview`: only
// says what a repair would keep.
BaseOutcome repair(Engine& e, BaseState& b, StatusLine& line, Ending damage, bool preview) {
  line.repair_begins(damage, e.table.count, b.header.num_msg());
  RepairCounts counts;
  const Ending failure =
      preview ? preview_repair(e.work, b, &counts) : repair_base(e.work, b, &counts);
  if (failure != Ending::none) return end_line(line, failure);
  line.end_repaired(counts.kept, counts.left_out, counts.copies);
  return BaseOutcome::repaired;
}

// Commits the leftovers `data_temp` (null when the data file stays) and
// `index_temp` over the base's files and takes their handles for the base.
// `flush`: they may not be on the disk yet. `index_via`: the index goes
// over the leftover index first.
Ending commit_leftovers(Engine& e, BaseState& b, TempFile* data_temp, TempFile& index_temp,
                        bool flush, const char* index_via) {
  CommitFiles files = commit_files_of(b, data_temp, index_temp);
  files.flush = flush;
  files.index_via = index_via;
  // The only data file renamed over without a question is one that a pack
  // emptied: its leftovers were flushed before that pack cut or renamed
  // anything.
  files.ask_first = flush;
  CommitFiles* one = &files;
  CommitVerdict verdict = CommitVerdict::done;
  commit_pairs(e.host, &one, &verdict, 1);
  if (verdict != CommitVerdict::done) return commit_ending(verdict, files);
  if (data_temp != nullptr) b.data.swap(data_temp->file());
  b.index.swap(index_temp.file());
  return Ending::none;
}

// Puts the leftovers that make an exact pair in place: both, over a data
// file a pack emptied (the index through the rebuilt one's name when the
// rebuilt index is the pair), or the index alone beside the packed data
// file. The leftovers are kept on every failure: they may be the base.
Ending finish_pack(Engine& e, BaseState& b) {
  LeftoverFiles& l = b.leftovers;
  switch (b.survey.leftovers) {
    case Leftovers::pair: return commit_leftovers(e, b, &l.data, l.index, false, nullptr);
    case Leftovers::mended_pair:
      return commit_leftovers(e, b, &l.data, l.mended, false, b.files.index_temp);
    default: return commit_leftovers(e, b, nullptr, l.index, false, nullptr);
  }
}

// Rewrites the base as a pack does with nothing dropped, its index rebuilt
// from the data file and the leftover index (records in step kept, the
// rest made), written under its own name so that the leftover stands
// until the rebuilt one is complete and flushed, and then over the
// leftover and the index in turn.
Ending mend_index(Engine& e, BaseState& b) {
  if (b.files.mended_index[0] == '\0') return Ending::name_too_long;
  TempFile& leftover = b.leftovers.index;
  PairPlan plan;
  plan.records = IndexRecords::leftover;
  plan.records_from = leftover.is_open() ? leftover.handle() : -1;
  plan.index_temp = b.files.mended_index;
  plan.index_via = b.files.index_temp;
  b.kept = e.table.count;
  Progress silent;
  PairFiles files(e.host);
  if (const Ending failure = write_and_commit(e.work, b, plan, files, silent);
      failure != Ending::none) {
    return failure;
  }
  b.data.swap(files.data_temp.file());
  b.index.swap(files.index_temp.file());
  return Ending::none;
}

// Acts on a course that puts leftovers in place: on success the line says
// so and the base is read again.
Acted finish(Engine& e, BaseState& b, StatusLine& line, CourseKind kind, BaseOutcome* outcome) {
  LeftoverFiles& l = b.leftovers;
  Ending ending = Ending::none;
  switch (kind) {
    case CourseKind::finish_pack: ending = finish_pack(e, b); break;
    case CourseKind::mend_index: ending = mend_index(e, b); break;
    default:
      // A repair's leftovers may be stopped before their flush; the data
      // file they replace is kept aside, so a writer that waits may be
      // cut off it.
      ending = commit_leftovers(e, b, &l.data, l.index, true, nullptr);
      break;
  }
  if (ending != Ending::none) {
    *outcome = end_line(line, ending);
    return Acted::ended;
  }
  line.interrupted_finished();
  return Acted::again;
}

// Keeps the leftovers aside as a base of their own; the line names what
// was kept. Ending::none, or the failure that ends the line.
Ending keep_aside(Engine& e, BaseState& b, StatusLine& line) {
  KeptPair kept;
  const Ending failure = keep_leftovers(e.host, b.files, &kept);
  if (kept.data_kept) {
    line.leftovers_kept(kept.data + directory_length(kept.data),
                        kept.index_kept ? kept.index + directory_length(kept.index) : nullptr);
  }
  return failure;
}

// Sets aside the leftovers as the course says, before the rest of it:
// deleted, kept as a base of their own, or, in a check, told of.
// Ending::none, or the failure that ends the line.
Ending set_aside(Engine& e, BaseState& b, StatusLine& line, Aside aside) {
  switch (aside) {
    case Aside::none: break;
    case Aside::drop: drop_leftovers(e.host, b.files); break;
    case Aside::tell: line.leftovers_to_keep(); break;
    case Aside::keep: return keep_aside(e, b, line);
  }
  return Ending::none;
}

// Runs purge selection (marking the messages to drop, listing each
// decision when the run lists them).
void select(Engine& e, BaseState& b, const PurgeLimits& limits, StatusLine& line) {
  const PurgeRun run{e.options.check_only, e.options.list_messages};
  (void)select_for_purge(e.table, b, limits, run, line);
}

// Acts on the base's own course, once its leftovers are set aside.
Acted act_on_base(Engine& e, BaseState& b, StatusLine& line, const Course& course,
                  const PurgeLimits& limits, BaseOutcome* outcome) {
  if (course.after_count) line.loaded(Ending::none, e.table.count, b.header.num_msg());
  switch (course.kind) {
    case CourseKind::verdict:
      if (b.survey.header != Ending::none) {
        *outcome = end_line(line, b.survey.header);
      } else {
        line.loaded(b.survey.data, e.table.count, b.header.num_msg());
        *outcome = outcome_of(b.survey.data);
      }
      return Acted::ended;
    case CourseKind::end: *outcome = end_line(line, course.ending); return Acted::ended;
    case CourseKind::keep:
      select(e, b, limits, line);
      *outcome = end_line(line, course.ending);
      return Acted::ended;
    case CourseKind::pack:
      select(e, b, limits, line);
      // A base beside kept leftovers counts as broken whatever its pack
      // gives: it commits alone, so that its outcome is had at once.
      *outcome = pack(e, b, line, course.aside == Aside::keep);
      return Acted::ended;
    case CourseKind::preview_pack:
      select(e, b, limits, line);
      *outcome = preview_pack(e, b, line);
      return Acted::ended;
    case CourseKind::repair:
    case CourseKind::preview_repair:
      *outcome = repair(e, b, line, course.ending, course.kind == CourseKind::preview_repair);
      return Acted::ended;
    case CourseKind::unrepaired:
      line.repair_begins(course.ending, e.table.count, b.header.num_msg());
      *outcome = end_line(line, Ending::not_owner);
      return Acted::ended;
    case CourseKind::finish_pack:
    case CourseKind::mend_index:
    case CourseKind::finish_repair: return finish(e, b, line, course.kind, outcome);
  }
  return Acted::ended;
}

// Acts on the base's course: its leftovers set aside first where it says
// so. A base beside leftovers that may hold mail counts as broken, so that
// the night's report tells of them.
Acted act(Engine& e, BaseState& b, StatusLine& line, const Course& course,
          const PurgeLimits& limits, BaseOutcome* outcome) {
  if (const Ending failure = set_aside(e, b, line, course.aside); failure != Ending::none) {
    *outcome = end_line(line, failure);
    return Acted::ended;
  }
  const Acted acted = act_on_base(e, b, line, course, limits, outcome);
  if (course.aside == Aside::keep || course.aside == Aside::tell) *outcome = BaseOutcome::broken;
  return acted;
}

// The course of a base once its files are open: read, decide, act; again
// after leftovers were put in place, which happens once at most.
BaseOutcome run_base(Engine& e, BaseState& b, StatusLine& line, const PurgeLimits& limits,
                     bool case_twin) {
  ReadingMode reading;
  reading.check_only = e.options.check_only;
  reading.dry_run = e.options.dry_run;
  reading.repair = e.options.repair;
  reading.case_twin = case_twin;
  reading.limits = limits;
  const RunMode mode{e.options.check_only, e.options.repair, e.options.dry_run};
  for (;;) {
    read_base(e.work, b, reading, line);
    BaseOutcome outcome = BaseOutcome::broken;
    if (act(e, b, line, decide(b.survey, mode), limits, &outcome) == Acted::ended) {
      return outcome;
    }
    b.leftovers.close();
    reading.leftovers = false;
  }
}

}  // namespace

Engine* make_engine(Host& host, const EngineOptions& options, IoBuffers& buffers,
                    PackTotals& totals) {
  void* engine_block = host.allocate(sizeof(Engine));
  if (engine_block == nullptr) return nullptr;
  Engine* engine = new (engine_block) Engine(host, options, buffers, totals);
  if (!reserve_frames(host, engine->table, kInitialFrames)) {
    engine->~Engine();
    host.release(engine_block);
    return nullptr;
  }
  // Without the limit, or the memory, of a group, every base commits alone.
  uint64_t files = 0;
  if (options.group_commit && !options.check_only && !options.dry_run &&
      host.open_file_limit(&files) == HostStatus::ok) {
    if (const size_t bases = CommitGroup::bases_for(files); bases != 0) {
      engine->group = CommitGroup::make(host, options.quiet, totals, bases);
    }
  }
  return engine;
}

void destroy_engine(Host& host, Engine* engine) {
  if (engine == nullptr) return;
  CommitGroup::destroy(host, engine->group);
  release_frame_table(host, engine->table);
  engine->~Engine();
  host.release(engine);
}

namespace {

// The front room: the base's name, its files opened, then its course, in
// `base` and on `line`.
BaseOutcome enter(Engine& e, BaseState& base, StatusLine& line, const BaseName& given,
                  const PurgeLimits& limits, bool case_twin) {
  const DisplayName shown = display_name_of(given.listed);
  line.begin(given.listed + shown.name_at, shown.name_length);

  char* const path = given.data_file;
  if (std::strlen(path) >= kPathCapacity) {
    // Longer than any path the system takes: no later run opens it either.
    return end_line(line, Ending::name_too_long);
  }
  if (slot_in_hand(e) != nullptr) e.group->before_open(path);
  base.files.path = path;
  base.files.extension_at = display_name_of(path).extension_at;
  // A check shares the base with other checkers; a dry run opens it as a
  // reader does, holding no tosser back.
  const Claim claim = e.options.check_only ? Claim::shared
                      : e.options.dry_run  ? Claim::none
                                           : Claim::exclusive;
  if (const Ending refused = open_base(e.host, base, claim); refused != Ending::none) {
    return end_line(line, refused);
  }
  return run_base(e, base, line, limits, case_twin);
}

}  // namespace

BaseOutcome process_base(Engine& e, const BaseName& name, const PurgeLimits& limits,
                         bool case_twin) {
  // A base alone commits at once: the bases that wait in a group commit
  // first, so that none of their leases holds this base's open back.
  finish_group(e);
  StatusLine line(e.host, e.options.quiet);
  BaseState base(e.host);
  return enter(e, base, line, name, limits, case_twin);
}

void enter_base(Engine& e, const BaseName& name, const PurgeLimits& limits, bool case_twin,
                BaseEndSink& sink) {
  if (e.group == nullptr) {
    sink.base_ended(name.data_file, process_base(e, name, limits, case_twin));
    return;
  }
  CommitGroup& group = *e.group;
  group.set_sink(sink);
  GroupSlot& slot = group.take();
  const BaseOutcome outcome = enter(e, slot.base, slot.line, name, limits, case_twin);
  if (slot.waits) {
    group.wait(name.data_file);
  } else {
    group.drop(name.data_file, outcome);
  }
}

void finish_group(Engine& e) {
  if (e.group != nullptr) e.group->finish();
}

}  // namespace velmora
