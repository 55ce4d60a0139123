// A stand-in for the message API that Linux tossers and readers use, for the
// tests that need it in a process of its own: beside the tool, held back by
// its lease, kept out by its lock. message_base.h says how it reaches a base
// and how it behaves.
//
//   api_writer append [--index-first] [--create] [--to <name>] [--read]
//                     [--count <n>] [--control <text>] [--body-file <path>]
//                     <base> [<text>]
//       appends one message whose text is <text>, or the raw bytes of the
//       file at <path> (or <n> of them, under one lock); prints "<n>
//       messages written, base now has N\n" (exit 0), or what stopped it
//       (exit 1): "resource in use\n" when the lock stays taken for about 5
//       seconds, "invalid or corrupted file\n" for a header, a last frame or
//       a free chain that does not hold up. --index-first opens the index
//       before the data file, as some tossers do; --create makes the base
//       when its data file is missing. Each message is addressed to <name>
//       ("All" by default), marked read with --read, and begins with the
//       control information <text> (none by default).
//   api_writer crash [--to <name>] [--read] [--count <n>] [--control <text>]
//                    [--body-file <path>] <base> [<text>]
//       appends as append does, under the lock with the index buffered,
//       prints "<n> messages written, index not written\n" and dies by
//       SIGKILL before it writes the index.
//   api_writer kill <base> <n>
//   api_writer kill --uid <base> <umsgid>
//       kills message <n> (from 1), or the one the search by UMSGID finds:
//       "message N killed, base now has M\n" (exit 0), "not found\n" or why
//       not (exit 1).
//   api_writer find <base> <text>
//       looks through the messages as the index lists them for one whose
//       text is <text>: "found message N\n" (exit 0) or "not found\n" (1).
//   api_writer find-uid <base> <umsgid>
//       the API's search by UMSGID: "found message N\n" (exit 0) or "not
//       found\n" (1).
//   api_writer read <base>
//       reads every message, one line each (read_line in message_base.h),
//       then "N messages read\n" (exit 0), or "N messages, K unreadable\n"
//       (exit 1).
//
// <base> is the path without its ending; the files are <base>.sqd and
// <base>.sqi. A file that cannot be opened prints "can't open <path>:
// <reason>\n" (exit 1); a wrong command line, the usage (exit 2).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "message_base.h"

namespace velmora::api {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// What a failed operation prints; its exit code.
int report(Status status, const std::string& base) {
  if (status == Status::cant_open_data || status == Status::cant_open_index) {
    const std::string path = base + (status == Status::cant_open_data ? ".sqd" : ".sqi");
    std::printf("can't open %s: %s\n", path.c_str(), std::strerror(errno));
  } else {
    std::fputs(status_text(status), stdout);
  }
  return kFailed;
}

bool read_raw(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[65536];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  return got == 0;
}

bool parse_number(const char* text, uint32_t& value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The command line of append and crash.
struct WriteCall {
  std::string base;
  NewMessage message;
  WriteOptions options;
  uint32_t count = 1;
};

bool parse_write(int argc, char** argv, bool crash, WriteCall& call) {
  int i = 2;
  std::string body_file;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--index-first" && !crash) {
      call.options.index_first = true;
    } else if (option == "--create" && !crash) {
      call.options.create = true;
    } else if (option == "--read") {
      call.message.read = true;
    } else if (option == "--to" && has_value) {
      call.message.to = argv[++i];
    } else if (option == "--count" && has_value) {
      if (!parse_number(argv[++i], call.count)) return false;
    } else if (option == "--control" && has_value) {
      call.message.control = argv[++i];
    } else if (option == "--body-file" && has_value) {
      body_file = argv[++i];
    } else {
      return false;
    }
  }
  if (body_file.empty()) {
    if (argc - i != 2) return false;
    call.message.text = argv[i + 1];
  } else if (argc - i != 1 || !read_raw(body_file, call.message.text)) {
    return false;
  }
  call.base = argv[i];
  return true;
}

int append(const WriteCall& call) {
  uint32_t held = 0;
  const Status status = append_message(call.base, call.message, call.count, call.options, &held);
  if (status != Status::ok) return report(status, call.base);
  std::printf("%u messages written, base now has %u\n", call.count, held);
  return kDone;
}

int crash(const WriteCall& call) {
  const Status status = crash_while_appending(
      call.base, std::vector<NewMessage>(call.count, call.message));
  if (status != Status::ok) return report(status, call.base);
  std::printf("%u messages written, index not written\n", call.count);
  std::fflush(stdout);
  std::raise(SIGKILL);
  return kFailed;
}

int kill_command(const std::string& base, uint32_t which, bool by_umsgid) {
  uint32_t held = 0;
  uint32_t number = which;
  Status status = Status::ok;
  if (by_umsgid) {
    status = find_umsgid(base, which, &number);
    if (status == Status::ok) status = kill_message(base, number, &held);
  } else {
    status = kill_message(base, which, &held);
  }
  if (status != Status::ok) return report(status, base);
  std::printf("message %u killed, base now has %u\n", number, held);
  return kDone;
}

int found_command(const std::string& base, Status status, uint32_t number) {
  if (status != Status::ok) return report(status, base);
  std::printf("found message %u\n", number);
  return kDone;
}

int read_command(const std::string& base) {
  std::vector<ReadMessage> messages;
  const Status status = read_messages(base, &messages);
  if (status != Status::ok && messages.empty()) return report(status, base);
  uint32_t unreadable = 0;
  for (const ReadMessage& m : messages) {
    std::fputs(read_line(m).c_str(), stdout);
    if (m.status != Status::ok) ++unreadable;
  }
  const auto count = static_cast<unsigned>(messages.size());
  if (unreadable == 0) {
    std::printf("%u messages read\n", count);
    return kDone;
  }
  std::printf("%u messages, %u unreadable\n", count, unreadable);
  return kFailed;
}

int usage() {
  std::fputs(
      "usage: api_writer append [--index-first] [--create] [--to <name>] [--read] [--count <n>]\n"
      "                         [--control <text>] [--body-file <path>] <base> [<text>]\n"
      "       api_writer crash [--to <name>] [--read] [--count <n>] [--control <text>]\n"
      "                        [--body-file <path>] <base> [<text>]\n"
      "       api_writer kill [--uid] <base> <n>\n"
      "       api_writer find <base> <text>\n"
      "       api_writer find-uid <base> <umsgid>\n"
      "       api_writer read <base>\n",
      stderr);
  return kUsage;
}

}  // namespace
}  // namespace velmora::api

int main(int argc, char** argv) {
  using namespace velmora::api;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "append" || command == "crash") {
    WriteCall call;
    if (!parse_write(argc, argv, command == "crash", call)) return usage();
    return command == "append" ? append(call) : crash(call);
  }
  uint32_t value = 0;
  if (command == "kill" && argc == 4 && parse_number(argv[3], value)) {
    return kill_command(argv[2], value, false);
  }
  if (command == "kill" && argc == 5 && std::strcmp(argv[2], "--uid") == 0 &&
      parse_number(argv[4], value)) {
    return kill_command(argv[3], value, true);
  }
  uint32_t number = 0;
  if (command == "find" && argc == 4) {
    const Status status = find_text(argv[2], argv[3], &number);
    return found_command(argv[2], status, number);
  }
  if (command == "find-uid" && argc == 4 && parse_number(argv[3], value)) {
    const Status status = find_umsgid(argv[2], value, &number);
    return found_command(argv[2], status, number);
  }
  if (command == "read" && argc == 3) return read_command(argv[2]);
  return usage();
}
