// Text as the tool reads and writes it: byte strings ended by a zero byte,
// of which only the ASCII letters have a letter case, and decimal numbers
// that are refused, not wrapped, when they do not fit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// `c` with an ASCII capital made small; every other byte as it is.
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `c` with an ASCII small letter made capital; every other byte as it is.
inline char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Whether `c` separates the words of a configuration line: a blank, a tab
// or any other byte up to 32 (the zero byte among them).
inline bool is_separator(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Makes the ASCII letters of the n bytes at `text` small, or capital.
void lower_in_place(char* text, size_t n);
void upper_in_place(char* text, size_t n);

// Makes the ASCII letters of `text` capital, up to its zero byte.
void upper_in_place(char* text);

// Whether the n bytes at `a` and `b` are the same but for the case of ASCII
// letters.
bool equal_ignoring_case(const char* a, const char* b, size_t n);

// Whether the strings `a` and `b` are the same but for the case of ASCII
// letters.
bool equal_ignoring_case(const char* a, const char* b);

// Whether `text` ends with `ending` but for the case of ASCII letters.
bool ends_with_ignoring_case(const char* text, const char* ending);

// How read_decimal found a number.
enum class [[nodiscard]] DecimalStatus {
  ok,         // at least one digit, and the magnitude fits
  no_digits,  // no digit behind the blanks and the sign
  too_large,  // a magnitude above 2147483647
};

// Reads a decimal number: blanks and tabs before it, one optional sign,
// then digits up to the first other character, whose place goes to *end.
// *value is the number when the status is ok, else 0. What may follow the
// digits is the caller's to judge.
DecimalStatus read_decimal(const char* text, int32_t* value, const char** end);

// The syntaxes in which the tool is given numbers (its purge limits).
enum class NumberSyntax {
  // The command line: blanks, one optional sign and decimal digits, and
  // nothing else; nothing at all gives 0.
  command_line,
  // A squish.cfg line: blanks, one optional sign and decimal digits (none
  // giving 0), followed by a blank, the end, or one of the letters d, m, s
  // in any case.
  squish_cfg,
  // fidoconfig, as its library reads it, like strtol with base 0: one
  // optional sign, then "0x" and hexadecimal digits, "0" and octal
  // digits, or decimal digits, taking the whole word; no negative value
  // but 0, since the tossers would take one for the defaults' value.
  fidoconfig,
};

// Reads the number `text` (null: none) in `syntax` into *value. False when
// the syntax does not take it, or its magnitude is above 2147483647 (never
// wrapped); *value is then 0.
bool read_number(const char* text, NumberSyntax syntax, int32_t* value);

// Whether `c` is a control character (below 32, or 127), which a name is
// never printed with.
inline bool is_control_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 32 || byte == 127;
}

// Copies n bytes of `text` to `shown` (room for n bytes) with each control
// character replaced by '?', so that a name can neither break its line nor
// send a terminal a command.
void show_control_characters(const char* text, size_t n, char* shown);

}  // namespace velmora
