#include "run/run.h"

#include <cstring>

#include "config/config_reader.h"
#include "config/fidoconfig_reader.h"
#include "run/base_list.h"
#include "run/case_twins.h"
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

// Counts each base's outcome and logs the broken ones, as the engine
// tells of them.
class OutcomeCounter final : public BaseEndSink {
 public:
  OutcomeCounter(Host& host, RunTotals& totals, DamagedBaseLog& log)
      : host_(host), totals_(totals), log_(log) {}
  void base_ended(char* path, BaseOutcome outcome) override {
    if (outcome == BaseOutcome::packed) {
      ++totals_.packed_count;
    } else if (outcome == BaseOutcome::repaired) {
      // Sound now: a later job must not restore it from the log.
      ++totals_.repaired_count;
    } else if (outcome == BaseOutcome::broken) {
      ++totals_.broken_count;
      log_damaged_base(host_, log_, path);
    }
  }

 private:
  Host& host_;
  RunTotals& totals_;
  DamagedBaseLog& log_;
};

// Walks the list once; stops before a base on Escape or a stop signal,
// once the commits of the bases that wait for them are made. Returns how
// many bases the walk did not reach.
uint32_t run_bases(Host& host, Engine& engine, const BaseList& list, RunTotals& totals,
                   DamagedBaseLog& log) {
  OutcomeCounter counter(host, totals, log);
  BaseNode* node = list.head;
  for (; node != nullptr; node = node->next) {
    if (host.stop_requested()) break;
    if (host.poll_key() == kEscape) break;
    PurgeLimits limits = node->limits;
    limits.from_header = list.limits_from_header;
    enter_base(engine, BaseName{node->path, node->data_file}, limits, node->case_twin, counter);
  }
  finish_group(engine);
  uint32_t not_reached = 0;
  for (; node != nullptr; node = node->next) ++not_reached;
  return not_reached;
}

