// The group of a packing run: it batches bases whose temporary files are
// complete, so that their commits are made together (commit_pairs, see
// commit.h for the steps and what they keep of each base's guarantees),
// and holds the text of their status lines, which waits with them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "squish/base_state.h"
#include "squish/engine.h"
#include "squish/held_text.h"
#include "squish/pair_writer.h"
#include "squish/status_line.h"

namespace velmora {

// One base of the group, from its opening to the end of its line.
struct GroupSlot {
  GroupSlot(Host& host, bool quiet, ConsoleOut& out)
      : base(host), line(host, quiet, &out), pair(host) {}
  BaseState base;
  StatusLine line;
  PairFiles pair;     // its temporary files, and its sizes once committed
  bool waits = false; // set by the pack: the commit waits for the group's
  uint64_t device = 0;  // the data file, as its name led to it
  uint64_t inode = 0;
};

class CommitGroup final : public ConsoleOut {
 public:
  // Takes the group's memory once for the run, for up to `bases` waiting
  // bases (at least 2); null when there is none.
  static CommitGroup* make(Host& host, bool quiet, PackTotals& totals, size_t bases);
  static void destroy(Host& host, CommitGroup* group);

  // The bases that may wait at once, for a process that may open `files`
  // descriptors: 0 when fewer than two fit.
  static size_t bases_for(uint64_t files);

  void set_sink(BaseEndSink& sink) { sink_ = &sink; }

  // A slot for the next base; it is the current one until it waits or is
  // dropped.
  GroupSlot& take();
  GroupSlot* current() { return current_; }
  // Before the current base's data file `path` is opened: when a waiting
  // base holds the same file (through a link), the group is finished
  // first, so that no base's open waits for another's lease.
  void before_open(const char* path);
  // The current base waits for the group's commit; the group is finished
  // when it is full.
  void wait(char* path);
  // The current base ended with `outcome` and its files are closed; the
  // sink is told once the lines before it are written.
  void drop(char* path, BaseOutcome outcome);
  // Makes the waiting commits, writes the held lines with their ends in
  // order and tells the sink of each base.
  void finish();

  // Console text: held while a base waits, else written at once.
  void write(const char* text, size_t n) override;

 private:
  struct Entry {
    char* path = nullptr;
    size_t text_end = 0;        // where its line ends in the held text (a mark)
    GroupSlot* slot = nullptr;  // a waiting base; null: ended with `outcome`
    BaseOutcome outcome = BaseOutcome::unchanged;
  };

  CommitGroup(Host& host, bool quiet, PackTotals& totals) : host_(host), quiet_(quiet), totals_(totals) {}
  void add_entry(char* path, GroupSlot* slot, BaseOutcome outcome);
  void release(GroupSlot& slot);
  // Makes the commits of the waiting bases, whose endings go to `endings`
  // and whether their files were flushed to `flushed`.
  void commit_waiting(Ending* endings, bool* flushed);

  Host& host_;
  bool quiet_;
  PackTotals& totals_;
  BaseEndSink* sink_ = nullptr;
  size_t bases_ = 0;            // waiting at most
  GroupSlot* slots_ = nullptr;  // bases_ + 1: the waiting ones and the current
  bool* used_ = nullptr;
  GroupSlot* current_ = nullptr;
  Entry* entries_ = nullptr;
  size_t entry_count_ = 0;
  size_t waiting_ = 0;
  uint64_t bytes_ = 0;          // of the waiting bases' temporary files
  HeldText text_;               // the lines, while bases wait
  void* block_ = nullptr;
};

}  // namespace velmora
