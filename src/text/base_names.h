// The names of the files of one base. They differ only in their ending,
// which the tool writes in exactly this case; on disk a base usually has
// the endings in lower case, which is tried first when a name is looked for.
#pragma once

#include <cstddef>

namespace velmora {

inline constexpr char kDataExtension[] = ".SqD";       // the data file
inline constexpr char kIndexExtension[] = ".SqI";      // the index
inline constexpr char kTempExtension[] = ".DqS";       // the packed data file, until it is put in place
inline constexpr char kIndexTempExtension[] = ".IqS";  // the rebuilt index, likewise
// The index rebuilt from the data file and a leftover ".IqS" that a pack
// stopped between its renames left, until it is put in place.
inline constexpr char kMendedIndexTempExtension[] = ".IqR";

inline constexpr char kDataExtensionHint[] = ".sqd";
inline constexpr char kIndexExtensionHint[] = ".sqi";

// All the endings have this many characters.
inline constexpr size_t kExtensionLength = 4;
static_assert(sizeof kDataExtension == kExtensionLength + 1 &&
              sizeof kIndexExtension == kExtensionLength + 1 &&
              sizeof kTempExtension == kExtensionLength + 1 &&
              sizeof kIndexTempExtension == kExtensionLength + 1 &&
              sizeof kMendedIndexTempExtension == kExtensionLength + 1);

// The two spellings under which the data file of the base named `name`
// is looked for first, in this order, when a name is resolved (the run's
// list of names and of a configuration's areas, the log's guard alike): a
// name with a ".sqd" ending in any case (its stem is then `stem_length`
// bytes) as written, then with ".SqD"; a name without one, with ".SqD",
// then with ".sqd". `first` and `second` each need room for stem_length +
// kExtensionLength + 1 bytes.
void data_file_spellings(const char* name, size_t stem_length, char* first, char* second);

}  // namespace velmora
