// The message API's stand-in (the built api_writer) started beside the
// tool, and what the kernel shows of the opens that a lease holds back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "message_base.h"
#include "reliability_helpers.h"

#ifndef VELMORA_API_WRITER
#define VELMORA_API_WRITER "api_writer"
#endif

namespace velmora::api {

// What the writer says when it has appended a message, and when it stopped.
inline std::string written_text(unsigned messages) {
  return "1 messages written, base now has " + std::to_string(messages) + "\n";
}
inline const std::string kInvalid = "invalid or corrupted file\n";
inline const std::string kInUse = "resource in use\n";

// To names for the hash of the index records: bytes of 0x80 and above
// (UTF-8 and Latin-1), one in capitals, one longer than the field.
inline const std::vector<std::string> kToNames = {
    "Willem Dudek", "J\xC3\xB6rg M\xC3\xBC" "ller", "\xC4\xD6\xDC \xE4\xF6\xFC", "ALL",
    "Maximiliane Wolkenstein-Oberhausen-Rodenkirchen"};

// api_writer started with `args`; it runs in `dir`.
inline testing::Child start(const std::vector<std::string>& args, const std::string& dir = "/") {
  testing::ChildSetup setup;
  setup.directory = dir;
  return testing::start_child(VELMORA_API_WRITER, args, setup);
}

inline testing::RunResult run(const std::vector<std::string>& args, const std::string& dir = "/") {
  return testing::finish_child(start(args, dir));
}

// Appends a message with the body `text` to <base>.sqd and <base>.sqi, the
// data file opened first (or the index, with `index_first`).
inline testing::Child start_append(const std::string& base, const std::string& text,
                                       bool index_first = false) {
  if (index_first) return start({"append", "--index-first", base, text});
  return start({"append", base, text});
}

// Whether the API reaches a message with the body `text` through the index.
inline bool found(const std::string& base, const std::string& text) {
  return run({"find", base, text}).exit_code == 0;
}

// What the writer prints when it has killed message `number`, leaving `held`.
inline std::string killed_text(unsigned number, unsigned held) {
  return "message " + std::to_string(number) + " killed, base now has " + std::to_string(held) +
         "\n";
}

// What `read` prints of the messages the API reads from <base> now: a line
// each and the summary.
inline std::string read_text(const std::string& base) {
  std::vector<ReadMessage> messages;
  (void)read_messages(base, &messages);
  std::string out;
  unsigned unreadable = 0;
  for (const ReadMessage& m : messages) {
    out += read_line(m);
    if (m.status != Status::ok) ++unreadable;
  }
  const std::string count = std::to_string(messages.size());
  return out + (unreadable == 0 ? count + " messages read\n"
                                : count + " messages, " + std::to_string(unreadable) +
                                      " unreadable\n");
}

// What stays of each message of <base> through a pack or a repair, in the
// order the API reads them (identity() in message_base.h): compare a base
// before and after to see every message back exactly.
inline std::vector<std::string> identities(const std::string& base) {
  std::vector<ReadMessage> messages;
  (void)read_messages(base, &messages);
  std::vector<std::string> out;
  for (const ReadMessage& m : messages) out.push_back(identity(m));
  return out;
}

// The body of a message the writer appended (behind its 238-byte header).
inline std::string appended_text(const std::string& message) {
  return message.size() < kXmsgWrittenSize ? "" : message.substr(kXmsgWrittenSize);
}

// The opens that another process's lease holds back right now, as
// /proc/locks lists the lease's waiters ("-> LEASE  BREAKER  WRITE <pid>
// ..."): the process and the kind of open ("READ" or "WRITE") of each.
inline std::vector<std::pair<pid_t, std::string>> held_back_opens() {
  std::vector<std::pair<pid_t, std::string>> opens;
  std::ifstream locks("/proc/locks");
  std::string row;
  while (std::getline(locks, row)) {
    std::istringstream fields(row);
    std::string number, arrow, kind, state, type;
    long pid = 0;
    fields >> number >> arrow >> kind >> state >> type >> pid;
    if (arrow == "->" && kind == "LEASE" && state == "BREAKER") opens.push_back({pid_t(pid), type});
  }
  return opens;
}

// The kind of open that a lease holds back for process `pid` right now; ""
// when none is.
inline std::string held_back(pid_t pid) {
  for (const auto& [holder, type] : held_back_opens()) {
    if (holder == pid) return type;
  }
  return "";
}

// Waits until an open of process `pid` is held back by a lease; the kind,
// or "" when that did not happen within `limit`.
inline std::string wait_held_back(pid_t pid,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string kind = held_back(pid);
    if (!kind.empty() || std::chrono::steady_clock::now() >= deadline) return kind;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace velmora::api
