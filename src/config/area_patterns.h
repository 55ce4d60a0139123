// Area-name patterns: which area tags of a configuration file a run
// processes. Patterns and tags are upper-cased (ASCII letters only) before
// they are compared; the matcher itself compares bytes exactly.
#pragma once

namespace velmora {

// The pattern words of the command line, in their order. The words are the
// caller's own strings, used in place; they must outlive the patterns.
struct AreaPatterns {
  int count = 0;  // 0 or less: every tag is selected
  char** words = nullptr;
};

// Upper-cases every one of the `count` words in place and installs them.
void set_area_patterns(AreaPatterns& patterns, char** words, int count);

// Returns true when `tag` is selected. With no pattern every tag is, and the
// tag is left as it is; otherwise the tag is upper-cased in place and is
// selected when at least one pattern matches it whole.
bool area_selected(const AreaPatterns& patterns, char* tag);

// Returns 1 when `pattern` matches the whole of `text`, 0 otherwise.
// "*" any run of bytes, "?" any one byte, "[...]" a set with ranges "a-z"
// and negation "[!...]", a backslash takes the next byte literally. Case
// counts (the callers upper-case both); neither argument changes. Runs in
// time proportional to the product of the lengths and in constant stack.
// (File names are matched by the host, which folds letter case and knows
// no sets or escapes.)
int wildcard_match(const char* pattern, const char* text);

}  // namespace velmora
