// Pieces the crash, concurrency, signal and scale tests share: bases that
// need packing, and whole runs of the tool inside the test process on a
// host whose console is captured.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base_builder.h"
#include "child_process.h"
#include "fault_host.h"
#include "host/posix_host.h"
#include "run/run.h"
#include "temp_dir.h"

namespace velmora::reliability {

// A base of `count` messages as the message API writes them, with a free
// frame (a killed message's old bytes) behind every `free_every`-th one, so
// that a pack has something to drop. Bodies are text_min..text_max bytes.
inline builder::BasePlan plan_with_free_frames(size_t count, size_t free_every, uint64_t seed,
                                               uint32_t text_min = 200, uint32_t text_max = 2000) {
  builder::BasePlan plan;
  builder::Rng rng(seed);
  const uint32_t start = builder::seconds_from_dos_stamp(builder::dos_stamp(2024, 1, 1, 12));
  for (size_t i = 0; i < count; ++i) {
    builder::Frame frame;
    frame.msg = builder::api_message(rng.next(), rng.between(text_min, text_max),
                                     builder::dos_stamp_from_seconds(start + uint32_t(i) * 3600));
    plan.frames.push_back(frame);
    if (free_every != 0 && i % free_every == free_every - 1) {
      builder::Frame gone;
      gone.kind = builder::FrameKind::free;
      gone.msg = builder::api_message(rng.next(), rng.between(text_min, text_max), 0);
      plan.frames.push_back(gone);
    }
  }
  return plan;
}

inline std::string as_text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Names of temporary files (".DqS", ".IqS" and ".IqR", any case) in a
// directory.
inline std::vector<std::string> temp_files_in(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : testing::list_dir(dir)) {
    if (name.size() >= 4) {
      std::string end = builder::to_lower_ascii(name.substr(name.size() - 4));
      if (end == ".dqs" || end == ".iqs" || end == ".iqr") found.push_back(name);
    }
  }
  return found;
}

// A whole run inside this process: the real file system, the console
// captured, the environment and the keyboard the host's own.
struct InProcessRun {
  int exit_code = -1;
  std::string console;
  size_t handles_left = 0;
  int blocks_left = 0;
};

// `setup` may add faults, scripted lease waiters or an observer first.
inline InProcessRun run_in_process(const std::vector<std::string>& args,
                                   const std::function<void(FaultHost&)>& setup = nullptr) {
  PosixHost real;
  FaultHost host(real);
  host.capture_console(true);
  host.fake_environment(true);
  host.set_recording(false);
  if (setup) setup(host);
  std::vector<std::string> copies = args;
  std::string program = "velmora";
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  InProcessRun run;
  run.exit_code = real_main(host, int(argv.size() - 1), argv.data());
  run.console = host.console();
  run.handles_left = host.open_handles();
  run.blocks_left = host.live_blocks();
  return run;
}

// The status line of base `name` (at most 12 characters) in a run's
// output ("" when there is none): from "[name        ]" to the end of its
// line.
inline std::string status_line(const std::string& output, const std::string& name) {
  std::string start = "[" + name;
  start.resize(13, ' ');
  start += "]";
  size_t at = output.find(start);
  if (at == std::string::npos) return "";
  size_t end = output.find('\n', at);
  return output.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

// A status line as it reads on a terminal once the progress counters have
// been overwritten: without backspaces and the line end. (The counters'
// digits stay.)
inline std::string shown(const std::string& line) {
  std::string out;
  for (char ch : line) {
    if (ch != '\b' && ch != '\n') out += ch;
  }
  return out;
}

}  // namespace velmora::reliability
