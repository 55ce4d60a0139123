#include "text/ascii.h"

#include <cstring>

namespace velmora {

void lower_in_place(char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) text[i] = ascii_lower(text[i]);
}

void upper_in_place(char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) text[i] = ascii_upper(text[i]);
}

void upper_in_place(char* text) {
  for (; *text != '\0'; ++text) *text = ascii_upper(*text);
}

bool equal_ignoring_case(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool equal_ignoring_case(const char* a, const char* b) {
  for (; *a != '\0' && ascii_lower(*a) == ascii_lower(*b); ++a, ++b) {
  }
  return ascii_lower(*a) == ascii_lower(*b);
}

bool ends_with_ignoring_case(const char* text, const char* ending) {
  const size_t length = std::strlen(text);
  const size_t ending_length = std::strlen(ending);
  return length >= ending_length &&
         equal_ignoring_case(text + length - ending_length, ending, ending_length);
}

namespace {

// The largest magnitude a number may have.
constexpr uint32_t kLargestNumber = 2147483647u;

// The value of `c` as a digit of `base`, or -1.
int digit_value(char c, unsigned base) {
  int value = -1;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  }
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// Reads the digits of `base` from `text` on into *magnitude while it stays
// within kLargestNumber (*fits tells whether it did); returns the first
// other character.
const char* read_digits(const char* text, unsigned base, uint32_t* magnitude, bool* fits) {
  *magnitude = 0;
  *fits = true;
  for (int digit = digit_value(*text, base); digit >= 0; digit = digit_value(*++text, base)) {
    const auto d = static_cast<uint32_t>(digit);
    if (*magnitude > (kLargestNumber - d) / base) *fits = false;
    if (*fits) *magnitude = *magnitude * base + d;
  }
  return text;
}

// What may follow the digits of a squish.cfg purge value: a blank, the end
// of the line, or the letter of another value, as in "-$m500s10" (which
// sets max alone).
bool may_follow_in_squish_cfg(char c) {
  const char letter = ascii_lower(c);
  return c == ' ' || c == '\0' || letter == 'd' || letter == 'm' || letter == 's';
}

// A fidoconfig number: strtol with base 0 over the whole word.
bool read_fidoconfig_number(const char* text, int32_t* value) {
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  unsigned base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && digit_value(text[2], 16) >= 0) {
    base = 16;
    text += 2;
  } else if (text[0] == '0') {
    base = 8;
  }
  if (digit_value(*text, base) < 0) return false;  // no number at all
  uint32_t magnitude = 0;
  bool fits = true;
  if (*read_digits(text, base, &magnitude, &fits) != '\0' || !fits) return false;
  if (negative && magnitude != 0) return false;
  *value = static_cast<int32_t>(magnitude);
  return true;
}

}  // namespace

DecimalStatus read_decimal(const char* text, int32_t* value, const char** end) {
  *value = 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  *end = text;
  if (*text < '0' || *text > '9') return DecimalStatus::no_digits;
  uint32_t magnitude = 0;
  bool fits = true;
  *end = read_digits(text, 10, &magnitude, &fits);
  if (!fits) return DecimalStatus::too_large;
  *value = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
  return DecimalStatus::ok;
}

bool read_number(const char* text, NumberSyntax syntax, int32_t* value) {
  *value = 0;
  if (text == nullptr) return false;
  int32_t number = 0;
  const char* end = nullptr;
  switch (syntax) {
    case NumberSyntax::command_line:
      // The option letter with nothing behind it gives 0.
      if (*text == '\0') return true;
      if (read_decimal(text, &number, &end) != DecimalStatus::ok || *end != '\0') return false;
      break;
    case NumberSyntax::squish_cfg:
      switch (read_decimal(text, &number, &end)) {
        case DecimalStatus::ok:
          if (!may_follow_in_squish_cfg(*end)) return false;
          break;
        case DecimalStatus::no_digits: return true;
        case DecimalStatus::too_large: return false;
      }
      break;
    case NumberSyntax::fidoconfig:
      if (!read_fidoconfig_number(text, &number)) return false;
      break;
  }
  *value = number;
  return true;
}

void show_control_characters(const char* text, size_t n, char* shown) {
  for (size_t i = 0; i < n; ++i) shown[i] = is_control_character(text[i]) ? '?' : text[i];
}

}  // namespace velmora
