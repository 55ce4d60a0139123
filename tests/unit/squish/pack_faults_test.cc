// Failures of the packing path, one file operation at a time: a clean pack
// is recorded first, then each call it made from the making of the first
// temporary file on is made to fail (and, for reads and writes, to come up
// short, and writes to find the disk full) in a run of its own, once, and
// in another run from that call on (a lasting fault: every later call of
// the same kind fails too). After each, the base is exactly as it was, or
// exactly the clean pack's result, or (when the line says so) in a state
// that the next run finishes to the clean pack's result; no temporary file
// remains that the next run does not need; no handle is open; and the line
// ends with the fixed message of that operation.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "squish/status_text.h"

namespace velmora::enginetest {
namespace {

using velmora::testing::file_exists;
using velmora::testing::read_file;
using velmora::testing::write_file;

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// One call of the clean pack: its operation, its number among the calls of
// that operation in the run (from 1), the file it concerns, and for reads
// and writes the bytes asked for and where.
struct Call {
  HostOp op;
  int nth;
  std::string file;  // "temp", "index temp", "index", "data" or "dir"
  size_t bytes = 0;
  uint64_t offset = 0;
};

std::string file_of(const std::string& path) {
  if (ends_with(path, ".DqS")) return "temp";
  if (ends_with(path, ".IqS")) return "index temp";
  if (ends_with(path, ".sqi") || ends_with(path, ".SqI")) return "index";
  return "data";
}

// What a trace names a call by: "write_at data 262144 at 256".
std::string describe(const Call& c) {
  std::string text = std::string(host_op_name(c.op)) + " " + c.file;
  if (c.op == HostOp::read_at || c.op == HostOp::write_at) {
    text += " " + std::to_string(c.bytes) + " at " + std::to_string(c.offset);
  }
  return text + " #" + std::to_string(c.nth);
}

// The calls from the making of the packed data file on (the removal of a
// stale one goes first).
std::vector<Call> packing_calls(const std::vector<HostCall>& log) {
  std::vector<Call> calls;
  std::map<HostOp, int> seen;
  bool packing = false;
  for (const HostCall& call : log) {
    const int nth = ++seen[call.op];
    std::string file = file_of(call.path);
    if (call.op == HostOp::sync_directory) file = "dir";
    if (call.op == HostOp::copy_attributes) file = file_of(call.path_b);
    if (call.op == HostOp::remove && file == "temp") packing = true;
    if (!packing || call.op == HostOp::close) continue;
    calls.push_back(Call{call.op, nth, file, call.bytes, call.offset});
  }
  return calls;
}

// The messages a failed base may end with.
const std::set<std::string> kFixedMessages = {
    "create error\n", "read error  \n", "write error \n", "open error\n",
    "read error\n",   "flush error\n",  "rename error\n", "verify error\n",
    kRenameLeftText,  kFlushLeftText,
};

std::string ending(const std::string& console) {
  std::string longest;
  for (const std::string& m : kFixedMessages) {
    if (ends_with(console, m) && m.size() > longest.size()) longest = m;
  }
  return longest;
}

class PackFaultsTest : public EngineTest {
 protected:
  PackFaultsTest() {
    options.check_only = false;
    limits_from_header = false;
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

  using Outcome = RunResult;

  // The base's files with max 22 (a failure after the renames leaves the
  // base packed and broken).
  Outcome run_raw() { return EngineTest::run_raw(at("area.sqd"), 0, 22, 0); }

  void put_files(const b::Base& base) {
    write_file(at("area.sqd"), std::string(base.data_bytes().begin(), base.data_bytes().end()));
    write_file(at("area.sqi"), std::string(base.index_bytes().begin(), base.index_bytes().end()));
    (void)::remove(at("area.DqS").c_str());
    (void)::remove(at("area.IqS").c_str());
  }

  std::string data() { return read_file(at("area.sqd")); }
  std::string index() { return read_file(at("area.sqi")); }
};

// The message a failure of `c` must give; "" where the failure is of no
// consequence for the base (a lease the file system refuses, the clean-up
// of a stale name, a short read that the scan goes on from).
// `cut`: the old data file was cut before the call (a writer waits), so a
// failed first rename leaves the temporary files for the next run;
// `renamed`: the call comes after both renames.
std::string message_for(const Call& c, HostStatus status, bool cut, bool renamed) {
  switch (c.op) {
    case HostOp::remove: return "";  // a stale temporary file that is not there
    case HostOp::open_file:
    case HostOp::lock:
    case HostOp::copy_attributes: return "create error\n";
    case HostOp::lease: return status == HostStatus::busy ? "create error\n" : "";
    case HostOp::read_at:
      if (c.file == "index") return "read error\n";
      // The packed file is scanned as a check would scan it: a short read
      // there is no error, a failed one is.
      if (c.file == "temp") return status == HostStatus::ok ? "" : "read error  \n";
      return "read error  \n";
    case HostOp::write_at: return "write error \n";
    // The cut for a waiting writer: before the renames the pack stops; after
    // them the base is packed whether or not the nameless file was cut.
    case HostOp::set_length: return renamed ? "" : "write error \n";
    case HostOp::sync: return "flush error\n";
    // A hint: the flush that follows makes the bytes durable either way.
    case HostOp::start_writeback: return "";
    case HostOp::rename: return c.nth == 1 && !cut ? "rename error\n" : kRenameLeftText;
    // Before the renames, the temporary files' names: nothing is changed.
    case HostOp::sync_directory: return renamed ? kFlushLeftText : "flush error\n";
    // The index's length, the names of the data file counted when a
    // writer waits, and the files the names must still lead to: nothing
    // is renamed. After the renames, the names counted at the second
    // question: the nameless file is then left whole.
    case HostOp::file_info: return renamed ? "" : cut ? kRenameLeftText : "read error\n";
    // What the names lead to just before each rename: the data file's
    // unknown, nothing is renamed; the index's, behind the data file's
    // rename, its temporary file is left for the next run.
    case HostOp::path_info:
      return c.file == "data" ? (cut ? kRenameLeftText : "read error\n") : kRenameLeftText;
    default: break;
  }
  return "?";
}

TEST_F(PackFaultsTest, EachOperationOfThePackingPathFailsInTurn) {
  struct Shape {
    const char* name;
    b::IndexShape shape;
    size_t param;
    bool writer_waits;  // an open for writing waits for the data file's lease
  };
  // Records made (the header is written again), an index longer than the
  // base (it is cut), and a writer waiting, which adds the cut of the old
  // data file and a directory flush before the renames.
  const std::vector<Shape> shapes = {{"short", b::IndexShape::short_, 15, false},
                                     {"long", b::IndexShape::long_, 9, false},
                                     {"writer waits", b::IndexShape::full, 0, true}};
  std::map<std::string, int> classes;
  int rows = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const b::Base base = make_base(shape.shape, shape.param);
    const std::string old_data(base.data_bytes().begin(), base.data_bytes().end());
    const std::string old_index(base.index_bytes().begin(), base.index_bytes().end());
    auto script = [&] {
      if (shape.writer_waits) host.script_lease_waiter(".sqd", LeaseWaiter::writer);
    };

    // The clean pack, recorded.
    put_files(base);
    host.clear_faults();
    script();
    host.set_recording(true);
    host.log.clear();
    const Outcome clean = run_raw();
    ASSERT_EQ(clean.outcome, BaseOutcome::packed) << clean.console;
    const std::string packed_data = data();
    const std::string packed_index = index();
    ASSERT_NE(packed_data, old_data);
    const std::vector<Call> calls = packing_calls(host.log);
    host.set_recording(false);
    ASSERT_GT(calls.size(), 20u);

    // The order that makes a crash anywhere harmless: both temporary files
    // are complete and flushed, and then their names, before the old data
    // file is cut or anything renamed; the two renames follow each other
    // directly, with nothing between them but the look at the index's
    // name; the old data file, nameless now, is cut right after them (and
    // before them when a writer waits); the directory is flushed after
    // that; the old index is never written.
    auto first = [&](HostOp op, const std::string& file) {
      for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == op && calls[i].file == file) return i;
      }
      return calls.size();
    };
    auto last = [&](HostOp op, const std::string& file) {
      for (size_t i = calls.size(); i-- > 0;) {
        if (calls[i].op == op && calls[i].file == file) return i;
      }
      return calls.size();
    };
    const size_t rename_at = first(HostOp::rename, "temp");
    ASSERT_LT(rename_at + 2, calls.size());
    EXPECT_EQ(calls[rename_at - 1].op, HostOp::path_info);
    EXPECT_EQ(calls[rename_at - 1].file, "data");
    EXPECT_EQ(calls[rename_at + 1].op, HostOp::path_info);
    EXPECT_EQ(calls[rename_at + 1].file, "index");
    EXPECT_EQ(calls[rename_at + 2].op, HostOp::rename);
    EXPECT_EQ(calls[rename_at + 2].file, "index temp");
    EXPECT_LT(last(HostOp::write_at, "temp"), first(HostOp::sync, "temp"));
    EXPECT_LT(last(HostOp::write_at, "index temp"), first(HostOp::sync, "index temp"));
    EXPECT_LT(first(HostOp::sync, "temp"), rename_at);
    EXPECT_LT(first(HostOp::sync, "index temp"), rename_at);
    const size_t names_flushed = first(HostOp::sync_directory, "dir");
    EXPECT_LT(last(HostOp::sync, "temp"), names_flushed);
    EXPECT_LT(last(HostOp::sync, "index temp"), names_flushed);
    EXPECT_LT(names_flushed, first(HostOp::set_length, "data"));
    EXPECT_LT(names_flushed, rename_at);
    EXPECT_EQ(first(HostOp::write_at, "index"), calls.size());
    EXPECT_EQ(first(HostOp::set_length, "index"), calls.size());
    const size_t second_cut = last(HostOp::set_length, "data");
    const size_t second_question = last(HostOp::lease_waiter, "data");
    EXPECT_EQ(second_question, rename_at + 3);
    // With nobody waiting, the names are counted first: none is left.
    EXPECT_EQ(second_cut, second_question + (shape.writer_waits ? 1 : 2));
    EXPECT_EQ(last(HostOp::sync_directory, "dir"), second_cut + 1);
    EXPECT_EQ(last(HostOp::sync_directory, "dir"), calls.size() - 1);
    if (shape.writer_waits) {
      EXPECT_LT(first(HostOp::set_length, "data"), rename_at);
    } else {
      EXPECT_EQ(first(HostOp::set_length, "data"), second_cut);
    }

