/*
 * Builds the console line that reports on one base, piece by piece, as the work on it goes on. The
 * line opens with the bracketed name, then the outcome of loading, then the steps of a pack or
 * repair, and it closes with sizes, counts or the text of a failure. Everything goes to the one
 * output the object holds, and each piece is laid out to follow the text already there, so the
 * calls must come in the order of the work. Wording for failures comes from a single mapping of
 * endings to texts, where null means there is nothing to print.
 */
#include "squish/status_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "squish/purge.h"
#include "squish/status_text.h"

namespace velmora {

namespace {

// Columns the name fills on the status line; a longer name is printed whole.
constexpr size_t kNameColumns = 12;

}  // namespace

const char* ending_text(Ending ending) {
  switch (ending) {
    case Ending::none: return nullptr;
    case Ending::cant_open: return kCantOpenText;
    case Ending::access_denied: return kAccessDeniedText;
    case Ending::open_error: return kOpenErrorText;
    case Ending::in_use: return kInUseText;
    case Ending::changed_while_packed: return kChangedText;
    case Ending::read_error: return kReadErrorText;
    case Ending::too_large: return kTooLargeText;
    case Ending::bad_header: return kBadHeaderText;
    case Ending::too_many_messages: return kTooManyText;
    case Ending::overlapped_frames: return kOverlappedFramesText;
    case Ending::lost_frames: return kLostFramesText;
    case Ending::base_damaged: return kBaseDamagedText;
    case Ending::wrong_count: return kUseRepairText;
    case Ending::sync_error: return kSyncErrorText;
    case Ending::ok: return kOkText;
    case Ending::case_twin: return kCaseTwinText;
    case Ending::free_frames_damaged: return kFreeFramesDamagedText;
    case Ending::not_owner: return kNotOwnerText;
    case Ending::create_error: return kCreateErrorText;
    case Ending::copies_name_too_long: return kCopiesNameTooLongText;
    case Ending::no_message_found: return kNoMessageFoundText;
    case Ending::write_error: return kWriteErrorText;
    case Ending::copy_read_error: return kCopyReadErrorText;
    case Ending::verify_error: return kVerifyErrorText;
    case Ending::flush_error: return kFlushErrorText;
    case Ending::rename_error: return kRenameErrorText;
    case Ending::rename_left: return kRenameLeftText;
    case Ending::flush_left: return kFlushLeftText;
    case Ending::too_many_files: return kTooManyFilesText;
    case Ending::name_too_long: return kNameTooLongText;
    case Ending::not_finished: return kInterruptedNotFinishedText;
    case Ending::needs_a_person: return kInterruptedNeedsPersonText;
  }
  // Reached only by a value outside the listed endings, which then prints nothing, like
  // Ending::none.
  return nullptr;
}

void StatusLine::begin(const char* name, size_t length) {
  // A control character in the name is shown as '?', so that the line
  // stays one line and the terminal gets no command from a file name.
  out_.write("[", 1);
  console_write_name(out_, name, length);
  // Pads with an empty string in a field of the missing width: a name of 8 gives 4 spaces before
  // the bracket. The length is compared first because the unsigned subtraction would wrap for a
  // name longer than the column.
  console_print(host_, out_, "%*s] ",
                length < kNameColumns ? static_cast<int>(kNameColumns - length) : 0, "");
}

// Ending::none leaves the line open after the dash for the steps that follow. A wrong count has
// its own case because its ending text is only the advice to repair, without the two numbers.
void StatusLine::loaded(Ending ending, uint32_t count, uint32_t num_msg) {
  switch (ending) {
    case Ending::none: console_print(host_, out_, "%5u - ", count); return;
    case Ending::too_many_messages:
      console_print(host_, out_, "%u - %s", count, kTooManyText);
      return;
    case Ending::wrong_count:
      console_print(host_, out_, "%5u - must be %lu, %s", count, static_cast<unsigned long>(num_msg),
                    kUseRepairText);
      return;
    case Ending::overlapped_frames:
    case Ending::lost_frames:
    case Ending::base_damaged:
      console_print(host_, out_, "%s%s", ending_text(ending), kUseRepairText);
      return;
    default: end(ending); return;
  }
}

// Differs from loaded in leaving out the advice to repair, since the repair is already under way.
void StatusLine::repair_begins(Ending ending, uint32_t count, uint32_t num_msg) {
  switch (ending) {
    case Ending::wrong_count:
      console_print(host_, out_, "%5u - must be %lu, ", count, static_cast<unsigned long>(num_msg));
      return;
    case Ending::overlapped_frames:
    case Ending::lost_frames:
    case Ending::base_damaged: write(ending_text(ending)); return;
    default: break;
  }
  if (const char* text = ending_text(ending)) {
    const size_t length = std::strlen(text);
    // A final newline is cut off so that the repair's text continues on the same line.
    out_.write(text, length != 0 && text[length - 1] == '\n' ? length - 1 : length);
    write(kRepairAfterText);
  }
}

void StatusLine::end_repaired(uint32_t kept, uint32_t left_out, unsigned copies) {
  if (copies == 0) {
    console_print(host_, out_, "repaired: %u kept, %u left out\n", kept, left_out);
  } else {
    console_print(host_, out_, "repaired: %u kept, %u left out, copies .damaged.%u\n", kept,
                  left_out, copies);
  }
}

void StatusLine::interrupted_finished() { write(kInterruptedFinishedText); }

// `data` must be a name, while `index` may be null, which drops the joining words too.
void StatusLine::leftovers_kept(const char* data, const char* index) {
  write(kLeftoversKeptText);
  console_write_name(out_, data, std::strlen(data));
  if (index != nullptr) {
    write(kLeftoversKeptAndText);
    console_write_name(out_, index, std::strlen(index));
  }
  write(kLeftoversKeptEndText);
}

void StatusLine::leftovers_to_keep() { write(kLeftoversToKeepText); }

void StatusLine::end(Ending ending) {
  if (const char* text = ending_text(ending)) write(text);
}

// Both sizes are rounded down to whole K, but the percentage is taken from the bytes: 1000000 to
// 250000 shows 976K, 244K and 25%. `old_size` is the divisor and must not be 0.
void StatusLine::end_packed(uint64_t old_size, uint64_t new_size) {
  console_print(host_, out_, "%4lluK -> %4lluK (%llu%%)\n",
                static_cast<unsigned long long>(old_size >> 10),
                static_cast<unsigned long long>(new_size >> 10),
                static_cast<unsigned long long>(new_size * 100 / old_size));
}

void StatusLine::frames_found(uint32_t count) {
  if (!quiet_) counter("%5u", count);
}

void StatusLine::decided(uint32_t position, bool dropped, uint32_t time) {
  char date[26];
  format_date_text(time, date);
  console_print(host_, out_, "%3u%c %s", position, dropped ? '-' : ':', date);
}

// The backspace steps back over the space that loaded leaves after its dash, so "12 - " becomes
// "12 -> " on the screen.
void StatusLine::pack_begins(uint32_t kept) { console_print(host_, out_, "\b> %5u: SQD ", kept); }

// Quiet mode silences just the running counters, here and in frames_found; the other pieces are
// still printed.
void StatusLine::copying(uint32_t position, uint32_t number) {
  if (!quiet_) counter("%5u -> %5u", position, number);
}

void StatusLine::data_written() { write(kDataWrittenText); }

void StatusLine::index_begins() { write(kIndexStepText); }

void StatusLine::records_made(uint32_t made) { console_print(host_, out_, "add %u - ", made); }

void StatusLine::files_flushed() { write(kIndexWrittenText); }

void StatusLine::write(const char* text) { out_.write(text, std::strlen(text)); }

// Each count is followed by as many backspaces as it has characters, which puts the cursor back at
// its start, so the next count or text overwrites it.
void StatusLine::counter(const char* format, ...) {
  // Room for two counts of any 32-bit value with their backspaces.
  char text[128];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text / 2, format, args);
  va_end(args);
  // Text is limited to half the buffer so that its backspaces fit in the other half: at most 63 of
  // each, 126 bytes. Longer output is dropped whole, as a cut one would show a wrong number.
  if (n < 0 || static_cast<size_t>(n) >= sizeof text / 2) return;
  // Overwrites the terminating zero, so the write below goes by length.
  std::memset(text + n, '\b', static_cast<size_t>(n));
  out_.write(text, 2 * static_cast<size_t>(n));
}

}  // namespace velmora
