#include "squish/commit_group.h"

#include <cstring>
#include <new>

#include "squish/commit.h"
#include "squish/outcome.h"

namespace velmora {

namespace {

// Bases that wait at most: their leases hold writers back until the group
// ends, and their flushes fold into a few journal commits.
constexpr size_t kGroupBases = 64;
// The bytes of the waiting bases' temporary files at which the group ends,
// so that it is written and flushed within a fraction of a second on a
// normal disk.
constexpr uint64_t kGroupBytes = uint64_t{8} << 20;
// Descriptors a waiting base holds (data file, index, two temporary
// files), and those kept for the current base, its leftovers, the log and
// the directory searches.
constexpr uint64_t kFilesPerBase = 4;
constexpr uint64_t kFilesKept = 32;
// The held text of a group's lines; a line that would not fit ends the
// group first.
constexpr size_t kGroupText = size_t{64} << 10;
// Bases of a group that ended without waiting, with those that wait.
constexpr size_t kEntriesPerBase = 4;

size_t round_up(size_t n) { return (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1); }

}  // namespace

size_t CommitGroup::bases_for(uint64_t files) {
  if (files <= kFilesKept) return 0;
  const uint64_t fit = (files - kFilesKept) / kFilesPerBase;
  if (fit < 3) return 0;  // two waiting and the current
  return fit - 1 < kGroupBases ? static_cast<size_t>(fit - 1) : kGroupBases;
}

CommitGroup* CommitGroup::make(Host& host, bool quiet, PackTotals& totals, size_t bases) {
  const size_t slots = bases + 1;
  const size_t entries = bases * kEntriesPerBase;
  const size_t group_at = 0;
  const size_t slots_at = round_up(group_at + sizeof(CommitGroup));
  const size_t used_at = round_up(slots_at + slots * sizeof(GroupSlot));
  const size_t entries_at = round_up(used_at + slots * sizeof(bool));
  const size_t text_at = round_up(entries_at + entries * sizeof(Entry));
  void* block = host.allocate(text_at + kGroupText);
  if (block == nullptr) return nullptr;
  auto* bytes = static_cast<unsigned char*>(block);
  CommitGroup* group = new (bytes + group_at) CommitGroup(host, quiet, totals);
  group->block_ = block;
  group->bases_ = bases;
  group->slots_ = reinterpret_cast<GroupSlot*>(bytes + slots_at);
  group->used_ = reinterpret_cast<bool*>(bytes + used_at);
  for (size_t i = 0; i < slots; ++i) group->used_[i] = false;
  group->entries_ = new (bytes + entries_at) Entry[entries];
  group->text_.place(reinterpret_cast<char*>(bytes + text_at), kGroupText);
  return group;
}

void CommitGroup::destroy(Host& host, CommitGroup* group) {
  if (group == nullptr) return;
  // No base is left waiting with its temporary files unflushed.
  group->finish();
  void* block = group->block_;
  group->~CommitGroup();
  host.release(block);
}

GroupSlot& CommitGroup::take() {
  size_t i = 0;
  while (used_[i]) ++i;  // a waiting base holds at most bases_ of bases_ + 1
  used_[i] = true;
  current_ = new (slots_ + i) GroupSlot(host_, quiet_, *this);
  return *current_;
}

void CommitGroup::release(GroupSlot& slot) {
  slot.~GroupSlot();
  used_[&slot - slots_] = false;
}

void CommitGroup::before_open(const char* path) {
  FileInfo info;
  if (host_.path_info(path, &info) != HostStatus::ok) return;
  current_->device = info.device;
  current_->inode = info.inode;
  for (size_t i = 0; i < entry_count_; ++i) {
    const GroupSlot* slot = entries_[i].slot;
    if (slot != nullptr && slot->device == info.device && slot->inode == info.inode) {
      finish();
      return;
    }
  }
}

void CommitGroup::add_entry(char* path, GroupSlot* slot, BaseOutcome outcome) {
  Entry& entry = entries_[entry_count_++];
  entry.path = path;
  entry.text_end = text_.mark();
  entry.slot = slot;
  entry.outcome = outcome;
}

void CommitGroup::wait(char* path) {
  GroupSlot& slot = *current_;
  current_ = nullptr;
  add_entry(path, &slot, BaseOutcome::packed);
  ++waiting_;
  bytes_ += slot.pair.new_size;
  if (waiting_ == bases_ || bytes_ >= kGroupBytes || entry_count_ == bases_ * kEntriesPerBase) {
    finish();
  }
}

void CommitGroup::drop(char* path, BaseOutcome outcome) {
  release(*current_);
  current_ = nullptr;
  if (waiting_ == 0) {
    sink_->base_ended(path, outcome);
    return;
  }
  add_entry(path, nullptr, outcome);
  if (entry_count_ == bases_ * kEntriesPerBase) finish();
}

void CommitGroup::write(const char* text, size_t n) {
  if (waiting_ != 0 && text_.hold(text, n)) return;
  finish();
  host_.write_console(text, n);
}

void CommitGroup::commit_waiting(Ending* endings, bool* flushed) {
  GroupSlot* slots[kGroupBases];
  CommitFiles files[kGroupBases];
  CommitFiles* waiting_files[kGroupBases];
  CommitVerdict verdicts[kGroupBases];
  size_t waiting = 0;
  for (size_t i = 0; i < entry_count_; ++i) {
    GroupSlot* slot = entries_[i].slot;
    if (slot == nullptr) continue;
    const size_t k = waiting++;
    slots[k] = slot;
    files[k] = commit_files_of(slot->base, &slot->pair.data_temp, slot->pair.index_temp);
    waiting_files[k] = &files[k];
  }
  commit_pairs(host_, waiting_files, verdicts, waiting);
  for (size_t k = 0; k < waiting; ++k) {
    flushed[k] = files[k].flushed;
    endings[k] = settle_pair(slots[k]->pair, verdicts[k], files[k]);
  }
}

void CommitGroup::finish() {
  if (waiting_ == 0) return;
  Ending endings[kGroupBases];
  bool flushed[kGroupBases];
  commit_waiting(endings, flushed);
  // From here on the lines are written as they come.
  waiting_ = 0;
  size_t k = 0;
  for (size_t i = 0; i < entry_count_; ++i) {
    Entry& entry = entries_[i];
    text_.write_up_to(host_, entry.text_end);
    BaseOutcome outcome = entry.outcome;
    if (GroupSlot* slot = entry.slot; slot != nullptr) {
      if (flushed[k]) slot->line.files_flushed();
      if (endings[k] == Ending::none) {
        slot->line.end_packed(slot->pair.old_size, slot->pair.new_size);
        add_packed(totals_, slot->pair.old_size, slot->pair.new_size);
        outcome = BaseOutcome::packed;
      } else {
        slot->line.end(endings[k]);
        outcome = outcome_of(endings[k]);
      }
      ++k;
      release(*slot);
    }
    sink_->base_ended(entry.path, outcome);
  }
  // The text of the base in hand, begun while the others waited.
  text_.write_rest(host_);
  entry_count_ = 0;
  bytes_ = 0;
}

}  // namespace velmora
