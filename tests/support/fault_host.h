// Hosts for tests: one that hands every call to another host, and one that
// fails or shortens chosen calls, fixes the clock, scripts the keyboard and
// gathers the console text.
//
//   PosixHost real;
//   FaultHost host(real);
//   host.capture_console(true);
//   host.set_now(1700000000);
//   host.fail_on_path(HostOp::write_at, ".DqS", 2, HostStatus::no_space);
#pragma once

#include <cstddef>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace velmora {

// Hands every call to the wrapped host unchanged.
class ForwardingHost : public Host {
 public:
  explicit ForwardingHost(Host& target) : target_(target) {}

  HostStatus open_file(const char* path, FileAccess access, FileCreate create, FileKind kind,
                       int* handle) override {
    return target_.open_file(path, access, create, kind, handle);
  }
  HostStatus read_at(int handle, void* buffer, size_t n, uint64_t offset,
                     size_t* got) override {
    return target_.read_at(handle, buffer, n, offset, got);
  }
  HostStatus write_at(int handle, const void* buffer, size_t n, uint64_t offset,
                      size_t* put) override {
    return target_.write_at(handle, buffer, n, offset, put);
  }
  HostStatus append(int handle, const void* buffer, size_t n, size_t* put) override {
    return target_.append(handle, buffer, n, put);
  }
  HostStatus file_info(int handle, FileInfo* info) override {
    return target_.file_info(handle, info);
  }
  HostStatus set_length(int handle, uint64_t length) override {
    return target_.set_length(handle, length);
  }
  HostStatus sync(int handle) override { return target_.sync(handle); }
  HostStatus start_writeback(int handle, uint64_t offset, uint64_t length) override {
    return target_.start_writeback(handle, offset, length);
  }
  HostStatus sync_file_system(int handle) override { return target_.sync_file_system(handle); }
  HostStatus copy_attributes(int from, int to) override {
    return target_.copy_attributes(from, to);
  }
  HostStatus may_give_owner(uint64_t owner) override { return target_.may_give_owner(owner); }
  void close(int handle) override { target_.close(handle); }
  HostStatus remove(const char* path) override { return target_.remove(path); }
  HostStatus rename(const char* from, const char* to) override {
    return target_.rename(from, to);
  }
  HostStatus sync_directory(const char* path) override { return target_.sync_directory(path); }
  HostStatus lock(int handle, LockKind kind, uint64_t start, uint64_t length) override {
    return target_.lock(handle, kind, start, length);
  }
  HostStatus lease(int handle, LockKind kind) override { return target_.lease(handle, kind); }
  LeaseWaiter lease_waiter(int handle) override { return target_.lease_waiter(handle); }
  HostStatus path_info(const char* path, FileInfo* info) override {
    return target_.path_info(path, info);
  }
  HostStatus resolve_name(const char* wanted, const char* hint, char* actual) override {
    return target_.resolve_name(wanted, hint, actual);
  }
  HostStatus link_target(const char* path, char* target, size_t capacity) override {
    return target_.link_target(path, target, capacity);
  }
  HostStatus find_files(const char* directory, const char* pattern,
                        FoundFileSink& sink) override {
    return target_.find_files(directory, pattern, sink);
  }
  int64_t now_local_seconds() override { return target_.now_local_seconds(); }
  const char* get_env(const char* name) override { return target_.get_env(name); }
  bool set_env(const char* name, const char* value) override {
    return target_.set_env(name, value);
  }
  void unset_env(const char* name) override { target_.unset_env(name); }
  void reread_time_zone() override { target_.reread_time_zone(); }
  void begin_keyboard() override { target_.begin_keyboard(); }
  void end_keyboard() override { target_.end_keyboard(); }
  int poll_key() override { return target_.poll_key(); }
  void defer_signals() override { target_.defer_signals(); }
  bool stop_requested() override { return target_.stop_requested(); }
  int stop_signal() override { return target_.stop_signal(); }
  void end_by_signal(int number) override { target_.end_by_signal(number); }
  void write_console(const char* text, size_t n) override { target_.write_console(text, n); }
  void flush_console() override { target_.flush_console(); }
  void write_error(const char* text, size_t n) override { target_.write_error(text, n); }
  void* allocate(size_t n) override { return target_.allocate(n); }
  HostStatus open_file_limit(uint64_t* limit) override { return target_.open_file_limit(limit); }
  void release(void* block) override { target_.release(block); }

 protected:
  Host& target() { return target_; }

 private:
  Host& target_;
};

