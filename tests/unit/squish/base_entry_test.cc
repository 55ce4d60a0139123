// The engine's entry, driven through process_base: display names and the
// path as it is left, names in any letter case, what cannot be opened,
// the header checks, failing and short host calls, and files too large.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "squish/base_entry.h"

namespace velmora::enginetest {
namespace {

// Builds small message bases in a temporary directory, runs the engine on one base at a time and
// compares the whole console line, the outcome and often the path handed back. Bases come from the
// builder and are written to disk. Then run() or run_base() starts the engine on a host that can
// fail, shorten or count its calls. A fault or option set on the fixture stays until it is
// cleared, so the tables that loop over cases reset it themselves. This constant is the opening of
// the line for the stem "area", which most expectations are built on.
const std::string kArea = name_field("area");

using BaseEntryTest = EngineTest;

// ---- Display name ---------------------------------------------------------------

TEST(DisplayNameTest, NameBehindTheLastSeparatorWithoutItsEnding) {
  // The last field is the dot of a .sqd ending in any letter case, or the path's length when there
  // is none. Writing four characters there thus replaces an ending or appends one: 4 for
  // "echo.SqD", but 8 for "echo.msg", which becomes "echo.msg.SqD".
  struct Case {
    const char* path;
    const char* name;
    size_t extension_at;  // where ".SqD" is written
  };
  // Only one ending at the very end is dropped, so "echo.sqd.sqd" still shows "echo.sqd" and the
  // ".sqd" inside "dir.sqd/echo" counts for nothing. In the first row the last backslash is at 7,
  // so the name starts at 8 and its four letters put the ending at 12.
  const Case cases[] = {
      {"D:\\MAIL\\ECHO.SQD", "ECHO", 12},
      {"mail/echo", "echo", 9},
      {"echo.msg", "echo.msg", 8},
      {"C:ECHO.sqd", "ECHO", 6},
      {"echo.SqD", "echo", 4},
      {"echo.sQd", "echo", 4},
      {"/var/spool/fido/echo.sqd", "echo", 20},
      // The backslash wins over a forward slash or a colon behind it.
      {"a\\b/c.sqd", "b/c", 5},
      {"a\\b:c.sqd", "b:c", 5},
      // The forward slash wins over a colon.
      {"x:y/z.sqd", "z", 5},
      {"dir.sqd/echo", "echo", 12},
      {"echo.sqd.sqd", "echo.sqd", 8},
      {"echo.sqi", "echo.sqi", 8},
      {"echo.sqdx", "echo.sqdx", 9},
      {"echo.sq", "echo.sq", 7},
      {"echo.", "echo.", 5},
      {"echo", "echo", 4},
      {".sqd", "", 0},
      {"dir/.sqd", "", 4},
      {"dir/", "", 4},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const DisplayName d = display_name_of(c.path);
    // The name is a slice of the path given by start and length, with no terminator of its own, so
    // the string has to be built from both. For "a\b/c.sqd" it is three characters from 2 on.
    EXPECT_EQ(std::string(c.path + d.name_at, d.name_length), c.name);
    EXPECT_EQ(d.extension_at, c.extension_at);
  }
}

// Two spellings come out of one run: the console shows the name as the caller typed it, while the
// path is left as the directory has it. Given "AREA.sqd" with "area.SqD" on disk, the line says
// AREA and the path ends in "area.SqD".
TEST_F(BaseEntryTest, NameShownAndPathLeftAsTheDataFileStands) {
  struct Case {
    const char* on_disk;  // the data file's name in the directory
    const char* given;    // the path handed to the engine, behind the directory
    const char* shown;
  };
  const Case cases[] = {
      {"area.sqd", "area.sqd", "area"},
      {"area.sqd", "area.SqD", "area"},
      {"area.sqd", "area.SQD", "area"},
      {"area.sqd", "area", "area"},
      {"AREA.SQD", "area.sqd", "area"},
      {"AREA.SQD", "AREA", "AREA"},
      {"area.SqD", "AREA.sqd", "AREA"},
      {"Area.Sqd", "area", "area"},
      {"D:\\MAIL\\ECHO.SQD", "D:\\MAIL\\ECHO.SQD", "ECHO"},
      {"D:\\MAIL\\ECHO.SQD", "d:\\mail\\echo.sqd", "echo"},
      {"echo.msg.sqd", "echo.msg", "echo.msg"},
      {"twelve_chars.sqd", "twelve_chars.sqd", "twelve_chars"},
      {"averyveryverylongareaname.sqd", "averyveryverylongareaname",
       "averyveryverylongareaname"},
  };
  const b::Base base = b::layout(b::sound_plan(3, 51));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_disk + std::string(" as ") + c.given);
    // The index beside it, its ending in the data file's case.
    std::string index = c.on_disk;
    // Only the last letter changes, so "AREA.SQD" gets "AREA.SQI", "area.sqd" gets "area.sqi" and
    // "area.SqD" gets "area.SqI".
    index.back() = index.back() == 'D' ? 'I' : 'i';
    ASSERT_TRUE(base.write_files_named(dir.path(), c.on_disk, index));
    const RunResult r = run(at(c.given));
    EXPECT_EQ(r.console, name_field(c.shown) + count_field(3) + "ok   \n");
    EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
    EXPECT_EQ(r.path, at(c.on_disk));
    // Both files must go before the next case. Several rows differ from each other only in letter
    // case, and a leftover "area.sqd" beside "AREA.SQD" would make it unclear which one the engine
    // found.
    ASSERT_EQ(::unlink(at(c.on_disk).c_str()), 0);
    ASSERT_EQ(::unlink(at(index).c_str()), 0);
  }
  // A name of 25 characters is neither cut nor padded. It keeps one blank behind the bracket, so
  // long names push the count to the right instead of losing letters.
  EXPECT_EQ(name_field("averyveryverylongareaname"), "[averyveryverylongareaname] ");
}

