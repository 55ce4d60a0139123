#include "text/base_names.h"

#include <cstring>

namespace velmora {

void data_file_spellings(const char* name, size_t stem_length, char* first, char* second) {
  const bool has_ending = std::strlen(name) == stem_length + kExtensionLength;
  // The name as given comes first: with its ending it is the name a
  // directory search found or a sysop typed; without one, the exact name
  // with ".SqD" is tried before the usual ending. The two differ only in
  // the case of their ending.
  char* const as_given = has_ending ? first : second;
  char* const exact = has_ending ? second : first;
  std::memcpy(as_given, name, stem_length);
  std::memcpy(as_given + stem_length, has_ending ? name + stem_length : kDataExtensionHint,
              kExtensionLength + 1);
  std::memcpy(exact, name, stem_length);
  std::memcpy(exact + stem_length, kDataExtension, kExtensionLength + 1);
}

}  // namespace velmora
