// Finishing a pack that a crash interrupted. A pack writes both temporary
// files completely and flushes them before it renames the first, and the
// two renames follow each other directly, so a crash can leave a data file
// and an index that do not match only with the temporary files that put
// them right beside them: both temporary files (the data file emptied just
// before the renames), or the index's alone (between the renames). Such a
// pair is put in place only when it is exactly what a pack writes: a
// tosser that wrote since the crash has changed the files, and renaming
// then would throw its messages away.
#include "squish/engine.h"
#include "squish/packing.h"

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
  console_print(e.host, "%s", text);
  return Recovery::ended;
}

}  // namespace

bool has_leftovers(Engine& e) {
  return exists(e.host, e.data_temp_path) || exists(e.host, e.index_temp_path);
}

Recovery finish_interrupted_pack(Engine& e, bool data_loaded) {
  Host& host = e.host;
  BaseFiles& files = *e.files;
  const Claim claim = e.options.check_only ? Claim::shared : Claim::exclusive;
  TempFile data_temp(host);
  TempFile index_temp(host);
  if (exists(host, e.data_temp_path)) (void)data_temp.open_leftover(e.data_temp_path, claim);
  if (exists(host, e.index_temp_path)) (void)index_temp.open_leftover(e.index_temp_path, claim);

  Pair pair = Pair::none;
  if (data_loaded && index_temp.is_open() && is_exact_pair(e, index_temp.handle())) {
    pair = Pair::index_temp;
  } else if (data_temp.is_open() && load_data_file(e, data_temp.handle(), false) == Step::go_on) {
    // Both leftovers only ever replace a data file that a pack emptied: a
    // data file with messages may hold some that they lack.
    if (!data_loaded && index_temp.is_open() && is_exact_pair(e, index_temp.handle())) {
      pair = Pair::both_temps;
    } else if (files.index.is_open() && is_exact_pair(e, files.index.get())) {
      pair = Pair::data_temp;
    }
  }
  // Nothing is renamed and nothing deleted: the leftovers may be the only
  // copy of messages, and so may the base's own files.
  if (pair == Pair::none) return end_line(e, "interrupted pack, needs a person\n");
  if (e.options.check_only) return end_line(e, "interrupted pack, not finished\n");

  // The same steps as a pack's: a writer waiting for a data file with
  // messages that is about to lose its name is cut off first (one that a
  // pack emptied has nothing to lose); then the renames, data file first,
  // back to back; then the directory flush, and the question again.
  bool cut = false;
  if (pair == Pair::data_temp) {
    if (const char* failure = cut_before_renames(e, &cut)) return end_line(e, failure);
  }
  if (pair != Pair::index_temp && data_temp.put_in_place(e.data_target) != HostStatus::ok) {
    return end_line(e, cut ? kRenameLeftText : "rename error\n");
  }
  if (pair != Pair::data_temp && index_temp.put_in_place(e.index_target) != HostStatus::ok) {
    return end_line(e, pair == Pair::both_temps ? kRenameLeftText : "rename error\n");
  }
  const HostStatus flushed = sync_base_directories(e);
  if (pair != Pair::index_temp) cut_for_waiting_writer(e, files.data);
  if (flushed != HostStatus::ok) return end_line(e, kFlushLeftText);
  if (pair != Pair::index_temp) files.data.swap(data_temp.file());
  if (pair != Pair::data_temp) files.index.swap(index_temp.file());
  console_print(host, "interrupted pack finished, ");
  return Recovery::finished;
}

}  // namespace velmora