    // Frame reads of the data file: each starts at the sector of the kept
    // frame that needs it, and must bring that frame whole (the bytes it
    // needs, to come up one short); the rest of the read may bring the
    // frames that follow it, which a read of their own fetches when it
    // comes up short.
    std::map<uint64_t, size_t> needed;  // by the sector the frame starts in
    for (size_t k = 2; k < base.chain().size(); ++k) {  // max 22 drops positions 1 and 2
      const b::Placed& p = base.frames()[base.chain()[k]];
      needed[p.offset - p.offset % 512] = p.extent + p.offset % 512;
    }

    struct Variant {
      const char* name;
      bool shorten;
      bool lasting;
      HostStatus status;
      bool took_effect = false;  // the call is made, then reports the failure
    };
    const size_t cut_at = first(HostOp::set_length, "data");
    size_t frame_reads = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      const Call& c = calls[i];
      if (c.op == HostOp::lease_waiter) continue;  // cannot fail
      std::vector<Variant> variants = {{"error", false, false, HostStatus::error},
                                       {"lasting error", false, true, HostStatus::error},
                                       {"took effect, then error", false, false,
                                        HostStatus::error, true}};
      const bool io = c.op == HostOp::read_at || c.op == HostOp::write_at;
      if (c.op == HostOp::write_at) {
        variants.push_back({"no space", false, false, HostStatus::no_space});
        variants.push_back({"lasting no space", false, true, HostStatus::no_space});
      }
      if (io && c.bytes > 0) variants.push_back({"short", true, false, HostStatus::ok});
      const bool frame_read = c.op == HostOp::read_at && c.file == "data";
      if (frame_read) {
        ASSERT_EQ(needed.count(c.offset), 1u) << "a read that no kept frame starts: " << describe(c);
        if (c.bytes - 1 >= needed[c.offset]) {
          variants.push_back({"short of the run", true, false, HostStatus::ok});
        }
      }
      if (c.op == HostOp::lock || c.op == HostOp::lease || c.op == HostOp::open_file) {
        variants.push_back({"busy", false, false, HostStatus::busy});
      }
      if (frame_read) ++frame_reads;
      for (const Variant& v : variants) {
        SCOPED_TRACE(describe(c) + " " + v.name);
        put_files(base);
        host.clear_faults();
        script();
        const bool short_of_run = std::string(v.name) == "short of the run";
        if (v.shorten) {
          host.shorten(c.op, c.nth,
                       frame_read && !short_of_run ? needed[c.offset] - 1 : c.bytes - 1);
        } else if (v.took_effect) {
          host.fail_after_effect(c.op, c.nth, v.status);
        } else if (v.lasting) {
          host.fail_from(c.op, c.nth, v.status);
        } else {
          host.fail(c.op, c.nth, v.status);
        }
        const Outcome o = run_raw();
        host.clear_faults();
        script();
        ++rows;
        // A read that brings its own frame whole is no failure.
        // A rename or a cut that was made goes on as made, whatever it
        // reported.
        const bool made = v.took_effect && (c.op == HostOp::rename || c.op == HostOp::set_length);
        const std::string want =
            short_of_run || made ? ""
                                 : message_for(c, v.status, i > cut_at && cut_at < calls.size(),
                                               i > rename_at + 2);
        const bool left_packed = data() == packed_data && index() == packed_index;
        const bool left_old = data() == old_data && index() == old_index;
        const bool temps_left = file_exists(at("area.DqS")) || file_exists(at("area.IqS"));
        if (o.outcome == BaseOutcome::packed) {
          // Reported packed only when the pair is the whole pack.
          EXPECT_TRUE(left_packed);
          EXPECT_EQ(o.console, clean.console);
          EXPECT_EQ(want, "") << o.console;
          EXPECT_TRUE(!temps_left || (v.lasting && c.op == HostOp::remove));
          ++classes["packed"];
          continue;
        }
        EXPECT_EQ(o.outcome, BaseOutcome::broken);
        EXPECT_EQ(ending(o.console), want) << o.console;
        if (want == kRenameLeftText || want == kFlushLeftText) {
          // What the next run needs is left; it finishes the pack.
          const Outcome next = run_raw();
          EXPECT_NE(next.outcome, BaseOutcome::broken) << next.console;
          EXPECT_TRUE(data() == packed_data && index() == packed_index) << next.console;
          EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
          ++classes["broken, finished by the next run: " + ending(o.console)];
          continue;
        }
        EXPECT_TRUE(left_old) << "neither the old nor the packed pair: " << o.console;
        // A temporary file stays only where deleting it failed; the next
        // run takes it for stale and packs the base.
        if (temps_left) {
          EXPECT_TRUE(v.lasting && c.op == HostOp::remove) << o.console;
          const Outcome next = run_raw();
          EXPECT_EQ(next.outcome, BaseOutcome::packed) << next.console;
          EXPECT_TRUE(data() == packed_data && index() == packed_index);
        }
        ++classes["broken, base as it was: " + ending(o.console)];
      }
    }
    EXPECT_GT(frame_reads, 0u);
    EXPECT_LE(frame_reads, needed.size());
  }
  std::printf("fault rows: %d\n", rows);
  for (const auto& [name, n] : classes) std::printf("  %4d  %s", n, name.c_str());
  std::printf("\n");
}

