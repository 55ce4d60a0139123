#include "squish/signature_search.h"

#include <cstring>

#include "squish/layout.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora {

namespace {

constexpr uint8_t kFirstByte = 0x53;

bool signature_at(const uint8_t* bytes) { return get_u32le(bytes) == kSqHdrId; }

// Searches for the signature's last byte, which is rare in text, and looks
// back three bytes at each one.
size_t find_by_last_byte(const uint8_t* bytes, size_t from, size_t end) {
  size_t at = from;
  while (at < end) {
    const void* hit = std::memchr(bytes + at + 3, kSqHdrIdLastByte, end - at);
    if (hit == nullptr) return end;
    const size_t s = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes) - 3;
    if (signature_at(bytes + s)) return s;
    at = s + 1;
  }
  return end;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i load32(const uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The places of the signature's first bytes among the 64 from `at`, given
// where its last byte is (`low`, `high`): a bit for each.
__attribute__((target("avx2"))) inline uint64_t first_and_last(const uint8_t* at, __m256i first,
                                                                __m256i low, __m256i high) {
  const __m256i a = _mm256_and_si256(_mm256_cmpeq_epi8(load32(at), first), low);
  const __m256i b = _mm256_and_si256(_mm256_cmpeq_epi8(load32(at + 32), first), high);
  return static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
         uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(b))} << 32;
}

// The first place of `mask` (bits for places from `at`) where the whole
// signature stands, or kNone.
constexpr size_t kNone = ~size_t{0};
inline size_t first_signature(const uint8_t* bytes, size_t at, uint64_t mask) {
  while (mask != 0) {
    const size_t s = at + static_cast<size_t>(__builtin_ctzll(mask));
    if (signature_at(bytes + s)) return s;
    mask &= mask - 1;
  }
  return kNone;
}

// Bytes searched with both ends of the signature tested at every place once
// a stray last byte has been seen.
constexpr size_t kStrayStretch = 16384;

// Text has the signature's last byte (0xAF) almost only in frame
// signatures, so the search looks for that byte alone with the library's
// search, which reads whole aligned blocks, and looks back at the first
// byte only where it finds one. Bodies full of stray 0xAF bytes would make
// that search stop every few hundred bytes and the test after it go either
// way at random; so once a stray one is seen, the next stretch tests both
// bytes at every place, 64 places at a time, which costs a little more per
// byte and never guesses wrong.
__attribute__((target("avx2"))) size_t find_wide(const uint8_t* bytes, size_t from,
                                                  size_t end) {
  const __m256i first = _mm256_set1_epi8(static_cast<char>(kFirstByte));
  const __m256i last = _mm256_set1_epi8(static_cast<char>(kSqHdrIdLastByte));
  size_t s = from;
  while (s < end) {
    const void* hit = std::memchr(bytes + s + 3, kSqHdrIdLastByte, end - s);
    if (hit == nullptr) return end;
    s = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes) - 3;
    if (signature_at(bytes + s)) return s;
    ++s;
    const size_t stop = end - s > kStrayStretch ? s + kStrayStretch : end;
    for (; s + 64 <= stop; s += 64) {
      const __m256i low = _mm256_cmpeq_epi8(load32(bytes + s + 3), last);
      const __m256i high = _mm256_cmpeq_epi8(load32(bytes + s + 35), last);
      const uint64_t mask = first_and_last(bytes + s, first, low, high);
      if (mask == 0) continue;
      const size_t found = first_signature(bytes, s, mask);
      if (found != kNone) return found;
    }
  }
  return end;
}

bool has_wide() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

}  // namespace

size_t find_signature(const uint8_t* bytes, size_t from, size_t end) {
  if (from >= end) return end;
#if defined(__x86_64__)
  if (has_wide()) return find_wide(bytes, from, end);
#endif
  return find_by_last_byte(bytes, from, end);
}

}  // namespace velmora
