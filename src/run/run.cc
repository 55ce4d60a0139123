#include "run/run.h"

#include <cstring>

#include "config/config_reader.h"
#include "config/fidoconfig_reader.h"
#include "run/base_list.h"
#include "run/damage_log.h"
#include "run/options.h"
#include "run/run_types.h"
#include "squish/engine.h"
#include "squish/io_buffers.h"
#include "version.h"

namespace velmora {

namespace {

constexpr int kEscape = 27;

constexpr const char kBanner[] =
    "Velmora for OS/2 -- Fast Squish Message Base Pack Utility -- Version 1.7\n"
    "Checks and packs Squish message bases; Linux edition " VELMORA_VERSION "\n"
    "\n";

// All that --version prints, for scripts that read it.
constexpr const char kVersionLine[] = "velmora " VELMORA_VERSION "\n";

// The TZ of the caller's environment, kept to be put back at the end.
struct SavedZone {
  char* value = nullptr;  // null: TZ was not set, or no memory for the copy
};

SavedZone set_run_zone(Host& host) {
  SavedZone saved;
  if (const char* tz = host.get_env("TZ"); tz != nullptr) {
    size_t n = std::strlen(tz) + 1;
    saved.value = static_cast<char*>(host.allocate(n));
    if (saved.value != nullptr) std::memcpy(saved.value, tz, n);
  }
  (void)host.set_env("TZ", "GMT0");
  host.reread_time_zone();
  return saved;
}

void restore_zone(Host& host, const SavedZone& saved) {
  if (saved.value != nullptr) {
    (void)host.set_env("TZ", saved.value);
  } else {
    host.unset_env("TZ");
  }
}

// Walks the list once; stops before a base on Escape or a stop signal.
// Returns how many bases the walk did not reach.
uint32_t run_bases(Host& host, Engine& engine, const BaseList& list, RunTotals& totals,
                   DamagedBaseLog& log) {
  BaseNode* node = list.head;
  for (; node != nullptr; node = node->next) {
    if (host.stop_requested()) break;
    if (host.poll_key() == kEscape) break;
    BaseOutcome outcome = process_base(engine, node->path, node->skip, node->max, node->days);
    if (outcome == BaseOutcome::packed) {
      ++totals.packed_count;
    } else if (outcome == BaseOutcome::broken) {
      ++totals.broken_count;
      log_damaged_base(host, log, node->path);
    }
  }
  uint32_t not_reached = 0;
  for (; node != nullptr; node = node->next) ++not_reached;
  return not_reached;
}

void print_summary(Host& host, const RunTotals& totals, uint32_t not_reached) {
  console_print(host, "\n");
  if (totals.packed_count != 0) {
    const PackTotals& bytes = totals.bytes;
    const int64_t percent = bytes.old_bytes > 0 ? bytes.disposed_bytes * 100 / bytes.old_bytes : 0;
    console_print(host, "%u base%s packed, %lldK disposed (%lld%%)\n", totals.packed_count,
                  totals.packed_count == 1 ? "" : "s",
                  static_cast<long long>(bytes.disposed_bytes >> 10),
                  static_cast<long long>(percent));
  }
  if (totals.broken_count != 0) {
    console_print(host, "%u broken base%s\n", totals.broken_count,
                  totals.broken_count == 1 ? "" : "s");
  }
  // A walk stopped early says so, so that a batch job's log shows that the
  // work is unfinished; the exit code stays the one the counts give.
  if (not_reached != 0) {
    console_print(host, "%u base%s not reached\n", not_reached, not_reached == 1 ? "" : "s");
  }
}

// The exit code of a configuration that could not be read whole.
int exit_code_of(ConfigStatus status) {
  return status == ConfigStatus::long_line ? kExitLongLine : kExitMemory;
}

// Builds the list from the names; returns 0 or the exit code to end with.
int build_list(Host& host, RunOptions& options, IoBuffers& buffers, BaseList& list, int argc,
               char** argv, int first_name) {
  // A configuration is read through the read buffer and the first write
  // buffer, which is never given back.
  const ConfigBuffers text{reinterpret_cast<char*>(buffers.read_buffer),
                           reinterpret_cast<char*>(buffers.write_buffers[0]), kBufferSize};
  ListedAreas areas(host, list, buffers);
  if (options.fidoconfig != nullptr) {
    // Every name is an area pattern; the limits are each area's own.
    const ConfigStatus status =
        read_fidoconfig_file(host, text, areas, fidoconfig_name(host, options.fidoconfig),
                             argv + first_name, argc - first_name);
    if (status != ConfigStatus::ok) return exit_code_of(status);
    list.head = sort_bases(list.head, options.by_size);
    options.engine.use_base_values = false;
    return 0;
  }
  if (options.area_list_dialect || names_config_file(argv[first_name])) {
    const ConfigStatus status =
        read_config_file(host, text, areas, argv[first_name], options.area_list_dialect,
                         argv + first_name + 1, argc - first_name - 1);
    if (status != ConfigStatus::ok) return exit_code_of(status);
    list.head = sort_bases(list.head, options.by_size);
    if (!options.area_list_dialect) options.engine.use_base_values = false;
    return 0;
  }
  for (int i = first_name; i < argc; ++i) {
    if (expand_data_file_name(host, options, list, buffers, argv[i])) {
      console_print(host, "Low memory\n");
      return kExitMemory;
    }
  }
  list.head = sort_bases(list.head, options.by_size);
  if (options.days != 0 || options.skip != 0 || options.max != 0) {
    options.engine.use_base_values = false;
  }
  return 0;
}

// What the run took: it lives until the end and is given back then.
struct RunMemory {
  IoBuffers buffers;
  Engine* engine = nullptr;
  BaseList list;
  SavedZone zone;
};

void release_all(Host& host, RunMemory& memory) {
  for (BaseNode* node = memory.list.head; node != nullptr;) {
    BaseNode* next = node->next;
    host.release(node);
    node = next;
  }
  host.release(memory.list.read_files.more);
  memory.list = BaseList{};
  destroy_engine(host, memory.engine);
  memory.engine = nullptr;
  release_buffers(host, memory.buffers);
  host.release(memory.zone.value);
  memory.zone.value = nullptr;
}

int finish(Host& host, RunMemory& memory, int code) {
  host.end_keyboard();
  host.flush_console();
  release_all(host, memory);
  // A run that a signal stopped ends by that signal, now that the terminal,
  // TZ and the output are put back: the caller (a shell, cron, systemd,
  // timeout) learns that the work is unfinished. Escape keeps the code.
  if (const int number = host.stop_signal(); number != 0) host.end_by_signal(number);
  return code;
}

// Walks the list with the run's time zone and keyboard, logs the broken
// bases, prints the summary and puts the zone back. Returns the exit code
// the counts give.
int walk_list(Host& host, RunMemory& memory, const RunOptions& options, RunTotals& totals) {
  // From here on the run changes the environment and the terminal; a
  // signal only asks the walk to stop, so both are always put back.
  memory.zone = set_run_zone(host);
  host.begin_keyboard();

  DamagedBaseLog log;
  log.log_path = options.log_path;
  log.bases = &memory.list;
  const uint32_t not_reached = run_bases(host, *memory.engine, memory.list, totals, log);
  close_damaged_base_log(host, log);
  print_summary(host, totals, not_reached);
  restore_zone(host, memory.zone);

  if (totals.broken_count != 0) return kExitBroken;
  if (totals.packed_count != 0) return kExitPacked;
  return kExitNothing;
}

}  // namespace

int real_main(Host& host, int argc, char** argv) {
  // From the very start a signal only asks the run to stop, and a write
  // past a limit or to a closed pipe fails instead of ending the process:
  // no signal can end the run between its clean-ups.
  host.defer_signals();

  RunMemory memory;
  const InfoRequest info = info_request(argc, argv);
  if (info == InfoRequest::version) {
    host.write_console(kVersionLine, sizeof kVersionLine - 1);
    return finish(host, memory, kExitInfo);
  }

  if (info == InfoRequest::help) {
    host.write_console(kHelpText, sizeof kHelpText - 1);
    return finish(host, memory, kExitInfo);
  }

  host.write_console(kBanner, sizeof kBanner - 1);

  RunOptions options;
  const int first_name = parse_options(argc, argv, options);
  if (first_name < 0) {
    console_print(host, "Illegal key\n");
    return finish(host, memory, kExitUsage);
  }
  if (first_name >= argc && options.fidoconfig == nullptr) {
    host.write_console(kUsageText, sizeof kUsageText - 1);
    return finish(host, memory, kExitUsage);
  }

  RunTotals totals;
  if (take_buffers(host, memory.buffers)) {
    memory.engine = make_engine(host, options.engine, memory.buffers, totals.bytes);
  }
  if (memory.engine == nullptr) {
    console_print(host, " - low\n");
    return finish(host, memory, kExitMemory);
  }
  console_print(host, "\n\n");

  if (int code = build_list(host, options, memory.buffers, memory.list, argc, argv, first_name);
      code != 0) {
    return finish(host, memory, code);
  }

  return finish(host, memory, walk_list(host, memory, options, totals));
}

}  // namespace velmora
