/*
 * Stands between the code under test and another Host, so that a test can make chosen calls fail,
 * fall short or bring a stop signal, and can watch what was called. A typical call goes through
 * begin, which counts, logs and shows it to the observer, then check, which matches it against the
 * rules, then the target unless the verdict is an outright failure, and last finish, which records
 * the status. open_file remembers the path of each handle it gives out, and that lets rules on
 * paths match calls that carry only a handle. Clock, environment, keys and console can be replaced
 * by values held here.
 */
#include "fault_host.h"

#include <algorithm>
#include <string>
#include <utility>

namespace velmora {
namespace {

// Sizes calls_, which is indexed by the operation's value, so an operation numbered above close
// would fall outside it.
constexpr int kOpCount = static_cast<int>(HostOp::close) + 1;

bool ends_with(const std::string& text, const std::string& suffix) {
  // The length is compared first because the unsigned subtraction would wrap for a longer suffix.
  // For "/a/b.dat" and ".dat" the comparison starts at 8 - 4 = 4.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A call of `op` on one or two paths.
HostCall call_of(HostOp op, std::string path = "", std::string path_b = "") {
  HostCall call;
  call.op = op;
  call.path = std::move(path);
  call.path_b = std::move(path_b);
  return call;
}

}  // namespace

// The switch has no default, so a compiler can warn when an operation is added without a name
// here.
const char* host_op_name(HostOp op) {
  switch (op) {
    case HostOp::open_file: return "open_file";
    case HostOp::read_at: return "read_at";
    case HostOp::write_at: return "write_at";
    case HostOp::append: return "append";
    case HostOp::file_info: return "file_info";
    case HostOp::set_length: return "set_length";
    case HostOp::sync: return "sync";
    case HostOp::start_writeback: return "start_writeback";
    case HostOp::sync_file_system: return "sync_file_system";
    case HostOp::copy_attributes: return "copy_attributes";
    case HostOp::may_give_owner: return "may_give_owner";
    case HostOp::remove: return "remove";
    case HostOp::rename: return "rename";
    case HostOp::sync_directory: return "sync_directory";
    case HostOp::lock: return "lock";
    case HostOp::lease: return "lease";
    case HostOp::lease_waiter: return "lease_waiter";
    case HostOp::path_info: return "path_info";
    case HostOp::resolve_name: return "resolve_name";
    case HostOp::link_target: return "link_target";
    case HostOp::find_files: return "find_files";
    case HostOp::allocate: return "allocate";
    case HostOp::open_file_limit: return "open_file_limit";
    case HostOp::set_env: return "set_env";
    case HostOp::close: return "close";
  }
  return "?";
}

FaultHost::FaultHost(Host& target) : ForwardingHost(target), calls_(kOpCount, 0) {}

// ---- Rules ------------------------------------------------------------------------

// Every path ends with the empty suffix: a rule without a path counts every
// call of its operation.

void FaultHost::fail(HostOp op, int nth, HostStatus status) { fail_on_path(op, "", nth, status); }

// Each rule keeps its own count, apart from calls_: `nth` counts the matching calls made after the
// rule was added, not those since the host was built.
void FaultHost::fail_on_path(HostOp op, const std::string& path_suffix, int nth,
                             HostStatus status) {
  Rule rule{op, Action::fail, path_suffix, nth};
  rule.status = status;
  rules_.push_back(rule);
}

void FaultHost::fail_after_effect(HostOp op, int nth, HostStatus status) {
  fail_after_effect_on_path(op, "", nth, status);
}

// Here the target does carry the call out and only the caller is told that it failed, as when a
// result is lost after the work was done.
void FaultHost::fail_after_effect_on_path(HostOp op, const std::string& path_suffix, int nth,
                                          HostStatus status) {
  Rule rule{op, Action::fail_after_effect, path_suffix, nth};
  rule.status = status;
  rules_.push_back(rule);
}

void FaultHost::shorten(HostOp op, int nth, size_t count) { shorten_on_path(op, "", nth, count); }

// Only read_at, write_at and append act on the shortened count; a match on another operation uses
// the rule up without changing the call.
void FaultHost::shorten_on_path(HostOp op, const std::string& path_suffix, int nth,
                                size_t count) {
  Rule rule{op, Action::shorten, path_suffix, nth};
  rule.count = count;
  rules_.push_back(rule);
}

void FaultHost::request_stop_at(HostOp op, int nth, int number) {
  request_stop_on_path(op, "", nth, number);
}

// The matching call itself goes on as usual; the signal number is only kept for stop_requested and
// stop_signal to report.
void FaultHost::request_stop_on_path(HostOp op, const std::string& path_suffix, int nth,
                                     int number) {
  Rule rule{op, Action::stop, path_suffix, nth};
  rule.signal_number = number;
  rules_.push_back(rule);
}

void FaultHost::fail_from(HostOp op, int nth, HostStatus status) {
  fail_from_on_path(op, "", nth, status);
}

// With nth 3 the first two matching calls pass, and the third and those after it fail until
// clear_faults.
void FaultHost::fail_from_on_path(HostOp op, const std::string& path_suffix, int nth,
                                  HostStatus status) {
  fail_on_path(op, path_suffix, nth, status);
  // fail_on_path has just put its rule at the back, so this marks that one.
  rules_.back().lasting = true;
}

// When several suffixes match a path, the one scripted last wins, as lease_waiter goes through
// them all in order.
void FaultHost::script_lease_waiter(const std::string& path_suffix, LeaseWaiter waiter) {
  lease_waiters_.emplace_back(path_suffix, waiter);
}

// Counts, the log, remembered handle paths and a stop signal already raised are kept.
void FaultHost::clear_faults() {
  rules_.clear();
  lease_waiters_.clear();
}

// Calls that a rule made fail are counted too, since begin counts before the rules are looked at.
int FaultHost::calls(HostOp op) const { return calls_[static_cast<int>(op)]; }

// Empty for a handle that was not opened through this host or is closed already; such calls match
// only rules without a path.
std::string FaultHost::handle_path(int handle) const {
  auto it = handle_paths_.find(handle);
  return it == handle_paths_.end() ? std::string() : it->second;
}

// The clock then stands still at this value until the next set_now.
void FaultHost::set_now(int64_t seconds) {
  fixed_now_ = true;
  now_ = seconds;
}

// Opens the record of a call. The observer runs before check, so a rule it adds can already act on
// this very call.
FaultHost::Pending FaultHost::begin(HostCall call, bool observed) {
  ++calls_[static_cast<int>(call.op)];
  Pending pending{std::move(call), kNotLogged};
  if (recording_) {
    // An index is kept rather than a pointer, because later entries may move the log's storage.
    pending.log_at = log.size();
    log.push_back(pending.call);
  }
  if (observed && observer_) observer_(pending.call);
  return pending;
}

// Looks the path up from the handle, so a rule on a path also reaches reads, writes, syncs and
// locks of that file.
FaultHost::Pending FaultHost::begin_on(HostOp op, int handle, size_t bytes, uint64_t offset) {
  HostCall call = call_of(op, handle_path(handle));
  call.handle = handle;
  call.bytes = bytes;
  call.offset = offset;
  return begin(std::move(call));
}

// Goes through all rules even once the verdict is settled, so each rule's count stays right
// whatever the others do. With one rule for the first write and another for the second, both count
// the first.
FaultHost::Verdict FaultHost::check(const Pending& pending) {
  const HostCall& call = pending.call;
  Verdict verdict;
  for (Rule& rule : rules_) {
    // A spent rule has acted once and no longer counts.
    if (rule.spent || rule.op != call.op) continue;
    // A rename and a copy of attributes count by either of their paths.
    const bool two_paths = call.op == HostOp::rename || call.op == HostOp::copy_attributes;
    // One condition covers both paths, so a rename whose two names match still counts once.
    if (!ends_with(call.path, rule.suffix) &&
        !(two_paths && !call.path_b.empty() && ends_with(call.path_b, rule.suffix))) {
      continue;
    }
    ++rule.seen;
    // With nth 2, a lasting rule lets call 1 pass and acts on 2, 3 and so on; any other acts on
    // call 2 alone.
    if (rule.lasting ? rule.seen < rule.nth : rule.seen != rule.nth) continue;
    if (!rule.lasting) rule.spent = true;
    switch (rule.action) {
      case Action::fail:
      case Action::fail_after_effect:
        // When two failing rules fall on the same call, the one added first gives the status, and
        // the later one is used up all the same.
        if (!verdict.fail && !verdict.after) {
          (rule.action == Action::fail ? verdict.fail : verdict.after) = true;
          verdict.status = rule.status;
        }
        break;
      case Action::shorten:
        if (!verdict.shorten) {
          verdict.shorten = true;
          verdict.count = rule.count;
        }
        break;
      case Action::stop:
        // The first signal stays; a later stop rule does not replace it.
        if (stop_signal_ == 0) stop_signal_ = rule.signal_number;
        break;
    }
  }
  return verdict;
}

// Closes the record that begin opened. An observer gets the call a second time here, now with
// `done` set and its status.
HostStatus FaultHost::finish(Pending& pending, HostStatus status, bool observed) {
  HostCall& call = pending.call;
  call.done = true;
  call.status = status;
  // The log may have been shortened since begin, so the index is checked before the entry is
  // overwritten.
  if (pending.log_at != kNotLogged && pending.log_at < log.size()) log[pending.log_at] = call;
  if (observed && observer_) observer_(call);
  return status;
}

// ---- Files ------------------------------------------------------------------------

HostStatus FaultHost::open_file(const char* path, FileAccess access, FileCreate create,
                                FileKind kind, int* handle) {
  Pending pending = begin(call_of(HostOp::open_file, path));
  const Verdict v = check(pending);
  HostStatus status = v.status;
  if (v.fail) {
    *handle = -1;
  } else {
    status = target().open_file(path, access, create, kind, handle);
    // The file was really opened, and perhaps created, but the caller gets no handle, so it is
    // closed here. That close goes to the target directly and is neither counted nor logged. If
    // the target's own open failed, its status is returned instead of the rule's.
    if (status == HostStatus::ok && v.after) {
      target().close(*handle);
      *handle = -1;
      status = v.status;
    } else if (status == HostStatus::ok) {
      // Later calls on this handle take their path from here until close removes it.
      handle_paths_[*handle] = path;
    }
  }
  pending.call.handle = *handle;
  return finish(pending, status);
}

HostStatus FaultHost::read_at(int handle, void* buffer, size_t n, uint64_t offset,
                              size_t* got) {
  Pending pending = begin_on(HostOp::read_at, handle, n, offset);
  const Verdict v = check(pending);
  if (v.fail) {
    *got = 0;
    return finish(pending, v.status);
  }
  // A short read keeps the target's status: with n 4096 and a count of 100, the target is asked
  // for 100 bytes. A count above n changes nothing.
  const size_t asked = v.shorten ? std::min(n, v.count) : n;
  const HostStatus status = target().read_at(handle, buffer, asked, offset, got);
  // The buffer may have been filled, but the caller is told that nothing came.
  if (v.after) *got = 0;
  return finish(pending, reported(v, status));
}

HostStatus FaultHost::write_at(int handle, const void* buffer, size_t n, uint64_t offset,
                               size_t* put) {
  Pending pending = begin_on(HostOp::write_at, handle, n, offset);
  const Verdict v = check(pending);
  if (v.fail) {
    *put = 0;
    return finish(pending, v.status);
  }
  // Acts like a disk that fills up: with n 4096 and a count of 100, the first 100 bytes are handed
  // to the target and a success becomes no_space. A count of n or more leaves the write whole.
  if (v.shorten && v.count < n) {
    const HostStatus status = target().write_at(handle, buffer, v.count, offset, put);
    return finish(pending, status == HostStatus::ok ? HostStatus::no_space : status);
  }
  const HostStatus status = target().write_at(handle, buffer, n, offset, put);
  if (v.after) *put = 0;
  return finish(pending, reported(v, status));
}

HostStatus FaultHost::append(int handle, const void* buffer, size_t n, size_t* put) {
  Pending pending = begin_on(HostOp::append, handle, n);
  const Verdict v = check(pending);
  if (v.fail) {
    *put = 0;
    return finish(pending, v.status);
  }
  // Shortened the same way as write_at, so part of the data can stand at the end of the file
  // although the call reports no_space.
  if (v.shorten && v.count < n) {
    const HostStatus status = target().append(handle, buffer, v.count, put);
    return finish(pending, status == HostStatus::ok ? HostStatus::no_space : status);
  }
  const HostStatus status = target().append(handle, buffer, n, put);
  if (v.after) *put = 0;
  return finish(pending, reported(v, status));
}

HostStatus FaultHost::file_info(int handle, FileInfo* info) {
  Pending pending = begin_on(HostOp::file_info, handle);
  const Verdict v = check(pending);
  if (v.fail) {
    *info = FileInfo{};
    return finish(pending, v.status);
  }
  const HostStatus status = target().file_info(handle, info);
  if (v.after) *info = FileInfo{};
  return finish(pending, reported(v, status));
}

HostStatus FaultHost::set_length(int handle, uint64_t length) {
  // The new length is logged as the call's offset, with 0 bytes.
  Pending pending = begin_on(HostOp::set_length, handle, 0, length);
  const Verdict v = check(pending);
  // Only the chosen branch is evaluated, so an outright failure leaves the target uncalled and the
  // file as it was. The calls below written this way rely on the same.
  return finish(pending, v.fail ? v.status : reported(v, target().set_length(handle, length)));
}

HostStatus FaultHost::sync(int handle) {
  Pending pending = begin_on(HostOp::sync, handle);
  const Verdict v = check(pending);
  return finish(pending, v.fail ? v.status : reported(v, target().sync(handle)));
}

HostStatus FaultHost::start_writeback(int handle, uint64_t offset, uint64_t length) {
  Pending pending = begin_on(HostOp::start_writeback, handle, length, offset);
  const Verdict v = check(pending);
  return finish(pending,
                v.fail ? v.status : reported(v, target().start_writeback(handle, offset, length)));
}

HostStatus FaultHost::sync_file_system(int handle) {
  Pending pending = begin_on(HostOp::sync_file_system, handle);
  const Verdict v = check(pending);
  return finish(pending, v.fail ? v.status : reported(v, target().sync_file_system(handle)));
}

HostStatus FaultHost::copy_attributes(int from, int to) {
  // The source is the first path and the destination the second, and a rule may match either; the
  // record's handle is the destination's.
  HostCall call = call_of(HostOp::copy_attributes, handle_path(from), handle_path(to));
  call.handle = to;
  Pending pending = begin(std::move(call));
  const Verdict v = check(pending);
  return finish(pending, v.fail ? v.status : reported(v, target().copy_attributes(from, to)));
}

HostStatus FaultHost::may_give_owner(uint64_t owner) {
  HostCall call = call_of(HostOp::may_give_owner);
  // There is no path or handle to record, so the owner is logged as the offset.
  call.offset = owner;
  Pending pending = begin(std::move(call));
  const Verdict v = check(pending);
  return finish(pending, v.fail ? v.status : reported(v, target().may_give_owner(owner)));
}

void FaultHost::close(int handle) {
  // The record is made first, while the handle still has its path. The rules are not consulted, so
  // a close always reaches the target.
  Pending pending = begin_on(HostOp::close, handle);
  // The target may give the same number to a later open, which must not inherit this path.
  handle_paths_.erase(handle);
  target().close(handle);
  (void)finish(pending, HostStatus::ok);
}

HostStatus FaultHost::remove(const char* path) {
  Pending pending = begin(call_of(HostOp::remove, path));
  const Verdict v = check(pending);
  return finish(pending, v.fail ? v.status : reported(v, target().remove(path)));
}

HostStatus FaultHost::rename(const char* from, const char* to) {
  // Logged with the old name first and the new one second; a rule's suffix may match either.
  Pending pending = begin(call_of(HostOp::rename, from, to));
  const Verdict v = check(pending);
  return finish(pending, v.fail ? v.status : reported(v, target().rename(from, to)));
}

HostStatus FaultHost::sync_directory(const char* path) {
  Pending pending = begin(call_of(HostOp::sync_directory, path));
  const Verdict v = check(pending);
  return finish(pending, v.fail ? v.status : reported(v, target().sync_directory(path)));
}

// ---- Locks and leases -----------------------------------------------------------

HostStatus FaultHost::lock(int handle, LockKind kind, uint64_t start, uint64_t length) {
  // The locked range is logged as offset and bytes.
  Pending pending = begin_on(HostOp::lock, handle, static_cast<size_t>(length), start);
  const Verdict v = check(pending);
  return finish(pending,
                v.fail ? v.status : reported(v, target().lock(handle, kind, start, length)));
}

HostStatus FaultHost::lease(int handle, LockKind kind) {
  Pending pending = begin_on(HostOp::lease, handle);
  const Verdict v = check(pending);
  return finish(pending, v.fail ? v.status : reported(v, target().lease(handle, kind)));
}

LeaseWaiter FaultHost::lease_waiter(int handle) {
  // There is no status to return, so a failing rule has no effect on the result; the check still
  // counts the call and can raise a stop signal.
  Pending pending = begin_on(HostOp::lease_waiter, handle);
  (void)check(pending);
  // The target is asked even when a scripted answer then replaces its own.
  LeaseWaiter waiter = target().lease_waiter(handle);
  for (const auto& [suffix, scripted] : lease_waiters_) {
    if (ends_with(pending.call.path, suffix)) waiter = scripted;
  }
  (void)finish(pending, HostStatus::ok);
  return waiter;
}

// ---- Names and directories ----------------------------------------------------

HostStatus FaultHost::path_info(const char* path, FileInfo* info) {
  Pending pending = begin(call_of(HostOp::path_info, path));
  const Verdict v = check(pending);
  if (v.fail) {
    *info = FileInfo{};
    return finish(pending, v.status);
  }
  const HostStatus status = target().path_info(path, info);
  if (v.after) *info = FileInfo{};
  return finish(pending, reported(v, status));
}

HostStatus FaultHost::resolve_name(const char* wanted, const char* hint, char* actual) {
  // Rules match the wanted name; the hint is not recorded.
  Pending pending = begin(call_of(HostOp::resolve_name, wanted));
  const Verdict v = check(pending);
  return finish(pending,
                v.fail ? v.status : reported(v, target().resolve_name(wanted, hint, actual)));
}

HostStatus FaultHost::link_target(const char* path, char* target_path, size_t capacity) {
  Pending pending = begin(call_of(HostOp::link_target, path));
  const Verdict v = check(pending);
  return finish(pending,
                v.fail ? v.status : reported(v, target().link_target(path, target_path, capacity)));
}

HostStatus FaultHost::find_files(const char* directory, const char* pattern,
                                 FoundFileSink& sink) {
  // The pattern is logged as the second path, but rules compare only the directory here. With a
  // failure after the effect, the sink has already been given what the target found.
  Pending pending = begin(call_of(HostOp::find_files, directory, pattern));
  const Verdict v = check(pending);
  return finish(pending,
                v.fail ? v.status : reported(v, target().find_files(directory, pattern, sink)));
}

// ---- Clock and environment --------------------------------------------------

int64_t FaultHost::now_local_seconds() {
  return fixed_now_ ? now_ : target().now_local_seconds();
}

const char* FaultHost::get_env(const char* name) {
  // With the fake environment on, the real one is not consulted: a name that is missing here is
  // unset. The pointer returned points into the stored value and holds only until that value is
  // changed or removed.
  if (!fake_environment_) return target().get_env(name);
  auto it = environment_.find(name);
  return it == environment_.end() ? nullptr : it->second.c_str();
}

bool FaultHost::set_env(const char* name, const char* value) {
  // Logged and counted, but not shown to the observer; the value stands as the second path.
  Pending pending = begin(call_of(HostOp::set_env, name, value), false);
  const Verdict v = check(pending);
  bool set = false;
  if (!v.fail && fake_environment_) {
    environment_[name] = value;
    set = true;
  } else if (!v.fail) {
    set = target().set_env(name, value);
  }
  const HostStatus status = set ? HostStatus::ok : HostStatus::no_memory;
  (void)finish(pending, v.fail ? v.status : status, false);
  return set;
}

void FaultHost::unset_env(const char* name) {
  // Removing a variable is neither counted nor logged, and no rule can act on it.
  if (!fake_environment_) {
    target().unset_env(name);
    return;
  }
  environment_.erase(name);
}

void FaultHost::reread_time_zone() {
  // A fake TZ does not reach the process, so there is nothing to reread then.
  if (!fake_environment_) target().reread_time_zone();
}

// ---- Keyboard, signals, console -----------------------------------------------

void FaultHost::begin_keyboard() { keyboard_active_ = true; }

void FaultHost::end_keyboard() { keyboard_active_ = false; }

int FaultHost::poll_key() {
  // Returns -1 when no key is waiting, without blocking. Whether the keyboard was begun makes no
  // difference.
  if (keys_.empty()) return -1;
  int key = keys_.front();
  keys_.pop_front();
  return key;
}

void FaultHost::defer_signals() { signals_deferred_ = true; }

bool FaultHost::stop_requested() { return stop_signal_ != 0; }

int FaultHost::stop_signal() { return stop_signal_; }

// Returns to the caller instead of ending the process, and keeps what a test wants to look at: the
// console, the keyboard state and TZ as they stood at that moment.
void FaultHost::end_by_signal(int number) {
  flush_console();
  // Only the first call takes the snapshot; later ones just flush.
  if (ended_by_signal_ != 0) return;
  ended_by_signal_ = number;
  console_at_end_ = console_;
  keyboard_active_at_end_ = keyboard_active_;
  const char* tz = get_env("TZ");
  // An empty optional tells an unset TZ from one that has a value.
  tz_at_end_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
}

void FaultHost::write_console(const char* text, size_t n) {
  // Captured text stays here and does not reach the target; write_error keeps its own text apart
  // in the same way.
  if (capture_console_) {
    console_.append(text, n);
    return;
  }
  target().write_console(text, n);
}

void FaultHost::flush_console() {
  if (!capture_console_) target().flush_console();
}

void FaultHost::write_error(const char* text, size_t n) {
  if (capture_console_) {
    errors_.append(text, n);
    return;
  }
  target().write_error(text, n);
}

// ---- Memory --------------------------------------------------------------------

void* FaultHost::allocate(size_t n) {
  HostCall call = call_of(HostOp::allocate);
  call.bytes = n;
  // Not shown to the observer, as in set_env. Only an outright failure changes the outcome here,
  // and it gives a null block.
  Pending pending = begin(std::move(call), false);
  const Verdict v = check(pending);
  void* block = v.fail ? nullptr : target().allocate(n);
  // Counts the blocks handed out and not yet released, so a test can find a leak by a number above
  // 0.
  if (block != nullptr) ++live_blocks_;
  const HostStatus status = block != nullptr ? HostStatus::ok : HostStatus::no_memory;
  (void)finish(pending, v.fail ? v.status : status, false);
  return block;
}

HostStatus FaultHost::open_file_limit(uint64_t* limit) {
  *limit = 0;
  // The limit was set to 0 first, so a call that a rule fails leaves 0 there and not an old value.
  Pending pending = begin(call_of(HostOp::open_file_limit));
  const Verdict v = check(pending);
  return finish(pending, v.fail ? v.status : reported(v, target().open_file_limit(limit)));
}

void FaultHost::release(void* block) {
  // Null was not counted when allocate returned it, so releasing it must not lower the count.
  if (block != nullptr) --live_blocks_;
  target().release(block);
}

}  // namespace velmora
