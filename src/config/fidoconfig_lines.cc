#include "config/fidoconfig_lines.h"

#include <cstring>
#include <utility>

namespace velmora::fido {

namespace {

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
constexpr char kContinuation = '\\';
constexpr char kQuote = '"';
constexpr char kBlank = ' ';
constexpr char kTab = '\t';
constexpr char kOpen = '(';
constexpr char kClose = ')';
constexpr char kOptionMark = '-';
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t kByteOrderMarkLength = 3;
// What is read of a file when an include it holds has ended.
constexpr size_t kResumeSize = 4096;

// An entry for each file that may be open at once, none open yet.
template <size_t... Index>
std::array<SourceFile, sizeof...(Index)> make_source_files(Host& host,
                                                           std::index_sequence<Index...>) {
  return {((void)Index, SourceFile(host))...};
}

// Opens `path` into `file`. false when it cannot be opened as a regular
// file; what was opened stays with `file`, which closes it.
bool open_file(LineSource& source, const char* path, FileHandle& file, FileInfo* info) {
  int handle = -1;
  if (source.host.open_file(path, FileAccess::read, FileCreate::existing, FileKind::regular,
                            &handle) != HostStatus::ok) {
    return false;
  }
  file.reset(handle, false);
  return source.host.file_info(file.get(), info) == HostStatus::ok;
}

// Makes the open file `opened` (taken over), known as `name` (taken over),
// the innermost.
void push_file(LineSource& source, FileHandle& opened, char* name, const FileInfo& info) {
  SourceFile& file = source.files[source.depth++];
  file.file.swap(opened);
  file.name = name;
  file.next_offset = 0;
  file.line = 0;
  file.device = info.device;
  file.inode = info.inode;
  source.window_valid = false;
  source.window_size = source.buffer_size;
}

// A copy of `dir_length` bytes of `dir` followed by `name`, or null after
// "low memory\n".
char* joined_name(Host& host, const char* dir, size_t dir_length, const char* name) {
  size_t name_length = std::strlen(name);
  auto* path = static_cast<char*>(host.allocate(dir_length + name_length + 1));
  if (path == nullptr) {
    console_print(host, "low memory\n");
    return nullptr;
  }
  std::memcpy(path, dir, dir_length);
  std::memcpy(path + dir_length, name, name_length + 1);
  return path;
}

// Reads the stretch of the current file that begins at its next line:
// `size` bytes, or what is left of the file.
bool fill_window(LineSource& source, size_t size) {
  SourceFile& file = source.current();
  size_t got = 0;
  if (source.host.read_at(file.file.get(), source.window, size, file.next_offset, &got) !=
      HostStatus::ok) {
    return false;
  }
  source.window_start = file.next_offset;
  source.window_length = got;
  source.window_at_end = got < size;
  source.window_valid = true;
  return true;
}

// The next line of the current file, without its line feed: *start and
// *length in the window. *ended when there is none.
Fault next_line(LineSource& source, const char** start, size_t* length, bool* ended) {
  SourceFile& file = source.current();
  *ended = false;
  for (;;) {
    if (!source.window_valid && !fill_window(source, source.window_size)) {
      return Fault::read_error;
    }
    size_t at = static_cast<size_t>(file.next_offset - source.window_start);
    const char* from = source.window + at;
    size_t left = source.window_length - at;
    const auto* feed = static_cast<const char*>(std::memchr(from, kLineFeed, left));
    if (feed != nullptr || source.window_at_end) {
      if (feed == nullptr && left == 0) {
        *ended = true;
        return Fault::none;
      }
      // A last line without a line feed is read like any other.
      *start = from;
      *length = feed != nullptr ? static_cast<size_t>(feed - from) : left;
      file.next_offset += *length + (feed != nullptr ? 1 : 0);
      ++file.line;
      return Fault::none;
    }
    // The window is one unfinished line: a full one is too long.
    if (at == 0 && source.window_length == source.buffer_size) return Fault::long_line;
    source.window_valid = false;  // read on from the line's start
    source.window_size = source.buffer_size;
  }
}

// Cuts the statement at its comment, as the tossers find it: the comment
// character first on the line, or with a blank or tab before it and a
// blank, a tab or the end of the line after it. Quotes do not protect it.
void drop_comment(char* text, char comment) {
  const char* first = skip_spaces(text);
  for (char* p = text; *p != 0; ++p) {
    if (*p != comment) continue;
    if (p == first || ((p[-1] == kBlank || p[-1] == kTab) &&
                       (p[1] == 0 || p[1] == kBlank || p[1] == kTab))) {
      *p = 0;
      return;
    }
  }
}

}  // namespace

LineSource::LineSource(Host& h, char* text, char* statement_buffer, size_t size)
    : host(h),
      buffer_size(size),
      window(text),
      statement(statement_buffer),
      files(make_source_files(h, std::make_index_sequence<kMaxIncludeDepth>{})) {}

Fault open_main_file(LineSource& source, const char* name) {
  FileHandle opened(source.host);
  FileInfo info;
  if (!open_file(source, name, opened, &info)) return Fault::cannot_open;
  char* copy = joined_name(source.host, "", 0, name);
  if (copy == nullptr) return Fault::low_memory;  // and said so
  push_file(source, opened, copy, info);
  return Fault::none;
}

Fault open_include(LineSource& source, const char* written) {
  if (source.depth == kMaxIncludeDepth) return Fault::includes_too_deep;
  char* path = joined_name(source.host, "", 0, written);
  if (path == nullptr) return Fault::low_memory;
  FileHandle opened(source.host);
  FileInfo info;
  if (!open_file(source, path, opened, &info)) {
    source.host.release(path);
    return Fault::cannot_open;
  }
  for (int i = 0; i < source.depth; ++i) {
    if (source.files[i].device == info.device && source.files[i].inode == info.inode) {
      source.host.release(path);
      return Fault::include_loop;
    }
  }
  push_file(source, opened, path, info);
  return Fault::none;
}

void close_current_file(LineSource& source) {
  SourceFile& file = source.current();
  file.file.close();
  source.host.release(file.name);
  file.name = nullptr;
  --source.depth;
  // The including file goes on with a short stretch, which grows when a
  // line does not fit: a file of many includes is not read again whole
  // after each one.
  source.window_valid = false;
  source.window_size = kResumeSize < source.buffer_size ? kResumeSize : source.buffer_size;
}

void close_all_files(LineSource& source) {
  while (source.depth > 0) close_current_file(source);
}

Fault next_statement(LineSource& source, bool* ended) {
  size_t length = 0;
  bool first = true;
  for (;;) {
    const char* line = nullptr;
    size_t line_length = 0;
    bool no_line = false;
    if (Fault fault = next_line(source, &line, &line_length, &no_line); fault != Fault::none) {
      // A line that does not fit is the next one of its file.
      if (first) source.statement_line = source.current().line + 1;
      return fault;
    }
    if (no_line) {
      if (first) {
        *ended = true;
        return Fault::none;
      }
      break;  // a continuation at the end of the file
    }
    if (source.current().line == 1 && line_length >= kByteOrderMarkLength &&
        std::memcmp(line, kByteOrderMark, kByteOrderMarkLength) == 0) {
      // The tossers refuse such a file; read as text, the mark would hide
      // the first line's keyword.
      source.statement_line = 1;
      return Fault::byte_order_mark;
    }
    if (std::memchr(line, 0, line_length) != nullptr) {
      // The tossers would end the line there, and what a crash left in a
      // file must not become a limit.
      source.statement_line = source.current().line;
      return Fault::nul_byte;
    }
    if (first) source.statement_line = source.current().line;
    first = false;
    if (line_length > 0 && line[line_length - 1] == kCarriageReturn) --line_length;
    if (length + line_length >= source.buffer_size) return Fault::long_line;
    char* to = source.statement + length;
    std::memcpy(to, line, line_length);
    length += line_length;
    bool continued = line_length >= 2 && line[line_length - 1] == kContinuation &&
                     is_separator(line[line_length - 2]);
    if (!continued) break;
    --length;  // the backslash
  }
  source.statement[length] = 0;
  drop_comment(source.statement, source.comment);
  *ended = false;
  return Fault::none;
}

char* text_behind(char* text, const char* beginning) {
  text = skip_spaces(text);
  const size_t length = std::strlen(beginning);
  return equal_ignoring_case(text, beginning, length) ? text + length : nullptr;
}

char* trimmed(char* from, char* end) {
  from = skip_spaces(from);
  while (end > from && is_separator(end[-1])) --end;
  *end = 0;
  return from;
}

WordList split_words(char* text) {
  WordList words;
  words.first = text;
  char* out = text;
  char* in = text;
  // The next ")" at or ahead of `in` once it has been looked for; null when
  // there is none left.
  const char* close = std::strchr(text, kClose);
  int index = 0;
  bool description = false;  // the word before was -d
  for (;;) {
    while (*in != 0 && is_separator(*in)) ++in;
    if (*in == 0) break;
    char* word = out;
    if (*in == kQuote && (index == 1 || description)) {
      ++in;
      while (*in != 0 && *in != kQuote) *out++ = *in++;
      if (*in == kQuote) ++in;  // what follows it starts the next word
    } else {
      const bool option = *in == kOptionMark;
      bool open = false;  // an unclosed "(" with a ")" somewhere ahead
      while (*in != 0 && (open || !is_separator(*in))) {
        if (*in == kOpen && option && !open) {
          // Looked for once per stretch, so that the search stays linear.
          if (close != nullptr && close < in) close = std::strchr(in, kClose);
          open = close != nullptr;
        } else if (*in == kClose) {
          open = false;
        }
        *out++ = *in++;
      }
      if (*in != 0) ++in;  // the blank behind it
    }
    // The writing never overtakes the reading: the zero byte lands on the
    // blank or closing quote behind the word, or on the statement's end.
    const bool last = *in == 0;
    *out++ = 0;
    if (last) break;
    description = equal_ignoring_case(word, "-d");
    ++index;
  }
  words.end = out;
  return words;
}

}  // namespace velmora::fido
