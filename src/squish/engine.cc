// The engine's entry: the engine made and given back, and the course of
// one base from its display name to the end of its status line.
#include "squish/engine_state.h"

#include <cstring>
#include <new>

#include "squish/base_entry.h"
#include "squish/base_state.h"
#include "squish/commit_group.h"
#include "squish/index_check.h"
#include "squish/pack_base.h"
#include "squish/purge.h"
#include "squish/recovery.h"
#include "squish/repair.h"
#include "squish/status_line.h"

namespace velmora {

namespace {

// Ends the line with `ending` and gives the base's outcome by it.
BaseOutcome end_line(StatusLine& line, Ending ending) {
  line.end(ending);
  return outcome_of(ending);
}

// Packs the base and ends its line with the sizes, which the run's totals
// take, or with the failure. In a group, the base's temporary files are
// written and its commit waits for the group's (its line is ended then).
BaseOutcome pack(Engine& e, BaseState& b, StatusLine& line) {
  if (e.group != nullptr) {
    GroupSlot& slot = *e.group->current();
    if (const Ending failure = write_pack(e, b, slot.pack, &slot.sizes); failure != Ending::none) {
      return end_line(line, failure);
    }
    slot.waits = true;
    return BaseOutcome::packed;
  }
  PackSizes sizes;
  if (const Ending failure = pack_base(e, b, line, &sizes); failure != Ending::none) {
    return end_line(line, failure);
  }
  line.end_packed(sizes.old_size, sizes.new_size);
  add_packed(e.totals, sizes);
  return BaseOutcome::packed;
}

// Repairs the damaged base, whose verdict `damage` begins the line, and
// ends the line with what was kept, or with the failure.
BaseOutcome repair(Engine& e, BaseState& b, StatusLine& line, Ending damage) {
  line.repair_begins(damage, e.frames->count, b.header.num_msg());
  RepairCounts counts;
  if (const Ending failure = repair_base(e, b, &counts); failure != Ending::none) {
    return end_line(line, failure);
  }
  line.end_repaired(counts.kept, counts.left_out);
  return BaseOutcome::repaired;
}

// What finishing an interrupted pack beside the base means for its course.
enum class Course {
  again,  // the leftovers are in place: the base starts again
  stale,  // they put nothing right: the base goes on as it stands
  ended,  // the line is ended
};

// Finishes an interrupted pack beside the base, whose own pair is `own`. A
// case twin beside temporary files is left to a person: they may be what a
// stopped pack of either twin left, the only copy of its messages, and no
// run may put them in place or delete them while the twins share them.
Course finish_beside(Engine& e, BaseState& b, StatusLine& line, OwnPair own, bool twin_held,
                     BaseOutcome* outcome) {
  if (twin_held) {
    *outcome = end_line(line, Ending::needs_a_person);
    return Course::ended;
  }
  Ending why = Ending::none;
  switch (finish_interrupted_pack(e, b, own, &why)) {
    case Recovery::finished: line.interrupted_finished(); return Course::again;
    case Recovery::stale: return Course::stale;
    case Recovery::ended:
    case Recovery::held: break;
  }
  *outcome = end_line(line, why);
  return Course::ended;
}

// The course of a base once its files are open.
BaseOutcome run_base(Engine& e, BaseState& b, StatusLine& line, const PurgeLimits& limits,
                     bool case_twin) {
  Host& host = e.host;
  // A case twin shares its temporary names with its twin: a packing run
  // writes, renames and deletes nothing for it.
  const bool twin_held = case_twin && !e.options.check_only;
  // A damaged base is repaired only in a packing run that asks for it, and
  // never a case twin: the repair writes the temporary files they share.
  const bool repairing = e.options.repair && !e.options.check_only && !case_twin;
  // Temporary files of an earlier pack are looked for only where they may
  // put the base right: beside a data file that is empty, or whose index
  // does not make an exact pair with it. An interrupted pack is finished
  // once at most.
  bool may_finish = true;
  BaseOutcome outcome = BaseOutcome::broken;
  for (;;) {
    if (const Ending failure = read_header(host, b, b.data_handle()); failure != Ending::none) {
      FileInfo info;
      const bool emptied = may_finish && host.file_info(b.data_handle(), &info) == HostStatus::ok &&
                           info.size == 0;
      // A repair of a base without an index of its own that was stopped
      // after the cut left the new index under the name it makes.
      if (emptied && b.index_find != IndexFind::found) (void)name_new_index(b);
      if (emptied && has_leftovers(e, b)) {
        // Emptied by a pack that was stopped before its renames.
        may_finish = false;
        const Course course = finish_beside(e, b, line, OwnPair::emptied, twin_held, &outcome);
        if (course == Course::again) continue;
        if (course == Course::ended) return outcome;
      }
      return end_line(line, failure);
    }
    const Ending loaded = load_frames(e, b, b.data_handle(), line);
    if (repairs_data_damage(loaded) && !case_twin) {
      // Leftovers beside a damaged data file are a stopped repair, or
      // something a repair must not write over; a repair of a base without
      // an index of its own makes the new one under the name it gives it.
      if (b.index_find != IndexFind::found) (void)name_new_index(b);
      if (may_finish && has_leftovers(e, b)) {
        may_finish = false;
        Ending why = Ending::none;
        const Recovery recovery = finish_interrupted_repair(e, b, &why);
        if (recovery == Recovery::finished) {
          line.interrupted_finished();
          continue;
        }
        if (recovery != Recovery::stale) return end_line(line, why);
      }
      if (repairing) return repair(e, b, line, loaded);
    }
    line.loaded(loaded, e.frames->count, b.header.num_msg());
    if (loaded != Ending::none) return BaseOutcome::broken;

    // The index tests, as a check runs them (nothing dropped yet).
    IndexVerdict verdict = test_index(e, b, b.index_handle());
    if (may_finish && may_be_interrupted(e, b, verdict) && has_leftovers(e, b)) {
      may_finish = false;
      const bool fails = verdict != IndexVerdict::sound && verdict != IndexVerdict::short_index;
      const OwnPair own = fails ? OwnPair::index_fails : OwnPair::not_exact;
      const Course course = finish_beside(e, b, line, own, twin_held, &outcome);
      if (course == Course::again) continue;
      if (course == Course::ended) return outcome;
      // Stale leftovers: the base goes on as it stands.
      verdict = test_index(e, b, b.index_handle());
    }
    if (twin_held) return end_line(line, Ending::case_twin);
    if (repairing && repairs_index_damage(e, b, verdict)) {
      // A repair of a base without an index that stopped between its
      // renames leaves the new index alone beside the repaired data file.
      if (may_finish && verdict == IndexVerdict::cannot_open && name_new_index(b) &&
          !has_leftover(e, b.data_temp_path) && has_leftover(e, b.index_temp_path)) {
        may_finish = false;
        const Course course =
            finish_beside(e, b, line, OwnPair::index_fails, twin_held, &outcome);
        if (course == Course::again) continue;
        if (course == Course::ended) return outcome;
      }
      return repair(e, b, line, index_failure(verdict));
    }

    if (select_for_purge(e, b, limits, line) == PurgeDecision::rewrite) {
      return pack(e, b, line);
    }
    if (const Ending failure = index_failure(verdict); failure != Ending::none) {
      return end_line(line, failure);
    }
    // An index that lacks records hides those messages from the tossers
    // and readers; a pack makes them.
    if (verdict == IndexVerdict::short_index && !e.options.check_only) return pack(e, b, line);
    return end_line(line, Ending::ok);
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
  if (options.group_commit && !options.check_only && host.open_file_limit(&files) == HostStatus::ok) {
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
    return end_line(line, Ending::open_error);
  }
  if (e.group != nullptr) e.group->before_open(path);
  base.path = path;
  base.extension_at = display_name_of(path).extension_at;
  if (const Ending refused = open_base(e, base); refused != Ending::none) {
    return end_line(line, refused);
  }
  return run_base(e, base, line, limits, case_twin);
}

}  // namespace

BaseOutcome process_base(Engine& e, const BaseName& name, const PurgeLimits& limits,
                         bool case_twin) {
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