// The Host calls that can fail, one value each.
enum class HostOp {
  open_file,
  read_at,
  write_at,
  append,
  file_info,
  set_length,
  sync,
  start_writeback,
  sync_file_system,
  copy_attributes,
  may_give_owner,
  remove,
  rename,
  sync_directory,
  lock,
  lease,
  lease_waiter,
  path_info,
  resolve_name,
  link_target,
  find_files,
  allocate,
  open_file_limit,
  set_env,
  close,  // never fails; listed so that observers see it
};

// One call, as an observer sees it once before it is made and once after,
// and as the log keeps it.
struct HostCall {
  HostOp op = HostOp::open_file;
  std::string path;    // the path, or the path the handle was opened under
  std::string path_b;  // rename: the new name; copy_attributes: the target's
                       // path; find_files: the pattern; set_env: the value
  int handle = -1;     // calls on a handle (copy_attributes: the target);
                       // open_file: the new handle, after
  size_t bytes = 0;    // read_at, write_at, append: the bytes asked for;
                       // start_writeback, lock: the length; allocate: the size
  uint64_t offset = 0; // read_at, write_at, start_writeback, lock: where;
                       // set_length: the length; may_give_owner: the owner
  bool done = false;   // false before the call, true after it
  HostStatus status = HostStatus::ok;  // after: what the call returned
};

// Short name of an operation ("open_file"), for messages.
const char* host_op_name(HostOp op);

// A forwarding host that fails chosen calls, for tests.
//
// Rules: each fail/shorten/stop rule counts the calls it applies to from the
// moment it is set (1-based), and acts once, on the nth of them. With a path
// filter, only calls whose path ends with the given suffix count; for calls
// on a handle that is the path the handle was opened under, and a call with
// two paths or handles (rename, copy_attributes) counts when either matches.
// A failed call does nothing on the wrapped host and returns the status (a
// failed allocate returns null, a failed set_env false); its out-counts are 0
// and an out-handle -1. A call set to fail after taking effect is made on
// the wrapped host first.
//
// Unlike the wrapped host, the keyboard, the signals and (once set) the clock
// and the console are the test's: begin_keyboard and defer_signals touch no
// terminal and install no handler, poll_key plays the pushed keys.
class FaultHost : public ForwardingHost {
 public:
  explicit FaultHost(Host& target);

  // The nth call of `op` from now returns `status` without doing anything.
  void fail(HostOp op, int nth, HostStatus status);

  // The same, counting only calls whose path ends with `path_suffix`.
  void fail_on_path(HostOp op, const std::string& path_suffix, int nth, HostStatus status);

  // The nth read_at, write_at or append from now moves only the first
  // `count` bytes (really, on the wrapped host) and reports that count: with
  // ok for a read, with no_space for a write. Other operations are not
  // shortened.
  void shorten(HostOp op, int nth, size_t count);

  // The same, counting only calls on handles opened under `path_suffix`.
  void shorten_on_path(HostOp op, const std::string& path_suffix, int nth, size_t count);

  // stop_requested turns true once the nth call of `op` from now is made
  // (the call itself goes ahead), as the signal `number` (SIGTERM unless
  // given) arriving then would; the first such signal is the one kept.
  void request_stop_at(HostOp op, int nth, int number = SIGTERM);

  // The same, counting only calls whose path ends with `path_suffix`.
  void request_stop_on_path(HostOp op, const std::string& path_suffix, int nth,
                            int number = SIGTERM);

  // The nth call of `op` from now is made on the wrapped host and takes
  // effect, and then returns `status`, as a rename on a network file
  // system may when its answer is lost. Its out-counts are 0; a handle it
  // opened is closed again and -1 is returned; what it reports of a file
  // is cleared.
  void fail_after_effect(HostOp op, int nth, HostStatus status);

  // The same, counting only calls whose path ends with `path_suffix`.
  void fail_after_effect_on_path(HostOp op, const std::string& path_suffix, int nth,
                                 HostStatus status);

  // The nth call of `op` from now and every later one return `status`: a
  // lasting fault, as of a disk that has failed.
  void fail_from(HostOp op, int nth, HostStatus status);

  // The same, counting only calls whose path ends with `path_suffix`.
  void fail_from_on_path(HostOp op, const std::string& path_suffix, int nth, HostStatus status);

  // From now on lease_waiter reports `waiter` for handles opened under a
  // path ending with `path_suffix`, as if another process waited.
  void script_lease_waiter(const std::string& path_suffix, LeaseWaiter waiter);

  // Drops every rule not yet spent, and the scripted lease waiters.
  void clear_faults();

  // Called before and after every call (failed ones too), in order.
  void observe(std::function<void(const HostCall&)> observer) { observer_ = std::move(observer); }

