#include "config/area_patterns.h"

#include "text/ascii.h"

namespace velmora {

namespace {

constexpr unsigned char kEnd = 0;
constexpr unsigned char kStar = '*';
constexpr unsigned char kAny = '?';
constexpr unsigned char kEscape = '\\';
constexpr unsigned char kSetOpen = '[';
constexpr unsigned char kSetClose = ']';
constexpr unsigned char kSetNegate = '!';
constexpr unsigned char kRange = '-';
constexpr int kBelowEveryCode = -1;
constexpr int kHighestCode = 255;

using Byte = const unsigned char*;

// Passes over the rest of a set whose member has matched, through its
// closing "]"; an escaped byte is passed over with its backslash, so an
// escaped "]" does not close the set. Returns the position behind the set.
Byte skip_rest_of_set(Byte p) {
  while (*p != kEnd) {
    if (*p == kEscape) {
      if (p[1] == kEnd) return p + 1;
      p += 2;
      continue;
    }
    if (*p == kSetClose) return p + 1;
    ++p;
  }
  return p;
}

// The upper end of a range in a set, which begins at *p, just behind the
// range's "-"; moves *p past it. When the set's closing "]" or the
// pattern's end comes instead, the range reaches to the highest code and
// *ended is set. *next_lower gets the lower end of a range that may follow:
// the upper end, unless it is an unescaped "[" or "!".
int range_upper(Byte* p, bool* ended, int* next_lower) {
  Byte q = *p;
  int upper = kHighestCode;
  *next_lower = kBelowEveryCode;
  if (*q == kEnd) {
    *ended = true;
  } else if (*q == kSetClose) {
    ++q;
    *ended = true;
  } else if (*q == kEscape) {
    if (q[1] == kEnd) {
      ++q;
      *ended = true;
    } else {
      upper = q[1];
      *next_lower = upper;
      q += 2;
    }
  } else {
    upper = *q;
    *next_lower = (*q == kSetOpen || *q == kSetNegate) ? kBelowEveryCode : upper;
    ++q;
  }
  *p = q;
  return upper;
}

// Matches the set whose members start at `p` (just behind its "[") against
// byte c. Returns the position behind the set when it matches, null when it
// fails. A set that is not closed reaches to the end of the pattern.
Byte match_set(Byte p, unsigned char c) {
  bool negated = false;
  if (*p == kSetNegate) {
    negated = true;
    ++p;
  }
  // The code of the member written last: the lower end of a range that
  // follows it. An unescaped "[" or "!" (the opening of the set among them)
  // makes the range start below every code.
  int lower = kBelowEveryCode;
  bool matched = false;
  bool ended = false;  // the set's closing "]" or the pattern's end is passed
  if (*p == kSetClose) {
    ++p;
    ended = true;
  }
  while (!ended && !matched) {
    unsigned char ch = *p;
    if (ch == kEnd) {
      ended = true;
    } else if (ch == kSetClose) {
      ++p;
      ended = true;
    } else if (ch == kEscape) {
      if (p[1] == kEnd) {
        ++p;
        ended = true;
      } else {
        lower = p[1];
        matched = p[1] == c;
        p += 2;
      }
    } else if (ch == kRange) {
      ++p;
      int next_lower = kBelowEveryCode;
      const int upper = range_upper(&p, &ended, &next_lower);
      const int from = lower == kBelowEveryCode ? 0 : lower;
      matched = c >= from && c <= upper;
      lower = next_lower;
    } else {
      lower = (ch == kSetOpen || ch == kSetNegate) ? kBelowEveryCode : ch;
      matched = ch == c;
      ++p;
    }
  }
  if (matched) {
    if (negated) return nullptr;
    return ended ? p : skip_rest_of_set(p);
  }
  return negated ? p : nullptr;
}

// Matches the one pattern element at `p` (anything but "*" and the end)
// against byte c. Returns the position behind the element, or null.
Byte match_element(Byte p, unsigned char c) {
  switch (*p) {
    case kAny:
      return p + 1;
    case kEscape:
      if (p[1] == kEnd) return nullptr;
      return p[1] == c ? p + 2 : nullptr;
    case kSetOpen:
      return match_set(p + 1, c);
    default:
      return *p == c ? p + 1 : nullptr;
  }
}

}  // namespace

void set_area_patterns(AreaPatterns& patterns, char** words, int count, bool* matched) {
  for (int i = 0; i < count; ++i) {
    upper_in_place(words[i]);
    if (matched != nullptr) matched[i] = false;
  }
  patterns.words = words;
  patterns.count = count;
  patterns.matched = matched;
}

bool area_selected(const AreaPatterns& patterns, char* tag) {
  if (patterns.count <= 0) return true;
  upper_in_place(tag);
  bool selected = false;
  for (int i = 0; i < patterns.count; ++i) {
    // Once the tag is selected, only a word still without its mark is
    // worth matching.
    if (selected && (patterns.matched == nullptr || patterns.matched[i])) continue;
    if (wildcard_match(patterns.words[i], tag) == 0) continue;
    selected = true;
    if (patterns.matched != nullptr) patterns.matched[i] = true;
  }
  return selected;
}

int wildcard_match(const char* pattern, const char* text) {
  // Every element but "*" matches exactly one byte, so when the rest fails
  // only the last "*" seen needs to take one byte more: a mismatch behind an
  // earlier "*" cannot be mended by it. That bounds the work by the product
  // of the lengths and needs no stack.
  Byte p = reinterpret_cast<Byte>(pattern);
  Byte t = reinterpret_cast<Byte>(text);
  Byte star_pattern = nullptr;  // the elements behind the last "*"
  Byte star_text = nullptr;     // where that "*"'s run of bytes ends
  while (*t != kEnd) {
    if (*p == kStar) {
      while (*p == kStar) ++p;
      if (*p == kEnd) return 1;
      star_pattern = p;
      star_text = t;
      continue;
    }
    Byte next = *p == kEnd ? nullptr : match_element(p, *t);
    if (next != nullptr) {
      p = next;
      ++t;
      continue;
    }
    if (star_pattern == nullptr) return 0;
    ++star_text;
    t = star_text;
    p = star_pattern;
  }
  while (*p == kStar) ++p;
  return *p == kEnd ? 1 : 0;
}

}  // namespace velmora
