// The repair (-r) on real files: bases that the message API wrote (the
// fixture it wrote, and one its stand-in writes here), then damaged the way
// disks and crashed writers damage them. The whole output, the exit code
// and the files the run leaves are compared; the repaired base checks
// sound, holds every message whose frame was intact with its bytes, in
// chain order as far as the chain was sound, each with the index record
// it had, and the stand-in finds the messages it wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "message_api.h"

namespace velmora::e2e {
namespace {

using testing::read_file;
using testing::run_velmora;
using testing::TempDir;

// A frame of a data file as its chain lists it.
struct ChainFrame {
  uint32_t offset;
  uint32_t msg_length;
  std::string message;  // the bytes behind the frame header
};

std::vector<ChainFrame> chain_frames(const std::string& data) {
  std::vector<ChainFrame> frames;
  const uint32_t sz = u32_at(data, sqbase::sz_sqhdr) & 0xFFFF;
  for (uint32_t at = u32_at(data, sqbase::begin_frame); at != 0 && frames.size() < 100000;
       at = u32_at(data, at + sqhdr::next_frame)) {
    const uint32_t length = u32_at(data, at + sqhdr::msg_length);
    frames.push_back({at, length, data.substr(at + sz, length)});
  }
  return frames;
}

void put_u32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
}

// The index record (umsgid and hash) of the message at `offset`.
std::string record_of(const std::string& index, uint32_t offset) {
  for (size_t at = 0; at + kSqIdxSize <= index.size(); at += kSqIdxSize) {
    if (u32_at(index, at) == offset) return index.substr(at + 4, 8);
  }
  return "";
}

struct Source {
  const char* stem;
  std::function<void(const std::string& dir)> make;
  std::vector<std::string> written;  // bodies the stand-in wrote
};

std::vector<Source> sources() {
  std::vector<std::string> bodies;
  for (int i = 1; i <= 7; ++i) {
    bodies.push_back("message " + std::to_string(i) + " of the stand-in, " +
                     std::string(size_t(60 * i), char('a' + i)) + "\r");
  }
  return {
      {"echo", [](const std::string& dir) { copy_fixture_bases(dir, {"echo"}); }, {}},
      {"api",
       [bodies](const std::string& dir) {
         ASSERT_TRUE(builder::layout(builder::BasePlan{}).write_files(dir, "api"));
         for (size_t i = 0; i < bodies.size(); ++i) {
           std::vector<std::string> args = {"append", "--to",
                                            api::kToNames[i % api::kToNames.size()]};
           if (i % 3 == 0) args.push_back("--read");
           args.push_back(dir + "/api");
           args.push_back(bodies[i]);
           ASSERT_EQ(api::run(args).exit_code, 0) << bodies[i];
         }
       },
       bodies},
  };
}

TEST(Repair, BasesTheMessageApiWroteThenDamagedAreRepairedToEveryIntactMessage) {
  struct Damage {
    const char* name;
    // Damages the data file whose chain is `chain`; returns the verdict's
    // piece of the line, and sets the chain positions (from 0) kept in
    // chain order and the frame left out (its offset, or 0).
    std::function<std::string(std::string& data, const std::vector<ChainFrame>& chain,
                              size_t* through, uint32_t* out)>
        apply;
    unsigned left_out;  // message frames the line counts as left out
  };
  const std::vector<Damage> damages = {
      {"a broken next link",
       [](std::string& d, const std::vector<ChainFrame>& c, size_t* through, uint32_t*) {
         const size_t p = c.size() / 2;
         put_u32(d, c[p].offset + sqhdr::next_frame, 0xFFFFFF00u);
         *through = p + 1;
         return std::string("lost frames, ");
       },
       0},
      {"a wrong back link",
       [](std::string& d, const std::vector<ChainFrame>& c, size_t* through, uint32_t*) {
         const size_t p = c.size() / 2;
         put_u32(d, c[p].offset + sqhdr::prev_frame, c[0].offset);
         *through = p;
         return std::string("base damaged, ");
       },
       0},
      {"a wrong count",
       [](std::string& d, const std::vector<ChainFrame>& c, size_t* through, uint32_t*) {
         put_u32(d, sqbase::num_msg, uint32_t(c.size() + 2));
         put_u32(d, sqbase::high_msg, uint32_t(c.size() + 2));
         *through = c.size();
         return text("%5u - ", unsigned(c.size())) + text("must be %u, ", unsigned(c.size() + 2));
       },
       0},
      {"an overwritten frame header",
       [](std::string& d, const std::vector<ChainFrame>& c, size_t* through, uint32_t* out) {
         const size_t p = c.size() / 3;
         for (size_t i = 0; i < kSqHdrFieldsSize; ++i) d[c[p].offset + i] = ' ';
         *through = p;
         *out = c[p].offset;
         return std::string("lost frames, ");
       },
       0},
      {"a file cut in the middle of its last frame",
       [](std::string& d, const std::vector<ChainFrame>& c, size_t* through, uint32_t* out) {
         const auto last = std::max_element(c.begin(), c.end(), [](auto& a, auto& b) {
           return a.offset < b.offset;
         });
         const uint32_t sz = u32_at(d, sqbase::sz_sqhdr) & 0xFFFF;
         d.resize(last->offset + sz + kXmsgSize + (last->msg_length - kXmsgSize) / 2);
         *through = size_t(last - c.begin());
         *out = last->offset;
         return std::string("overlapped frames, ");
       },
       1},
  };
  for (const Source& source : sources()) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(source.stem) + ": " + damage.name);
      TempDir dir;
      source.make(dir.path());
      const std::string stem = source.stem;
      const std::string data_path = dir / (stem + ".sqd");
      const std::string index_path = dir / (stem + ".sqi");
      const std::string sound_data = read_file(data_path);
      const std::string index = read_file(index_path);
      const std::vector<ChainFrame> chain = chain_frames(sound_data);
      ASSERT_GE(chain.size(), 7u);

