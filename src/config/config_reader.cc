#include "config/config_reader.h"

#include <cstdint>
#include <cstring>

#include "host/file_owner.h"
#include "text/ascii.h"

namespace velmora {

namespace {

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
constexpr char kBlank = ' ';
constexpr char kAreaListMark = '$';
constexpr const char* kSquishOptionMark = " -$";
constexpr const char* kPassThroughMark = " -0";
constexpr const char* kPurgeValueMark = "-$";
constexpr size_t kPurgeValueMarkLength = 2;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t kByteOrderMarkLength = 3;

// The area keywords of the squish.cfg dialect, each with the blank that ends
// it, so that another field must follow.
constexpr const char* kAreaKeywords[] = {"echoarea ", "netarea ", "badarea ", "dupearea "};

// Rewrites the `length` bytes at `line` in place: separators at either end
// dropped, every run of them inside turned into one blank. Returns the new
// length.
size_t normalise_line(char* line, size_t length) {
  size_t out = 0;
  bool pending_blank = false;
  for (size_t in = 0; in < length; ++in) {
    if (is_separator(line[in])) {
      pending_blank = out > 0;
      continue;
    }
    if (pending_blank) {
      line[out++] = kBlank;
      pending_blank = false;
    }
    line[out++] = line[in];
  }
  return out;
}

// Says "FILE(N): <what>" of line `line` of the file being read, the file
// as it was named.
void say_at_line(const ConfigReader& reader, uint32_t line, const char* what) {
  console_print_names(reader.host, "%s(%u): %s\n", reader.name, line, what);
}

// The length of the area keyword `line` begins with (letter case aside), or
// 0 when it begins with none.
size_t area_keyword_length(const char* line) {
  for (const char* keyword : kAreaKeywords) {
    size_t i = 0;
    while (keyword[i] != 0 && ascii_lower(line[i]) == keyword[i]) ++i;
    if (keyword[i] == 0) return i;
  }
  return 0;
}

// Sets days, max and skip from the "-$" options that follow `position`:
// only the first letter after each "-$" counts, a later one replaces an
// earlier value. False when a value is not one a squish.cfg line takes:
// "1,000", "1.5" or "1e3" are typos, and reading their first digits
// would purge what the sysop meant to keep.
bool read_purge_values(const char* position, PurgeLimits& values) {
  for (;;) {
    const char* mark = std::strstr(position, kPurgeValueMark);
    if (mark == nullptr) return true;
    const char* letter = mark + kPurgeValueMarkLength;
    const char kind = ascii_lower(*letter);
    if (kind == 'd' || kind == 'm' || kind == 's') {
      int32_t value = 0;
      if (!read_number(letter + 1, NumberSyntax::squish_cfg, &value)) return false;
      if (kind == 'd') {
        values.days = value;
      } else if (kind == 'm') {
        values.max = value;
      } else {
        values.skip = value;
      }
    }
    const char* blank = std::strchr(letter, kBlank);
    if (blank == nullptr) return true;
    position = blank;
  }
}

// One normalised line of the squish.cfg dialect: "<keyword> <tag> <path>
// <options>", taken when the options mark a Squish base and no pass-through
// area.
ConfigStatus parse_squish_line(ConfigReader& reader, char* line) {
  size_t keyword = area_keyword_length(line);
  if (keyword == 0) return ConfigStatus::ok;
  char* tag = line + keyword;
  char* tag_end = std::strchr(tag, kBlank);
  if (tag_end == nullptr) return ConfigStatus::ok;
  char* path = tag_end + 1;
  char* options = std::strchr(path, kBlank);
  if (options == nullptr) return ConfigStatus::ok;
  if (std::strstr(options, kSquishOptionMark) == nullptr) return ConfigStatus::ok;
  if (std::strstr(options, kPassThroughMark) != nullptr) return ConfigStatus::ok;
  reader.hand_off.areas.area_named();
  *tag_end = 0;
  if (!area_selected(reader.hand_off.patterns, tag)) return ConfigStatus::ok;
  *options = 0;
  PurgeLimits values;
  if (!read_purge_values(options + 1, values)) {
    say_at_line(reader, reader.line, "bad purge value");
    return ConfigStatus::failed;
  }
  return add_config_base(reader.hand_off, path, false, values) ? ConfigStatus::ok
                                                               : ConfigStatus::low_memory;
}

// One normalised line of the area-list dialect: "$<path> [<tag> ...]" or
// "$ <path> [<tag> ...]"; a line without a tag is taken whatever the
// patterns.
ConfigStatus parse_area_list_line(ConfigReader& reader, char* line) {
  if (line[0] != kAreaListMark) return ConfigStatus::ok;
  reader.hand_off.areas.area_named();
  char* path = line + 1;
  if (*path == kBlank) ++path;
  char* path_end = std::strchr(path, kBlank);
  if (path_end != nullptr) {
    *path_end = 0;
    char* tag = path_end + 1;
    char* tag_end = std::strchr(tag, kBlank);
    if (tag_end != nullptr) *tag_end = 0;
    if (!area_selected(reader.hand_off.patterns, tag)) return ConfigStatus::ok;
  }
  return add_config_base(reader.hand_off, path, true, PurgeLimits{}) ? ConfigStatus::ok
                                                                     : ConfigStatus::low_memory;
}

// The number of the line that holds the first NUL byte of the `length`
// bytes at `bytes`, which begin a line, or 0 when they hold none. The
// lines are counted on from reader.line.
uint32_t line_of_nul(const ConfigReader& reader, const char* bytes, size_t length) {
  const auto* nul = static_cast<const char*>(std::memchr(bytes, 0, length));
  if (nul == nullptr) return 0;
  uint32_t line = reader.line + 1;
  for (const char* p = bytes; p < nul; ++p) {
    if (*p == kLineFeed) ++line;
  }
  return line;
}

// Says that line `line` holds a NUL byte: a crash leaves runs of them in a
// file, and read as blanks they would change a purge value ("2\0 0").
ConfigStatus nul_in_line(const ConfigReader& reader, uint32_t line) {
  say_at_line(reader, line, "NUL byte in line");
  return ConfigStatus::failed;
}

// Says that the line after those read does not fit the buffer `buffer`,
// which holds the beginning of it, or an empty line and then it.
ConfigStatus line_too_long(const ConfigReader& reader, const char* buffer) {
  const uint32_t line = reader.line + (buffer[0] == kLineFeed ? 2 : 1);
  say_at_line(reader, line, "line too long");
  return ConfigStatus::long_line;
}

// Parses the full buffer of `size` bytes through its last line feed and
// carries the beginning of the unfinished line over to the buffer's start,
// *carry bytes. A feed only at the very first byte leaves no room to finish
// the line either; such a line ends the reading, as a NUL byte in it when
// it holds one.
ConfigStatus parse_full_buffer(ConfigReader& reader, char* buffer, size_t size,
                               bool area_list_dialect, size_t* carry) {
  size_t last = size;
  while (--last > 0 && buffer[last] != kLineFeed) {
  }
  if (last == 0) {
    const uint32_t nul = line_of_nul(reader, buffer, size);
    return nul != 0 ? nul_in_line(reader, nul) : line_too_long(reader, buffer);
  }
  if (ConfigStatus parsed = parse_config_block(reader, buffer, last + 1, area_list_dialect);
      parsed != ConfigStatus::ok) {
    return parsed;
  }
  *carry = size - (last + 1);
  std::memmove(buffer, buffer + last + 1, *carry);
  return ConfigStatus::ok;
}

// Parses the last `length` bytes of the file. The bytes behind the last
// line feed form no line, but a NUL byte there is still one in the file.
ConfigStatus parse_last_block(ConfigReader& reader, char* buffer, size_t length,
                              bool area_list_dialect) {
  size_t tail = length;
  while (tail > 0 && buffer[tail - 1] != kLineFeed) --tail;
  if (ConfigStatus parsed = parse_config_block(reader, buffer, length, area_list_dialect);
      parsed != ConfigStatus::ok) {
    return parsed;
  }
  const uint32_t nul = line_of_nul(reader, buffer + tail, length - tail);
  return nul != 0 ? nul_in_line(reader, nul) : ConfigStatus::ok;
}

// Whether the `length` bytes at `bytes`, a file's first, begin with the
// byte order mark of UTF-8, which the tossers refuse: read as text it
// would hide the first line's keyword.
bool begins_with_byte_order_mark(const char* bytes, size_t length) {
  return length >= kByteOrderMarkLength &&
         std::memcmp(bytes, kByteOrderMark, kByteOrderMarkLength) == 0;
}

// Reads the lines of the open file `file` in blocks through the `size`
// bytes at `buffer` and parses them.
ConfigStatus read_lines(ConfigReader& reader, int file, char* buffer, size_t size,
                        bool area_list_dialect) {
  size_t carry = 0;
  uint64_t offset = 0;  // of the next byte to read
  for (;;) {
    const size_t wanted = size - carry;
    size_t got = 0;
    if (reader.host.read_at(file, buffer + carry, wanted, offset, &got) != HostStatus::ok) {
      console_print_names(reader.host, "%s read error\n", reader.name);
      return ConfigStatus::failed;
    }
    if (offset == 0 && begins_with_byte_order_mark(buffer, got)) {
      say_at_line(reader, 1, "byte order mark");
      return ConfigStatus::failed;
    }
    offset += got;
    if (got < wanted) return parse_last_block(reader, buffer, carry + got, area_list_dialect);
    if (ConfigStatus parsed = parse_full_buffer(reader, buffer, size, area_list_dialect, &carry);
        parsed != ConfigStatus::ok) {
      return parsed;
    }
  }
}

}  // namespace

ConfigStatus parse_config_block(ConfigReader& reader, char* block, size_t length,
                                bool area_list_dialect) {
  size_t start = 0;
  while (start < length) {
    auto* feed = static_cast<char*>(std::memchr(block + start, kLineFeed, length - start));
    if (feed == nullptr) break;
    size_t end = static_cast<size_t>(feed - block);
    char* line = block + start;
    ++reader.line;
    if (std::memchr(line, 0, end - start) != nullptr) return nul_in_line(reader, reader.line);
    size_t line_end = end;
    if (line_end > start && block[line_end - 1] == kCarriageReturn) --line_end;
    // The terminator lands inside the line or on its line feed.
    line[normalise_line(line, line_end - start)] = 0;
    const ConfigStatus status =
        area_list_dialect ? parse_area_list_line(reader, line) : parse_squish_line(reader, line);
    if (status != ConfigStatus::ok) return status;
    start = end + 1;
  }
  return ConfigStatus::ok;
}

ConfigStatus read_config_file(Host& host, const ConfigBuffers& buffers, AreaSink& areas,
                              const char* name, bool area_list_dialect, char** patterns,
                              int pattern_count) {
  int handle = -1;
  if (host.open_file(name, FileAccess::read, FileCreate::existing, FileKind::regular, &handle) !=
      HostStatus::ok) {
    console_print_names(host, "can't open %s\n", name);
    return ConfigStatus::failed;
  }
  // Closed on every way out.
  FileHandle file(host);
  file.reset(handle, false);
  if (FileInfo info; host.file_info(file.get(), &info) == HostStatus::ok) {
    areas.file_read(info.device, info.inode);
  }
  ConfigReader reader(host, areas);
  reader.name = name;
  set_area_patterns(reader.hand_off.patterns, patterns, pattern_count, buffers.pattern_marks);
  return read_lines(reader, file.get(), buffers.text, buffers.size, area_list_dialect);
}

}  // namespace velmora