// Here the caller passes two names: the listed one, which gives the display name, and the one the
// data file was found under, which is opened as it stands. The last two rows fail on purpose,
// since the disk holds "area.sqd" and no other spelling is tried.
TEST_F(BaseEntryTest, DataFileIsOpenedUnderTheNameGivenAndNoOther) {
  struct Case {
    const char* listed;     // the base as the run listed it, behind the directory
    const char* data_file;  // the name it was found under, likewise
    std::string line;
    BaseOutcome outcome;
  };
  const Case cases[] = {
      {"AREA", "area.sqd", name_field("AREA") + count_field(3) + "ok   \n",
       BaseOutcome::unchanged},
      {"Area.SqD", "area.sqd", name_field("Area") + count_field(3) + "ok   \n",
       BaseOutcome::unchanged},
      // A data file that stands under another letter case now is not looked
      // for: its name changed after the listing, and it is had next run.
      {"area", "area.SqD", name_field("area") + "can't open\n", BaseOutcome::not_opened},
      {"AREA.SQD", "AREA.SQD", name_field("AREA") + "can't open\n", BaseOutcome::not_opened},
  };
  put(b::layout(b::sound_plan(3, 52)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_file);
    std::vector<std::string> opened;
    // Open calls that fail are collected too, which the "can't open" rows need: they still check
    // which path was tried first.
    host.observe([&opened](const HostCall& call) {
      if (call.op == HostOp::open_file && !call.done) opened.push_back(call.path);
    });
    const std::string listed = at(c.listed);
    std::string data_file = at(c.data_file);
    host.clear_console();
    // The counter runs on through all cases, so its value is kept here and compared after the
    // call. An equal count shows that no directory lookup took place.
    const int lookups = host.calls(HostOp::resolve_name);
    // process_base is called directly here and not through run(), so the fixture's options are put
    // on the engine by hand.
    engine->options = options;
    EXPECT_EQ(process_base(*engine, BaseName{listed.c_str(), data_file.data()}, PurgeLimits{},
                           false),
              c.outcome);
    // The observer holds a reference to this pass's vector, so it has to be taken off before the
    // vector goes out of scope. A later open would otherwise write into a dead object.
    host.observe(nullptr);
    EXPECT_EQ(host.console(), c.line);
    EXPECT_EQ(host.calls(HostOp::resolve_name), lookups);
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.front(), at(c.data_file));
    // The buffer is handed over writable, yet it must come back unchanged, for failed opens as
    // well.
    EXPECT_EQ(data_file, at(c.data_file));
    EXPECT_EQ(host.open_handles(), 0u);
  }
}

