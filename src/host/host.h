// The platform, behind one interface: files, directory search, locks,
// clock, environment, keyboard, signals, console and memory.
//
// Run control and the engine call nothing of the operating system
// directly; they are handed a Host& and use it for every service. The
// program makes the one real implementation (PosixHost); tests wrap it in a
// forwarding host that fails any chosen call, or replace the clock.
//
// Conventions: a file is an integer handle (never below 3, opened with
// close-on-exec); every call that can fail returns a HostStatus, with errno
// mapped to it inside host/ only. Counts come back through out-parameters so
// that a short count can be told from an error. A file that can be read or
// written at an offset is, always at an offset given: no call reads or
// moves a file position.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

enum class [[nodiscard]] HostStatus {
  ok,
  not_found,    // no such file or directory, or not the kind asked for
  busy,         // a lock or lease is held by another process
  unsupported,  // the file system or the rights do not allow it (leases)
  no_space,     // the disk is full
  denied,       // no permission, a read-only file system or an immutable file
  no_memory,    // the system has no memory for the call
  no_handles,   // the process, or the system, may open no more files now
  name_too_long,  // a path, or a part of it, is longer than the system takes
  error,        // any other failure
};

// What an open is for. `append` writes only, every write at the end of the
// file, whatever else writes to it.
enum class FileAccess { read, read_write, append };

// Whether an open creates the file.
enum class FileCreate {
  existing,    // the file must exist
  create,      // created when missing, kept as it is when present
  create_new,  // created; fails when anything, a link included, stands under
               // the name
};

// Which kind of object an open accepts.
enum class FileKind {
  regular,  // only regular files (a symbolic link to one counts); anything
            // else, a directory, device or pipe, is not_found
  any,      // whatever stands under the name, opened without waiting
};

// A shared lock lets other shared locks in; an exclusive one lets none in.
enum class LockKind { shared, exclusive };

// Who another process's open, held back by a lease of ours, is for.
enum class LeaseWaiter {
  none,     // nobody waits
  readers,  // only opens for reading wait
  writer,   // an open for writing waits
};

// What a path or an open file is.
struct FileInfo {
  bool regular = false;
  bool directory = false;
  bool char_device = false;
  bool block_device = false;  // a disk or a partition
  bool symlink = false;  // the name itself is a symbolic link (path_info only)
  uint64_t size = 0;
  uint64_t device = 0;   // the file system the file stands on
  uint64_t inode = 0;    // the file within it: device and inode name one file
  uint64_t links = 0;    // names the file has (hard links; 0 once it has none)
  uint64_t owner = 0;    // the user that owns the file
};

// Handles that file_info also takes: the run's own standard output and
// standard error, as the process was started with them.
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Receives the files that find_files matches, one call each, in the order
// the directory holds them.
class FoundFileSink {
 public:
  virtual ~FoundFileSink() = default;
  virtual void found(const char* name, uint64_t size) = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // ---- Files ----------------------------------------------------------

  // Opens `path`. On ok, *handle is the new handle. A non-regular object
  // under FileKind::regular is not_found. New files get read and write
  // permission for all, less the umask. Never waits: busy when another
  // process holds a lease that this open would break.
  virtual HostStatus open_file(const char* path, FileAccess access, FileCreate create,
                               FileKind kind, int* handle) = 0;

  // Reads n bytes at `offset`, fewer only at the end of the file (*got is
  // 0 there).
  virtual HostStatus read_at(int handle, void* buffer, size_t n, uint64_t offset,
                             size_t* got) = 0;

  // Writes n bytes at `offset`; *put below n comes with a status other than
  // ok (no_space for a full disk).
  virtual HostStatus write_at(int handle, const void* buffer, size_t n, uint64_t offset,
                              size_t* put) = 0;

  // Writes n bytes to a handle opened with FileAccess::append: at the end of
  // a file, whatever else writes to it, or in order to a pipe, a terminal or
  // a device, which know no offset. *put as for write_at.
  virtual HostStatus append(int handle, const void* buffer, size_t n, size_t* put) = 0;

  // Reports what the open file is: its kind, size and identity.
  virtual HostStatus file_info(int handle, FileInfo* info) = 0;

  // Cuts or extends the file to `length`.
  virtual HostStatus set_length(int handle, uint64_t length) = 0;

  // Flushes the file's data and length to the disk. unsupported for what
  // keeps nothing to flush (a pipe, a terminal, a device).
  virtual HostStatus sync(int handle) = 0;