// The line of a repair without where its copies went: a look at a copy's
// name that fails makes the copies take the next number.
std::string without_copies(std::string line) {
  const size_t at = line.find(", copies .damaged.");
  if (at != std::string::npos) line.erase(at, line.find('\n', at) - at);
  return line;
}

// The same over a repair (-r) of a base with a lost message, and of a sound
// data file beside an index out of step: each call from the first look at
// a name for the damaged copies on fails in turn, once, lastingly and after
// taking effect. Whatever the run says, no message the damaged pair held
// is lost and no state needs a person: the damaged pair stands as it was,
// or the repaired pair stands beside copies of it, or the next runs with
// -r end with the repaired pair; the copies kept aside hold the damaged
// files byte for byte.
TEST_F(PackFaultsTest, EachOperationOfARepairFailsInTurn) {
  options.repair = true;
  // No purge: a repair applies none, and the run that finishes one packs
  // by the limits.
  auto run_raw = [this] { return EngineTest::run_raw(at("area.sqd")); };
  std::map<std::string, int> classes;
  int rows = 0;
  for (const bool index_only : {false, true}) {
    SCOPED_TRACE(index_only ? "an index out of step" : "a lost message");
    b::Base damaged = make_base(b::IndexShape::full, 0);
    if (index_only) {
      damaged.poke_index_u32(3 * kSqIdxSize, 7);
    } else {
      damaged.orphan(7);
    }
    const std::string old_data(damaged.data_bytes().begin(), damaged.data_bytes().end());
    const std::string old_index(damaged.index_bytes().begin(), damaged.index_bytes().end());
    // Every file of the folder but the base's pair.
    auto others = [&] {
      std::vector<std::string> names;
      for (const std::string& name : velmora::testing::list_dir(dir.path())) {
        if (name != "area.sqd" && name != "area.sqi") names.push_back(name);
      }
      return names;
    };
    auto clean_folder = [&] {
      for (const std::string& name : others()) (void)::remove(at(name).c_str());
      put_files(damaged);
    };
    // Whether a copy kept aside holds `bytes`.
    auto copied = [&](const std::string& stem, const std::string& bytes) {
      for (const std::string& name : others()) {
        if (name.starts_with(stem + ".damaged") && read_file(at(name)) == bytes) return true;
      }
      return false;
    };

    for (const bool writer_waits : {false, true}) {
      SCOPED_TRACE(writer_waits ? "writer waits" : "nobody waits");
      auto script = [&] {
        if (writer_waits) host.script_lease_waiter(".sqd", LeaseWaiter::writer);
      };
      clean_folder();
      host.clear_faults();
      script();
      host.set_recording(true);
      host.log.clear();
      const Outcome clean = run_raw();
      host.set_recording(false);
      ASSERT_EQ(clean.outcome, BaseOutcome::repaired) << clean.console;
      const std::string repaired_data = data();
      const std::string repaired_index = index();
      ASSERT_TRUE(copied("area.sqd", old_data) && copied("area.sqi", old_index));

      // The calls from the first look for a copy's name on.
      std::vector<Call> calls;
      std::map<HostOp, int> seen;
      bool repairing = false;
      for (const HostCall& call : host.log) {
        const int nth = ++seen[call.op];
        if (call.path.find(".damaged") != std::string::npos) repairing = true;
        if (!repairing || call.op == HostOp::close || call.op == HostOp::lease_waiter) continue;
        calls.push_back(Call{call.op, nth, file_of(call.path), call.bytes, call.offset});
      }
      ASSERT_GT(calls.size(), 20u);

      for (const Call& c : calls) {
        struct Variant {
          const char* name;
          int kind;  // 0 once, 1 lasting, 2 after taking effect
        };
        for (const Variant v : {Variant{"error", 0}, Variant{"lasting error", 1},
                                Variant{"took effect, then error", 2}}) {
          SCOPED_TRACE(describe(c) + " " + v.name);
          clean_folder();
          host.clear_faults();
          script();
          if (v.kind == 0) host.fail(c.op, c.nth, HostStatus::error);
          if (v.kind == 1) host.fail_from(c.op, c.nth, HostStatus::error);
          if (v.kind == 2) host.fail_after_effect(c.op, c.nth, HostStatus::error);
          const Outcome o = run_raw();
          host.clear_faults();
          ++rows;
          const bool left_old = data() == old_data && index() == old_index;
          const bool left_repaired = data() == repaired_data && index() == repaired_index;
          const std::string said = ending(o.console);
          const bool finishes = said == kRenameLeftText || said == kFlushLeftText;
          EXPECT_TRUE(left_old || left_repaired || finishes) << o.console;
          if (!left_old) {
            EXPECT_TRUE(copied("area.sqd", old_data) && copied("area.sqi", old_index));
          }
          EXPECT_EQ(o.console.find("needs a person"), std::string::npos) << o.console;
          if (o.outcome == BaseOutcome::repaired) {
            EXPECT_EQ(without_copies(o.console), clean.console);
            EXPECT_TRUE(left_repaired);
            ++classes["repaired"];
          } else {
            ++classes[std::string(left_old ? "broken, base as it was: " : "broken, not as it was: ") +
                      said];
          }
          // The next runs end with the repaired pair, however this one ended.
          for (int again = 0; again < 2 && !(data() == repaired_data && index() == repaired_index);
               ++again) {
            script();
            const Outcome next = run_raw();
            EXPECT_EQ(next.console.find("needs a person"), std::string::npos) << next.console;
          }
          EXPECT_TRUE(data() == repaired_data && index() == repaired_index) << o.console;
          EXPECT_TRUE(copied("area.sqd", old_data) && copied("area.sqi", old_index));
          EXPECT_FALSE(file_exists(at("area.DqS")) || file_exists(at("area.IqS")));
        }
      }
    }
  }
  std::printf("repair fault rows: %d\n", rows);
  for (const auto& [name, n] : classes) std::printf("  %4d  %s", n, name.c_str());
  std::printf("\n");
}

}  // namespace
}  // namespace velmora::enginetest
