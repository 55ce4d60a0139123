// Writes the seed corpora of the fuzzing harnesses, one directory each
// under the directory given:
//   fuzz_data_file/   data files: sound, with a free frame, with purge
//                     values in the header, with slack, gaps and a larger
//                     frame header, empty, ending in a 238-byte message,
//                     and damaged chains
//   fuzz_index_file/  indexes of the fixed base (fixed_bases.h): right,
//                     short, long, out of step, empty, a partial record
//   fuzz_config/      configuration text in the three dialects (first byte)
//   fuzz_pattern/     pattern, 0 byte, tag
//   fuzz_repair/      damaged bases, the data file, then the index and its
//                     length in two bytes: a lost message, counts apart, a
//                     zeroed header, a quoted frame header, a cut, an index
//                     out of step, none
// Every seed is a few hundred bytes to a few KB.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixed_bases.h"

using namespace velmora;
using namespace velmora::builder;
using velmora::fuzz::small_message;

namespace {

// A failed write only sets this flag and the other seeds are still written; nothing clears it, and
// main turns it into the exit status.
bool failed = false;

// The result of mkdir is ignored because the directory already exists from the second seed on; a
// directory that could not be made shows up as a failed write instead. mkdir creates only the last
// part of a path, so the parent must exist before the first call.
void put(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  mkdir(dir.c_str(), 0755);
  if (!write_file(dir + "/" + name, bytes)) {
    std::fprintf(stderr, "make_corpus: cannot write %s/%s\n", dir.c_str(), name.c_str());
    failed = true;
  }
}

// Puts `first` ahead of the text as the byte fuzz_config takes its choices from. For example, 6
// has bits 2 and 1 set: fidoconfig's dialect, with "[a-m]*.?" as the pattern of the second
// reading.
void put_text(const std::string& dir, const std::string& name, uint8_t first,
              const std::string& text) {
  std::vector<uint8_t> bytes{first};
  bytes.insert(bytes.end(), text.begin(), text.end());
  put(dir, name, bytes);
}

// Message i gets seed `seed + i`, 16 + 9 * i as its text length and day 1 + i of May, so three
// messages ask for 16, 25 and 34 bytes. The callers' seeds lie far enough apart that their bases
// share none. A count above 31 would run past the end of the month.
BasePlan messages(size_t count, uint64_t seed) {
  BasePlan plan;
  for (size_t i = 0; i < count; ++i) {
    plan.frames.push_back(small_message(seed + i, 16 + 9 * i,
                                        dos_stamp(2024, 5, 1 + static_cast<int>(i), 9, 30, 0)));
  }
  return plan;
}

void data_seeds(const std::string& dir) {
  put(dir, "sound", layout(messages(3, 1)).data_bytes());

  BasePlan with_free = messages(3, 10);
  Frame free_frame = small_message(19, 40, dos_stamp(2023, 2, 2));
  free_frame.kind = FrameKind::free;
  // Placed between the first and second message, so the free space lies inside the file and not at
  // its end.
  with_free.frames.insert(with_free.frames.begin() + 1, free_frame);
  put(dir, "free-frame", layout(with_free).data_bytes());

  BasePlan limits = messages(4, 20);
  limits.skip_msg = 1;
  limits.max_msg = 2;
  put(dir, "skip-and-max", layout(limits).data_bytes());

  // The harness clock stands at 2024-06-01 12:00. Against a limit of 30 days the first message is
  // years too old, while the other two, written on 2 and 3 May, are about 30 and 29 days old and
  // so lie close to the limit.
  BasePlan aged = messages(3, 30);
  aged.frames[0].msg.date_written = dos_stamp(2020, 3, 3);
  aged.frames[0].msg.date_arrived = dos_stamp(2020, 3, 4);
  aged.keep_days = 30;
  put(dir, "keep-days", layout(aged).data_bytes());

  // Several unusual but permitted layouts share one base, so that a single seed reaches their
  // combinations.
  BasePlan odd = messages(3, 40);
  odd.sz_sqhdr = 40;
  odd.order = ChainOrder::reverse;
  odd.frames[0].slack = 24;
  odd.frames[1].gap_before = 16;
  odd.frames[2].msg.xmsg_size = kXmsgSize;
  // The leading 1 is the control character with that value, not a digit, and the 0 ends the
  // string.
  odd.frames[2].msg.control = {1, 'M', 'S', 'G', 'I', 'D', ':', ' ', '1', 0};
  odd.tail_gap = 8;
  odd.carried_pattern = true;
  put(dir, "slack-gaps-reverse", layout(odd).data_bytes());

  put(dir, "empty", layout(BasePlan{}).data_bytes());

  // With neither control information nor text, the last message is its fixed header alone, which
  // puts the smallest frame at the end of the file.
  BasePlan bare = messages(2, 50);
  Frame last = small_message(52, 0, dos_stamp(2024, 5, 9));
  last.msg.text.clear();
  bare.frames.push_back(last);
  put(dir, "last-238", layout(bare).data_bytes());

  // Here and in the next two seeds the damage is applied to a base already laid out, so what
  // surrounds it is what layout wrote.
  Base looped = layout(messages(3, 60));
  looped.make_loop(3, 1);
  put(dir, "loop", looped.data_bytes());

  Base orphaned = layout(messages(3, 70));
  orphaned.orphan(2);
  put(dir, "orphan", orphaned.data_bytes());

  Base overlapping = layout(messages(3, 80));
  overlapping.overlap_next(0, 4);
  put(dir, "overlap", overlapping.data_bytes());
}

void index_seeds(const std::string& dir) {
  // Must be the base fuzz_index_file writes as its data file: the offsets in these records mean
  // something only beside those very bytes.
  const Base base = velmora::fuzz::fixed_index_base();
  const std::vector<uint8_t> full = base.index_bytes();
  put(dir, "full", full);
  put(dir, "short", std::vector<uint8_t>(full.begin(), full.begin() + 2 * kSqIdxSize));
  std::vector<uint8_t> surplus = full;
  for (int i = 0; i < 2; ++i) {
    // Frame offset 0, then all ones in the UMSGID and the last field. Two whole records are added,
    // so the size stays a multiple of the record size and only the count is wrong.
    const uint8_t record[kSqIdxSize] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    surplus.insert(surplus.end(), record, record + kSqIdxSize);
  }
  put(dir, "surplus", surplus);
  std::vector<uint8_t> out_of_step = full;
  // Flips one bit in the low byte of the fourth record's frame offset, which moves it by 16 bytes;
  // the number of records and the other four stay right.
  out_of_step[3 * kSqIdxSize] ^= 0x10;
  put(dir, "out-of-step", out_of_step);
  put(dir, "empty", {});
  std::vector<uint8_t> partial = full;
  partial.push_back(0);
  put(dir, "partial-record", partial);
}

// The paths "a" and "B" and the file "inc" are those fuzz_config creates in its directory, so the
// names must change in both places together.
void config_seeds(const std::string& dir) {
  put_text(dir, "squish-cfg", 0,
           "; areas\n"
           "EchoArea LINUX.DEV a -$m5 -$d3 -$s1\n"
           "  netarea\tNET   B -$\n"
           "LocalArea LOCAL a -$\n"
           "echoarea PASS a -$ -0\n");
  // The last line has no line end, so the reader meets the end of the file inside a directive.
  put_text(dir, "squish-cfg-crlf", 2,
           "badarea BAD a -p -$M-5 ; note\r\n"
           "dupearea DUPES missing -$\r\n"
           "echoarea KEEP a -$d 30 -$mx\r\n"
           "echoarea TAIL a -$");
  put_text(dir, "area-list", 1,
           "$a LINUX.DEV\n"
           "$ B OTHER more words -$m5\n"
           "; $a HIDDEN\n"
           "$missing GONE\n"
           "a NOTANAREA\n");
  put_text(dir, "area-list-bare", 3, "$a\r\n$B KEEP\r\n");
  put_text(dir, "fidoconfig", 4,
           "# areas\n"
           "set BASES=.\n"
           "EchoAreaDefaults -b Squish -p 30 -$m 500\n"
           "AreaGroup L LINUX.* *.LINUX\n"
           "AreaGroupDefaults L -$m 5 -noPack\n"
           "EchoArea LINUX.DEV [BASES]/a -pack -d \"Linux # talk\" 2:5020/1\n"
           "EchoArea RU.LINUX [bases]/B -g X -sbadd(2:5020/1 2:5020/2)\n"
           "LocalArea LOCAL a -b Jam\n"
           "NetmailArea NETMAIL B -b squish -p 0\n"
           "EchoArea PASS passthrough\n"
           "if [OS] == UNIX\n"
           "BadArea BAD a -b Squish\n"
           "elseif \"[module]\" =~ vel*\n"
           "DupeArea DUPE B -b Squish\n"
           "else\n"
           "include inc\n"
           "endif\n"
           "EchoAreaDefaults OFF\n");
  // "inc" includes area.cfg, the name under which the harness stores this very text, so the
  // include leads back to itself.
  put_text(dir, "fidoconfig-include", 6,
           "ifndef NOLOOP\n"
           "include inc\n"
           "endif\n"
           "EchoArea LINUX.X a -b Squish -p 1x\n");
  put_text(dir, "fidoconfig-crlf", 4,
           "commentChar ;\r\n"
           "set Q = \"a\"\r\n"
           "EchoArea A [Q] \\\r\n"
           "  -b Squish -p 7 ; # not this\r\n"
           "ifdef HOME\r\n"
           "EchoArea `id` a\r\n"
           "endif\r\n"
           "EchoArea LAST B -b Squish");
}

// A seed of the repair's harness: the data file, the index (none with
// `indexed` false) and the index's length in two bytes.
void put_pair(const std::string& dir, const std::string& name, const Base& base, bool indexed) {
  std::vector<uint8_t> bytes = base.data_bytes();
  const std::vector<uint8_t>& index = base.index_bytes();
  if (indexed) bytes.insert(bytes.end(), index.begin(), index.end());
  // The harness takes a length of 0 to mean that there is no index, so an empty index cannot be
  // told from a missing one.
  const size_t length = indexed ? index.size() : 0;
  // Low byte first, as the harness reads it with get_u16le: four records of 12 bytes give 48,
  // stored as 48, 0. Two bytes can describe at most 65535 bytes of index.
  bytes.push_back(static_cast<uint8_t>(length));
  bytes.push_back(static_cast<uint8_t>(length >> 8));
  put(dir, name, bytes);
}

void repair_seeds(const std::string& dir) {
  BasePlan with_free = messages(4, 90);
  Frame free_frame = small_message(99, 60, dos_stamp(2023, 2, 2));
  free_frame.kind = FrameKind::free;
  with_free.frames.insert(with_free.frames.begin() + 2, free_frame);
  with_free.order = ChainOrder::reverse;
  // Each damaged base below starts from a copy of this one or of `lost`, so faults do not pile up
  // from seed to seed.
  const Base sound = layout(with_free);
  Base lost = sound;
  lost.orphan(2);
  put_pair(dir, "lost", lost, true);
  put_pair(dir, "lost-no-index", lost, false);
  Base counts = sound;
  counts.set_header_u32(sqbase::num_msg, 9);
  put_pair(dir, "counts-apart", counts, true);
  Base zeroed = sound;
  for (size_t i = 0; i < kSqBaseSize; ++i) zeroed.poke_u8(i, 0);
  put_pair(dir, "header-zeroed", zeroed, true);
  Base quoted = lost;
  const Placed& first = quoted.frames()[0];
  // small_message leaves no control information, so the text follows the message header directly
  // and the frame id lands four bytes into it. A search for frames by their id then meets a false
  // one in a base that has also lost a message.
  quoted.poke_u32(first.offset + quoted.sz_sqhdr() + kXmsgWrittenSize + 4, kSqHdrId);
  put_pair(dir, "quoted", quoted, true);
  Base cut = sound;
  // Twenty bytes are less than any frame here, so the last one is shortened, not removed.
  cut.cut(cut.data_bytes().size() - 20);
  put_pair(dir, "cut", cut, true);
  Base out_of_step = sound;
  // The second record's frame offset becomes 7, which lies inside the base header, where no frame
  // can begin.
  out_of_step.poke_index_u32(kSqIdxSize, 7);
  put_pair(dir, "index-out-of-step", out_of_step, true);
  put_pair(dir, "no-index", sound, false);
}

void pattern_seeds(const std::string& dir) {
  // "LINUX.*" fits its tag only once both are upper-cased, as area selection does. The pattern
  // ending in "b" meets a tag without one, which makes a matcher that backtracks naively try very
  // many splits.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"LINUX.*", "linux.dev"},  {"*", ""},
      {"[a-z]?X*", "ABX"},       {"\\*", "*"},
      {"[!0-9]*.[ch]", "file.c"}, {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaa"},
      {"[]-]x", "]x"},           {"*.[A-M]?[!-Z]", "AREA.B1a"},
  };
  int n = 0;
  for (const auto& [pattern, tag] : pairs) {
    std::vector<uint8_t> bytes(pattern.begin(), pattern.end());
    // The harness splits at the first 0 byte, so no pattern may contain one.
    bytes.push_back(0);
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    put(dir, "pair-" + std::to_string(++n), bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus <directory>\n");
    return 2;
  }
  const std::string out = argv[1];
  // Must come before the seed functions, since put makes only the directory below this one.
  mkdir(out.c_str(), 0755);
  data_seeds(out + "/fuzz_data_file");
  index_seeds(out + "/fuzz_index_file");
  config_seeds(out + "/fuzz_config");
  pattern_seeds(out + "/fuzz_pattern");
  repair_seeds(out + "/fuzz_repair");
  return failed ? 1 : 0;
}
