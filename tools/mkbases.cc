// mkbases: writes Squish bases for demos and benchmarks.
//
//   mkbases sample DIR
//   mkbases large DIR --total-mb N [--free-percent P] [--bodies text|random]
//                     [--order file|shuffled] [--bases K] [--frames F] [--seed S]
//   mkbases many DIR [--count N] [--size-kb K] [--free-percent P] [--seed S]
//   mkbases big DIR [--count N] [--free-percent P] [--seed S]
//
// big writes one base, big.sqd, of N messages with short bodies (a base of
// more messages than the frame table has rows at the start).
// Every base is a lower-case area.sqd with its area.sqi beside it. The same
// arguments always give the same bytes.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base_builder.h"

namespace {

using namespace velmora;
using namespace velmora::builder;

// All message dates count from this moment, so output is reproducible.
const uint32_t kEpoch = dos_stamp(2024, 6, 1, 8, 0, 0);
// The message header is taken off so that header and text together span 1024 to 8192 bytes. With
// the 238-byte header the text runs from 786 to 7954 bytes; control lines come on top.
constexpr uint32_t kMinMessageText = 1024 - kXmsgWrittenSize;
constexpr uint32_t kMaxMessageText = 8192 - kXmsgWrittenSize;
// The most message frames one base may hold.
constexpr uint32_t kMaxFramesPerBaseValue = 16384;

// Prints to standard output and returns the exit status for bad arguments, so callers can write
// return usage(). Failures to create or write files give 1 instead.
int usage() {
  std::printf(
      "usage: mkbases sample DIR\n"
      "       mkbases large DIR --total-mb N [--free-percent P] [--bodies text|random]\n"
      "                         [--order file|shuffled] [--bases K] [--frames F] [--seed S]\n"
      "       mkbases many DIR [--count N] [--size-kb K] [--free-percent P] [--seed S]\n"
      "       mkbases big DIR [--count N] [--free-percent P] [--seed S]\n");
  return 3;
}

// Creates `dir` and any missing parents.
bool make_dir(const std::string& dir) {
  // The search starts at index 1 so that the leading slash of an absolute path does not yield an
  // empty parent. For /a/b/c the loop makes /a and /a/b, and the last mkdir makes the full path.
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    const std::string parent = dir.substr(0, at);
    // A parent that cannot be made is not reported here. The mkdir of dir itself, just below,
    // decides the result and prints the one message.
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) break;
  }
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
  std::printf("cannot create %s\n", dir.c_str());
  return false;
}

// Writes one base and reports a failure itself, so callers only pass on the status. A null what
// leaves out the summary line, for callers that print their own.
bool save(const Base& base, const std::string& dir, const std::string& stem,
          const char* what) {
  if (!base.write_files(dir, stem, NameCase::lower)) {
    std::printf("cannot write %s/%s.sqd\n", dir.c_str(), stem.c_str());
    return false;
  }
  if (what != nullptr) {
    std::printf("%-10s %8zu bytes  %s\n", stem.c_str(), base.data_bytes().size(), what);
  }
  return true;
}

// Messages one hour apart from `first_hours` hours after the epoch.
BasePlan dated_plan(size_t count, uint64_t seed, uint32_t first_hours = 0) {
  // The hours are added in plain seconds and packed again afterwards. A joined stamp is made of
  // bit fields, so adding 3600 to it directly would not move it by one hour.
  return sound_plan(count, seed,
                    dos_stamp_from_seconds(seconds_from_dos_stamp(kEpoch) + first_hours * 3600));
}

// ---- sample ------------------------------------------------------------------