void print_summary(Host& host, const RunTotals& totals, uint32_t not_reached, bool dry_run) {
  console_print(host, "\n");
  if (totals.packed_count != 0) {
    const PackTotals& bytes = totals.bytes;
    const int64_t percent = bytes.old_bytes > 0 ? bytes.disposed_bytes * 100 / bytes.old_bytes : 0;
    console_print(host, "%u base%s packed, %lldK disposed (%lld%%)\n", totals.packed_count,
                  totals.packed_count == 1 ? "" : "s",
                  static_cast<long long>(bytes.disposed_bytes >> 10),
                  static_cast<long long>(percent));
  }
  if (totals.repaired_count != 0) {
    console_print(host, "%u base%s repaired\n", totals.repaired_count,
                  totals.repaired_count == 1 ? "" : "s");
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
  // The counts of a dry run are those the pack would give; nothing was
  // written.
  if (dry_run) console_print(host, "dry run: nothing was changed\n");
}

// The exit code of a configuration that could not be read whole.
int exit_code_of(ConfigStatus status) {
  return status == ConfigStatus::long_line ? kExitLongLine : kExitMemory;
}

// The area-name patterns of a configuration run, in one block of memory:
// copies of the words, which the reader upper-cases and matches, and a mark
// per word, which it sets when the word selects an area. The words of the
// command line stay as typed, to name a pattern that selected nothing.
struct PatternCopies {
  char** words = nullptr;
  bool* matched = nullptr;
  void* block = nullptr;  // null when there is no pattern
};

// Copies the `count` words at `typed`. Memory that cannot be had costs a
// write buffer, as a node does; false, after "low memory\n", when none is
// left to give.
bool copy_patterns(Host& host, IoBuffers& buffers, char** typed, int count,
                   PatternCopies& copies) {
  if (count <= 0) return true;
  const size_t words = static_cast<size_t>(count);
  size_t size = words * (sizeof(char*) + sizeof(bool));
  for (size_t i = 0; i < words; ++i) size += std::strlen(typed[i]) + 1;
  void* block = host.allocate(size);
  if (block == nullptr && give_back_write_buffer(host, buffers)) block = host.allocate(size);
  if (block == nullptr) {
    console_print(host, "low memory\n");
    return false;
  }
  copies.block = block;
  copies.words = static_cast<char**>(block);
  copies.matched = reinterpret_cast<bool*>(copies.words + words);
  char* text = reinterpret_cast<char*>(copies.matched + words);
  for (size_t i = 0; i < words; ++i) {
    const size_t length = std::strlen(typed[i]) + 1;
    std::memcpy(text, typed[i], length);
    copies.words[i] = text;
    copies.matched[i] = false;
    text += length;
  }
  return true;
}

// Reads the configuration `file` through `read`, given the buffers, the
// sink and the copies of the `count` pattern words at `typed`. A file that
// names no area the run can take at all ends the run with "%s: no Squish
// area\n": cron must not read it as "all sound". Else, once the whole file
// is read, "%s not found\n" names each pattern, as typed, that selected no
// area, and counts it. Returns 0 or the exit code to end with.
template <typename Read>
int read_configuration(Host& host, IoBuffers& buffers, BaseList& list, const char* file,
                       char** typed, int count, Read read) {
  PatternCopies copies;
  if (!copy_patterns(host, buffers, typed, count, copies)) return kExitMemory;
  // A configuration is read through the read buffer and the first write
  // buffer, which is never given back.
  const ConfigBuffers text{reinterpret_cast<char*>(buffers.read_buffer),
                           reinterpret_cast<char*>(buffers.write_buffers[0]), kBufferSize,
                           copies.matched};
  ListedAreas areas(host, list, buffers);
  const ConfigStatus status = read(text, areas, copies.words);
  if (status == ConfigStatus::ok && !areas.named_any()) {
    console_print_names(host, "%s: no Squish area\n", file);
    host.release(copies.block);
    return kExitNoArea;
  }
  if (status == ConfigStatus::ok) {
    for (int i = 0; i < count; ++i) {
      if (copies.matched[i]) continue;
      console_print_names(host, "%s not found\n", typed[i]);
      ++list.not_found;
    }
  }
  host.release(copies.block);
  if (status != ConfigStatus::ok) return exit_code_of(status);
  list.from_configuration = true;
  return 0;
}

// Builds the list from the names; returns 0 or the exit code to end with.
int build_list(Host& host, RunOptions& options, IoBuffers& buffers, BaseList& list, int argc,
               char** argv, int first_name) {
  if (options.fidoconfig != nullptr) {
    // Every name is an area pattern; the limits are each area's own.
    const char* name = fidoconfig_name(host, options.fidoconfig);
    const int code = read_configuration(
        host, buffers, list, name, argv + first_name, argc - first_name,
        [&](const ConfigBuffers& text, AreaSink& areas, char** patterns) {
          return read_fidoconfig_file(host, text, areas, name, patterns, argc - first_name);
        });
    if (code != 0) return code;
    list.head = sort_bases(list.head, options.by_size);
    list.limits_from_header = false;
    return 0;
  }
  if (options.area_list_dialect || names_config_file(argv[first_name])) {
    const int code = read_configuration(
        host, buffers, list, argv[first_name], argv + first_name + 1, argc - first_name - 1,
        [&](const ConfigBuffers& text, AreaSink& areas, char** patterns) {
          return read_config_file(host, text, areas, argv[first_name], options.area_list_dialect,
                                  patterns, argc - first_name - 1);
        });
    if (code != 0) return code;
    list.head = sort_bases(list.head, options.by_size);
    list.limits_from_header = options.area_list_dialect;
    return 0;
  }
  for (int i = first_name; i < argc; ++i) {
    if (expand_data_file_name(host, options, list, buffers, argv[i])) {
      console_print(host, "Low memory\n");
      return kExitMemory;
    }
  }
  list.head = sort_bases(list.head, options.by_size);
  const PurgeLimits& given = options.limits;
  list.limits_from_header = given.days == 0 && given.skip == 0 && given.max == 0;
  return 0;
}

// The exit code of a walk that neither packed nor found a broken base: a
// run that listed no base at all while a name, an area or a pattern was
// not found ends as a mistake, so that a mistyped spool path does not look
// like "all sound" to a batch job. A configuration some of whose areas
// have no base yet lists the others, and ends as usual.
int quiet_end_code(const BaseList& list) {
  if (list.head != nullptr || list.not_found == 0) return kExitNothing;
  return list.from_configuration ? kExitNoArea : kExitNoDataFile;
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
  print_summary(host, totals, not_reached,
                options.engine.dry_run && !options.engine.check_only);
  restore_zone(host, memory.zone);

  if (totals.broken_count != 0) return kExitBroken;
  if (totals.packed_count != 0 || totals.repaired_count != 0) return kExitPacked;
  return quiet_end_code(memory.list);
}

// "Illegal key" on standard output, where scripts match it, and on standard
// error which key it was, for the person who typed it.
void print_illegal_key(Host& host, const KeyError& error, char** argv) {
  console_print(host, "Illegal key\n");
  ErrorConsole errors(host);
  write_key_error(errors, error, argv);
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
  KeyError key_error;
  const int first_name = parse_options(argc, argv, options, &key_error);
  if (first_name < 0) {
    print_illegal_key(host, key_error, argv);
    return finish(host, memory, kExitUsage);
  }
  if (first_name >= argc && options.fidoconfig == nullptr) {
    host.write_console(kUsageText, sizeof kUsageText - 1);
    return finish(host, memory, kExitUsage);
  }

  RunTotals totals;
  // A packing run commits its bases in groups (the engine decides how
  // large, by the descriptors it may open).
  options.engine.group_commit = true;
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
  // Only a pack can harm a case twin: a check reads no folder for them.
  if (!options.engine.check_only && !mark_case_twins(host, memory.list, memory.buffers)) {
    return finish(host, memory, kExitMemory);
  }

  return finish(host, memory, walk_list(host, memory, options, totals));
}

}  // namespace velmora
