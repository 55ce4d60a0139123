#include "fault_host.h"

#include <algorithm>
#include <string>
#include <utility>

namespace velmora {
namespace {

constexpr int kOpCount = static_cast<int>(HostOp::close) + 1;

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char* kind_name(LockKind kind) { return kind == LockKind::shared ? "shared" : "exclusive"; }

}  // namespace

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
    case HostOp::copy_attributes: return "copy_attributes";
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
    case HostOp::set_env: return "set_env";
    case HostOp::close: return "close";
  }
  return "?";
}

FaultHost::FaultHost(Host& target) : ForwardingHost(target), calls_(kOpCount, 0) {}

// ---- Rules ------------------------------------------------------------------------

void FaultHost::fail(HostOp op, int nth, HostStatus status) {
  Rule rule{op, Action::fail, false, "", nth};
  rule.status = status;
  rules_.push_back(rule);
}

void FaultHost::fail_on_path(HostOp op, const std::string& path_suffix, int nth,
                             HostStatus status) {
  Rule rule{op, Action::fail, true, path_suffix, nth};
  rule.status = status;
  rules_.push_back(rule);
}

void FaultHost::shorten(HostOp op, int nth, size_t count) {
  Rule rule{op, Action::shorten, false, "", nth};
  rule.count = count;
  rules_.push_back(rule);
}

void FaultHost::shorten_on_path(HostOp op, const std::string& path_suffix, int nth,
                                size_t count) {
  Rule rule{op, Action::shorten, true, path_suffix, nth};
  rule.count = count;
  rules_.push_back(rule);
}

void FaultHost::request_stop_at(HostOp op, int nth) {
  rules_.push_back(Rule{op, Action::stop, false, "", nth});
}

void FaultHost::fail_from(HostOp op, int nth, HostStatus status) {
  Rule rule{op, Action::fail, false, "", nth};
  rule.status = status;
  rule.lasting = true;
  rules_.push_back(rule);
}

void FaultHost::fail_from_on_path(HostOp op, const std::string& path_suffix, int nth,
                                  HostStatus status) {
  Rule rule{op, Action::fail, true, path_suffix, nth};
  rule.status = status;
  rule.lasting = true;
  rules_.push_back(rule);
}

void FaultHost::script_lease_waiter(const std::string& path_suffix, LeaseWaiter waiter) {
  lease_waiters_.emplace_back(path_suffix, waiter);
}

void FaultHost::clear_faults() {
  rules_.clear();
  lease_waiters_.clear();
}

int FaultHost::calls(HostOp op) const { return calls_[static_cast<int>(op)]; }

std::string FaultHost::handle_path(int handle) const {
  auto it = handle_paths_.find(handle);
  return it == handle_paths_.end() ? std::string() : it->second;
}

void FaultHost::set_now(int64_t seconds) {
  fixed_now_ = true;
  now_ = seconds;
}

