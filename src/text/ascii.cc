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

DecimalStatus read_decimal(const char* text, int32_t* value, const char** end) {
  constexpr uint32_t kLargest = 2147483647u;
  *value = 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  *end = text;
  if (*text < '0' || *text > '9') return DecimalStatus::no_digits;
  uint32_t magnitude = 0;
  bool fits = true;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint32_t digit = static_cast<uint32_t>(*text - '0');
    if (magnitude > (kLargest - digit) / 10u) fits = false;
    if (fits) magnitude = magnitude * 10u + digit;
  }
  *end = text;
  if (!fits) return DecimalStatus::too_large;
  *value = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
  return DecimalStatus::ok;
}

void show_control_characters(const char* text, size_t n, char* shown) {
  for (size_t i = 0; i < n; ++i) shown[i] = is_control_character(text[i]) ? '?' : text[i];
}

}  // namespace velmora
