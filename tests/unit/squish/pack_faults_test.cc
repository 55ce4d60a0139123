// Failures of the packing path, one file operation at a time: a clean pack
// is recorded first, then each call it made from the start of the packing
// steps is made to fail (and, for reads and writes, to come up short by one
// byte, and writes to find the disk full) in a run of its own. After each,
// the base is either exactly as it was or exactly the clean pack's result,
// no temporary file remains, no handle is open, and the line ends with the
// fixed message of that operation. Then the cases where putting the index
// back fails as well.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::file_exists;
using velmora::testing::read_file;
using velmora::testing::write_file;

const std::map<std::string, HostOp> kOps = {
    {"open_file", HostOp::open_file},       {"read", HostOp::read},
    {"read_at", HostOp::read_at},           {"write", HostOp::write},
    {"write_at", HostOp::write_at},         {"seek", HostOp::seek},
    {"position", HostOp::position},         {"file_info", HostOp::file_info},
    {"set_length", HostOp::set_length},     {"sync", HostOp::sync},
    {"copy_attributes", HostOp::copy_attributes}, {"remove", HostOp::remove},
    {"rename", HostOp::rename},             {"sync_directory", HostOp::sync_directory},
    {"lock", HostOp::lock},                 {"lease", HostOp::lease},
    {"path_info", HostOp::path_info},       {"resolve_name", HostOp::resolve_name},
    {"link_target", HostOp::link_target},   {"allocate", HostOp::allocate},
};