TEST_F(BaseEntryTest, LinkToASoundBaseIsFollowed) {
  const b::Base base = b::layout(b::sound_plan(3, 53));
  ASSERT_TRUE(base.write_files(dir.path(), "real"));
  // The data file and its index each need a link, because the index is looked for beside the name
  // given and not beside the link's target.
  ASSERT_EQ(::symlink(at("real.sqd").c_str(), at("link.sqd").c_str()), 0);
  ASSERT_EQ(::symlink(at("real.sqi").c_str(), at("link.sqi").c_str()), 0);
  const RunResult r = run(at("link.sqd"));
  EXPECT_EQ(r.console, name_field("link") + count_field(3) + "ok   \n");
}

TEST_F(BaseEntryTest, WhatIsNoRegularFileCannotBeOpened) {
  struct Case {
    const char* what;
    void (*make)(const std::string& dir);
  };
  // Each row leaves something under the name that is not a regular file, or nothing at all. The
  // pipes matter most: a plain blocking open for reading waits until a writer comes, so an engine
  // that opened them that way would hang the test instead of failing it.
  const Case cases[] = {
      {"missing", [](const std::string&) {}},
      {"a directory", [](const std::string& d) { ::mkdir((d + "/x.sqd").c_str(), 0755); }},
      {"a directory under the exact name",
       [](const std::string& d) { ::mkdir((d + "/x.SqD").c_str(), 0755); }},
      {"a pipe", [](const std::string& d) { ::mkfifo((d + "/x.sqd").c_str(), 0644); }},
      {"a pipe under the exact name",
       [](const std::string& d) { ::mkfifo((d + "/x.SqD").c_str(), 0644); }},
      {"a link to a device",
       [](const std::string& d) { (void)!::symlink("/dev/null", (d + "/x.sqd").c_str()); }},
      {"a dangling link",
       [](const std::string& d) { (void)!::symlink("nowhere.sqd", (d + "/x.sqd").c_str()); }},
      {"only the index", [](const std::string& d) {
         velmora::testing::write_file(d + "/x.sqi", "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case keeps the entry made by one row from being found by the next,
    // as all of them use the stem "x".
    velmora::testing::TempDir here;
    c.make(here.path());
    const RunResult r = run(here / "x.sqd");
    EXPECT_EQ(r.console, name_field("x") + "can't open\n");
    EXPECT_EQ(r.outcome, BaseOutcome::not_opened);
    // When nothing could be opened, the path is left with ".SqD" written over its ending, even
    // where "x.sqd" exists as a directory or a pipe.
    EXPECT_EQ(r.path, here / "x.SqD");
  }
}

TEST_F(BaseEntryTest, UnreadableFileIsDenied) {
  // Root passes the permission checks on files, so the open would succeed and the case could not
  // be shown.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  const std::string path = put(b::layout(b::sound_plan(2, 55)));
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const RunResult r = run(path);
  EXPECT_EQ(r.console, kArea + "access denied\n");
  // A denied file counts as broken, unlike a missing one, which is only not opened.
  EXPECT_EQ(r.outcome, BaseOutcome::broken);
  ::chmod(path.c_str(), 0644);
}

// ---- The header ------------------------------------------------------------------

TEST_F(BaseEntryTest, FileShorterThanItsHeaderIsAReadError) {
  const b::Base base = b::layout(b::sound_plan(2, 57));
  const std::vector<uint8_t>& bytes = base.data_bytes();
  // Goes through each length from an empty file to one byte less than the header. A file of
  // exactly kSqBaseSize bytes is a valid empty base, as the next test shows, so the limit lies
  // between the two.
  for (size_t length = 0; length < kSqBaseSize; ++length) {
    SCOPED_TRACE(length);
    ASSERT_TRUE(b::write_file(at("area.sqd"), std::vector<uint8_t>(bytes.begin(),
                                                                   bytes.begin() + length)));
    const RunResult r = run(at("area.sqd"));
    EXPECT_EQ(r.console, kArea + "read error\n");
    EXPECT_EQ(r.outcome, BaseOutcome::broken);
  }
}

TEST_F(BaseEntryTest, FileOfOnlyAHeader) {
  b::Base empty = b::layout(b::BasePlan{});
  ASSERT_EQ(empty.data_bytes().size(), kSqBaseSize);
  RunResult r = run_base(empty);
  EXPECT_EQ(r.console, kArea + count_field(0) + "ok   \n");
  EXPECT_EQ(r.outcome, BaseOutcome::unchanged);

  // A header that names frames the file does not hold.
  b::Base cut = b::layout(b::sound_plan(3, 59));
  // The header is still whole and passes its own checks, so the result is "base damaged" and
  // neither "read error" nor "bad header".
  cut.cut(kSqBaseSize);
  r = run_base(cut);
  EXPECT_EQ(r.console, kArea + "base damaged, use SQFIX\n");
  EXPECT_EQ(r.outcome, BaseOutcome::broken);
}

TEST_F(BaseEntryTest, HeaderFieldsThatMakeABadHeader) {
  struct Case {
    const char* what;
    void (*change)(b::Base& base);
    bool bad;
  };
  const std::string bad = kArea + "bad header\n";
  const std::string sound = kArea + count_field(3) + "ok   \n";
  // Three rules are tested at their edges: len is exactly 256, high_msg equals num_msg (3 here),
  // and sz_sqhdr is at most 1024. The value 0x00010100 puts 256 in the low word and 1 in the word
  // at 2, so it passes only if len is read as 16 bits. 0x8000 and 0xFFFF would be negative as
  // signed 16-bit numbers and slip under the limit of 1024, so the comparison has to be unsigned.
  const Case cases[] = {
      {"sound", [](b::Base&) {}, false},
      {"len 0", [](b::Base& x) { x.set_header_u16(sqbase::len, 0); }, true},
      {"len 255", [](b::Base& x) { x.set_header_u16(sqbase::len, 255); }, true},
      {"len 257", [](b::Base& x) { x.set_header_u16(sqbase::len, 257); }, true},
      {"len 1 (256 in the wrong byte order)",
       [](b::Base& x) { x.set_header_u16(sqbase::len, 1); }, true},
      {"len 0xFFFF", [](b::Base& x) { x.set_header_u16(sqbase::len, 0xFFFF); }, true},
      {"len 256 and the word at 2 read as one double word",
       [](b::Base& x) { x.set_header_u32(sqbase::len, 0x00010100); }, false},
      {"the word at 2 not zero", [](b::Base& x) { x.set_header_u16(2, 0xFFFF); }, false},
      {"high_msg one above num_msg",
       [](b::Base& x) { x.set_header_u32(sqbase::high_msg, 4); }, true},
      {"high_msg one below num_msg",
       [](b::Base& x) { x.set_header_u32(sqbase::high_msg, 2); }, true},
      {"high_msg 0", [](b::Base& x) { x.set_header_u32(sqbase::high_msg, 0); }, true},
      {"high_msg differing in the top byte",
       [](b::Base& x) { x.set_header_u32(sqbase::high_msg, 0x01000003); }, true},
      // Accepted; the frames written with 28-byte headers then overlap.
      {"sz_sqhdr 1024", [](b::Base& x) { x.set_header_u16(sqbase::sz_sqhdr, 1024); }, false},
      {"sz_sqhdr 1025", [](b::Base& x) { x.set_header_u16(sqbase::sz_sqhdr, 1025); }, true},
      {"sz_sqhdr 0x8000", [](b::Base& x) { x.set_header_u16(sqbase::sz_sqhdr, 0x8000); }, true},
      {"sz_sqhdr 0xFFFF", [](b::Base& x) { x.set_header_u16(sqbase::sz_sqhdr, 0xFFFF); }, true},
      {"carried-over stretches full of bytes",
       [](b::Base& x) {
         // Fills bytes 132 to the header's end with one value and bytes 24 to 103 with their own
         // offsets. The base must still be sound, so the verdict may not depend on these
         // stretches.
         for (size_t k = 132; k < kSqBaseSize; ++k) x.poke_u8(k, 0xAF);
         for (size_t k = 24; k < 104; ++k) x.poke_u8(k, static_cast<uint8_t>(k));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b::Base base = b::layout(b::sound_plan(3, 61));
    c.change(base);
    const RunResult r = run_base(base);
    // This row passes the header check, hence bad is false, but the base still ends as broken.
    // With 1024 bytes taken for each frame header, a frame reaches past the start of the next one,
    // and the scan reports the overlap.
    if (std::string(c.what) == "sz_sqhdr 1024") {
      EXPECT_EQ(r.console, kArea + "overlapped frames, use SQFIX\n");
    } else {
      EXPECT_EQ(r.console, c.bad ? bad : sound);
    }
    EXPECT_EQ(r.outcome, c.bad || std::string(c.what) == "sz_sqhdr 1024" ? BaseOutcome::broken
                                                                          : BaseOutcome::unchanged);
  }
}

TEST_F(BaseEntryTest, AnyHeaderValuesEndTheLineCleanly) {
  // Random header fields over the frames of a sound base: every run ends
  // one line, broken or sound, leaves nothing open and changes nothing.
  const b::Base sound = b::layout(b::sound_plan(12, 63));
  // The fixed starting number makes the rounds repeat, so a round number in a failure message
  // leads back to the same header.
  b::Rng rng(65);
  const size_t fields[] = {sqbase::num_msg,    sqbase::begin_frame, sqbase::last_frame,
                           sqbase::free_frame, sqbase::skip_msg,    sqbase::max_msg};
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    b::Base base = sound;
    for (size_t k = 0; k < kSqBaseSize; ++k) {
      if (rng.below(4) == 0) base.poke_u8(k, static_cast<uint8_t>(rng.next()));
    }
    for (size_t field : fields) {
      if (rng.below(2) == 0) continue;
      // Values near real offsets and counts as well as wild ones.
      const uint32_t v = rng.below(2) ? rng.below(static_cast<uint32_t>(sound.data_bytes().size()))
                                      : static_cast<uint32_t>(rng.next());
      base.set_header_u32(field, v);
    }
    // In about three rounds of four the checked fields are put right again, since a random header
    // would almost never get past the first checks. This must follow the loop above, because
    // high_msg is copied from the num_msg chosen there. sz_sqhdr is drawn below 1100, so a few
    // values still exceed the limit of 1024.
    if (rng.below(4) != 0) {
      base.set_header_u16(sqbase::len, 256);
      base.set_header_u32(sqbase::high_msg, base.header_u32(sqbase::num_msg));
      base.set_header_u16(sqbase::sz_sqhdr, static_cast<uint16_t>(rng.below(1100)));
    }
    options.check_only = rng.below(2) == 0;
    options.quiet = rng.below(2) == 0;
    const RunResult r = run_base(base, 0, 0, 0);
    ASSERT_GE(r.console.size(), kArea.size() + 1);
    EXPECT_EQ(r.console.substr(0, kArea.size()), kArea);
    EXPECT_EQ(r.console.back(), '\n');
    // A packed base may print more than one line, so for it only the start and the final line
    // break are checked. For the other outcomes the first line break must also be the last
    // character.
    if (r.outcome != BaseOutcome::packed) {
      EXPECT_EQ(r.console.find('\n'), r.console.size() - 1) << r.console;
    }
    EXPECT_NE(r.outcome, BaseOutcome::not_opened);
  }
}

// ---- Failing host calls --------------------------------------------------------

TEST_F(BaseEntryTest, FailingOrShortCallsEndTheBase) {
  struct Case {
    const char* what;
    HostOp op;
    int nth;       // 0 or below: counted back from the last read of a clean run
    bool shorten;  // shorten to `count` instead of failing with `status`
    HostStatus status;
    size_t count;
    std::string tail;  // the line behind the name
    BaseOutcome outcome;
  };
  const std::string sound = count_field(1000) + "ok   \n";
  // The outcome depends on the reason as well as on the call: an unsupported lock breaks the base,
  // while an unsupported lease is passed over. Short reads differ too: a header one byte short is
  // an error, but a short scan read is continued from where it stopped.
  const Case cases[] = {
      // Only a file that is gone or held by another program right now is
      // "can't open" and not counted; every lasting reason is a broken base.
      {"the file vanishes before the open", HostOp::open_file, 1, false, HostStatus::not_found,
       0, "can't open\n", BaseOutcome::not_opened},
      {"the open is refused", HostOp::open_file, 1, false, HostStatus::busy, 0, "can't open\n",
       BaseOutcome::not_opened},
      {"the open is denied", HostOp::open_file, 1, false, HostStatus::denied, 0,
       "access denied\n", BaseOutcome::broken},
      {"the open fails", HostOp::open_file, 1, false, HostStatus::error, 0, "open error\n",
       BaseOutcome::broken},
      {"the open finds no memory", HostOp::open_file, 1, false, HostStatus::no_memory, 0,
       "open error\n", BaseOutcome::broken},
      {"the lock is held elsewhere", HostOp::lock, 1, false, HostStatus::busy, 0,
       "can't open\n", BaseOutcome::not_opened},
      {"the lock fails", HostOp::lock, 1, false, HostStatus::error, 0, "open error\n",
       BaseOutcome::broken},
      {"the lock is not supported", HostOp::lock, 1, false, HostStatus::unsupported, 0,
       "open error\n", BaseOutcome::broken},
      {"the file is open elsewhere (lease refused)", HostOp::lease, 1, false, HostStatus::busy,
       0, "can't open\n", BaseOutcome::not_opened},
      {"leases unsupported: the lock alone", HostOp::lease, 1, false, HostStatus::unsupported,
       0, sound, BaseOutcome::unchanged},
      {"the size cannot be had", HostOp::file_info, 1, false, HostStatus::error, 0,
       "read error\n", BaseOutcome::broken},
      {"the header read fails", HostOp::read_at, 1, false, HostStatus::error, 0, "read error\n",
       BaseOutcome::broken},
      {"the header read is short", HostOp::read_at, 1, true, HostStatus::ok, 255, "read error\n",
       BaseOutcome::broken},
      {"the header read gives nothing", HostOp::read_at, 1, true, HostStatus::ok, 0,
       "read error\n", BaseOutcome::broken},
      {"the first scan read fails", HostOp::read_at, 2, false, HostStatus::error, 0,
       "read error\n", BaseOutcome::broken},
      {"the second scan read fails", HostOp::read_at, 3, false, HostStatus::error, 0,
       "read error\n", BaseOutcome::broken},
      {"the last scan read with data fails", HostOp::read_at, -1, false, HostStatus::error, 0,
       "read error\n", BaseOutcome::broken},
      {"the end-of-file read fails", HostOp::read_at, 0, false, HostStatus::error, 0,
       "read error\n", BaseOutcome::broken},
      // A short scan read is no failure: the next read goes on from there.
      {"a short first scan read", HostOp::read_at, 2, true, HostStatus::ok, 1001, sound,
       BaseOutcome::unchanged},
      {"a short second scan read", HostOp::read_at, 3, true, HostStatus::ok, 7, sound,
       BaseOutcome::unchanged},
      // A scan read of 0 bytes ends the scan: the frames behind are not seen.
      {"the first scan read gives nothing", HostOp::read_at, 2, true, HostStatus::ok, 0,
       "base damaged, use SQFIX\n", BaseOutcome::broken},
  };
  // About 1.4 MB: five full chunks and a part.
  const b::Base base = b::layout(b::sound_plan(1000, 67));
  // More than five full chunks behind the header make sure that reads 2 and 3 are scan reads in
  // the middle of the data, away from the end of the file.
  ASSERT_GT(base.data_bytes().size(), kSqBaseSize + 5 * kBufferSize);
  // Without the running counter the line is just the name and the tail, so an exact comparison
  // works for failures in mid-scan as well.
  options.quiet = true;
  // Reads of the data file alone: the index is read after them.
  int reads = 0;
  host.observe([&reads](const HostCall& call) {
    if (call.op == HostOp::read_at && !call.done && call.path.ends_with(".sqd")) ++reads;
  });
  // This clean run only counts the reads, which gives the rows with nth 0 or -1 something to count
  // back from.
  ASSERT_EQ(run(put(base)).console, kArea + sound);
  host.observe(nullptr);
  ASSERT_GE(reads, 7);  // the header, five or more chunks, the read of 0 bytes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = put(base);
    host.clear_faults();
    // With 8 reads in the clean run, nth 0 becomes read 8, the one that finds the end of the file,
    // and nth -1 becomes read 7, the last one that brings data.
    const int nth = c.nth > 0 ? c.nth : reads + c.nth;
    // Reads count on the data file alone; the other calls' first one is
    // the data file's.
    const std::string on = c.op == HostOp::read_at ? ".sqd" : "";
    if (c.shorten) {
      host.shorten_on_path(c.op, on, nth, c.count);
    } else {
      host.fail_on_path(c.op, on, nth, c.status);
    }
    const RunResult r = run(path);
    EXPECT_EQ(r.console, kArea + c.tail);
    EXPECT_EQ(r.outcome, c.outcome);
  }
}

TEST_F(BaseEntryTest, ScanReadErrorOverwritesTheCounter) {
  const b::Base base = b::layout(b::sound_plan(1000, 67));
  const std::string path = put(base);
  // Read 1 is the header and read 2 the first chunk, so the failure hits the second chunk, when
  // some frames have already been counted on the console.
  host.fail(HostOp::read_at, 3, HostStatus::error);
  const RunResult r = run(path);
  // The first chunk's frames were counted before the second read failed.
  const std::string tail = "read error\n";
  ASSERT_GT(r.console.size(), kArea.size() + tail.size());
  const size_t shown = r.console.size() - kArea.size() - tail.size();
  EXPECT_GT(shown, 0u);
  // The number of frames in the first chunk is not fixed here but worked out from the output: ten
  // characters stand for one counter step of 16 frames. If 50 characters were shown, the text must
  // equal counters(80).
  EXPECT_EQ(r.console, kArea + counters(static_cast<uint32_t>(shown / 10 * 16)) + tail);
}

TEST_F(BaseEntryTest, FileOfFourGibibytesOrMoreIsTooLarge) {
  struct Case {
    uint64_t size;
    bool too_large;
  };
  // Cut to 32 bits, the first two sizes would become 0 and 1 and the third 0xFFFFFFFF, which is
  // itself an accepted size. The comparison therefore has to be made on the full 64 bits.
  const Case cases[] = {
      {uint64_t{1} << 32, true},
      {(uint64_t{1} << 32) + 1, true},
      {UINT64_MAX, true},
      {0xFFFFFFFFu, false},
  };
  const b::Base base = b::layout(b::sound_plan(3, 69));
  for (bool check_only : {true, false}) {
    options.check_only = check_only;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.size << (check_only ? " -t" : ""));
      const std::string path = put(base);
      // Only the reported size changes; the file on disk remains the small base just written, so
      // no huge file is needed.
      host.reported_size = c.size;
      const int reads_before = host.calls(HostOp::read_at);
      const RunResult r = run(path);
      host.reported_size.reset();
      if (c.too_large) {
        EXPECT_EQ(r.console, kArea + "too large\n");
        EXPECT_EQ(r.outcome, BaseOutcome::broken);
        // No read was added, so the size is refused before even the header is read.
        EXPECT_EQ(host.calls(HostOp::read_at), reads_before);
      } else {
        // Every offset is below such a size: the base is sound.
        EXPECT_EQ(r.console, kArea + count_field(3) + "ok   \n");
        EXPECT_EQ(r.outcome, BaseOutcome::unchanged);
      }
      // This count covers all cases so far and not just the present one. It stays at 0 in packing
      // mode too, because a sound base with nothing to remove is left as it is.
      EXPECT_EQ(host.calls(HostOp::write_at), 0);
    }
  }
}

}  // namespace
}  // namespace velmora::enginetest