      std::string data = sound_data;
      size_t through = 0;
      uint32_t out = 0;
      const std::string verdict = damage.apply(data, chain, &through, &out);
      testing::write_file(data_path, data);
      // Kept: the chain as far as it runs soundly, then the rest in file
      // order.
      std::vector<ChainFrame> kept(chain.begin(), chain.begin() + std::ptrdiff_t(through));
      std::vector<ChainFrame> rest(chain.begin() + std::ptrdiff_t(through), chain.end());
      std::sort(rest.begin(), rest.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
      for (const ChainFrame& f : rest) {
        if (f.offset != out) kept.push_back(f);
      }
      const unsigned left_out = damage.left_out;

      const std::string log = dir / "damaged.log";
      const auto r = run_velmora({"-q", "-r", "-b", log, data_path}, dir.path());
      EXPECT_EQ(r.output, run_output(line(stem, verdict + text("repaired: %u kept, ",
                                                                unsigned(kept.size())) +
                                                    text("%u left out\n", left_out)),
                                     "1 base repaired\n"));
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(testing::list_dir(dir.path()),
                (std::vector<std::string>{stem + ".sqd", stem + ".sqd.damaged", stem + ".sqi",
                                          stem + ".sqi.damaged"}));
      EXPECT_TRUE(read_file(data_path + ".damaged") == data);
      EXPECT_TRUE(read_file(index_path + ".damaged") == index);

      const auto check = run_velmora({"-q", "-t", data_path}, dir.path());
      EXPECT_EQ(check.output, run_output(sound_line(stem, unsigned(kept.size()), true)));
      EXPECT_EQ(check.exit_code, 1);

      const std::string repaired = read_file(data_path);
      const std::string repaired_index = read_file(index_path);
      const std::vector<ChainFrame> now = chain_frames(repaired);
      ASSERT_EQ(now.size(), kept.size());
      ASSERT_EQ(repaired_index.size(), kept.size() * kSqIdxSize);
      for (size_t k = 0; k < kept.size(); ++k) {
        SCOPED_TRACE("message " + std::to_string(k + 1));
        EXPECT_TRUE(now[k].message == kept[k].message);
        EXPECT_EQ(u32_at(repaired_index, k * kSqIdxSize), now[k].offset);
        EXPECT_EQ(repaired_index.substr(k * kSqIdxSize + 4, 8), record_of(index, kept[k].offset));
      }
      for (const std::string& body : source.written) {
        const bool intact = std::any_of(kept.begin(), kept.end(), [&](const ChainFrame& f) {
          return api::appended_text(f.message) == body;
        });
        EXPECT_EQ(api::found(dir / stem, body), intact) << body;
      }
    }
  }
}

// A run over sound, damaged and unrepairable bases: the summary counts the
// repairs after the packs, the exit code and the damaged-base log go by
// what is still broken, and -t with -r changes nothing.
TEST(Repair, TheSummaryCountsRepairsAndOnlyWhatStaysBrokenIsLogged) {
  TempDir dir;
  builder::Base lost = small_base(6, 3);
  lost.orphan(2);
  builder::Base counted = small_base(5, 4);
  counted.set_header_u32(sqbase::num_msg, 9);
  counted.set_header_u32(sqbase::high_msg, 9);
  builder::Base header = small_base(4, 5);
  header.set_header_u16(sqbase::sz_sqhdr, 1025);
  ASSERT_TRUE(lost.write_files(dir.path(), "a_lost"));
  ASSERT_TRUE(counted.write_files(dir.path(), "b_count"));
  ASSERT_TRUE(small_base(3, 6).write_files(dir.path(), "c_sound"));
  const std::string log = dir / "damaged.log";

  const Snapshot before = snapshot(dir.path());
  const auto check = run_velmora({"-t", "-q", "-r", "*.sqd"}, dir.path());
  EXPECT_EQ(check.exit_code, 2);
  EXPECT_EQ(check.output, run_output(line("a_lost", "lost frames, use SQFIX\n") +
                                         line("b_count", "    5 - must be 9, use SQFIX\n") +
                                         sound_line("c_sound", 3, true),
                                     "2 broken bases\n"));
  EXPECT_EQ(snapshot(dir.path()), before);

  const auto only_repairs = run_velmora({"-q", "-r", "-b", log, "*.sqd"}, dir.path());
  EXPECT_EQ(only_repairs.output,
            run_output(line("a_lost", "lost frames, repaired: 6 kept, 0 left out\n") +
                           line("b_count", "    5 - must be 9, repaired: 5 kept, 0 left out\n") +
                           sound_line("c_sound", 3, true),
                       "2 bases repaired\n"));
  EXPECT_EQ(only_repairs.exit_code, 0);
  EXPECT_FALSE(testing::file_exists(log));

  ASSERT_TRUE(header.write_files(dir.path(), "d_header"));
  const auto with_damage = run_velmora({"-q", "-r", "-b", log, "*.sqd"}, dir.path());
  EXPECT_EQ(with_damage.output,
            run_output(sound_line("a_lost", 6, true) + sound_line("b_count", 5, true) +
                           sound_line("c_sound", 3, true) + line("d_header", "bad header\n"),
                       "1 broken base\n"));
  EXPECT_EQ(with_damage.exit_code, 2);
  EXPECT_EQ(read_file(log), "d_header.sqd\n");
  EXPECT_FALSE(testing::file_exists(dir / "d_header.sqd.damaged"));
}

}  // namespace
}  // namespace velmora::e2e
