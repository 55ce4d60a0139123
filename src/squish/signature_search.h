// Finding frame signatures in a buffer of file bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// Returns the first position s in [from, end) at which the four bytes of
// the frame signature begin, or `end` when there is none. The bytes up to
// end + 3 must be readable.
size_t find_signature(const uint8_t* bytes, size_t from, size_t end);

}  // namespace velmora
