// The engine's entry: the display name, the opening of the data file with
// its lock and lease, the header checks, and the course of one base.
#include <cstring>
#include <new>

#include "squish/engine.h"
#include "squish/packing.h"
#include "text/ascii.h"
#include "text/base_names.h"
#include "text/path.h"

namespace velmora {

namespace {

// Columns the name fills on the status line; a longer name is printed whole.
constexpr size_t kNameColumns = 12;

// Ends a base whose data file cannot be had, by the reason. A file that is
// gone, or that another program has open or locked right now, may well be
// had by the next run: "can't open", not counted. Every other reason lasts,
// and a batch job must hear of it: the base is broken, and logged.
BaseOutcome data_file_refused(Host& host, HostStatus status) {
  switch (status) {
    case HostStatus::not_found:
    case HostStatus::busy:
      console_print(host, "can't open\n");
      return BaseOutcome::not_opened;
    case HostStatus::denied:
      console_print(host, "access denied\n");
      return BaseOutcome::broken;
    default:
      console_print(host, "open error\n");
      return BaseOutcome::broken;
  }
}

// Reads and judges the header and the file's size. Returns the failure's
// message, or null.
const char* read_header(Engine& e, int handle) {
  Host& host = e.host;
  FileInfo info;
  if (host.file_info(handle, &info) != HostStatus::ok) return "read error\n";
  // Offsets are 32-bit: a larger file cannot be a sound base.
  if (info.size > UINT32_MAX) return "too large\n";
  e.file_size = static_cast<uint32_t>(info.size);
  size_t got = 0;
  if (host.read_at(handle, e.header.bytes, kSqBaseSize, 0, &got) != HostStatus::ok ||
      got != kSqBaseSize) {
    return "read error\n";
  }
  if (e.header.len() != kSqBaseSize || e.header.high_msg() != e.header.num_msg() ||
      e.header.sz_sqhdr() > kMaxSqHdrSize) {
    return "bad header\n";
  }
  return nullptr;
}

// The file a pack replaces for `path`: the file its symbolic link names, or
// the path itself.
void find_target(Host& host, const char* path, char* target) {
  if (host.link_target(path, target, kPathCapacity) != HostStatus::ok) {
    std::strcpy(target, path);
  }
}

// Opens the data file and its index as the run needs them, and works out
// the names a pack uses. False, after the line's ending and with the
// outcome in `refused`, when another program holds either file or the data
// file cannot be opened: nothing is touched.
bool open_base(Engine& e, BaseOutcome* refused) {
  Host& host = e.host;
  const Claim claim = e.options.check_only ? Claim::shared : Claim::exclusive;
  if (const HostStatus status = claim_file(host, e.path, FileCreate::existing, claim, e.files->data);
      status != HostStatus::ok) {
    *refused = data_file_refused(host, status);
    return false;
  }
  find_target(host, e.path, e.data_target);
  if (!make_temp_name(e.data_target, kDataExtensionHint, kTempExtension, e.data_temp_path)) {
    e.data_temp_path[0] = '\0';
  }
  e.index_find = find_index(e);
  e.index_target[0] = '\0';
  e.index_temp_path[0] = '\0';
  if (e.index_find != IndexFind::found) return true;
  // An index that cannot be opened fails the index tests later; one that
  // another program holds is the base held.
  if (claim_file(host, e.index_path, FileCreate::existing, claim, e.files->index) ==
      HostStatus::busy) {
    console_print(host, "can't open\n");
    *refused = BaseOutcome::not_opened;
    return false;
  }
  find_target(host, e.index_path, e.index_target);
  if (!make_temp_name(e.index_target, kIndexExtensionHint, kIndexTempExtension, e.index_temp_path)) {
    e.index_temp_path[0] = '\0';
  }
  return true;
}

// The course of a base once its files are open.
BaseOutcome run_base(Engine& e, int32_t skip, int32_t max, uint32_t days) {
  Host& host = e.host;
  // Temporary files of an earlier pack: when the data file and its index
  // do not match, they may be what puts the base right.
  bool may_finish = has_leftovers(e);
  for (;;) {
    if (may_finish) {
      FileInfo info;
      if (host.file_info(e.data_handle(), &info) == HostStatus::ok && info.size == 0) {
        // Emptied by a pack that was stopped before its renames.
        may_finish = false;
        if (finish_interrupted_pack(e, false) == Recovery::finished) continue;
        return BaseOutcome::broken;
      }
    }
    if (load_data_file(e, e.data_handle(), true) == Step::ended) return BaseOutcome::broken;

    IndexVerdict verdict = IndexVerdict::sound;
    bool tested = false;
    if (may_finish) {
      may_finish = false;
      verdict = test_index(e, e.index_handle());
      tested = true;
      // A base without an index of its own is no interrupted pack.
      if (verdict == IndexVerdict::cannot_read || verdict == IndexVerdict::out_of_step) {
        if (finish_interrupted_pack(e, true) == Recovery::finished) continue;
        return BaseOutcome::broken;
      }
    }

    if (select_for_purge(e, skip, max, days) == PurgeDecision::rewrite) return pack_base(e);
    if (!tested) verdict = test_index(e, e.index_handle());
    if (verdict != IndexVerdict::sound && verdict != IndexVerdict::short_index) {
      console_print(host, "%s", index_failure_text(verdict));
      return BaseOutcome::broken;
    }
    // An index that lacks records hides those messages from the tossers
    // and readers; a pack makes them.
    if (verdict == IndexVerdict::short_index && !e.options.check_only) return pack_base(e);
    console_print(host, "ok   \n");
    return BaseOutcome::unchanged;
  }
}

}  // namespace

Engine* make_engine(Host& host, const EngineOptions& options, IoBuffers& buffers,
                    PackTotals& totals) {
  void* engine_block = host.allocate(sizeof(Engine));
  if (engine_block == nullptr) return nullptr;
  void* table_block = host.allocate(sizeof(FrameTable));
  if (table_block == nullptr) {
    host.release(engine_block);
    return nullptr;
  }
  auto* engine = new (engine_block) Engine(host, options, buffers, totals);
  engine->frames = new (table_block) FrameTable;
  return engine;
}

void destroy_engine(Host& host, Engine* engine) {
  if (engine == nullptr) return;
  host.release(engine->frames);
  engine->~Engine();
  host.release(engine);
}

DisplayName display_name_of(const char* path) {
  const size_t part_at = written_directory_length(path);
  const size_t path_length = std::strlen(path);
  // The ending holds no separator, so it lies within the file part.
  if (ends_with_ignoring_case(path + part_at, kDataExtensionHint)) {
    const size_t dot_at = path_length - kExtensionLength;
    return DisplayName{part_at, dot_at - part_at, dot_at};
  }
  return DisplayName{part_at, path_length - part_at, path_length};
}

BaseOutcome process_base(Engine& e, char* path, int32_t skip, int32_t max, uint32_t days) {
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
    console_print(host, "open error\n");
    return BaseOutcome::broken;
  }
  // The spelling the base's own name suggests: its ending as written, or
  // the usual lower-case one when it had none.
  char* hint = e.name_hint;
  std::memcpy(hint, path, name.extension_at);
  if (name.extension_at != std::strlen(path)) {
    std::strcpy(hint + name.extension_at, path + name.extension_at);
  } else {
    std::strcpy(hint + name.extension_at, kDataExtensionHint);
  }
  std::strcpy(path + name.extension_at, kDataExtension);
  e.path = path;
  e.extension_at = name.extension_at;

  // Use the name under which the data file actually stands; it differs at
  // most in letter case, so it fits where the path is.
  if (HostStatus found = host.resolve_name(path, hint, e.name_found); found != HostStatus::ok) {
    return data_file_refused(host, found);
  }
  std::strcpy(path, e.name_found);

  BaseFiles files(host);
  e.files = &files;
  BaseOutcome outcome = BaseOutcome::not_opened;
  if (open_base(e, &outcome)) outcome = run_base(e, skip, max, days);
  e.files = nullptr;
  return outcome;
}

Step load_data_file(Engine& e, int handle, bool report) {
  if (const char* failure = read_header(e, handle)) {
    if (report) console_print(e.host, "%s", failure);
    return Step::ended;
  }
  if (scan_frames(e, handle, report) == Step::ended) return Step::ended;
  return verify_chain(e, report);
}

}  // namespace velmora
