/*
 * Edits a message base's files in place, at offsets taken either from the caller or from the
 * base's own links. The public functions open the file through a small descriptor owner, check
 * that the target lies inside it, and then write. Those that name a frame by its place in a chain
 * first load the whole data file and walk the links from the header, so each call sees the damage
 * left by earlier ones. No state is kept between calls; a test that damages a chain twice must
 * count positions in the chain as it then stands.
 */
#include "base_damage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "squish/layout.h"

namespace velmora::damage {
namespace {

// A file opened for the damage, closed at the end of its scope.
class File {
 public:
  File(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close the same one twice.
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // A failed fstat counts as size 0, which makes put_u32 refuse to write.
  uint64_t size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // A short read, as at the end of the file, counts as failure.
  bool read(void* buffer, size_t n, uint64_t at) const {
    const ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(at));
    return got >= 0 && static_cast<size_t>(got) == n;
  }
  // Has no bounds check: pwrite past the end would extend the file, so callers that must not grow
  // it compare with size() first.
  bool write(const void* buffer, size_t n, uint64_t at) const {
    const ssize_t put = ::pwrite(fd_, buffer, n, static_cast<off_t>(at));
    return put >= 0 && static_cast<size_t>(put) == n;
  }
  bool read_all(std::vector<uint8_t>& bytes) const {
    bytes.resize(size());
    return read(bytes.data(), bytes.size(), 0);
  }
  bool put_u32(uint64_t at, uint32_t value) const {
    uint8_t bytes[4];
    put_u32le(bytes, value);
    return at + sizeof bytes <= size() && write(bytes, sizeof bytes, at);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Writes `bytes` over the file from `at`, which must lie inside it.
bool overwrite(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes) {
  const File file(path, O_RDWR);
  return file.is_open() && at + bytes.size() <= file.size() &&
         file.write(bytes.data(), bytes.size(), at);
}

// A small generator (splitmix64) for the random bytes.
uint64_t next_random(uint64_t& state) {
  // The state advances by reference on each call, so one seed gives the same sequence every time.
  uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// The frames the chain starting at `at` reaches in `data`.
std::vector<uint32_t> follow(const std::vector<uint8_t>& data, uint32_t at) {
  std::vector<uint32_t> frames;
  std::set<uint32_t> seen;
  const size_t most = data.size() / kSqHdrFieldsSize;
  // The order of the tests matters: the bounds check, done in 64 bits so that a large offset can't
  // wrap, comes before the signature is read from `data`. A link that fails any test ends the walk
  // and is not listed; a repeated offset is caught by `seen`.
  while (at != 0 && uint64_t{at} + kSqHdrFieldsSize <= data.size() && frames.size() < most &&
         seen.insert(at).second && get_u32le(data.data() + at + sqhdr::id) == kSqHdrId) {
    frames.push_back(at);
    at = get_u32le(data.data() + at + sqhdr::next_frame);
  }
  return frames;
}

// Where link `link` of the free chain stands in the data file.
bool free_link_offset(const std::string& stem, uint32_t link, uint64_t& at) {
  if (link == 0) {
    at = sqbase::free_frame;
    return true;
  }
  Frames frames;
  // Link k is stored in the k-th free frame, so it exists only if the walk reached that frame:
  // with two free frames, links 0 to 2 are accepted and 3 is refused.
  if (!frames_of(stem, frames) || link > frames.free.size()) return false;
  at = uint64_t{frames.free[link - 1]} + sqhdr::next_frame;
  return true;
}

bool set_data_u32(const std::string& stem, uint64_t at, uint32_t value) {
  const File file(data_path(stem), O_RDWR);
  return file.is_open() && file.put_u32(at, value);
}

}  // namespace

bool zero_bytes(const std::string& path, uint64_t at, uint64_t size) {
  return overwrite(path, at, std::vector<uint8_t>(size, 0));
}

bool write_random(const std::string& path, uint64_t at, uint64_t size, uint64_t seed) {
  std::vector<uint8_t> bytes(size);
  uint64_t state = seed;
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(next_random(state));
  return overwrite(path, at, bytes);
}

bool cut_file(const std::string& path, uint64_t length) {
  const File file(path, O_RDWR);
  // ftruncate would lengthen a shorter file with zeros, hence the size check.
  return file.is_open() && length <= file.size() &&
         ::ftruncate(file.fd(), static_cast<off_t>(length)) == 0;
}

bool frames_of(const std::string& stem, Frames& frames) {
  const File file(data_path(stem), O_RDONLY);
  std::vector<uint8_t> data;
  // The header must be complete before its two link fields are read; a base with no frames still
  // succeeds, with empty lists.
  if (!file.is_open() || !file.read_all(data) || data.size() < kSqBaseSize) return false;
  frames.chain = follow(data, get_u32le(data.data() + sqbase::begin_frame));
  frames.free = follow(data, get_u32le(data.data() + sqbase::free_frame));
  return true;
}

bool swap_records(const std::string& stem, uint32_t i, uint32_t j) {
  const File file(index_path(stem), O_RDWR);
  uint8_t a[kSqIdxSize];
  uint8_t b[kSqIdxSize];
  const uint64_t at_i = uint64_t{i} * kSqIdxSize;
  const uint64_t at_j = uint64_t{j} * kSqIdxSize;
  // Both records are read before either is written, so an index past the end fails with the file
  // untouched.
  return file.is_open() && file.read(a, sizeof a, at_i) && file.read(b, sizeof b, at_j) &&
         file.write(b, sizeof b, at_i) && file.write(a, sizeof a, at_j);
}

bool set_record_u32(const std::string& stem, uint32_t i, size_t field, uint32_t value) {
  const File file(index_path(stem), O_RDWR);
  return file.is_open() && field + 4 <= kSqIdxSize &&
         file.put_u32(uint64_t{i} * kSqIdxSize + field, value);
}

bool zero_record_umsgid(const std::string& stem, uint32_t i) {
  return set_record_u32(stem, i, sqidx::umsgid, 0);
}

bool set_frame_u32(const std::string& stem, uint32_t frame, size_t field, uint32_t value) {
  return field + 4 <= kSqHdrFieldsSize && set_data_u32(stem, uint64_t{frame} + field, value);
}

bool set_msg_length(const std::string& stem, uint32_t position, uint32_t value) {
  Frames frames;
  return frames_of(stem, frames) && position >= 1 && position <= frames.chain.size() &&
         set_frame_u32(stem, frames.chain[position - 1], sqhdr::msg_length, value);
}

bool set_header_u32(const std::string& stem, size_t field, uint32_t value) {
  return field + 4 <= kSqBaseSize && set_data_u32(stem, field, value);
}

bool loop_free_chain(const std::string& stem, uint32_t link, uint32_t to) {
  Frames frames;
  uint64_t at = 0;
  // With three free frames, link 3 set to frame 1 gives the cycle 1, 2, 3, 1, while link 2 set to
  // frame 2 makes that frame name itself.
  return frames_of(stem, frames) && to >= 1 && to <= frames.free.size() &&
         free_link_offset(stem, link, at) && set_data_u32(stem, at, frames.free[to - 1]);
}

bool free_chain_out_of_file(const std::string& stem, uint32_t link) {
  uint64_t at = 0;
  struct stat st {};
  if (!free_link_offset(stem, link, at) || ::stat(data_path(stem).c_str(), &st) != 0) {
    return false;
  }
  return set_data_u32(stem, at, static_cast<uint32_t>(st.st_size) + kSqHdrFieldsSize);
}

bool free_chain_to_message(const std::string& stem, uint32_t link, uint32_t position) {
  Frames frames;
  uint64_t at = 0;
  return frames_of(stem, frames) && position >= 1 && position <= frames.chain.size() &&
         free_link_offset(stem, link, at) && set_data_u32(stem, at, frames.chain[position - 1]);
}

bool join_data_files(const std::string& first, const std::string& second) {
  const File from(data_path(second), O_RDONLY);
  const File to(data_path(first), O_RDWR);
  std::vector<uint8_t> bytes;
  // The second file is held in memory before the write, which starts at the first file's current
  // end and so extends it.
  return from.is_open() && to.is_open() && from.read_all(bytes) &&
         to.write(bytes.data(), bytes.size(), to.size());
}

}  // namespace velmora::damage
