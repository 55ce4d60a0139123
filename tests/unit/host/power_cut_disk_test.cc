// The power-cut model that the crash tests rely on: after a cut, a name
// stands only if its directory was flushed since it was made (or under the
// model that keeps names), and a file holds only what it held at its last
// flush (or under the model that keeps contents, what was written last).
// A model that kept too much would let a missing flush pass unseen.
#include "power_cut.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/posix_host.h"
#include "child_process.h"
#include "temp_dir.h"
#include "temp_dir.h"

namespace velmora {
namespace {

using Image = std::map<std::string, std::string>;  // name -> contents

// What a few calls in the directory `dir` do, through the host.
class Calls {
 public:
  Calls(Host& host, std::string dir) : host_(host), dir_(std::move(dir)) {}

  int create(const std::string& name) { return open(name, FileCreate::create_new); }
  int open(const std::string& name, FileCreate create = FileCreate::existing) {
    int handle = -1;
    EXPECT_EQ(host_.open_file(path(name).c_str(), FileAccess::read_write, create,
                              FileKind::regular, &handle),
              HostStatus::ok)
        << name;
    return handle;
  }
  void write(int handle, const std::string& text) {
    size_t put = 0;
    EXPECT_EQ(host_.write_at(handle, text.data(), text.size(), 0, &put), HostStatus::ok);
  }
  void cut(int handle) { EXPECT_EQ(host_.set_length(handle, 0), HostStatus::ok); }
  void sync(int handle) { EXPECT_EQ(host_.sync(handle), HostStatus::ok); }
  void sync_directory() { EXPECT_EQ(host_.sync_directory(path("x").c_str()), HostStatus::ok); }
  void rename(const std::string& from, const std::string& to) {
    EXPECT_EQ(host_.rename(path(from).c_str(), path(to).c_str()), HostStatus::ok);
  }
  void remove(const std::string& name) {
    EXPECT_EQ(host_.remove(path(name).c_str()), HostStatus::ok);
  }
  void close(int handle) { host_.close(handle); }

 private:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  Host& host_;
  std::string dir_;
};

struct Case {
  const char* name;
  std::function<void(Calls&)> run;  // starts from "old" holding "old bytes"
  Image strict, data_survives, names_survive;
};

const Image kOld{{"old", "old bytes"}};

std::vector<Case> cases() {
  return {
      {"a new file flushed, its directory not",
       [](Calls& c) {
         int h = c.create("new");
         c.write(h, "new bytes");
         c.sync(h);
         c.close(h);
       },
       kOld, kOld, {{"new", "new bytes"}, {"old", "old bytes"}}},
      {"a new file in a flushed directory, the file not flushed",
       [](Calls& c) {
         int h = c.create("new");
         c.write(h, "new bytes");
         c.sync_directory();
         c.close(h);
       },
       {{"new", ""}, {"old", "old bytes"}},
       {{"new", "new bytes"}, {"old", "old bytes"}},
       {{"new", ""}, {"old", "old bytes"}}},
      {"writes after the last flush of a file",
       [](Calls& c) {
         int h = c.open("old");
         c.write(h, "mid bytes");
         c.sync(h);
         c.write(h, "end bytes");
         c.close(h);
       },
       {{"old", "mid bytes"}}, {{"old", "end bytes"}}, {{"old", "mid bytes"}}},
      {"a cut that was not flushed",
       [](Calls& c) {
         int h = c.open("old");
         c.cut(h);
         c.close(h);
       },
       kOld, {{"old", ""}}, kOld},
      {"a flushed file renamed over another, the directory not flushed",
       [](Calls& c) {
         int h = c.create("new");
         c.write(h, "new bytes");
         c.sync(h);
         c.rename("new", "old");
         c.close(h);
       },
       kOld, kOld, {{"old", "new bytes"}}},
      {"a renamed file that was never flushed",
       [](Calls& c) {
         int h = c.create("new");
         c.write(h, "new bytes");
         c.rename("new", "old");
         c.close(h);
       },
       kOld, kOld, {{"old", ""}}},
      {"the old file, renamed over and written through its handle after",
       [](Calls& c) {
         int old = c.open("old");
         int h = c.create("new");
         c.sync(h);
         c.rename("new", "old");
         c.cut(old);
         c.close(old);
         c.close(h);
       },
       kOld, {{"old", ""}}, {{"old", ""}}},
      {"a removal and a new file made under the same name, flushed",
       // The new file may take the old one's inode number: it is still a
       // different file, and the old one's name and bytes stand on the disk.
       [](Calls& c) {
         c.remove("old");
         int h = c.create("old");
         c.write(h, "new bytes");
         c.sync(h);
         c.close(h);
       },
       kOld, kOld, {{"old", "new bytes"}}},
      {"everything flushed",
       [](Calls& c) {
         int h = c.create("new");
         c.write(h, "new bytes");
         c.sync(h);
         c.remove("old");
         c.sync_directory();
         c.close(h);
       },
       {{"new", "new bytes"}}, {{"new", "new bytes"}}, {{"new", "new bytes"}}},
  };
}

Image image_in(const std::string& dir) {
  Image files;
  for (const std::string& name : testing::list_dir(dir)) {
    files[name] = testing::read_file(dir + "/" + name);
  }
  return files;
}

TEST(PowerCutDisk, KeepsOnlyWhatWasFlushedUnderEachModel) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    scratch.directory("live");
    scratch.file("live/old", "old bytes");
    PosixHost real;
    FaultHost host(real);
    PowerCutDisk disk((scratch / "live"));
    host.observe([&disk](const HostCall& call) {
      if (call.done) disk.note(call);
    });
    Calls calls(host, (scratch / "live"));
    c.run(calls);
    const std::pair<Durability, const Image*> expected[] = {
        {Durability::strict, &c.strict},
        {Durability::data_survives, &c.data_survives},
        {Durability::names_survive, &c.names_survive},
    };
    for (const auto& [model, image] : expected) {
      const std::string out = scratch / ("image-" + std::to_string(int(model)));
      scratch.directory(out.substr(scratch.path().size() + 1));
      ASSERT_TRUE(disk.materialise(model, out));
      EXPECT_EQ(image_in(out), *image) << durability_name(model);
    }
    EXPECT_EQ(host.open_handles(), 0u);
  }
}

}  // namespace
}  // namespace velmora