int run_sample(const std::string& dir) {
  if (!make_dir(dir)) return 1;
  // Collects the results of all saves. save() runs even when ok is already false, so one failed
  // sample does not keep the others from being written.
  bool ok = true;

  {
    BasePlan plan = dated_plan(40, 1);
    ok &= save(layout(plan), dir, "sound", "sound and packed: nothing to do");
  }
  {
    BasePlan plan = dated_plan(60, 2);
    Rng rng(2);
    std::vector<Frame> frames;
    for (size_t i = 0; i < plan.frames.size(); ++i) {
      // A free frame goes in before messages 1, 5, 9 and so on up to 57, counted from 0. The 60
      // messages thus become 75 frames, 15 of them free with a whole message left as old content.
      if (i % 4 == 1) {
        Frame f;
        f.kind = FrameKind::free;
        f.msg = api_message(rng.next(), rng.between(300, 1500), kEpoch);
        frames.push_back(f);
      }
      Frame m = plan.frames[i];
      if (i % 3 == 0) m.slack = rng.between(16, 400);
      if (i % 7 == 0) m.gap_before = rng.between(1, 64);
      frames.push_back(m);
    }
    plan.frames = frames;
    plan.order = ChainOrder::shuffled;
    plan.chain_seed = 2;
    plan.index = IndexShape::long_;
    plan.index_param = 5;
    ok &= save(layout(plan), dir, "freeslack",
               "free frames, slack, gaps, shuffled chain, surplus index records: packed");
  }
  {
    BasePlan plan = dated_plan(120, 3);
    // These limits are only stored in the header. All 120 messages stay in the base, so the purge
    // is left to the program that reads it.
    plan.max_msg = 50;
    plan.skip_msg = 5;
    ok &= save(layout(plan), dir, "maxmsg",
               "120 messages, header skip_msg 5 max_msg 50: purged with the header's limits");
  }
  {
    BasePlan plan = dated_plan(64, 4);
    plan.sz_sqhdr = 64;
    plan.order = ChainOrder::reverse;
    plan.carried_pattern = true;
    plan.word2 = 0x1234;
    for (Frame& f : plan.frames) f.msg.xmsg_size = kXmsgSize;
    ok &= save(layout(plan), dir, "oddhdr",
               "sz_sqhdr 64, 242-byte message headers, reverse chain: sound");
  }
  {
    Base base = layout(dated_plan(30, 5));
    // orphan() recounts by default, so num_msg and high_msg drop to 29 and agree with the chain.
    // The unreached frame is then the only damage in this sample.
    base.orphan(10);
    ok &= save(base, dir, "lost", "message 10 unlinked from the chain: lost frames");
  }
  {
    Base base = layout(dated_plan(30, 6));
    // Message 7 would normally point back to message 6. Its next_frame and the other links stay
    // intact, so a forward walk still reaches all 30 messages and only a check of the back links
    // shows the damage.
    base.break_prev(7, base.chain_offset(3));
    ok &= save(base, dir, "badprev", "prev_frame of message 7 names message 3: base damaged");
  }
  {
    Base base = layout(dated_plan(30, 7));
    // overlap_next() counts frames from 0, so its frame 12 is the frame 13 of the printed text.
    base.overlap_next(12, 16);
    ok &= save(base, dir, "overlap", "frame 13 runs 16 bytes into frame 14: overlapped frames");
  }
  {
    Base base = layout(dated_plan(30, 8));
    // Both counters get the same wrong value, so they agree with each other and differ only from
    // the 30 messages in the chain.
    base.set_header_u32(sqbase::num_msg, 29);
    base.set_header_u32(sqbase::high_msg, 29);
    ok &= save(base, dir, "count", "num_msg 29 for 30 chained messages: wrong count");
  }
  {
    Base base = layout(dated_plan(30, 9));
    // Only the stored size changes. The frames keep the places layout() gave them, so the header
    // field is the sole damage.
    base.set_header_u16(sqbase::sz_sqhdr, kMaxSqHdrSize + 1);
    ok &= save(base, dir, "badhdr", "sz_sqhdr 1025: bad header");
  }
  return ok ? 0 : 1;
}

// ---- large and many ----------------------------------------------------------------

struct BulkOptions {
  uint64_t seed = 1;
  uint32_t free_percent = 0;
  bool random_bodies = false;
  bool shuffled = false;
  // Counts free frames as well as messages.
  uint32_t frames = kMaxFramesPerBaseValue;
  uint32_t min_text = kMinMessageText;
  uint32_t max_text = kMaxMessageText;
};

