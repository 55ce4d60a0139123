#include "fault_host.h"

#include <algorithm>
#include <string>
#include <utility>

namespace velmora {
namespace {

constexpr int kOpCount = static_cast<int>(HostOp::set_env) + 1;

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char* kind_name(LockKind kind) { return kind == LockKind::shared ? "shared" : "exclusive"; }

}  // namespace

const char* host_op_name(HostOp op) {
  switch (op) {
    case HostOp::open_file: return "open_file";
    case HostOp::read: return "read";
    case HostOp::read_at: return "read_at";
    case HostOp::write: return "write";
    case HostOp::write_at: return "write_at";
    case HostOp::seek: return "seek";
    case HostOp::position: return "position";
    case HostOp::file_info: return "file_info";
    case HostOp::set_length: return "set_length";
    case HostOp::sync: return "sync";
    case HostOp::copy_attributes: return "copy_attributes";
    case HostOp::remove: return "remove";
    case HostOp::rename: return "rename";
    case HostOp::sync_directory: return "sync_directory";
    case HostOp::lock: return "lock";
    case HostOp::lease: return "lease";
    case HostOp::path_info: return "path_info";
    case HostOp::resolve_name: return "resolve_name";
    case HostOp::link_target: return "link_target";
    case HostOp::find_files: return "find_files";
    case HostOp::allocate: return "allocate";
    case HostOp::set_env: return "set_env";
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

void FaultHost::clear_faults() { rules_.clear(); }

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
    if (++rule.seen != rule.nth) continue;
    rule.spent = true;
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

HostStatus FaultHost::open_file(const char* path, FileAccess access, FileCreate create,
                                FileKind kind, int* handle) {
  record(std::string("open_file ") + path);
  Verdict v = check(HostOp::open_file, path);
  if (v.fail) {
    *handle = -1;
    return v.status;
  }
  HostStatus status = target().open_file(path, access, create, kind, handle);
  if (status == HostStatus::ok) handle_paths_[*handle] = path;
  return status;
}

HostStatus FaultHost::read(int handle, void* buffer, size_t n, size_t* got) {
  record("read " + std::to_string(handle) + " " + std::to_string(n));
  Verdict v = check(HostOp::read, handle_path(handle));
  if (v.fail) {
    *got = 0;
    return v.status;
  }
  return target().read(handle, buffer, v.shorten ? std::min(n, v.count) : n, got);
}

HostStatus FaultHost::read_at(int handle, void* buffer, size_t n, uint64_t offset,
                              size_t* got) {
  record("read_at " + std::to_string(handle) + " " + std::to_string(n) + " " +
         std::to_string(offset));
  Verdict v = check(HostOp::read_at, handle_path(handle));
  if (v.fail) {
    *got = 0;
    return v.status;
  }
  return target().read_at(handle, buffer, v.shorten ? std::min(n, v.count) : n, offset, got);
}

HostStatus FaultHost::write(int handle, const void* buffer, size_t n, size_t* put) {
  record("write " + std::to_string(handle) + " " + std::to_string(n));
  Verdict v = check(HostOp::write, handle_path(handle));
  if (v.fail) {
    *put = 0;
    return v.status;
  }
  if (v.shorten && v.count < n) {
    HostStatus status = target().write(handle, buffer, v.count, put);
    return status == HostStatus::ok ? HostStatus::no_space : status;
  }
  return target().write(handle, buffer, n, put);
}

HostStatus FaultHost::write_at(int handle, const void* buffer, size_t n, uint64_t offset,
                               size_t* put) {
  record("write_at " + std::to_string(handle) + " " + std::to_string(n) + " " +
         std::to_string(offset));
  Verdict v = check(HostOp::write_at, handle_path(handle));
  if (v.fail) {
    *put = 0;
    return v.status;
  }
  if (v.shorten && v.count < n) {
    HostStatus status = target().write_at(handle, buffer, v.count, offset, put);
    return status == HostStatus::ok ? HostStatus::no_space : status;
  }
  return target().write_at(handle, buffer, n, offset, put);
}

HostStatus FaultHost::seek(int handle, uint64_t offset) {
  record("seek " + std::to_string(handle) + " " + std::to_string(offset));
  Verdict v = check(HostOp::seek, handle_path(handle));
  return v.fail ? v.status : target().seek(handle, offset);
}

HostStatus FaultHost::position(int handle, uint64_t* offset) {
  record("position " + std::to_string(handle));
  Verdict v = check(HostOp::position, handle_path(handle));
  return v.fail ? v.status : target().position(handle, offset);
}

HostStatus FaultHost::file_info(int handle, FileInfo* info) {
  record("file_info " + std::to_string(handle));
  Verdict v = check(HostOp::file_info, handle_path(handle));
  if (v.fail) {
    *info = FileInfo{};
    return v.status;
  }
  return target().file_info(handle, info);
}

HostStatus FaultHost::set_length(int handle, uint64_t length) {
  record("set_length " + std::to_string(handle) + " " + std::to_string(length));
  Verdict v = check(HostOp::set_length, handle_path(handle));
  return v.fail ? v.status : target().set_length(handle, length);
}

HostStatus FaultHost::sync(int handle) {
  record("sync " + std::to_string(handle));
  Verdict v = check(HostOp::sync, handle_path(handle));
  return v.fail ? v.status : target().sync(handle);
}

HostStatus FaultHost::copy_attributes(int from, int to) {
  record("copy_attributes " + std::to_string(from) + " " + std::to_string(to));
  Verdict v = check(HostOp::copy_attributes, handle_path(from), handle_path(to));
  return v.fail ? v.status : target().copy_attributes(from, to);
}

void FaultHost::close(int handle) {
  record("close " + std::to_string(handle));
  handle_paths_.erase(handle);
  target().close(handle);
}

HostStatus FaultHost::remove(const char* path) {
  record(std::string("remove ") + path);
  Verdict v = check(HostOp::remove, path);
  return v.fail ? v.status : target().remove(path);
}

HostStatus FaultHost::rename(const char* from, const char* to) {
  record(std::string("rename ") + from + " " + to);
  Verdict v = check(HostOp::rename, from, to);
  return v.fail ? v.status : target().rename(from, to);
}

HostStatus FaultHost::sync_directory(const char* path) {
  record(std::string("sync_directory ") + path);
  Verdict v = check(HostOp::sync_directory, path);
  return v.fail ? v.status : target().sync_directory(path);
}

// ---- Locks and leases -----------------------------------------------------------

HostStatus FaultHost::lock(int handle, LockKind kind, uint64_t start, uint64_t length) {
  record("lock " + std::to_string(handle) + " " + kind_name(kind) + " " +
         std::to_string(start) + " " + std::to_string(length));
  Verdict v = check(HostOp::lock, handle_path(handle));
  return v.fail ? v.status : target().lock(handle, kind, start, length);
}

HostStatus FaultHost::lease(int handle, LockKind kind) {
  record("lease " + std::to_string(handle) + " " + kind_name(kind));
  Verdict v = check(HostOp::lease, handle_path(handle));
  return v.fail ? v.status : target().lease(handle, kind);
}

// ---- Names and directories ----------------------------------------------------

HostStatus FaultHost::path_info(const char* path, FileInfo* info) {
  record(std::string("path_info ") + path);
  Verdict v = check(HostOp::path_info, path);
  if (v.fail) {
    *info = FileInfo{};
    return v.status;
  }
  return target().path_info(path, info);
}

HostStatus FaultHost::resolve_name(const char* wanted, const char* hint, char* actual) {
  record(std::string("resolve_name ") + wanted);
  Verdict v = check(HostOp::resolve_name, wanted);
  return v.fail ? v.status : target().resolve_name(wanted, hint, actual);
}

HostStatus FaultHost::link_target(const char* path, char* target_path, size_t capacity) {
  record(std::string("link_target ") + path);
  Verdict v = check(HostOp::link_target, path);
  return v.fail ? v.status : target().link_target(path, target_path, capacity);
}

HostStatus FaultHost::find_files(const char* directory, const char* pattern,
                                 FoundFileSink& sink) {
  record(std::string("find_files ") + directory + " " + pattern);
  Verdict v = check(HostOp::find_files, directory);
  return v.fail ? v.status : target().find_files(directory, pattern, sink);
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
