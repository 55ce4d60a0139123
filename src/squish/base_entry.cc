// The engine's entry: the display name, the opening of the data file with
// its lock and lease, the header checks, and the course of one base.
#include <cstring>
#include <initializer_list>
#include <new>

#include "squish/engine.h"
#include "squish/packing.h"

namespace velmora {

namespace {

// Columns the name fills on the status line; a longer name is printed whole.
constexpr size_t kNameColumns = 12;

bool is_sqd_ending(const char* text) {
  static constexpr char kLower[] = ".sqd";
  for (size_t i = 0; i < 4; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kLower[i]) return false;
  }
  return text[4] == '\0';
}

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

// Opens the data file as the run needs it and shuts other programs out:
// a lock on byte 0 like the message API's, and a lease that makes other
// opens wait. Returns why the base cannot be had, or ok.
HostStatus open_data_file(Engine& e) {
  Host& host = e.host;
  const bool check_only = e.options.check_only;
  int handle = -1;
  if (HostStatus opened =
          host.open_file(e.path, check_only ? FileAccess::read : FileAccess::read_write,
                         FileCreate::existing, FileKind::regular, &handle);
      opened != HostStatus::ok) {
    return opened;
  }
  const LockKind kind = check_only ? LockKind::shared : LockKind::exclusive;
  // Only another program's lock is passing; a lock the system refuses for
  // any other reason (no locks on this file system) is refused every time.
  if (HostStatus locked = host.lock(handle, kind, 0, 1); locked != HostStatus::ok) {
    host.close(handle);
    return locked == HostStatus::busy ? HostStatus::busy : HostStatus::error;
  }
  // A lease refused because another process has the file open is an open
  // that the original sharing modes would have refused; a file system or a
  // right that refuses leases altogether leaves the lock alone in force.
  if (host.lease(handle, kind) == HostStatus::busy) {
    host.close(handle);
    return HostStatus::busy;
  }
  e.data_handle = handle;
  return HostStatus::ok;
}

// Reads and judges the header and the file's size. Step::ended after the
// message.
Step read_header(Engine& e) {
  Host& host = e.host;
  FileInfo info;
  if (host.file_info(e.data_handle, &info) != HostStatus::ok) {
    console_print(host, "read error\n");
    return Step::ended;
  }
  // Offsets are 32-bit: a larger file cannot be a sound base.
  if (info.size > UINT32_MAX) {
    console_print(host, "too large\n");
    return Step::ended;
  }
  e.file_size = static_cast<uint32_t>(info.size);
  size_t got = 0;
  if (host.read(e.data_handle, e.header.bytes, kSqBaseSize, &got) != HostStatus::ok ||
      got != kSqBaseSize) {
    console_print(host, "read error\n");
    return Step::ended;
  }
  if (e.header.len() != kSqBaseSize || e.header.high_msg() != e.header.num_msg() ||
      e.header.sz_sqhdr() > kMaxSqHdrSize) {
    console_print(host, "bad header\n");
    return Step::ended;
  }
  return Step::go_on;
}

}  // namespace

Engine* make_engine(Host& host, const RunOptions& options, IoBuffers& buffers,
                    RunTotals& totals) {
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

DisplayName display_name_of(const char* path) {
  const char* part = path;
  for (char separator : {'\\', '/', ':'}) {
    const char* at = std::strrchr(path, separator);
    if (at != nullptr) {
      part = at + 1;
      break;
    }
  }
  size_t part_at = static_cast<size_t>(part - path);
  size_t path_length = std::strlen(path);
  const char* dot = std::strrchr(part, '.');
  if (dot != nullptr && is_sqd_ending(dot)) {
    size_t dot_at = static_cast<size_t>(dot - path);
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
    std::strcpy(hint + name.extension_at, ".sqd");
  }
  std::strcpy(path + name.extension_at, kDataExtension);
  e.path = path;
  e.extension_at = name.extension_at;
  e.data_handle = -1;

  // Use the name under which the data file actually stands; it differs at
  // most in letter case, so it fits where the path is.
  if (HostStatus found = host.resolve_name(path, hint, e.name_found); found != HostStatus::ok) {
    return data_file_refused(host, found);
  }
  std::strcpy(path, e.name_found);
  if (HostStatus opened = open_data_file(e); opened != HostStatus::ok) {
    return data_file_refused(host, opened);
  }

  BaseOutcome outcome = BaseOutcome::broken;
  if (read_header(e) == Step::go_on && scan_frames(e) == Step::go_on &&
      verify_chain(e) == Step::go_on) {
    if (select_for_purge(e, skip, max, days) == PurgeDecision::keep_as_is) {
      outcome = BaseOutcome::unchanged;
    } else {
      outcome = pack_base(e);
    }
  }
  if (e.data_handle >= 0) {
    host.close(e.data_handle);
    e.data_handle = -1;
  }
  return outcome;
}

}  // namespace velmora