// Builds one base of about `target` bytes and at most opts.frames frames.
Base bulk_base(uint64_t target, const BulkOptions& opts, uint64_t seed) {
  // All random choices of a base come from this generator in a fixed sequence. Adding, removing or
  // reordering a draw changes the frames after it, and with them the bytes that a given seed
  // produces.
  Rng rng(seed);
  BasePlan plan;
  plan.order = opts.shuffled ? ChainOrder::shuffled : ChainOrder::file;
  plan.chain_seed = rng.next();
  uint64_t size = kSqBaseSize;
  const uint32_t start = seconds_from_dos_stamp(kEpoch);
  uint32_t minutes = 0;
  // The size is tested before a frame is added, so the last frame may carry the base past target.
  // A target no larger than kSqBaseSize gives a base without frames.
  while (size < target && plan.frames.size() < opts.frames) {
    Frame f;
    // A draw of 0 to 99 is below 0 in no case and below 100 in every case, so 0 percent gives no
    // free frames here and 100 percent gives nothing else.
    const bool is_free = rng.below(100) < opts.free_percent;
    const uint32_t text = rng.between(opts.min_text, opts.max_text);
    // The clock moves on by at least a minute for each frame, free ones included, so dates rise in
    // file order even when the chain is shuffled.
    minutes += rng.between(1, 90);
    // The text size of 0 is a placeholder: this call supplies the header fields and control lines,
    // and the next line sets a text of exactly the drawn length.
    f.msg = api_message(rng.next(), 0, dos_stamp_from_seconds(start + minutes * 60));
    f.msg.text = opts.random_bodies ? random_body(text, rng.next()) : text_body(text, rng.next());
    if (is_free) {
      f.kind = FrameKind::free;
    } else if (rng.below(100) < opts.free_percent) {
      // The same percentage is drawn again among the frames that stay messages. With 20 percent,
      // about 20 in 100 frames are free and about 16 more carry slack.
      f.slack = rng.between(16, 1024);
    }
    size += kSqHdrFieldsSize + f.msg.size() + f.slack;
    plan.frames.push_back(std::move(f));
  }
  // A base asked for free frames holds at least one, so that a pack always
  // rewrites it (a base of a few frames may draw none).
  const bool has_free = std::any_of(plan.frames.begin(), plan.frames.end(),
                                    [](const Frame& f) { return f.kind == FrameKind::free; });
  // Every frame is still a message at this point, so turning one into a free frame leaves at least
  // one message when there are two or more. A base of a single frame keeps its message.
  if (opts.free_percent > 0 && !has_free && plan.frames.size() > 1) {
    Frame& f = plan.frames[rng.below(static_cast<uint32_t>(plan.frames.size()))];
    f.kind = FrameKind::free;
    // Keeps the rule of the loop above that free frames have no slack.
    f.slack = 0;
  }
  return layout(plan);
}

// Accepts a whole decimal number of at most 32 bits and leaves out untouched on failure. Empty
// text and trailing characters such as 12x are refused.
bool parse_u32(const char* text, uint32_t* out) {
  char* end = nullptr;
  // strtoul reports overflow through errno and does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

struct Args {
  // Zero means not given: run_large() refuses to run without a total, and works out the number of
  // bases itself when bases is 0.
  uint32_t total_mb = 0;
  uint32_t bases = 0;
  uint32_t count = 2000;
  uint32_t size_kb = 20;
  BulkOptions bulk;
};

// Every option takes one value, and a repeated option overrides the earlier one. The options are
// shared by all commands that take any, so one that a command does not use is accepted and has no
// effect.
bool parse_options(int argc, char** argv, int first, Args* args) {
  for (int i = first; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) {
      std::printf("%s needs a value\n", opt.c_str());
      return false;
    }
    const char* value = argv[++i];
    uint32_t n = 0;
    // The result is only noted here because --bodies and --order take words. The test of number
    // must stay behind those two branches and ahead of the ones that use n.
    const bool number = parse_u32(value, &n);
    if (opt == "--bodies") {
      if (std::strcmp(value, "text") != 0 && std::strcmp(value, "random") != 0) return false;
      args->bulk.random_bodies = std::strcmp(value, "random") == 0;
    } else if (opt == "--order") {
      if (std::strcmp(value, "file") != 0 && std::strcmp(value, "shuffled") != 0) return false;
      args->bulk.shuffled = std::strcmp(value, "shuffled") == 0;
    } else if (!number) {
      std::printf("bad value for %s: %s\n", opt.c_str(), value);
      return false;
    } else if (opt == "--total-mb") {
      args->total_mb = n;
    } else if (opt == "--free-percent" && n <= 100) {
      args->bulk.free_percent = n;
    } else if (opt == "--bases" && n > 0) {
      args->bases = n;
    } else if (opt == "--frames" && n > 0 && n <= kMaxFramesPerBaseValue) {
      args->bulk.frames = n;
    } else if (opt == "--count") {
      args->count = n;
    } else if (opt == "--size-kb" && n > 0) {
      args->size_kb = n;
    } else if (opt == "--seed") {
      args->bulk.seed = n;
    } else {
      // Reached by unknown names and also by known options whose number is out of range, such as
      // --free-percent 101.
      std::printf("bad option %s %s\n", opt.c_str(), value);
      return false;
    }
  }
  return true;
}