  // Calls of `op` made since construction, failed ones included.
  int calls(HostOp op) const;

  // Every call of an operation above, in the order the calls were made,
  // while recording is on (the default); each entry is completed (done,
  // status, open_file's handle) when its call returns.
  std::vector<HostCall> log;
  void set_recording(bool on) { recording_ = on; }

  // The path the handle was opened under, or "" for an unknown handle.
  std::string handle_path(int handle) const;

  // Handles opened through this host and not closed yet.
  size_t open_handles() const { return handle_paths_.size(); }

  // Blocks allocated through this host and not released yet.
  int live_blocks() const { return live_blocks_; }

  // Fixes the clock at `seconds` (local wall-clock since 1970).
  void set_now(int64_t seconds);

  // With capture on, console text is kept in console() and not written out.
  void capture_console(bool on) { capture_console_ = on; }
  const std::string& console() const { return console_; }
  // With capture on, standard error's text is kept here, apart from the
  // console's.
  const std::string& errors() const { return errors_; }
  void clear_console() { console_.clear(); }

  // Keys that poll_key returns, in order; -1 once they are used up.
  void push_key(int key) { keys_.push_back(key); }

  // With a fake environment on, get_env, set_env and unset_env work on a
  // table of their own instead of the process environment, and
  // reread_time_zone does nothing.
  void fake_environment(bool on) { fake_environment_ = on; }

  // State the test can check: whether the keyboard is between begin and
  // end, whether defer_signals was called, and the signal end_by_signal was
  // asked to end the process by (0: none), which it records instead, with
  // the console output, the keyboard's state and TZ (none: not set) at that
  // moment.
  bool keyboard_active() const { return keyboard_active_; }
  bool signals_deferred() const { return signals_deferred_; }
  int ended_by_signal() const { return ended_by_signal_; }
  const std::string& console_at_end() const { return console_at_end_; }
  bool keyboard_active_at_end() const { return keyboard_active_at_end_; }
  const std::optional<std::string>& tz_at_end() const { return tz_at_end_; }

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
  HostStatus start_writeback(int handle, uint64_t offset, uint64_t length) override;
  HostStatus sync_file_system(int handle) override;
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
  enum class Action { fail, fail_after_effect, shorten, stop };
  struct Rule {
    HostOp op;
    Action action;
    std::string suffix;  // counts only calls whose path ends with it
    int nth;
    int seen = 0;
    HostStatus status = HostStatus::ok;
    size_t count = 0;
    bool spent = false;
    bool lasting = false;
    int signal_number = 0;  // stop: the signal it stands for
  };
  // What a call is to do, once the rules have seen it.
  struct Verdict {
    bool fail = false;   // fails without doing anything
    bool after = false;  // is made, and then fails with `status`
    bool shorten = false;
    HostStatus status = HostStatus::ok;
    size_t count = 0;
  };

  // A call about to be made: counted, logged and shown to the observer.
  // `observed`: whether the observer sees it (allocations and the
  // environment it does not).
  struct Pending {
    HostCall call;
    size_t log_at;  // its entry in the log, or kNotLogged
  };
  static constexpr size_t kNotLogged = ~size_t{0};
  Pending begin(HostCall call, bool observed = true);
  // The same for a call on `handle`.
  Pending begin_on(HostOp op, int handle, size_t bytes = 0, uint64_t offset = 0);
  // Applies the rules to the pending call.
  Verdict check(const Pending& pending);
  // What a call that went ahead and returned `status` reports: that, or
  // the rule's status when it is to fail after taking effect.
  static HostStatus reported(const Verdict& verdict, HostStatus status) {
    return verdict.after ? verdict.status : status;
  }
  // The call has returned `status`: the log and the observer learn it.
  HostStatus finish(Pending& pending, HostStatus status, bool observed = true);

  std::vector<Rule> rules_;
  std::vector<int> calls_;
  std::map<int, std::string> handle_paths_;
  bool recording_ = true;
  bool fixed_now_ = false;
  int64_t now_ = 0;
  bool capture_console_ = false;
  std::string console_;
  std::string errors_;
  std::deque<int> keys_;
  int stop_signal_ = 0;
  int ended_by_signal_ = 0;
  std::string console_at_end_;
  bool keyboard_active_at_end_ = false;
  std::optional<std::string> tz_at_end_;
  bool fake_environment_ = false;
  std::map<std::string, std::string> environment_;
  bool keyboard_active_ = false;
  bool signals_deferred_ = false;
  int live_blocks_ = 0;
  std::vector<std::pair<std::string, LeaseWaiter>> lease_waiters_;
  std::function<void(const HostCall&)> observer_;
};

}  // namespace velmora
