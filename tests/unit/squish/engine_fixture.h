// A test fixture that drives the engine through process_base on bases that
// the base builder writes into a scratch directory: a FaultHost over the
// real host, the console captured, the clock fixed.
//
// Every run checks what holds after any outcome: no handle is left open, and
// unless the base was packed its data file and index are byte for byte as
// they were.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base_builder.h"
#include "fault_host.h"
#include "host/posix_host.h"
#include "temp_dir.h"
#include "squish/base_entry.h"
#include "squish/engine_state.h"
#include "squish/io_buffers.h"
#include "squish/layout.h"
#include "text/base_names.h"

namespace velmora::enginetest {

namespace b = velmora::builder;

// 2024-06-15 12:00:00, local wall-clock seconds.
inline constexpr int64_t kNow = 1718452800;
inline constexpr uint32_t kDay = 86400;

// The first chunk of the scan covers file offsets 256 up to this one.
inline constexpr uint32_t kFirstChunkEnd = 256 + 262144;

// "[%-12s] " of a display name.
inline std::string name_field(const std::string& name) {
  char text[600];
  std::snprintf(text, sizeof text, "[%-12s] ", name.c_str());
  return text;
}

// A progress counter as the status line shows it: the text, then as many
// backspaces as it has characters.
inline std::string in_place(const std::string& text) {
  return text + std::string(text.size(), '\b');
}

// The progress counters the scan prints while it records `count` frames:
// "%5u" at every 16th.
inline std::string counters(uint32_t count) {
  std::string out;
  for (uint32_t n = 16; n <= count; n += 16) {
    char text[32];
    std::snprintf(text, sizeof text, "%5u", n);
    out += in_place(text);
  }
  return out;
}

// "%5u - " of a message count.
inline std::string count_field(uint32_t count) {
  char text[32];
  std::snprintf(text, sizeof text, "%5u - ", count);
  return text;
}

// What one process_base call gave.
struct RunResult {
  BaseOutcome outcome = BaseOutcome::broken;
  std::string console;
  std::string path;  // the path as process_base left it
};

inline const char* outcome_name(BaseOutcome o) {
  switch (o) {
    case BaseOutcome::packed: return "packed";
    case BaseOutcome::unchanged: return "unchanged";
    case BaseOutcome::repaired: return "repaired";
    case BaseOutcome::broken: return "broken";
    case BaseOutcome::not_opened: return "not_opened";
  }
  return "?";
}

// Reads a regular file's bytes; "" for anything else (a pipe is never
// opened, so a test cannot hang on it).
inline std::string regular_file_bytes(const std::string& path, bool* regular) {
  struct stat st;
  *regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return *regular ? velmora::testing::read_file(path) : std::string();
}

// The test host: a FaultHost that can also report any size for an open
// data file, as a file of 4 GiB or more would have.
class EngineHost : public FaultHost {
 public:
  using FaultHost::FaultHost;
  std::optional<uint64_t> reported_size;