int run_large(const std::string& dir, const Args& args) {
  // Tested before make_dir(), so a call without a total leaves no directory behind.
  if (args.total_mb == 0) return usage();
  if (!make_dir(dir)) return 1;
  const uint64_t total = uint64_t{args.total_mb} << 20;
  const uint64_t average_frame =
      kSqHdrFieldsSize + kXmsgWrittenSize + 48 + (kMinMessageText + kMaxMessageText) / 2;
  uint32_t bases = args.bases;
  if (bases == 0) {
    // Plans each base at nine tenths of what its frame limit holds on average, so that longer or
    // shorter texts seldom make the limit end a base early. The division below rounds up: 100 MB
    // at 60 MB per base gives 2 bases.
    const uint64_t per_base = average_frame * args.bulk.frames * 9 / 10;
    bases = static_cast<uint32_t>((total + per_base - 1) / per_base);
  }
  uint64_t written = 0;
  size_t messages = 0;
  for (uint32_t k = 0; k < bases; ++k) {
    const uint64_t target = (total - written) / (bases - k);
    // Gives each base its own seed. Seed 1 starts at 1000003 and seed 2 at 2000006, so runs with
    // neighbouring seeds share no base seed until k reaches 1000003.
    Base base = bulk_base(target, args.bulk, args.bulk.seed * 1000003 + k);
    char stem[32];
    std::snprintf(stem, sizeof stem, "large%03u", k);
    if (!save(base, dir, stem, nullptr)) return 1;
    written += base.data_bytes().size();
    messages += base.chain().size();
    std::printf("%s  %u frames  %zu messages  %zu bytes\n", stem,
                static_cast<unsigned>(base.frames().size()), base.chain().size(),
                base.data_bytes().size());
  }
  std::printf("%u bases, %zu messages, %llu bytes\n", bases, messages,
              static_cast<unsigned long long>(written));
  return 0;
}

int run_many(const std::string& dir, const Args& args) {
  if (!make_dir(dir)) return 1;
  // Works on a copy so that the shorter text range can replace the defaults while the seed,
  // percentages and frame limit from the command line stay.
  BulkOptions opts = args.bulk;
  opts.min_text = 512;
  opts.max_text = 4096;
  uint64_t written = 0;
  for (uint32_t k = 0; k < args.count; ++k) {
    Base base = bulk_base(uint64_t{args.size_kb} << 10, opts, opts.seed * 1000003 + k);
    char stem[32];
    std::snprintf(stem, sizeof stem, "many%05u", k);
    if (!save(base, dir, stem, nullptr)) return 1;
    written += base.data_bytes().size();
  }
  std::printf("%u bases, %llu bytes\n", args.count, static_cast<unsigned long long>(written));
  return 0;
}

// Bodies of a big base's messages: short, as in a busy echo area.
constexpr uint32_t kMinShortText = 64;
constexpr uint32_t kMaxShortText = 512;

// Driven by the number of messages, not by a byte target as in bulk_base(), so --frames does not
// limit it. The bodies are text and the chain follows file order whatever --bodies and --order
// say.
int run_big(const std::string& dir, const Args& args) {
  if (!make_dir(dir)) return 1;
  Rng rng(args.bulk.seed);
  BasePlan plan;
  const uint32_t start = seconds_from_dos_stamp(kEpoch);
  for (uint32_t made = 0; made < args.count;) {
    Frame f;
    const uint32_t text = rng.between(kMinShortText, kMaxShortText);
    // made has not moved on yet, so a free frame carries the same date as the message that follows
    // it.
    f.msg = api_message(rng.next(), 0, dos_stamp_from_seconds(start + made * 60));
    f.msg.text = text_body(text, rng.next());
    if (rng.below(100) < args.bulk.free_percent) {
      f.kind = FrameKind::free;
    } else {
      if (rng.below(100) < args.bulk.free_percent) f.slack = rng.between(16, 256);
      // Only messages count towards --count and free frames come on top: 1000 messages at 10
      // percent need about 1111 frames.
      ++made;
    }
    plan.frames.push_back(std::move(f));
  }
  const Base base = layout(plan);
  if (!save(base, dir, "big", nullptr)) return 1;
  std::printf("big  %zu frames  %zu messages  %zu bytes\n", base.frames().size(),
              base.chain().size(), base.data_bytes().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string dir = argv[2];
  if (command == "sample") {
    // The samples use fixed seeds and shapes, so extra arguments are refused.
    if (argc != 3) return usage();
    return run_sample(dir);
  }
  Args args;
  if (!parse_options(argc, argv, 3, &args)) return usage();
  if (command == "large") return run_large(dir, args);
  if (command == "many") return run_many(dir, args);
  if (command == "big") return run_big(dir, args);
  return usage();
}
