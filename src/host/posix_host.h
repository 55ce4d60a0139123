// The host on Linux: files through POSIX descriptors, locks on the open file
// description, leases, the terminal in non-canonical mode, deferred signals
// and a gathered console (the last three in posix_terminal.cc).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

namespace velmora {

class PosixHost final : public Host {
 public:
  // Takes the local zone's offset from UTC as it stands now (before TZ is
  // changed) for the whole run, and whether standard input and standard
  // output are terminals.
  PosixHost();

  // Writes out the gathered console output and puts the terminal back.
  ~PosixHost() override;

  PosixHost(const PosixHost&) = delete;
  PosixHost& operator=(const PosixHost&) = delete;

  HostStatus open_file(const char* path, FileAccess access, FileCreate create, FileKind kind,
                       int* handle) override;
  HostStatus read_at(int handle, void* buffer, size_t n, uint64_t offset,
                     size_t* got) override;
  HostStatus write_at(int handle, const void* buffer, size_t n, uint64_t offset,
                      size_t* put) override;
  HostStatus append(int handle, const void* buffer, size_t n, size_t* put) override;
  HostStatus file_info(int handle, FileInfo* info) override;
  HostStatus set_length(int handle, uint64_t length) override;
  HostStatus sync(int handle) override;
  HostStatus sync_file_system(int handle) override;
  HostStatus start_writeback(int handle, uint64_t offset, uint64_t length) override;
  HostStatus copy_attributes(int from, int to) override;
  HostStatus may_give_owner(uint64_t owner) override;
  void close(int handle) override;
  HostStatus remove(const char* path) override;
  HostStatus rename(const char* from, const char* to) override;
  HostStatus sync_directory(const char* path) override;

  HostStatus lock(int handle, LockKind kind, uint64_t start, uint64_t length) override;
  HostStatus lease(int handle, LockKind kind) override;
  LeaseWaiter lease_waiter(int handle) override;

  HostStatus path_info(const char* path, FileInfo* info) override;
  HostStatus resolve_name(const char* wanted, const char* hint, char* actual) override;
  HostStatus link_target(const char* path, char* target, size_t capacity) override;
  HostStatus find_files(const char* directory, const char* pattern,
                        FoundFileSink& sink) override;

  int64_t now_local_seconds() override;
  const char* get_env(const char* name) override;
  bool set_env(const char* name, const char* value) override;
  void unset_env(const char* name) override;
  void reread_time_zone() override;

  void begin_keyboard() override;
  void end_keyboard() override;
  int poll_key() override;
  void defer_signals() override;
  bool stop_requested() override;
  int stop_signal() override;
  void end_by_signal(int number) override;
  void write_console(const char* text, size_t n) override;
  void flush_console() override;
  void write_error(const char* text, size_t n) override;

  void* allocate(size_t n) override;
  HostStatus open_file_limit(uint64_t* limit) override;
  void release(void* block) override;

 private:
  static constexpr size_t kConsoleBufferSize = 8192;

  int64_t zone_offset_ = 0;  // seconds east of UTC at start
  // Who the process is, as may_give_owner first asked: unknown until then.
  enum class Owners { unknown, own_only, any };
  Owners owners_ = Owners::unknown;
  uint64_t user_ = 0;  // the effective user, once asked
  bool stdin_terminal_ = false;
  bool stdout_terminal_ = false;
  size_t console_used_ = 0;
  char console_buffer_[kConsoleBufferSize];
};

// Whether `name` matches `pattern`: "*" any run of characters, "?" exactly
// one, other characters equal but for the case of ASCII letters. Runs in
// time bounded by the product of the two lengths.
bool file_name_matches(const char* pattern, const char* name);

}  // namespace velmora
