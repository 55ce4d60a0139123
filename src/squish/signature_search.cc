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

// Tests 64 places at a time for the signature's last byte, and only where
// one is found for the first byte as well, so that text costs little and
// bodies full of stray 0xAF bytes cost no more than text.
__attribute__((target("avx2"))) size_t find_wide(const uint8_t* bytes, size_t from,
                                                  size_t end) {
  const __m256i first = _mm256_set1_epi8(static_cast<char>(kFirstByte));
  const __m256i last = _mm256_set1_epi8(static_cast<char>(kSqHdrIdLastByte));
  size_t s = from;
  for (; s + 64 <= end; s += 64) {
    const __m256i low = _mm256_cmpeq_epi8(load32(bytes + s + 3), last);
    const __m256i high = _mm256_cmpeq_epi8(load32(bytes + s + 35), last);
    const __m256i any = _mm256_or_si256(low, high);
    if (_mm256_testz_si256(any, any)) continue;
    uint64_t mask =
        static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(load32(bytes + s), first), low))) |
        uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(load32(bytes + s + 32), first), high)))}
            << 32;
    while (mask != 0) {
      const size_t at = s + static_cast<size_t>(__builtin_ctzll(mask));
      if (signature_at(bytes + at)) return at;
      mask &= mask - 1;
    }
  }
  for (; s < end; ++s) {
    if (signature_at(bytes + s)) return s;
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