  HostStatus file_info(int handle, FileInfo* info) override {
    const HostStatus status = FaultHost::file_info(handle, info);
    const std::string path = handle_path(handle);
    const bool data_file = path.size() >= 4 && (path.ends_with(".sqd") || path.ends_with(".SqD"));
    if (status == HostStatus::ok && reported_size && data_file) info->size = *reported_size;
    return status;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : host(real) {
    host.capture_console(true);
    host.set_recording(false);
    host.set_now(kNow);
    options.check_only = true;
    EXPECT_TRUE(take_buffers(real, buffers));
    EXPECT_EQ(buffers.write_buffer_count, kMaxWriteBuffers);
    engine = make_engine(host, options, buffers, totals);
  }

  ~EngineTest() override {
    destroy_engine(host, engine);
    release_buffers(real, buffers);
  }

  std::string at(const std::string& name) const { return dir / name; }

  // Writes the base as <dir>/<stem>.sqd and .sqi; returns the data path.
  std::string put(const b::Base& base, const std::string& stem = "area") {
    EXPECT_TRUE(base.write_files(dir.path(), stem, b::NameCase::lower));
    return at(stem + ".sqd");
  }

  // Runs process_base on `path` and checks that nothing was left open and,
  // unless the base was packed, that its files did not change.
  RunResult run(const std::string& path, int32_t skip = 0, int32_t max = 0, int32_t days = 0) {
    std::vector<char> text(path.begin(), path.end());
    text.resize(path.size() + kPathCapacity, '\0');

    bool data_regular = false;
    bool index_regular = false;
    const std::string stem = path.size() > 4 ? path.substr(0, path.size() - 4) : path;
    const std::string data_before = regular_file_bytes(path, &data_regular);
    const std::string index_before = regular_file_bytes(stem + ".sqi", &index_regular);

    host.clear_console();
    RunResult r;
    r.outcome = call_engine(text.data(), skip, max, days);
    r.console = host.console();
    r.path = text.data();

    EXPECT_EQ(host.open_handles(), 0u) << "after " << outcome_name(r.outcome) << ": " << path;
    if (r.outcome != BaseOutcome::packed && r.outcome != BaseOutcome::repaired) {
      bool still = false;
      if (data_regular) {
        EXPECT_TRUE(regular_file_bytes(path, &still) == data_before) << "data changed: " << path;
      }
      if (index_regular) {
        EXPECT_TRUE(regular_file_bytes(stem + ".sqi", &still) == index_before)
            << "index changed: " << path;
      }
    }
    return r;
  }

  // process_base without the check that an unpacked base is unchanged,
  // for the runs that change a base without packing it (finishing an
  // interrupted pack) or leave it packed and broken (a failure after the
  // renames); still no handle may be left open.
  RunResult run_raw(const std::string& path, int32_t skip = 0, int32_t max = 0,
                    int32_t days = 0) {
    std::string text = path;
    text.resize(path.size() + kPathCapacity, '\0');
    host.clear_console();
    RunResult r;
    r.outcome = call_engine(text.data(), skip, max, days);
    r.console = host.console();
    r.path = text.c_str();
    EXPECT_EQ(host.open_handles(), 0u) << "after " << outcome_name(r.outcome) << ": " << path;
    return r;
  }

  // A base's files as written and as a pack (of a copy, with the options as
  // they stand but packing) leaves them.
  struct PackedPair {
    std::string data, index, packed_data, packed_index;
  };
  PackedPair packed_pair(const b::Base& base) {
    PackedPair p{std::string(base.data_bytes().begin(), base.data_bytes().end()),
                 std::string(base.index_bytes().begin(), base.index_bytes().end()), "", ""};
    velmora::testing::TempDir scratch;
    velmora::testing::write_file(scratch / "area.sqd", p.data);
    velmora::testing::write_file(scratch / "area.sqi", p.index);
    const bool was_check = options.check_only;
    const bool was_twin = case_twin;
    options.check_only = false;
    case_twin = false;
    EXPECT_EQ(run_raw(scratch / "area.sqd").outcome, BaseOutcome::packed);
    options.check_only = was_check;
    case_twin = was_twin;
    p.packed_data = velmora::testing::read_file(scratch / "area.sqd");
    p.packed_index = velmora::testing::read_file(scratch / "area.sqi");
    return p;
  }

  // process_base with the options and the rule of where limits come from
  // as the test has set them, on the base `path` names as the run lists it:
  // `path` is shown, and the engine opens the data file found as the run
  // finds it (in the run's order of spellings, in any letter case), or the
  // exact spelling with ".SqD" when none stands. `path` is left as the
  // engine was given it.
  BaseOutcome call_engine(char* path, int32_t skip, int32_t max, int32_t days) {
    engine->options = options;
    const std::string listed = path;
    const size_t stem = display_name_of(path).extension_at;
    std::string first(stem + kPathCapacity, '\0');
    std::string second(stem + kPathCapacity, '\0');
    data_file_spellings(path, stem, first.data(), second.data());
    if (real.resolve_name(first.c_str(), second.c_str(), path) != HostStatus::ok) {
      std::memcpy(path + stem, kDataExtension, sizeof kDataExtension);
    }
    return process_base(*engine, BaseName{listed.c_str(), path},
                        PurgeLimits{skip, max, days, limits_from_header}, case_twin);
  }

  // Writes the base and runs it.
  RunResult run_base(const b::Base& base, int32_t skip = 0, int32_t max = 0,
                     int32_t days = 0) {
    return run(put(base), skip, max, days);
  }

  PosixHost real;
  EngineHost host;
  EngineOptions options;
  bool case_twin = false;  // handed to every process_base call
  // Whether each base's header gives its purge limits, as the run decides
  // for data-file names without limits.
  bool limits_from_header = true;
  IoBuffers buffers;
  PackTotals totals;
  Engine* engine = nullptr;
  velmora::testing::TempDir dir;
};

// A message as the API writes it with no body: 238 bytes of message header.
inline b::Message bare_message(uint32_t written = 0, uint32_t arrived = 0) {
  b::Message m;
  m.date_written = written;
  m.date_arrived = arrived;
  return m;
}

// A plan of `count` bare messages.
inline b::BasePlan bare_plan(size_t count, uint16_t sz_sqhdr = kSqHdrFieldsSize) {
  b::BasePlan plan;
  plan.sz_sqhdr = sz_sqhdr;
  plan.frames.resize(count);
  for (auto& f : plan.frames) f.msg = bare_message();
  return plan;
}

// Has `host` keep, in `held`, a second descriptor of the open file of the
// data file whose path ends with `suffix`, taken when the engine first asks
// who waits for its lease: what a program held back by the lease gets once
// the base has ended. The caller closes it.
inline void hold_data_file_at_question(FaultHost& host, const std::string& suffix, int& held) {
  host.observe([&held, suffix, data_handle = -1](const HostCall& call) mutable {
    if (call.done && call.op == HostOp::open_file && call.status == HostStatus::ok &&
        data_handle < 0 && call.path.ends_with(suffix)) {
      data_handle = call.handle;
    }
    if (!call.done && call.op == HostOp::lease_waiter && held < 0 && data_handle >= 0) {
      held = ::dup(data_handle);
    }
  });
}

// A sound plan of `count` messages with a free frame behind the second,
// so that a pack rewrites it.
inline b::BasePlan plan_with_free_frame(size_t count, uint64_t seed) {
  b::BasePlan plan = b::sound_plan(count, seed);
  b::Frame gone;
  gone.kind = b::FrameKind::free;
  gone.msg = b::api_message(seed + 77, 500, 0);
  plan.frames.insert(plan.frames.begin() + 2, gone);
  return plan;
}

}  // namespace velmora::enginetest