std::vector<std::string> words(const std::string& entry) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < entry.size()) {
    size_t end = entry.find(' ', at);
    if (end == std::string::npos) end = entry.size();
    out.push_back(entry.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool is_number(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// One call of the clean pack: its operation, its number among the calls of
// that operation in the run (from 1), the file it concerns and its byte
// count (reads and writes).
struct Call {
  std::string entry;
  HostOp op;
  int nth;
  std::string file;  // "temp", "index", "data" or "dir"
  size_t bytes = 0;
  uint64_t offset = 0;
};

// The calls from the first step of packing on. Handles are told apart by
// the open that returned them: the first call naming a new handle after an
// open belongs to that open's file.
std::vector<Call> packing_calls(const std::vector<std::string>& log) {
  std::vector<Call> calls;
  std::map<std::string, int> seen;
  std::map<std::string, std::string> handle_file;
  std::string pending;  // the file of the last open
  bool packing = false;
  for (const std::string& entry : log) {
    const std::vector<std::string> w = words(entry);
    auto kind_of_path = [](const std::string& p) -> std::string {
      if (ends_with(p, ".DqS")) return "temp";
      if (ends_with(p, ".sqi") || ends_with(p, ".SqI")) return "index";
      return "data";
    };
    if (w[0] == "open_file") pending = kind_of_path(w[1]);
    std::string file;
    if (w.size() > 1 && is_number(w[1])) {
      if (handle_file.count(w[1]) == 0 && !pending.empty()) {
        handle_file[w[1]] = pending;
        pending.clear();
      }
      file = handle_file[w[1]];
      if (w[0] == "copy_attributes") file = handle_file[w[2]];
    } else if (w.size() > 1) {
      file = w[0] == "sync_directory" ? "dir" : kind_of_path(w.back());
    }
    if (w[0] == "close") {
      handle_file.erase(w[1]);
      continue;
    }
    if (w[0] == "link_target") packing = true;
    const auto op = kOps.find(w[0]);
    if (op == kOps.end()) continue;
    const int nth = ++seen[w[0]];
    if (!packing) continue;
    Call c{entry, op->second, nth, file};
    if (w[0] == "read" || w[0] == "write" || w[0] == "read_at" || w[0] == "write_at") {
      c.bytes = std::stoul(w[2]);
      if (w.size() > 3) c.offset = std::stoull(w[3]);
    }
    calls.push_back(c);
  }
  return calls;
}

// The messages a failed base may end with.
const std::set<std::string> kFixedMessages = {
    "create error\n", "read error  \n", "write error \n", "open error\n",  "read error\n",
    "flush error\n",  "rename error\n", "restore error\n",
    "restore error, packed file kept as .DqS\n",
};

std::string ending(const std::string& console) {
  for (const std::string& m : kFixedMessages) {
    if (ends_with(console, m) &&
        !(m == "restore error\n" && ends_with(console, ", packed file kept as .DqS\n"))) {
      return m;
    }
  }
  return "";
}

class PackFaultsTest : public EngineTest {
 protected:
  PackFaultsTest() {
    options.check_only = false;
    options.use_base_values = false;
    options.quiet = true;
    buffers.write_buffer_count = 1;
  }

  // A base of 24 messages of about 14 KB (more than one write buffer in
  // all), a free frame, two messages dropped by max, and an index of the
  // given shape.
  b::Base make_base(b::IndexShape shape, size_t param) {
    b::BasePlan plan;
    for (size_t i = 0; i < 24; ++i) {
      b::Frame f;
      f.msg = bare_message();
      f.msg.text = b::text_body(13000 + 97 * i, i);
      f.slack = i % 3 == 0 ? 300 : 0;
      plan.frames.push_back(f);
    }
    b::Frame gone;
    gone.kind = b::FrameKind::free;
    gone.msg = bare_message();
    gone.msg.text = b::text_body(5000, 77);
    plan.frames.insert(plan.frames.begin() + 5, gone);
    plan.order = b::ChainOrder::shuffled;
    plan.index = shape;
    plan.index_param = param;
    return b::layout(plan);
  }

  struct Outcome {
    BaseOutcome outcome;
    std::string console;
  };

  // process_base on the base's files, without the fixture's check that a
  // base not packed is unchanged (a failure after the rename leaves it
  // packed).
  Outcome run_raw() {
    std::string path = at("area.sqd");
    path.resize(path.size() + kPathCapacity, '\0');
    host.clear_console();
    Outcome o;
    o.outcome = process_base(*engine, path.data(), 0, 22, 0);
    o.console = host.console();
    EXPECT_EQ(host.open_handles(), 0u);
    return o;
  }

  void put_files(const b::Base& base) {
    write_file(at("area.sqd"), std::string(base.data_bytes().begin(), base.data_bytes().end()));
    write_file(at("area.sqi"), std::string(base.index_bytes().begin(), base.index_bytes().end()));
    (void)::remove(at("area.DqS").c_str());
  }

  std::string data() { return read_file(at("area.sqd")); }
  std::string index() { return read_file(at("area.sqi")); }
};

// The message a failure of `c` must give; "" where the failure is of no
// consequence for the base (a lease the file system refuses, the clean-up
// of a stale name), "packed" where it comes after the pair is complete.
std::string message_for(const Call& c, HostStatus status) {
  switch (c.op) {
    case HostOp::link_target: return "";
    case HostOp::remove: return "";  // a stale temporary file that is not there
    case HostOp::open_file:
      return c.file == "temp" ? "create error\n" : "open error\n";
    case HostOp::resolve_name: return "open error\n";
    case HostOp::lock:
    case HostOp::copy_attributes: return "create error\n";
    case HostOp::lease: return status == HostStatus::busy ? "create error\n" : "";
    case HostOp::read_at: return "read error  \n";
    case HostOp::read:
      // The packed file is read back and scanned before the index is
      // touched: a short read there is no error, a failed one is.
      if (c.file == "temp") return status == HostStatus::ok ? "" : "read error  \n";
      return "read error\n";
    case HostOp::seek: return c.file == "temp" ? "read error  \n" : "?";
    case HostOp::write: return "write error \n";
    case HostOp::write_at: return "write error \n";
    case HostOp::set_length: return c.file == "index" ? "write error \n" : "";
    case HostOp::sync: return "flush error\n";
    case HostOp::rename: return "rename error\n";
    case HostOp::sync_directory: return "packed flush error\n";
    case HostOp::file_info: return c.file == "index" ? "read error\n" : "";
    default: break;
  }
  return "?";
}

TEST_F(PackFaultsTest, EachOperationOfThePackingPathFailsInTurn) {
  struct Shape {
    const char* name;
    b::IndexShape shape;
    size_t param;
  };
  // Records made (the header is written again) and an index longer than
  // the base (it is cut).
  const std::vector<Shape> shapes = {{"short", b::IndexShape::short_, 15},
                                     {"long", b::IndexShape::long_, 9}};
  std::map<std::string, int> classes;
  int rows = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const b::Base base = make_base(shape.shape, shape.param);
    const std::string old_data(base.data_bytes().begin(), base.data_bytes().end());
    const std::string old_index(base.index_bytes().begin(), base.index_bytes().end());

    // The clean pack, recorded.
    put_files(base);
    host.set_recording(true);
    host.log.clear();
    const Outcome clean = run_raw();
    ASSERT_EQ(clean.outcome, BaseOutcome::packed) << clean.console;
    const std::string packed_data = data();
    const std::string packed_index = index();
    ASSERT_NE(packed_data, old_data);
    const std::vector<Call> calls = packing_calls(host.log);
    host.set_recording(false);
    ASSERT_GT(calls.size(), 30u);

    // The order that keeps data file and index matching: the packed file
    // (with its final header) is flushed before the index is first
    // written; the index is flushed before the rename; the directory after
    // it; the old data file is cut only once the rename has taken its name.
    auto first = [&](const std::string& op, const std::string& file) {
      for (size_t i = 0; i < calls.size(); ++i) {
        if (words(calls[i].entry)[0] == op && calls[i].file == file) return i;
      }
      return calls.size();
    };
    auto last = [&](const std::string& op, const std::string& file) {
      for (size_t i = calls.size(); i-- > 0;) {
        if (words(calls[i].entry)[0] == op && calls[i].file == file) return i;
      }
      return calls.size();
    };
    const size_t rename_at = first("rename", "data");
    ASSERT_LT(rename_at, calls.size());
    const size_t header_again = last("write_at", "temp");  // only when records were made
    EXPECT_EQ(header_again < calls.size(), std::string(shape.name) == "short");
    if (header_again < calls.size()) {
      EXPECT_LT(header_again, first("sync", "temp"));
    }
    EXPECT_LT(last("write", "temp"), first("sync", "temp"));
    EXPECT_LT(first("sync", "temp"), first("write_at", "index"));
    EXPECT_LT(last("set_length", "index"), first("sync", "index"));
    EXPECT_LT(first("sync", "index"), rename_at);
    EXPECT_GT(first("sync_directory", "dir"), rename_at);
    EXPECT_GT(first("set_length", "data"), rename_at);
    EXPECT_LT(first("set_length", "data"), calls.size());

    // Frame reads, in order: the bytes each needs, to come up one short.
    std::vector<size_t> needed;
    {
      std::vector<uint32_t> chain;
      for (size_t k = 0; k < base.chain().size(); ++k) chain.push_back(base.chain()[k]);
      for (size_t k = 2; k < chain.size(); ++k) {  // max 22 drops positions 1 and 2
        const b::Placed& p = base.frames()[chain[k]];
        needed.push_back(p.extent + p.offset % 512);
      }
    }

    struct Variant {
      const char* name;
      bool shorten;
      HostStatus status;
    };
    int frame_read = 0;
    for (const Call& c : calls) {
      std::vector<Variant> variants = {{"error", false, HostStatus::error}};
      const bool io = c.op == HostOp::read || c.op == HostOp::read_at ||
                      c.op == HostOp::write || c.op == HostOp::write_at;
      if (c.op == HostOp::write || c.op == HostOp::write_at) {
        variants.push_back({"no space", false, HostStatus::no_space});
      }
      if (io && c.bytes > 0) variants.push_back({"short", true, HostStatus::ok});
      if (c.op == HostOp::lock || c.op == HostOp::lease || c.op == HostOp::open_file) {
        variants.push_back({"busy", false, HostStatus::busy});
      }
      size_t short_count = c.bytes - 1;
      if (c.op == HostOp::read_at) {
        ASSERT_LT(static_cast<size_t>(frame_read), needed.size());
        short_count = needed[static_cast<size_t>(frame_read++)] - 1;
      }
      for (const Variant& v : variants) {
        SCOPED_TRACE(c.entry + " #" + std::to_string(c.nth) + " " + v.name);
        put_files(base);
        host.clear_faults();
        if (v.shorten) {
          host.shorten(c.op, c.nth, short_count);
        } else {
          host.fail(c.op, c.nth, v.status);
        }
        const Outcome o = run_raw();
        ++rows;
        const std::string want = message_for(c, v.status);
        const bool left_packed = data() == packed_data && index() == packed_index;
        const bool left_old = data() == old_data && index() == old_index;
        EXPECT_FALSE(file_exists(at("area.DqS")));
        if (o.outcome == BaseOutcome::packed) {
          // Reported packed only when the pair is the whole pack.
          EXPECT_TRUE(left_packed);
          EXPECT_EQ(o.console, clean.console);
          EXPECT_EQ(want, "") << o.console;
          ++classes["packed"];
        } else if (left_old) {
          EXPECT_EQ(o.outcome, BaseOutcome::broken);
          EXPECT_EQ(ending(o.console), want) << o.console;
          ++classes["broken, base as it was: " + ending(o.console)];
        } else {
          EXPECT_TRUE(left_packed) << "neither the old nor the packed pair: " << o.console;
          EXPECT_EQ(o.outcome, BaseOutcome::broken);
          EXPECT_EQ("packed " + ending(o.console), want) << o.console;
          ++classes["broken, base packed: " + ending(o.console)];
        }
      }
    }
    EXPECT_EQ(static_cast<size_t>(frame_read), needed.size());
  }
  std::printf("fault rows: %d\n", rows);
  for (const auto& [name, n] : classes) std::printf("  %4d  %s", n, name.c_str());
  std::printf("\n");
}

// The index is written and fails; putting it back fails too.
TEST_F(PackFaultsTest, RestoreThatFailsTooSaysWhatIsLeft) {
  const b::Base base = make_base(b::IndexShape::short_, 15);
  const std::string old_data(base.data_bytes().begin(), base.data_bytes().end());
  const std::string old_index(base.index_bytes().begin(), base.index_bytes().end());
  put_files(base);
  ASSERT_EQ(run_raw().outcome, BaseOutcome::packed);
  const std::string packed_data = data();
  const std::string packed_index = index();

  enum class Left {
    packed_pair,         // replacement finished: packed data file and new index
    old_data_kept_temp,  // data file as it was; packed data under the temporary name
  };
  struct Case {
    const char* name;
    HostOp first;       // the failure while the index is written
    bool first_short;
    const char* tail;   // the line's end
    Left left;
    bool index_new;     // the index holds the new records whole
  };
  const std::vector<Case> cases = {
      {"index write fails", HostOp::write_at, false,
       "SQI add 9 - restore error, packed file kept as .DqS\n", Left::old_data_kept_temp, false},
      {"index write short", HostOp::write_at, true,
       "SQI add 9 - restore error, packed file kept as .DqS\n", Left::old_data_kept_temp, false},
      {"index length fails", HostOp::set_length, false,
       "SQI add 9 - restore error, packed file kept as .DqS\n", Left::old_data_kept_temp, false},
      {"index flush fails", HostOp::sync, false, "SQI add 9 - restore error\n",
       Left::packed_pair, true},
      {"rename fails", HostOp::rename, false,
       "SQI add 9 - done: restore error, packed file kept as .DqS\n", Left::old_data_kept_temp,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_files(base);
    host.clear_faults();
    if (c.first == HostOp::rename) {
      host.fail(HostOp::rename, 1, HostStatus::error);
    } else if (c.first_short) {
      host.shorten_on_path(c.first, ".sqi", 1, 30);
    } else {
      host.fail_on_path(c.first, ".sqi", 1, HostStatus::no_space);
    }
    // The restore: the second write of the index's bytes.
    host.fail_on_path(HostOp::write_at, ".sqi", 2, HostStatus::error);
    const Outcome o = run_raw();
    EXPECT_EQ(o.outcome, BaseOutcome::broken);
    ASSERT_GE(o.console.size(), std::string(c.tail).size());
    EXPECT_EQ(o.console.substr(o.console.size() - std::string(c.tail).size()), c.tail);
    if (c.left == Left::packed_pair) {
      EXPECT_TRUE(data() == packed_data);
      EXPECT_FALSE(file_exists(at("area.DqS")));
    } else {
      EXPECT_TRUE(data() == old_data);
      ASSERT_TRUE(file_exists(at("area.DqS")));
      EXPECT_TRUE(read_file(at("area.DqS")) == packed_data);
    }
    if (c.index_new) {
      EXPECT_TRUE(index() == packed_index);
    }
  }
}

// A short restore write leaves an index that is neither: the packed file
// is kept and the line says so.
TEST_F(PackFaultsTest, PartlyRestoredIndexKeepsPackedFile) {
  const b::Base base = make_base(b::IndexShape::long_, 9);
  const std::string old_data(base.data_bytes().begin(), base.data_bytes().end());
  put_files(base);
  ASSERT_EQ(run_raw().outcome, BaseOutcome::packed);
  const std::string packed_data = data();
  for (HostOp first : {HostOp::sync, HostOp::rename}) {
    SCOPED_TRACE(host_op_name(first));
    put_files(base);
    host.clear_faults();
    host.fail(first, first == HostOp::sync ? 2 : 1, HostStatus::error);  // sync 1: the packed file
    host.shorten_on_path(HostOp::write_at, ".sqi", 2, 12);
    const Outcome o = run_raw();
    EXPECT_EQ(o.outcome, BaseOutcome::broken);
    EXPECT_TRUE(ends_with(o.console, "restore error, packed file kept as .DqS\n")) << o.console;
    EXPECT_TRUE(data() == old_data);
    EXPECT_TRUE(read_file(at("area.DqS")) == packed_data);
  }
}

}  // namespace
}  // namespace velmora::enginetest
