#include "squish/repair_numbering.h"

#include <algorithm>
#include <cstring>

#include "squish/layout.h"

namespace velmora {

namespace {

// The highest uid the message API opens a base with: at 0xFFFFFFFF it
// refuses it. Every number a repair gives stays below it.
constexpr uint32_t kHighestUid = 0xFFFFFFFE;

// The UMSGIDs taken so far, for messages whose UMSGIDs do not come in
// ascending order: an open addressing set in the room the frame table keeps
// for the chain walk's row lookup, which a repair does not walk. The room
// has at least twice as many slots as rows, a power of two.
class TakenSet {
 public:
  explicit TakenSet(FrameTable& t)
      : slots_(t.row_of_offset), count_(t.row_slots), mask_(static_cast<uint32_t>(t.row_slots - 1)) {
    std::memset(slots_, 0, static_cast<size_t>(count_) * sizeof(uint32_t));
  }

  // Adds `umsgid` (not 0); false when it was in already.
  bool insert(uint32_t umsgid) {
    // Fibonacci hashing: the top bits of the UMSGID times 2^32 / phi.
    const auto first = static_cast<uint32_t>((uint64_t{umsgid * 0x9E3779B1u} * count_) >> 32);
    for (uint32_t i = first;; i = (i + 1) & mask_) {
      if (slots_[i] == umsgid) return false;
      if (slots_[i] == 0) {
        slots_[i] = umsgid;
        return true;
      }
    }
  }

