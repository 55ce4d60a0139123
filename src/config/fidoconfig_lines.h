// The lines of a fidoconfig file and of the files it includes, read one
// statement at a time, and the words of a statement.
//
// Every file is read by offset through one text buffer: the buffer holds a stretch of the innermost file, and each open
// file only remembers where its next line starts. An include takes the
// buffer over; when it ends, the stretch of the file that included it is
// read again from that file's next line (a short stretch first, more when a
// line does not fit). So any depth of includes needs no buffer of its own,
// at the cost of one read per include. The statement
// itself, its continuation lines joined and its comment taken off, is put
// together in a second buffer of the same size, where it is rewritten in
// place by the later steps (variables, words).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "host/file_owner.h"
#include "host/host.h"
#include "text/ascii.h"

namespace velmora::fido {

// Why the reading of a configuration ends early. Each kind has one fixed
// message (fidoconfig_reader.cc).
enum class [[nodiscard]] Fault {
  none,
  cannot_open,          // the main file or an include is no regular file to read
  include_loop,         // an include names a file that is being read
  includes_too_deep,
  backquote,            // a command to run
  nul_byte,             // a zero byte in a line of any file read
  byte_order_mark,      // a file begins with the byte order mark of UTF-8
  unmatched_else,
  unmatched_elseif,
  unmatched_endif,
  conditions_too_deep,
  bad_condition,
  bad_purge_value,
  unknown_group,        // AreaGroupDefaults for a group no AreaGroup line defined
  option_not_allowed,   // -b or -$m for an area of a group without defaults
  pathname_missing,     // an area line without a tag, or whose path holds no "/"
  defined_twice,        // an echo or local area tag used again
  bad_base_type,        // -b with another value than Squish, Jam or Msg
  expanded_too_long,    // variables make the statement longer than its buffer
  store_full,           // variables, defaults and groups fill their store
  low_memory,           // "low memory\n" has been printed
  long_line,            // a statement longer than its buffer: said, exit 99
  read_error,
};

// Most files open at once: the main file and nested includes.
inline constexpr int kMaxIncludeDepth = 16;

// One file being read.
struct SourceFile {
  explicit SourceFile(Host& host) : file(host) {}

  FileHandle file;           // closed when the entry or the reading goes
  char* name = nullptr;      // the path as opened, an allocation of its own
  uint64_t next_offset = 0;  // where its next line starts
  uint32_t line = 0;         // its lines read so far
  uint64_t device = 0;       // which file it is, to find include loops
  uint64_t inode = 0;
};

// The files being read and the two buffers.
struct LineSource {
  LineSource(Host& h, char* text, char* statement_buffer, size_t size);

  Host& host;
  size_t buffer_size;           // bytes of each of the two buffers
  char* window;                 // buffer_size bytes of the innermost file
  size_t window_length = 0;
  uint64_t window_start = 0;    // file offset of window[0]
  bool window_valid = false;    // it holds the innermost file's bytes
  bool window_at_end = false;   // it reaches that file's end
  size_t window_size = 0;       // how much the next fill reads
  char* statement;              // buffer_size bytes: the current statement
  uint32_t statement_line = 0;  // the line where the statement begins
  char comment = '#';
  std::array<SourceFile, kMaxIncludeDepth> files;
  int depth = 0;  // files open; files[depth - 1] is read

  SourceFile& current() { return files[depth - 1]; }
};

// Opens the main file. Faults: cannot_open (it is no regular file that can
// be read; nothing is printed), low_memory (no memory for its name; "low
// memory\n" is printed).
Fault open_main_file(LineSource& source, const char* name);

// Opens the file that an include statement names, as written: a relative
// name in the current directory, as the tossers open it. On Fault::none it
// is the file read from now on, until it ends.
Fault open_include(LineSource& source, const char* written);

// Closes the innermost file; the one that included it is read on.
void close_current_file(LineSource& source);

// Closes every file; safe to call when none is open.
void close_all_files(LineSource& source);

// Puts the next statement of the current file into source.statement, ended
// by a zero byte: the next line, with the lines after it joined while a line
// ends in white space and a backslash (the backslash dropped), a carriage
// return before the line feed dropped, and the comment taken off. *ended is
// set when the file has no line left. Faults: long_line (statement_line is
// then the line where the statement that does not fit begins), read_error,
// nul_byte (the line that holds it), byte_order_mark (line 1).
Fault next_statement(LineSource& source, bool* ended);

// `p` moved past the separators it stands on, up to the zero byte.
template <typename Text>
Text* skip_spaces(Text* p) {
  while (*p != 0 && is_separator(*p)) ++p;
  return p;
}

// The text behind `beginning` when `text` (after any separators) begins
// with it, letter case aside; null when it does not.
char* text_behind(char* text, const char* beginning);

// `from` up to `end` without the separators at either end, ended by a zero
// byte there.
char* trimmed(char* from, char* end);

// The words of a statement, each ended by a zero byte, back to back from
// `first` up to `end`.
struct WordList {
  char* first = nullptr;
  char* end = nullptr;
  bool empty() const { return first == end; }
};

// The word after `word` in its list (end when there is none).
inline char* next_word(char* word) {
  while (*word != 0) ++word;
  return word + 1;
}

// Cuts `text` into words in place. The second word (an area's tag, an
// include's name) and the word after -d (a description) run, when they
// begin with a double quote, to the next one and lose both; any other
// quote is part of its word (a path keeps its quotes). An option (a word
// that begins with "-") that holds an unclosed "(" runs on over blanks to
// the next ")" when there is one.
WordList split_words(char* text);

// The words of `list` from the one after `word` on.
inline WordList words_after(const WordList& list, char* word) {
  WordList rest = list;
  rest.first = word == list.end ? list.end : next_word(word);
  return rest;
}

}  // namespace velmora::fido
