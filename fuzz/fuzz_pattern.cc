// The bytes are an area-name pattern and a tag, split at the first 0 byte
// (no 0 byte: all pattern, empty tag). The matcher must not change either;
// on patterns of plain bytes, "*" and "?" it must agree with a plain
// dynamic-programming matcher; a pattern that escapes every byte of the tag
// matches the tag and nothing longer; and area selection must be the
// matcher applied to both upper-cased.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/area_patterns.h"
#include "fuzz_support.h"

using namespace velmora;

namespace {

// Whole-text match of "*" (any run) and "?" (one byte), the rest literal.
bool plain_match(const std::string& pattern, const std::string& text,
                 std::vector<char>& row, std::vector<char>& next) {
  const size_t n = text.size();
  row.assign(n + 1, 0);
  row[0] = 1;
  for (const char c : pattern) {
    next.assign(n + 1, 0);
    if (c == '*') {
      char any = 0;
      for (size_t j = 0; j <= n; ++j) {
        any = static_cast<char>(any | row[j]);
        next[j] = any;
      }
    } else {
      for (size_t j = 1; j <= n; ++j) {
        next[j] = static_cast<char>(row[j - 1] && (c == '?' || c == text[j - 1]));
      }
    }
    row.swap(next);
  }
  return row[n] != 0;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

struct Buffers {
  std::string pattern, tag, pattern_copy, tag_copy, escaped;
  std::vector<char> row, next;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Buffers& b = *new Buffers;
  if (size > 65536) return 0;
  const char* text = reinterpret_cast<const char*>(bytes);
  const void* zero = std::memchr(text, 0, size);
  const size_t split = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text)
                                       : size;
  b.pattern.assign(text, split);
  b.tag.assign(zero != nullptr ? text + split + 1 : text + size,
               zero != nullptr ? size - split - 1 : 0);
  // The tag ends at its own first 0 byte, as a C string does.
  b.tag.resize(std::strlen(b.tag.c_str()));
  b.pattern_copy = b.pattern;
  b.tag_copy = b.tag;

  const int matched = wildcard_match(b.pattern.c_str(), b.tag.c_str());
  FUZZ_CHECK(matched == 0 || matched == 1, b.pattern);
  FUZZ_CHECK(b.pattern == b.pattern_copy && b.tag == b.tag_copy, b.pattern);
  if (b.pattern.find_first_of("[\\") == std::string::npos) {
    FUZZ_CHECK((matched == 1) == plain_match(b.pattern, b.tag, b.row, b.next), b.pattern);
  }

  b.escaped.clear();
  for (const char c : b.tag) {
    b.escaped.push_back('\\');
    b.escaped.push_back(c);
  }
  FUZZ_CHECK(wildcard_match(b.escaped.c_str(), b.tag.c_str()) == 1, b.escaped);
  b.tag_copy.push_back('x');
  FUZZ_CHECK(wildcard_match(b.escaped.c_str(), b.tag_copy.c_str()) == 0, b.escaped);
  b.tag_copy.pop_back();

  // No pattern: every tag, untouched.
  AreaPatterns none;
  FUZZ_CHECK(area_selected(none, b.tag.data()) && b.tag == b.tag_copy, b.tag);

  // One pattern: the matcher on both upper-cased.
  AreaPatterns one;
  char* words[] = {b.pattern_copy.data()};
  set_area_patterns(one, words, 1);
  FUZZ_CHECK(b.pattern_copy == upper(b.pattern), b.pattern);
  const bool expected =
      wildcard_match(upper(b.pattern).c_str(), upper(b.tag).c_str()) == 1;
  FUZZ_CHECK(area_selected(one, b.tag.data()) == expected, b.pattern);
  FUZZ_CHECK(b.tag == upper(b.tag_copy), b.tag);
  return 0;
}