  // Starts writing `length` bytes of the file from `offset` to the disk
  // without waiting for them, so that a later sync has less to wait for.
  // Only a hint: it makes nothing durable, and a failure may be ignored.
  virtual HostStatus start_writeback(int handle, uint64_t offset, uint64_t length) = 0;

  // Flushes the data and length of every file of the file system that
  // holds the open file, as sync would flush each of them, with one commit
  // of the file system for all. ok only when the system reports every
  // failure to write any of them back since the handle was opened;
  // unsupported where it would not (then each file is synced).
  virtual HostStatus sync_file_system(int handle) = 0;

  // Gives `to` the permission bits of `from` and, where the process may
  // set them, its owner and group.
  virtual HostStatus copy_attributes(int from, int to) = 0;

  // Whether a file this process makes can be given `owner` (a user, as
  // FileInfo::owner reports one) as its owner: ok when the process runs as
  // that user or may change the owner of files, denied when it may not,
  // else the failure. Asks the system once a run.
  virtual HostStatus may_give_owner(uint64_t owner) = 0;

  // Closes the handle; locks and leases taken through it end with it.
  virtual void close(int handle) = 0;

  // Deletes the name.
  virtual HostStatus remove(const char* path) = 0;

  // Renames `from` to `to`, replacing a file that stands under `to` in one
  // step.
  virtual HostStatus rename(const char* from, const char* to) = 0;

  // Flushes the directory that holds `path` (the entry of a rename).
  virtual HostStatus sync_directory(const char* path) = 0;

  // ---- Locks and leases -------------------------------------------------

  // Takes a lock without waiting, on `length` bytes from `start` (length 0:
  // the whole file), shared or exclusive, owned by the open file (not the
  // process), so that closing another handle of the same file keeps it.
  // busy when another process holds a conflicting lock.
  virtual HostStatus lock(int handle, LockKind kind, uint64_t start, uint64_t length) = 0;

  // Takes a lease: while it is held, other opens of the file wait. busy
  // while another process has the file open (for a shared lease: open for
  // writing); unsupported where the file system or the rights refuse it.
  virtual HostStatus lease(int handle, LockKind kind) = 0;

  // Without waiting: whose open the exclusive lease on `handle` is holding
  // back right now. Only meaningful while such a lease is held: a handle
  // without one (never taken, or broken by the kernel after its timeout)
  // reports a writer.
  virtual LeaseWaiter lease_waiter(int handle) = 0;

  // ---- Names and directories ---------------------------------------------

  // Reports what stands under `path`, following symbolic links (symlink
  // tells whether the name itself is one).
  virtual HostStatus path_info(const char* path, FileInfo* info) = 0;

  // Finds the name under which `wanted` stands when letter case is not
  // counted. Tries in turn `wanted` itself, `hint` (when not null; the whole
  // path in another spelling of the same length), the file part in lower
  // case and in upper case, and only then searches the directory for a
  // regular file whose name equals the file part but for the case of ASCII
  // letters (several: the lowest in byte order). On ok, `actual` (room for the length of
  // `wanted` and its terminator) holds the path with the file part as it
  // stands on disk. Only regular files are found. not_found when no
  // spelling stands; when one stands but cannot be reached (no right to
  // search its directory, a loop of links), that reason (denied, error).
  virtual HostStatus resolve_name(const char* wanted, const char* hint, char* actual) = 0;

  // Writes into `target` (room for `capacity` bytes) the path of the file
  // that `path` names once its symbolic links are followed; `path` itself
  // when it is no link. not_found when that does not fit.
  virtual HostStatus link_target(const char* path, char* target, size_t capacity) = 0;

  // Calls sink.found for every regular file in `directory` ("" for the
  // current one) whose name matches `pattern`: "*" any run of characters,
  // "?" one character, ASCII letters in any case; a name that begins with
  // "." only when the pattern does. Takes no memory of its own beyond the
  // system's. not_found when the directory cannot be read; no_memory when
  // the system has no memory to begin the search (nothing was found then).
  virtual HostStatus find_files(const char* directory, const char* pattern,
                                FoundFileSink& sink) = 0;

  // ---- Clock and environment ----------------------------------------------

  // Local wall-clock time as seconds since 1970-01-01, on the zone offset in
  // force when the host was made (before TZ was changed).
  virtual int64_t now_local_seconds() = 0;

  // The value of an environment variable, or null.
  virtual const char* get_env(const char* name) = 0;

  // Sets an environment variable; false when there is no memory for it.
  virtual bool set_env(const char* name, const char* value) = 0;

  // Removes an environment variable.
  virtual void unset_env(const char* name) = 0;

  // Has the clock services read the time zone from TZ again.
  virtual void reread_time_zone() = 0;

