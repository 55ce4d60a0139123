#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "squish/signature_search.h"

namespace velmora {
namespace {

size_t naive_find(const std::vector<uint8_t>& b, size_t from, size_t end) {
  for (size_t s = from; s < end; ++s) {
    if (b[s] == 0x53 && b[s + 1] == 0x44 && b[s + 2] == 0xAE && b[s + 3] == 0xAF) return s;
  }
  return end;
}

TEST(SignatureSearchTest, FindsEverySignatureAtEveryAlignment) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t size = 40 + rng() % 300;
    std::vector<uint8_t> b(size + 3);
    // Bytes drawn from the signature's own, so that near misses abound.
    const uint8_t alphabet[] = {0x53, 0x44, 0xAE, 0xAF, 0x00};
    for (auto& byte : b) byte = alphabet[rng() % 5];
    for (int k = 0; k < 3; ++k) {
      const size_t at = rng() % size;
      b[at] = 0x53, b[at + 1] = 0x44, b[at + 2] = 0xAE, b[at + 3] = 0xAF;
    }
    const size_t end = size - rng() % 8;
    for (size_t from = 0; from <= end; from += 1 + rng() % 5) {
      ASSERT_EQ(find_signature(b.data(), from, end), naive_find(b, from, end))
          << "round " << round << " from " << from << " end " << end;
    }
  }
}

TEST(SignatureSearchTest, StretchesOfStrayLastBytesAndQuietTextAlike) {
  // Long buffers in which stretches of text without 0xAF and stretches full
  // of stray 0xAF bytes (and stray first bytes) take turns, at lengths that
  // move the search between its ways of testing many times over: every
  // signature is found, in order, as a scan walks from one to the next.
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> b;
    while (b.size() < 120000) {
      const size_t stretch = 1 + rng() % 40000;
      const unsigned stray = round % 3 == 0 ? 4 : (round % 3 == 1 ? 64 : 1000);
      const bool noisy = rng() % 2 == 0;
      for (size_t i = 0; i < stretch; ++i) {
        uint8_t byte = static_cast<uint8_t>('a' + rng() % 26);
        if (noisy && rng() % stray == 0) byte = rng() % 2 == 0 ? 0xAF : 0x53;
        b.push_back(byte);
      }
    }
    for (int k = 0; k < 1500; ++k) {
      const size_t at = rng() % (b.size() - 4);
      b[at] = 0x53, b[at + 1] = 0x44, b[at + 2] = 0xAE, b[at + 3] = 0xAF;
    }
    const size_t end = b.size() - 3;
    size_t from = rng() % 64;
    for (;;) {
      const size_t want = naive_find(b, from, end);
      ASSERT_EQ(find_signature(b.data(), from, end), want) << "from " << from;
      if (want == end) break;
      from = want + 1;
    }
  }
}

TEST(SignatureSearchTest, ASignatureEndingPastTheRangeStillCounts) {
  // Only the first byte must lie before `end`; the other three are read.
  std::vector<uint8_t> b(64, 0);
  b[60] = 0x53, b[61] = 0x44, b[62] = 0xAE, b[63] = 0xAF;
  EXPECT_EQ(find_signature(b.data(), 0, 61), 60u);
  EXPECT_EQ(find_signature(b.data(), 0, 60), 60u);  // 60 is `end`: none found
  EXPECT_EQ(find_signature(b.data(), 61, 61), 61u);
}

}  // namespace
}  // namespace velmora
