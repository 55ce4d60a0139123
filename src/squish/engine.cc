// The engine's entry: the engine made and given back, and the course of
// one base from its display name to the end of its status line.
#include "squish/engine.h"

#include <cstring>
#include <new>

#include "squish/base_entry.h"
#include "squish/base_state.h"
#include "squish/index_check.h"
#include "squish/pack_base.h"
#include "squish/purge.h"
#include "squish/recovery.h"
#include "squish/status_text.h"
#include "text/base_names.h"

namespace velmora {

namespace {

// Columns the name fills on the status line; a longer name is printed whole.
constexpr size_t kNameColumns = 12;

// Ends the line of a case twin beside temporary files: they may be what a
// stopped pack of either twin left, the only copy of its messages, and no
// run may put them in place or delete them while the twins share them.
BaseOutcome leave_to_a_person(Host& host) {
  console_write(host, kInterruptedNeedsPersonText);
  return BaseOutcome::broken;
}

// The outcome of a base whose interrupted pack was not finished: a writer
// that went first leaves it for the next run, like a base another program
// holds; anything else is broken.
BaseOutcome outcome_of(Recovery recovery) {
  return recovery == Recovery::held ? BaseOutcome::not_opened : BaseOutcome::broken;
}

// The course of a base once its files are open.
BaseOutcome run_base(Engine& e, BaseState& b, int32_t skip, int32_t max, uint32_t days,
                     bool case_twin) {
  Host& host = e.host;
  // A case twin shares its temporary names with its twin: a packing run
  // writes, renames and deletes nothing for it.
  const bool twin_held = case_twin && !e.options.check_only;
  // Temporary files of an earlier pack are looked for only where they may
  // put the base right: beside a data file that is empty, or whose index
  // does not make an exact pair with it. An interrupted pack is finished
  // once at most.
  bool may_finish = true;
  for (;;) {
    if (const char* failure = read_header(host, b, b.data_handle())) {
      FileInfo info;
      if (may_finish && host.file_info(b.data_handle(), &info) == HostStatus::ok &&
          info.size == 0 && has_leftovers(e, b)) {
        // Emptied by a pack that was stopped before its renames.
        may_finish = false;
        if (twin_held) return leave_to_a_person(host);
        const Recovery recovery = finish_interrupted_pack(e, b, OwnPair::emptied);
        if (recovery == Recovery::finished) continue;
        if (recovery != Recovery::stale) return outcome_of(recovery);
      }
      console_write(host, failure);
      return BaseOutcome::broken;
    }
    if (load_frames(e, b, b.data_handle(), true) == Step::ended) return BaseOutcome::broken;

    // The index tests, as a check runs them (nothing dropped yet).
    IndexVerdict verdict = test_index(e, b, b.index_handle());
    if (may_finish && may_be_interrupted(e, b, verdict) && has_leftovers(e, b)) {
      may_finish = false;
      if (twin_held) return leave_to_a_person(host);
      const bool fails = verdict != IndexVerdict::sound && verdict != IndexVerdict::short_index;
      const Recovery recovery =
          finish_interrupted_pack(e, b, fails ? OwnPair::index_fails : OwnPair::not_exact);
      if (recovery == Recovery::finished) continue;
      if (recovery != Recovery::stale) return outcome_of(recovery);
      // Stale leftovers: the base goes on as it stands.
      verdict = test_index(e, b, b.index_handle());
    }
    if (twin_held) {
      console_write(host, kCaseTwinText);
      return BaseOutcome::broken;
    }

    if (select_for_purge(e, b, skip, max, days) == PurgeDecision::rewrite) return pack_base(e, b);
    if (verdict != IndexVerdict::sound && verdict != IndexVerdict::short_index) {
      console_write(host, index_failure_text(verdict));
      return BaseOutcome::broken;
    }
    // An index that lacks records hides those messages from the tossers
    // and readers; a pack makes them.
    if (verdict == IndexVerdict::short_index && !e.options.check_only) return pack_base(e, b);
    console_write(host, kOkText);
    return BaseOutcome::unchanged;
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
  return engine;
}

void destroy_engine(Host& host, Engine* engine) {
  if (engine == nullptr) return;
  release_frame_table(host, engine->table);
  engine->~Engine();
  host.release(engine);
}

BaseOutcome process_base(Engine& e, char* path, int32_t skip, int32_t max, uint32_t days,
                         bool case_twin) {
  Host& host = e.host;
  const DisplayName name = display_name_of(path);
  // A control character in the name is shown as '?', so that the line
  // stays one line and the terminal gets no command from a file name.
  host.write_console("[", 1);
  console_write_name(host, path + name.name_at, name.name_length);
  console_print(host, "%*s] ", name.name_length < kNameColumns
                                   ? static_cast<int>(kNameColumns - name.name_length)
                                   : 0,
                "");

  if (name.extension_at + sizeof kDataExtension > kPathCapacity) {
    // Longer than any path the system takes: no later run opens it either.
    console_write(host, kOpenErrorText);
    return BaseOutcome::broken;
  }
  // The name with its ending as written, or with the usual lower-case one
  // when it had none.
  const bool had_ending = name.extension_at != std::strlen(path);
  char spelled[kPathCapacity];
  std::memcpy(spelled, path, name.extension_at);
  std::strcpy(spelled + name.extension_at,
              had_ending ? path + name.extension_at : kDataExtensionHint);
  std::strcpy(path + name.extension_at, kDataExtension);

  // Use the name under which the data file actually stands; it differs at
  // most in letter case, so it fits where the path is. The name as given
  // is tried first: with its ending it is the name a directory search
  // found, or the one a sysop typed; without one it is the name with
  // ".SqD" added, and the usual ending comes only when no file is spelled
  // exactly so. The two differ only in the case of their ending.
  const char* first = had_ending ? spelled : path;
  const char* second = had_ending ? path : spelled;
  char found[kPathCapacity];
  if (HostStatus status = host.resolve_name(first, second, found); status != HostStatus::ok) {
    return data_file_refused(host, status);
  }
  std::strcpy(path, found);

  BaseState base(host);
  base.path = path;
  base.extension_at = name.extension_at;
  BaseOutcome outcome = BaseOutcome::not_opened;
  if (open_base(e, base, &outcome)) outcome = run_base(e, base, skip, max, days, case_twin);
  return outcome;
}

}  // namespace velmora
