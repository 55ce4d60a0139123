/*
 * Appends text at used_ and writes it out from written_; only write_rest frees room.
 */
#include "squish/held_text.h"

#include <cstring>

namespace velmora {

bool HeldText::hold(const char* text, size_t n) {
  // Subtracting avoids the wrap that used_ + n could have.
  if (n > size_ - used_) return false;
  std::memcpy(text_ + used_, text, n);
  used_ += n;
  return true;
}

void HeldText::write_up_to(Host& host, size_t mark) {
  host.write_console(text_ + written_, mark - written_);
  written_ = mark;
}

void HeldText::write_rest(Host& host) {
  host.write_console(text_ + written_, used_ - written_);
  // Marks taken earlier are void from here.
  used_ = 0;
  written_ = 0;
}

}  // namespace velmora
