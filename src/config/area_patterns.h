// Area-name patterns: which area tags of a configuration file a run
// processes. Patterns and tags are upper-cased (ASCII letters only) before
// they are compared; the matcher itself compares bytes exactly.
#pragma once

namespace velmora {

// The pattern words of the command line, in their order. The words are the
// caller's own strings, used in place; they must outlive the patterns. So
// are the marks, one per word, with which the caller learns which words
// selected a tag: the patterns that select nothing are reported as not
// found.
struct AreaPatterns {
  int count = 0;  // 0 or less: every tag is selected
  char** words = nullptr;
  bool* matched = nullptr;  // null, or set for each word once it matched a tag
};

// Upper-cases every one of the `count` words in place and installs them,
// with the caller's marks `matched` (null, or room for `count`), which are
// cleared.
void set_area_patterns(AreaPatterns& patterns, char** words, int count, bool* matched = nullptr);

// Returns true when `tag` is selected. With no pattern every tag is, and the
// tag is left as it is; otherwise the tag is upper-cased in place and is
// selected when at least one pattern matches it whole. Every pattern that
// matches it is marked, not only the first: a word that selects only tags
// that an earlier word selects too has still selected them. Only the areas
// a reader takes are asked about, so a mark means that the word selected an
// area the dialect takes.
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
