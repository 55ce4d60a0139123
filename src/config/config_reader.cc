#include "config/config_reader.h"

#include <cstdint>
#include <cstring>

#include "text/ascii.h"
#include "text/base_names.h"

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
// earlier value.
void read_purge_values(const char* position, PurgeValues& values) {
  for (;;) {
    const char* mark = std::strstr(position, kPurgeValueMark);
    if (mark == nullptr) return;
    const char* letter = mark + kPurgeValueMarkLength;
    switch (ascii_lower(*letter)) {
      case 'd':
        values.days = static_cast<uint32_t>(read_decimal(letter + 1));
        break;
      case 'm':
        values.max = read_decimal(letter + 1);
        break;
      case 's':
        values.skip = read_decimal(letter + 1);
        break;
      default:
        break;
    }
    const char* blank = std::strchr(letter, kBlank);
    if (blank == nullptr) return;
    position = blank;
  }
}

// Tests whether the data file of `base` (its path without extension) exists
// as a regular file, whatever the letter case of its name on disk. On true,
// reader.completed holds the base path with ".SqD" and *size the file's size.
// Otherwise prints "%s not found\n" with that completed path.
bool find_data_file(ConfigReader& reader, const char* base, int64_t* size) {
  size_t length = std::strlen(base);
  if (length + kExtensionLength >= PATH_MAX) {
    // Longer than any name the system can stand under.
    console_print(reader.host, "%s%s not found\n", base, kDataExtension);
    return false;
  }
  std::memcpy(reader.completed.data(), base, length);
  std::memcpy(reader.completed.data() + length, kDataExtension, kExtensionLength + 1);
  std::memcpy(reader.hint.data(), base, length);
  std::memcpy(reader.hint.data() + length, kDataExtensionHint, kExtensionLength + 1);
  // resolve_name finds regular files only; the second look gives the size
  // (and finds no regular file if the name has changed in between).
  FileInfo info;
  bool found = reader.host.resolve_name(reader.completed.data(), reader.hint.data(),
                                        reader.actual.data()) == HostStatus::ok &&
               reader.host.path_info(reader.actual.data(), &info) == HostStatus::ok &&
               info.regular;
  if (!found) {
    console_print(reader.host, "%s not found\n", reader.completed.data());
    return false;
  }
  *size = static_cast<int64_t>(info.size);
  return true;
}

// One normalised line of the squish.cfg dialect: "<keyword> <tag> <path>
// <options>", taken when the options mark a Squish base and no pass-through
// area. False when the area was refused.
bool parse_squish_line(ConfigReader& reader, char* line) {
  size_t keyword = area_keyword_length(line);
  if (keyword == 0) return true;
  char* tag = line + keyword;
  char* tag_end = std::strchr(tag, kBlank);
  if (tag_end == nullptr) return true;
  char* path = tag_end + 1;
  char* options = std::strchr(path, kBlank);
  if (options == nullptr) return true;
  if (std::strstr(options, kSquishOptionMark) == nullptr) return true;
  if (std::strstr(options, kPassThroughMark) != nullptr) return true;
  *tag_end = 0;
  if (!area_selected(reader.patterns, tag)) return true;
  *options = 0;
  PurgeValues values;
  read_purge_values(options + 1, values);
  return add_config_base(reader, path, false, values);
}

// One normalised line of the area-list dialect: "$<path> [<tag> ...]" or
// "$ <path> [<tag> ...]"; a line without a tag is taken whatever the
// patterns. False when the area was refused.
bool parse_area_list_line(ConfigReader& reader, char* line) {
  if (line[0] != kAreaListMark) return true;
  char* path = line + 1;
  if (*path == kBlank) ++path;
  char* path_end = std::strchr(path, kBlank);
  if (path_end != nullptr) {
    *path_end = 0;
    char* tag = path_end + 1;
    char* tag_end = std::strchr(tag, kBlank);
    if (tag_end != nullptr) *tag_end = 0;
    if (!area_selected(reader.patterns, tag)) return true;
  }
  return add_config_base(reader, path, true, PurgeValues{});
}

}  // namespace

bool add_config_base(ConfigReader& reader, const char* base, bool completed_path,
                     const PurgeValues& values) {
  int64_t size = 0;
  if (!find_data_file(reader, base, &size)) return true;  // said so; read on
  return reader.areas.add_area(completed_path ? reader.completed.data() : base, size, values);
}

bool parse_config_block(ConfigReader& reader, char* block, size_t length, bool area_list_dialect) {
  size_t start = 0;
  while (start < length) {
    auto* feed = static_cast<char*>(std::memchr(block + start, kLineFeed, length - start));
    if (feed == nullptr) break;
    size_t end = static_cast<size_t>(feed - block);
    size_t line_end = end;
    if (line_end > start && block[line_end - 1] == kCarriageReturn) --line_end;
    char* line = block + start;
    // The terminator lands inside the line or on its line feed.
    line[normalise_line(line, line_end - start)] = 0;
    const bool taken =
        area_list_dialect ? parse_area_list_line(reader, line) : parse_squish_line(reader, line);
    if (!taken) return false;
    start = end + 1;
  }
  return true;
}

ConfigStatus read_config_file(Host& host, const ConfigBuffers& buffers, AreaSink& areas,
                              const char* name, bool area_list_dialect, char** patterns,
                              int pattern_count) {
  int handle = -1;
  if (host.open_file(name, FileAccess::read, FileCreate::existing, FileKind::regular, &handle) !=
      HostStatus::ok) {
    console_print(host, "can't open %s\n", name);
    return ConfigStatus::failed;
  }
  if (FileInfo info; host.file_info(handle, &info) == HostStatus::ok) {
    areas.file_read(info.device, info.inode);
  }
  ConfigReader reader(host, areas);
  set_area_patterns(reader.patterns, patterns, pattern_count);

  char* buffer = buffers.text;
  const size_t size = buffers.size;
  size_t carry = 0;
  uint64_t offset = 0;  // of the next byte to read
  for (;;) {
    size_t wanted = size - carry;
    size_t got = 0;
    HostStatus status = host.read_at(handle, buffer + carry, wanted, offset, &got);
    offset += got;
    if (status == HostStatus::ok && got == wanted) {
      // A full buffer: parse it through its last line feed and carry the
      // beginning of the unfinished line over. A feed only at the very
      // first byte leaves no room to finish the line either.
      size_t last = size;
      while (--last > 0 && buffer[last] != kLineFeed) {
      }
      if (last == 0) {
        host.close(handle);
        return ConfigStatus::long_line;
      }
      if (!parse_config_block(reader, buffer, last + 1, area_list_dialect)) {
        host.close(handle);
        return ConfigStatus::low_memory;
      }
      carry = size - (last + 1);
      std::memmove(buffer, buffer + last + 1, carry);
      continue;
    }
    host.close(handle);
    if (status != HostStatus::ok) {
      console_print(host, "%s read error\n", name);
      return ConfigStatus::failed;
    }
    if (!parse_config_block(reader, buffer, carry + got, area_list_dialect)) {
      return ConfigStatus::low_memory;
    }
    return ConfigStatus::ok;
  }
}

}  // namespace velmora