FaultHost::Verdict FaultHost::check(HostOp op, const std::string& path_a,
                                    const std::string& path_b) {
  ++calls_[static_cast<int>(op)];
  Verdict verdict;
  for (Rule& rule : rules_) {
    if (rule.spent || rule.op != op) continue;
    if (rule.filtered && !ends_with(path_a, rule.suffix) &&
        !(!path_b.empty() && ends_with(path_b, rule.suffix))) {
      continue;
    }
    ++rule.seen;
    if (rule.lasting ? rule.seen < rule.nth : rule.seen != rule.nth) continue;
    if (!rule.lasting) rule.spent = true;
    switch (rule.action) {
      case Action::fail:
        if (!verdict.fail) {
          verdict.fail = true;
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
        stop_ = true;
        break;
    }
  }
  return verdict;
}

void FaultHost::record(std::string entry) {
  if (recording_) log.push_back(std::move(entry));
}

// ---- Files ------------------------------------------------------------------------

void FaultHost::notify(HostOp op, const std::string& path, const std::string& path_b,
                       int handle, bool done, HostStatus status) {
  if (!observer_) return;
  HostCall call{op, path, path_b, handle, done, status};
  observer_(call);
}

FaultHost::Verdict FaultHost::begin_call(HostOp op, int handle) {
  const std::string path = handle_path(handle);
  notify(op, path, "", handle, false);
  return check(op, path);
}

HostStatus FaultHost::end_call(HostOp op, int handle, HostStatus status) {
  notify(op, handle_path(handle), "", handle, true, status);
  return status;
}

HostStatus FaultHost::open_file(const char* path, FileAccess access, FileCreate create,
                                FileKind kind, int* handle) {
  record(std::string("open_file ") + path);
  notify(HostOp::open_file, path, "", -1, false);
  Verdict v = check(HostOp::open_file, path);
  HostStatus status = v.status;
  if (v.fail) {
    *handle = -1;
  } else {
    status = target().open_file(path, access, create, kind, handle);
    if (status == HostStatus::ok) handle_paths_[*handle] = path;
  }
  notify(HostOp::open_file, path, "", *handle, true, status);
  return status;
}

HostStatus FaultHost::read_at(int handle, void* buffer, size_t n, uint64_t offset,
                              size_t* got) {
  record("read_at " + std::to_string(handle) + " " + std::to_string(n) + " " +
         std::to_string(offset));
  Verdict v = begin_call(HostOp::read_at, handle);
  if (v.fail) {
    *got = 0;
    return end_call(HostOp::read_at, handle, v.status);
  }
  return end_call(
      HostOp::read_at, handle,
      target().read_at(handle, buffer, v.shorten ? std::min(n, v.count) : n, offset, got));
}

HostStatus FaultHost::write_at(int handle, const void* buffer, size_t n, uint64_t offset,
                               size_t* put) {
  record("write_at " + std::to_string(handle) + " " + std::to_string(n) + " " +
         std::to_string(offset));
  Verdict v = begin_call(HostOp::write_at, handle);
  if (v.fail) {
    *put = 0;
    return end_call(HostOp::write_at, handle, v.status);
  }
  if (v.shorten && v.count < n) {
    HostStatus status = target().write_at(handle, buffer, v.count, offset, put);
    return end_call(HostOp::write_at, handle,
                    status == HostStatus::ok ? HostStatus::no_space : status);
  }
  return end_call(HostOp::write_at, handle, target().write_at(handle, buffer, n, offset, put));
}

HostStatus FaultHost::append(int handle, const void* buffer, size_t n, size_t* put) {
  record("append " + std::to_string(handle) + " " + std::to_string(n));
  Verdict v = begin_call(HostOp::append, handle);
  if (v.fail) {
    *put = 0;
    return end_call(HostOp::append, handle, v.status);
  }
  if (v.shorten && v.count < n) {
    HostStatus status = target().append(handle, buffer, v.count, put);
    return end_call(HostOp::append, handle,
                    status == HostStatus::ok ? HostStatus::no_space : status);
  }
  return end_call(HostOp::append, handle, target().append(handle, buffer, n, put));
}

HostStatus FaultHost::file_info(int handle, FileInfo* info) {
  record("file_info " + std::to_string(handle));
  Verdict v = begin_call(HostOp::file_info, handle);
  if (v.fail) {
    *info = FileInfo{};
    return end_call(HostOp::file_info, handle, v.status);
  }
  return end_call(HostOp::file_info, handle, target().file_info(handle, info));
}

HostStatus FaultHost::set_length(int handle, uint64_t length) {
  record("set_length " + std::to_string(handle) + " " + std::to_string(length));
  Verdict v = begin_call(HostOp::set_length, handle);
  return end_call(HostOp::set_length, handle,
                  v.fail ? v.status : target().set_length(handle, length));
}

HostStatus FaultHost::sync(int handle) {
  record("sync " + std::to_string(handle));
  Verdict v = begin_call(HostOp::sync, handle);
  return end_call(HostOp::sync, handle, v.fail ? v.status : target().sync(handle));
}

HostStatus FaultHost::start_writeback(int handle, uint64_t offset, uint64_t length) {
  record("start_writeback " + std::to_string(handle) + " " + std::to_string(offset) + " " +
         std::to_string(length));
  Verdict v = begin_call(HostOp::start_writeback, handle);
  return end_call(HostOp::start_writeback, handle,
                  v.fail ? v.status : target().start_writeback(handle, offset, length));
}

HostStatus FaultHost::copy_attributes(int from, int to) {
  record("copy_attributes " + std::to_string(from) + " " + std::to_string(to));
  notify(HostOp::copy_attributes, handle_path(from), handle_path(to), to, false);
  Verdict v = check(HostOp::copy_attributes, handle_path(from), handle_path(to));
  HostStatus status = v.fail ? v.status : target().copy_attributes(from, to);
  notify(HostOp::copy_attributes, handle_path(from), handle_path(to), to, true, status);
  return status;
}

void FaultHost::close(int handle) {
  record("close " + std::to_string(handle));
  const std::string path = handle_path(handle);
  notify(HostOp::close, path, "", handle, false);
  handle_paths_.erase(handle);
  target().close(handle);
  notify(HostOp::close, path, "", handle, true);
}

HostStatus FaultHost::remove(const char* path) {
  record(std::string("remove ") + path);
  notify(HostOp::remove, path, "", -1, false);
  Verdict v = check(HostOp::remove, path);
  HostStatus status = v.fail ? v.status : target().remove(path);
  notify(HostOp::remove, path, "", -1, true, status);
  return status;
}

HostStatus FaultHost::rename(const char* from, const char* to) {
  record(std::string("rename ") + from + " " + to);
  notify(HostOp::rename, from, to, -1, false);
  Verdict v = check(HostOp::rename, from, to);
  HostStatus status = v.fail ? v.status : target().rename(from, to);
  notify(HostOp::rename, from, to, -1, true, status);
  return status;
}

HostStatus FaultHost::sync_directory(const char* path) {
  record(std::string("sync_directory ") + path);
  notify(HostOp::sync_directory, path, "", -1, false);
  Verdict v = check(HostOp::sync_directory, path);
  HostStatus status = v.fail ? v.status : target().sync_directory(path);
  notify(HostOp::sync_directory, path, "", -1, true, status);
  return status;
}

// ---- Locks and leases -----------------------------------------------------------

HostStatus FaultHost::lock(int handle, LockKind kind, uint64_t start, uint64_t length) {
  record("lock " + std::to_string(handle) + " " + kind_name(kind) + " " +
         std::to_string(start) + " " + std::to_string(length));
  Verdict v = begin_call(HostOp::lock, handle);
  return end_call(HostOp::lock, handle,
                  v.fail ? v.status : target().lock(handle, kind, start, length));
}

HostStatus FaultHost::lease(int handle, LockKind kind) {
  record("lease " + std::to_string(handle) + " " + kind_name(kind));
  Verdict v = begin_call(HostOp::lease, handle);
  return end_call(HostOp::lease, handle, v.fail ? v.status : target().lease(handle, kind));
}

LeaseWaiter FaultHost::lease_waiter(int handle) {
  record("lease_waiter " + std::to_string(handle));
  const std::string path = handle_path(handle);
  notify(HostOp::lease_waiter, path, "", handle, false);
  (void)check(HostOp::lease_waiter, path);
  LeaseWaiter waiter = target().lease_waiter(handle);
  for (const auto& [suffix, scripted] : lease_waiters_) {
    if (ends_with(path, suffix)) waiter = scripted;
  }
  notify(HostOp::lease_waiter, path, "", handle, true);
  return waiter;
}

// ---- Names and directories ----------------------------------------------------

HostStatus FaultHost::path_info(const char* path, FileInfo* info) {
  record(std::string("path_info ") + path);
  notify(HostOp::path_info, path, "", -1, false);
  Verdict v = check(HostOp::path_info, path);
  HostStatus status = v.status;
  if (v.fail) {
    *info = FileInfo{};
  } else {
    status = target().path_info(path, info);
  }
  notify(HostOp::path_info, path, "", -1, true, status);
  return status;
}

HostStatus FaultHost::resolve_name(const char* wanted, const char* hint, char* actual) {
  record(std::string("resolve_name ") + wanted);
  notify(HostOp::resolve_name, wanted, "", -1, false);
  Verdict v = check(HostOp::resolve_name, wanted);
  HostStatus status = v.fail ? v.status : target().resolve_name(wanted, hint, actual);
  notify(HostOp::resolve_name, wanted, "", -1, true, status);
  return status;
}

HostStatus FaultHost::link_target(const char* path, char* target_path, size_t capacity) {
  record(std::string("link_target ") + path);
  notify(HostOp::link_target, path, "", -1, false);
  Verdict v = check(HostOp::link_target, path);
  HostStatus status = v.fail ? v.status : target().link_target(path, target_path, capacity);
  notify(HostOp::link_target, path, "", -1, true, status);
  return status;
}

HostStatus FaultHost::find_files(const char* directory, const char* pattern,
                                 FoundFileSink& sink) {
  record(std::string("find_files ") + directory + " " + pattern);
  notify(HostOp::find_files, directory, pattern, -1, false);
  Verdict v = check(HostOp::find_files, directory);
  HostStatus status = v.fail ? v.status : target().find_files(directory, pattern, sink);
  notify(HostOp::find_files, directory, pattern, -1, true, status);
  return status;
}

// ---- Clock and environment --------------------------------------------------

int64_t FaultHost::now_local_seconds() {
  return fixed_now_ ? now_ : target().now_local_seconds();
}

const char* FaultHost::get_env(const char* name) {
  if (!fake_environment_) return target().get_env(name);
  auto it = environment_.find(name);
  return it == environment_.end() ? nullptr : it->second.c_str();
}

bool FaultHost::set_env(const char* name, const char* value) {
  record(std::string("set_env ") + name + "=" + value);
  Verdict v = check(HostOp::set_env, name);
  if (v.fail) return false;
  if (!fake_environment_) return target().set_env(name, value);
  environment_[name] = value;
  return true;
}

void FaultHost::unset_env(const char* name) {
  record(std::string("unset_env ") + name);
  if (!fake_environment_) {
    target().unset_env(name);
    return;
  }
  environment_.erase(name);
}

void FaultHost::reread_time_zone() {
  ++time_zone_rereads_;
  if (!fake_environment_) target().reread_time_zone();
}

// ---- Keyboard, signals, console -----------------------------------------------

void FaultHost::begin_keyboard() { keyboard_active_ = true; }

void FaultHost::end_keyboard() { keyboard_active_ = false; }

int FaultHost::poll_key() {
  if (keys_.empty()) return -1;
  int key = keys_.front();
  keys_.pop_front();
  return key;
}

void FaultHost::defer_signals() { signals_deferred_ = true; }

bool FaultHost::stop_requested() { return stop_; }

void FaultHost::write_console(const char* text, size_t n) {
  if (capture_console_) {
    console_.append(text, n);
    return;
  }
  target().write_console(text, n);
}

void FaultHost::flush_console() {
  if (!capture_console_) target().flush_console();
}

// ---- Memory --------------------------------------------------------------------

void* FaultHost::allocate(size_t n) {
  record("allocate " + std::to_string(n));
  Verdict v = check(HostOp::allocate, "");
  if (v.fail) return nullptr;
  void* block = target().allocate(n);
  if (block != nullptr) ++live_blocks_;
  return block;
}

void FaultHost::release(void* block) {
  if (block != nullptr) --live_blocks_;
  target().release(block);
}

}  // namespace velmora
