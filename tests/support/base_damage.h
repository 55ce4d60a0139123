// Damage for the tests, done to a base's files where they stand: blocks
// zeroed, random bytes, a cut, index records swapped or changed, frame
// header fields set, free chains broken, two data files joined. Each pokes
// bytes at offsets worked out from the base's own header and links, with
// the little-endian helpers; each returns false when the file cannot be
// read or written or the place it names is not there, and changes nothing
// then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::damage {

// The sizes of the blocks that a disk or a file system loses at once.
inline constexpr uint64_t kSectorSize = 512;
inline constexpr uint64_t kPageSize = 4096;

// The data file and the index of a base given by its path stem.
inline std::string data_path(const std::string& stem) { return stem + ".sqd"; }
inline std::string index_path(const std::string& stem) { return stem + ".sqi"; }

// Zeroes `size` bytes from `at` of the file at `path` (kSectorSize or
// kPageSize for a lost block); the file does not grow.
[[nodiscard]] bool zero_bytes(const std::string& path, uint64_t at, uint64_t size);

// Writes `size` bytes drawn from `seed` from `at`; the file does not grow.
[[nodiscard]] bool write_random(const std::string& path, uint64_t at, uint64_t size,
                                uint64_t seed);

// Cuts the file to `length` bytes (it must not be longer already).
[[nodiscard]] bool cut_file(const std::string& path, uint64_t length);

// Where a base's frames stand, as its links say.
struct Frames {
  std::vector<uint32_t> chain;  // message frames from begin_frame, in chain order
  std::vector<uint32_t> free;   // free frames from free_frame, in chain order
};

// Follows the message chain and the free chain of the base (each at most as
// many links as frames fit in the file, stopping at a link that leaves the
// file, loops or names no signature). False when the header cannot be read.
[[nodiscard]] bool frames_of(const std::string& stem, Frames& frames);

// Swaps index records `i` and `j` (from 0).
[[nodiscard]] bool swap_records(const std::string& stem, uint32_t i, uint32_t j);

// Sets the field at `field` (sqidx::ofs, umsgid or hash) of index record `i`.
[[nodiscard]] bool set_record_u32(const std::string& stem, uint32_t i, size_t field,
                                  uint32_t value);

// Sets the UMSGID of index record `i` to 0.
[[nodiscard]] bool zero_record_umsgid(const std::string& stem, uint32_t i);

// Sets the 32-bit field at `field` (sqhdr::next_frame, msg_length, ...) of
// the frame header at `frame`.
[[nodiscard]] bool set_frame_u32(const std::string& stem, uint32_t frame, size_t field,
                                 uint32_t value);

// Sets msg_length of the message at chain position `position` (from 1).
[[nodiscard]] bool set_msg_length(const std::string& stem, uint32_t position, uint32_t value);

// Sets the header field at `field` (sqbase::...) to a 32-bit value.
[[nodiscard]] bool set_header_u32(const std::string& stem, size_t field, uint32_t value);

// The free chain's link `link`: 0 is the header's free_frame, k the
// next_frame of the k-th free frame (from 1). Each of these sets that link:
// to free frame `to` (from 1; the k-th frame naming itself when `to` is k,
// a loop back otherwise) ...
[[nodiscard]] bool loop_free_chain(const std::string& stem, uint32_t link, uint32_t to);
// ... to an offset past the end of the data file ...
[[nodiscard]] bool free_chain_out_of_file(const std::string& stem, uint32_t link);
// ... to the frame of the message at chain position `position` (from 1).
[[nodiscard]] bool free_chain_to_message(const std::string& stem, uint32_t link,
                                         uint32_t position);

// Appends the bytes of the data file of `second` to the data file of
// `first`, as a copy that joined two files leaves; the second's header and
// frames keep their bytes (their links name offsets of the first part).
// The index of `first` stays as it is.
[[nodiscard]] bool join_data_files(const std::string& first, const std::string& second);

}  // namespace velmora::damage
