#include "squish/frame_table.h"

#include <cstring>

#include "squish/layout.h"

namespace velmora {

namespace {

// The most rows a table may have: chain positions run from 1 to count, and
// count is a 32-bit number.
constexpr uint64_t kMostRows = UINT32_MAX - 1;

// Bytes per row of the columns, the widest first so that each column
// starts aligned for its type; the chain has one position more than rows.
constexpr size_t kRowSize = sizeof(uint64_t) + 9 * sizeof(uint32_t) + sizeof(int32_t) +
                            kSqIdxSize + sizeof(bool);

// Slots of the row lookup for `rows` rows: the power of two at or above
// twice the rows, but no more than 2^32, so that a slot number fits in 32
// bits (and still at least one slot more than the rows).
uint64_t slots_for(uint64_t rows) {
  uint64_t slots = 2;
  while (slots < 2 * rows && slots < (uint64_t{1} << 32)) slots *= 2;
  return slots;
}

size_t block_size(uint64_t rows) {
  return static_cast<size_t>(rows) * kRowSize + sizeof(int32_t) +
         static_cast<size_t>(slots_for(rows)) * sizeof(uint32_t);
}

// Points the columns of `t` into `block`, which has room for `rows` rows.
void place_columns(FrameTable& t, void* block, uint32_t rows) {
  auto* at = static_cast<uint8_t*>(block);
  auto take = [&at](size_t bytes) {
    uint8_t* column = at;
    at += bytes;
    return column;
  };
  t.umsgid_order = reinterpret_cast<uint64_t*>(take(size_t{rows} * sizeof(uint64_t)));
  t.offset = reinterpret_cast<uint32_t*>(take(size_t{rows} * sizeof(uint32_t)));
  t.next = reinterpret_cast<uint32_t*>(take(size_t{rows} * sizeof(uint32_t)));
  t.prev = reinterpret_cast<uint32_t*>(take(size_t{rows} * sizeof(uint32_t)));
  t.length = reinterpret_cast<uint32_t*>(take(size_t{rows} * sizeof(uint32_t)));
  t.time = reinterpret_cast<uint32_t*>(take(size_t{rows} * sizeof(uint32_t)));
  t.new_offset = reinterpret_cast<uint32_t*>(take(size_t{rows} * sizeof(uint32_t)));
  t.stored_umsgid = reinterpret_cast<uint32_t*>(take(size_t{rows} * sizeof(uint32_t)));
  t.to_hash = reinterpret_cast<uint32_t*>(take(size_t{rows} * sizeof(uint32_t)));
  t.made_umsgid = reinterpret_cast<uint32_t*>(take(size_t{rows} * sizeof(uint32_t)));
  t.chain = reinterpret_cast<int32_t*>(take((size_t{rows} + 1) * sizeof(int32_t)));
  t.row_slots = slots_for(rows);
  t.row_of_offset =
      reinterpret_cast<uint32_t*>(take(static_cast<size_t>(t.row_slots) * sizeof(uint32_t)));
  t.records = take(size_t{rows} * kSqIdxSize);
  t.placed = reinterpret_cast<bool*>(take(size_t{rows} * sizeof(bool)));
  t.block = block;
  t.capacity = rows;
}

}  // namespace

bool reserve_frames(Host& host, FrameTable& t, uint64_t rows) {
  if (rows <= t.capacity) return true;
  if (rows > kMostRows) return false;
  // Twice the rows, or failing that an eighth more: a table that grew a
  // row at a time would copy itself once per frame.
  auto at_least_rows = [rows](uint64_t grown) {
    if (grown < rows) return rows;
    return grown < kMostRows ? grown : kMostRows;
  };
  uint64_t wanted = at_least_rows(uint64_t{t.capacity} * 2);
  void* block = host.allocate(block_size(wanted));
  const uint64_t fewer = at_least_rows(uint64_t{t.capacity} + t.capacity / 8);
  if (block == nullptr && fewer < wanted) {
    wanted = fewer;
    block = host.allocate(block_size(wanted));
  }
  if (block == nullptr) return false;
  FrameTable old = t;
  place_columns(t, block, static_cast<uint32_t>(wanted));
  const size_t kept = size_t{t.count} * sizeof(uint32_t);
  if (kept != 0) {
    std::memcpy(t.offset, old.offset, kept);
    std::memcpy(t.next, old.next, kept);
    std::memcpy(t.prev, old.prev, kept);
    std::memcpy(t.length, old.length, kept);
    std::memcpy(t.time, old.time, kept);
    std::memcpy(t.new_offset, old.new_offset, kept);
    std::memcpy(t.stored_umsgid, old.stored_umsgid, kept);
    std::memcpy(t.to_hash, old.to_hash, kept);
  }
  host.release(old.block);
  return true;
}

void release_frame_table(Host& host, FrameTable& t) {
  host.release(t.block);
  t = FrameTable{};
}

}  // namespace velmora
