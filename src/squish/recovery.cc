#include "squish/recovery.h"

#include "squish/base_entry.h"
#include "squish/index_check.h"
#include "squish/replace.h"
#include "squish/status_text.h"

namespace velmora {

namespace {

// A leftover is a regular file under the temporary name; a symbolic link
// planted there is none (a pack removes it before it makes its own).
bool exists(Host& host, const char* path) {
  FileInfo info;
  return path[0] != '\0' && host.path_info(path, &info) == HostStatus::ok && info.regular &&
         !info.symlink;
}

// Which files put the base right.
enum class Pair {
  none,
  index_temp,  // the data file as it stands and the leftover index
  both_temps,  // both leftovers
  data_temp,   // the leftover data file and the index as it stands
};

Recovery end_line(Engine& e, const char* text) {
  console_write(e.host, text);
  return Recovery::ended;
}

}  // namespace

bool has_leftovers(const Engine& e, const BaseState& b) {
  return exists(e.host, b.data_temp_path) || exists(e.host, b.index_temp_path);
}

Recovery finish_interrupted_pack(Engine& e, BaseState& b, bool data_loaded) {
  Host& host = e.host;
  const Claim claim = e.options.check_only ? Claim::shared : Claim::exclusive;
  TempFile data_temp(host);
  TempFile index_temp(host);
  if (exists(host, b.data_temp_path)) (void)data_temp.open_leftover(b.data_temp_path, claim);
  if (exists(host, b.index_temp_path)) (void)index_temp.open_leftover(b.index_temp_path, claim);

  Pair pair = Pair::none;
  if (data_loaded && index_temp.is_open() && is_exact_pair(e, b, index_temp.handle())) {
    pair = Pair::index_temp;
  } else if (data_temp.is_open() &&
             load_data_file(e, b, data_temp.handle(), false) == Step::go_on) {
    // Both leftovers only ever replace a data file that a pack emptied: a
    // data file with messages may hold some that they lack.
    if (!data_loaded && index_temp.is_open() && is_exact_pair(e, b, index_temp.handle())) {
      pair = Pair::both_temps;
    } else if (b.index.is_open() && is_exact_pair(e, b, b.index_handle())) {
      pair = Pair::data_temp;
    }
  }
  // Nothing is renamed and nothing deleted: the leftovers may be the only
  // copy of messages, and so may the base's own files.
  if (pair == Pair::none) return end_line(e, kInterruptedNeedsPersonText);
  if (e.options.check_only) return end_line(e, kInterruptedNotFinishedText);

  // The same steps as a pack's: a writer waiting for a data file with
  // messages that is about to lose its name is cut off first (one that a
  // pack emptied has nothing to lose); then the renames, data file first,
  // back to back; then the directory flush, and the question again.
  bool cut = false;
  if (pair == Pair::data_temp) {
    const char* failure = nullptr;
    switch (cut_before_renames(host, b, &cut, &failure)) {
      case FirstQuestion::held:
        (void)end_line(e, kInUseText);
        return Recovery::held;
      case FirstQuestion::failed: return end_line(e, failure);
      case FirstQuestion::rename: break;
    }
  }
  if (pair != Pair::index_temp && data_temp.put_in_place(b.data_target) != HostStatus::ok) {
    return end_line(e, cut ? kRenameLeftText : kRenameErrorText);
  }
  if (pair != Pair::data_temp && index_temp.put_in_place(b.index_target) != HostStatus::ok) {
    return end_line(e, pair == Pair::both_temps ? kRenameLeftText : kRenameErrorText);
  }
  const HostStatus flushed = sync_base_directories(host, b);
  if (pair != Pair::index_temp) (void)cut_for_waiting_writer(host, b.data);
  if (flushed != HostStatus::ok) return end_line(e, kFlushLeftText);
  if (pair != Pair::index_temp) b.data.swap(data_temp.file());
  if (pair != Pair::data_temp) b.index.swap(index_temp.file());
  console_write(host, kInterruptedFinishedText);
  return Recovery::finished;
}

}  // namespace velmora