 private:
  uint32_t* slots_;
  uint64_t count_;
  uint32_t mask_;
};

// The UMSGIDs the kept message at chain position k offers: its header's (0
// when it keeps none) and its old index record's (0 when none was found).
struct Offered {
  uint32_t header;
  uint32_t record;
};

Offered offered(const FrameTable& t, uint32_t k) {
  const SQIDX old = SQIDX::decode(t.records, k - 1);
  return Offered{t.stored_umsgid[t.chain[k]], old.ofs != 0 ? old.umsgid : 0};
}

// What ascending_take gives for a UMSGID not above the one before it,
// which may or may not be taken.
constexpr uint32_t kOutOfOrder = UINT32_MAX;

// The UMSGID the kept message at chain position k takes while the UMSGIDs
// taken come in ascending order, the last one taken being `last`: its
// header's, else its old record's, the first that is not 0 and below the
// highest uid; 0 when it offers none; kOutOfOrder when that one is not
// above `last`.
uint32_t ascending_take(const FrameTable& t, uint32_t k, uint32_t last) {
  const Offered o = offered(t, k);
  for (const uint32_t umsgid : {o.header, o.record}) {
    if (umsgid == 0 || umsgid >= kHighestUid) continue;
    return umsgid > last ? umsgid : kOutOfOrder;
  }
  return 0;
}

// Whether the kept messages stand in the order numbering puts them in:
// the UMSGIDs they take ascend, no message that takes one stands behind one
// that takes none, and the numbers given to those leave the uid below the
// highest. *highest: the highest UMSGID taken.
bool in_final_order(const FrameTable& t, uint32_t kept, uint32_t* highest) {
  uint32_t last = 0;
  uint32_t without = 0;
  for (uint32_t k = 1; k <= kept; ++k) {
    const uint32_t umsgid = ascending_take(t, k, last);
    if (umsgid == kOutOfOrder || (umsgid != 0 && without != 0)) return false;
    if (umsgid == 0) {
      ++without;
    } else {
      last = umsgid;
    }
  }
  *highest = last;
  return uint64_t{last} + without < kHighestUid;
}

// Gives each kept message, in chain position order, the UMSGID it takes
// into made_umsgid of its row (0: none yet): its header's, else its old
// record's, each when it is not 0, at most `ceiling` and not taken by a
// message before it. Without `taken` the UMSGIDs must come in ascending
// order, so that none can have been taken before: false when one does not
// (made_umsgid is then not all set).
bool take_umsgids(FrameTable& t, uint32_t kept, uint32_t ceiling, TakenSet* taken) {
  uint32_t last = 0;
  for (uint32_t k = 1; k <= kept; ++k) {
    const auto row = static_cast<uint32_t>(t.chain[k]);
    const Offered o = offered(t, k);
    uint32_t took = 0;
    for (const uint32_t umsgid : {o.header, o.record}) {
      if (umsgid == 0 || umsgid > ceiling) continue;
      if (taken == nullptr) {
        if (umsgid <= last) return false;
      } else if (!taken->insert(umsgid)) {
        continue;
      }
      took = umsgid;
      break;
    }
    if (took != 0) last = took;
    t.made_umsgid[row] = took;
  }
  return true;
}

// Takes the UMSGIDs under `ceiling`, in ascending order when they come so.
void take_all(FrameTable& t, uint32_t kept, uint32_t ceiling) {
  if (take_umsgids(t, kept, ceiling, nullptr)) return;
  TakenSet taken(t);
  (void)take_umsgids(t, kept, ceiling, &taken);
}

// The highest UMSGID that may stay taken: with the UMSGIDs taken p1 < p2
// < ... < pm, the highest pj for which the messages numbered after it, the
// n - j that keep none of theirs, still have numbers below the highest
// uid (pj + n - j < kHighestUid); 0 when none may. Sorts them in the
// table's room for sorting UMSGIDs.
uint32_t highest_that_fits(FrameTable& t, uint32_t kept) {
  uint64_t* taken = t.umsgid_order;
  uint32_t m = 0;
  for (uint32_t k = 1; k <= kept; ++k) {
    if (const uint32_t umsgid = t.made_umsgid[t.chain[k]]; umsgid != 0) taken[m++] = umsgid;
  }
  std::sort(taken, taken + m);
  for (uint32_t j = m; j >= 1; --j) {
    if (taken[j - 1] + uint64_t{kept - j} < kHighestUid) return static_cast<uint32_t>(taken[j - 1]);
  }
  return 0;
}

// Whether the numbers to be given leave the uid after them at most the
// highest: the highest UMSGID taken plus one for each message without one.
bool fits_below_highest(const FrameTable& t, uint32_t kept) {
  uint64_t highest = 0;
  uint32_t without = 0;
  for (uint32_t k = 1; k <= kept; ++k) {
    const uint32_t umsgid = t.made_umsgid[t.chain[k]];
    if (umsgid == 0) ++without;
    highest = std::max<uint64_t>(highest, umsgid);
  }
  return highest + without < kHighestUid;
}

// Puts the messages that took a UMSGID in ascending order of it and the
// others behind them in the order they stood, through the table's room for
// sorting UMSGIDs; `numbered` of them took one.
void reorder(FrameTable& t, uint32_t kept, uint32_t numbered) {
  uint64_t* order = t.umsgid_order;
  uint32_t with = 0;
  uint32_t without = numbered;
  for (uint32_t k = 1; k <= kept; ++k) {
    const auto row = static_cast<uint32_t>(t.chain[k]);
    const uint32_t umsgid = t.made_umsgid[row];
    if (umsgid != 0) {
      order[with++] = uint64_t{umsgid} << 32 | row;
    } else {
      order[without++] = row;
    }
  }
  std::sort(order, order + numbered);
  for (uint32_t i = 0; i < kept; ++i) t.chain[i + 1] = static_cast<int32_t>(order[i] & UINT32_MAX);
}

// Writes the records of kept messages that stand in their final order
// already (in_final_order), those without a UMSGID numbered from one above
// `highest`. Returns the number after the last one given.
uint32_t number_in_order(FrameTable& t, uint32_t kept, uint32_t highest) {
  uint32_t next = highest + 1;
  uint32_t last = 0;
  for (uint32_t k = 1; k <= kept; ++k) {
    const auto row = static_cast<uint32_t>(t.chain[k]);
    uint32_t umsgid = ascending_take(t, k, last);
    if (umsgid != 0) {
      last = umsgid;
    } else {
      umsgid = next++;
    }
    SQIDX{t.offset[row], umsgid, t.to_hash[row]}.encode(t.records, k - 1);
  }
  return next;
}

}  // namespace

uint32_t number_messages(FrameTable& t, uint32_t kept) {
  // Most bases stand in order: a chain that was sound up to a break, then
  // the messages behind it in file order, as they were appended.
  if (uint32_t highest = 0; in_final_order(t, kept, &highest)) {
    return number_in_order(t, kept, highest);
  }
  take_all(t, kept, kHighestUid - 1);
  // A UMSGID near the top (a garbage value in a header) would leave the
  // messages after it no number the message API takes: from the highest
  // that fits on, none is taken, and the messages that offered one take
  // what else they offer, or a number behind.
  if (!fits_below_highest(t, kept)) take_all(t, kept, highest_that_fits(t, kept));

  uint32_t numbered = 0;
  uint32_t highest = 0;
  bool in_order = true;
  for (uint32_t k = 1; k <= kept; ++k) {
    const uint32_t umsgid = t.made_umsgid[t.chain[k]];
    if (umsgid == 0) continue;
    // In order when the numbered ascend and none stands behind one without.
    if (umsgid <= highest || numbered != k - 1) in_order = false;
    highest = std::max(highest, umsgid);
    ++numbered;
  }
  if (!in_order) reorder(t, kept, numbered);

  uint32_t next = highest + 1;
  for (uint32_t k = 1; k <= kept; ++k) {
    const auto row = static_cast<uint32_t>(t.chain[k]);
    const uint32_t umsgid = t.made_umsgid[row] != 0 ? t.made_umsgid[row] : next++;
    SQIDX{t.offset[row], umsgid, t.to_hash[row]}.encode(t.records, k - 1);
  }
  return next;
}

}  // namespace velmora