  // ---- Keyboard, signals, console -------------------------------------------

  // Prepares the keyboard for polling: only when standard input is a
  // terminal, which is then set to deliver keys at once without echo. The
  // terminal is touched only while the run is in its foreground process
  // group; a run in the background takes it when it comes to the front.
  virtual void begin_keyboard() = 0;

  // Puts the terminal back as the run found it, when the run is in the
  // foreground and the terminal still has the run's mode; safe to call
  // twice.
  virtual void end_keyboard() = 0;

  // Without waiting: the key waiting at the terminal (27 for a lone Escape,
  // and for an Escape followed by another Escape; other keys as their first
  // byte; a cursor or function key as 0), or -1 when none is waiting,
  // standard input is no terminal, or the run is in the background.
  virtual int poll_key() = 0;

  // From here on, the signals that ask a process to end (interrupt, quit,
  // termination, hang-up and the like) only set a flag; broken pipes, lease
  // notices and the file-size limit are ignored, so that the call that met
  // them fails instead; a stop from the terminal puts the terminal back
  // before the process stops.
  virtual void defer_signals() = 0;

  // Whether one of the deferred signals has arrived.
  virtual bool stop_requested() = 0;

  // The first of the deferred signals that arrived, or 0 when none has.
  virtual int stop_signal() = 0;

  // Ends the process by the signal `number` as its default action does,
  // with the core-file limit set to 0 first, so that the caller learns that
  // the run was stopped (a shell sees 128 + number). Console output is
  // flushed first; the terminal and the environment are the caller's to
  // put back before. Returns only when the signal does not end the process.
  virtual void end_by_signal(int number) = 0;

  // Writes text to standard output. Output is gathered and flushed at the
  // end of a line, and at once when standard output is a terminal. Output
  // that cannot go at once (a full pipe, even one set not to wait) is waited
  // for; nothing is dropped while standard output takes it.
  virtual void write_console(const char* text, size_t n) = 0;

  // Writes out whatever console output is gathered.
  virtual void flush_console() = 0;

  // Writes text to standard error at once, after the console output
  // gathered so far, so that the two keep their order where they share a
  // terminal or a log. Waited for like the console; never gathered.
  virtual void write_error(const char* text, size_t n) = 0;

  // ---- Memory -----------------------------------------------------------------

  // Allocates n bytes, or returns null.
  virtual void* allocate(size_t n) = 0;

  // Releases what allocate returned (null is ignored).
  virtual void release(void* block) = 0;

  // The number of descriptors the process may still open: its soft limit,
  // less those it holds now (those it inherited among them) when they can
  // be counted. ok with that number, or the failure when the limit cannot
  // be had.
  virtual HostStatus open_file_limit(uint64_t* limit) = 0;
};

// Formats like printf and writes the result to the console.
void console_print(Host& host, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats like printf a line that shows names the user gave (files,
// patterns, areas) and writes it to the console with each control
// character before its final line feed shown as '?', as
// console_write_name shows a name.
void console_print_names(Host& host, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Where console text goes: straight to the console, or to a holder that
// writes it there later, in its order.
class ConsoleOut {
 public:
  virtual ~ConsoleOut() = default;
  virtual void write(const char* text, size_t n) = 0;
};

// The console itself, as a ConsoleOut.
class DirectConsole final : public ConsoleOut {
 public:
  explicit DirectConsole(Host& host) : host_(host) {}
  void write(const char* text, size_t n) override { host_.write_console(text, n); }

 private:
  Host& host_;
};

// Standard error, as a ConsoleOut.
class ErrorConsole final : public ConsoleOut {
 public:
  explicit ErrorConsole(Host& host) : host_(host) {}
  void write(const char* text, size_t n) override { host_.write_error(text, n); }

 private:
  Host& host_;
};

// Formats like printf and writes the result to `out`; `host` gives the
// memory for a text longer than a line.
void console_print(Host& host, ConsoleOut& out, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes the string `text` to the console.
void console_write(Host& host, const char* text);

// Writes all n bytes at `offset` of the file `handle`; false when not all
// of them went.
inline bool write_whole_at(Host& host, int handle, const void* bytes, size_t n,
                           uint64_t offset) {
  size_t put = 0;
  return host.write_at(handle, bytes, n, offset, &put) == HostStatus::ok && put == n;
}

// Writes n bytes of a name to the console, each control character shown as
// '?', so that a name can neither break its line nor send the terminal a
// command.
void console_write_name(Host& host, const char* name, size_t n);
void console_write_name(ConsoleOut& out, const char* name, size_t n);

}  // namespace velmora
