// The console text of bases whose lines wait: held, byte for byte, in room
// taken once, and written out up to a mark when the lines may be shown.
#pragma once

#include <cstddef>

#include "host/host.h"

namespace velmora {

class HeldText {
 public:
  // The room the text may take, and how many bytes that is.
  void place(char* room, size_t size) {
    text_ = room;
    size_ = size;
  }

  // Holds `n` bytes of `text`; false when they do not fit (nothing is held
  // then).
  bool hold(const char* text, size_t n);

  // The bytes held so far: a mark to write up to.
  size_t mark() const { return used_; }

  // Writes the held bytes from the last write up to `mark` to the console.
  void write_up_to(Host& host, size_t mark);

  // Writes what is left and empties the room.
  void write_rest(Host& host);

 private:
  char* text_ = nullptr;
  size_t size_ = 0;
  size_t used_ = 0;
  size_t written_ = 0;
};

}  // namespace velmora
