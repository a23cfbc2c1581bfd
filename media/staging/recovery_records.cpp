/*
 * Keeps fixed-size packet records in an unnamed file behind one memory buffer, which holds either
 * appended records waiting to be written or a block just loaded. Appending writes the buffer out
 * when the next record finds it full; reading and rewriting first flush what is pending, then
 * reuse that buffer block by block. A pass therefore has to end before appending resumes or
 * another pass begins, since they would overwrite each other's records. A record's place in the
 * file is its index times the record size.
 */
#include "media/staging/recovery_records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <type_traits>

#include "platform/files.h"

extern "C" {
#include <libavutil/error.h>
}

namespace veltrane::media::staging::recovery {
namespace {

// Records are written as raw bytes and read back over live objects, which the language allows only
// for trivially copyable types; a string member, for example, would break this.
static_assert(std::is_trivially_copyable_v<PacketInfo>);
constexpr std::size_t record_bytes = sizeof(PacketInfo);

[[noreturn]] void storage_failed() { throw std::runtime_error("Recovery record storage failed"); }
// The file system's cause in errno, of the write or of the file's making.
[[noreturn]] void storage_refused() {
  throw OutputWriteError("Recovery record storage failed", errno != 0 ? AVERROR(errno) : AVERROR(EIO));
}

void write_all(int fd, const char* bytes, std::size_t count, std::uint64_t offset) {
  while (count > 0) {
    const ssize_t written = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so without this an older, unrelated cause would be
    // reported.
    if (written == 0) errno = ENOSPC;
    if (written <= 0) storage_refused();
    bytes += written;
    count -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
}

void read_all(int fd, char* bytes, std::size_t count, std::uint64_t offset) {
  while (count > 0) {
    const ssize_t read = ::pread(fd, bytes, count, static_cast<off_t>(offset));
    if (read < 0 && errno == EINTR) continue;
    // Zero means the file ends before the records that count_ promises, so it fails like a read
    // error.
    if (read <= 0) storage_failed();
    bytes += read;
    count -= static_cast<std::size_t>(read);
    offset += static_cast<std::uint64_t>(read);
  }
}

}  // namespace

PacketRecords::PacketRecords(const std::filesystem::path& folder, std::size_t buffer_bytes)
    : buffer_(std::max<std::size_t>(1, buffer_bytes / record_bytes)) {
  // Cleared so that a stale value is not reported as the cause; storage_refused turns zero into
  // EIO.
  errno = 0;
  fd_ = platform::open_anonymous_file(folder);
  if (fd_ < 0) storage_refused();
}

PacketRecords::~PacketRecords() {
  if (fd_ >= 0) ::close(fd_);
}

void PacketRecords::append(const PacketInfo& record) {
  if (pending_ == buffer_.size()) flush();
  buffer_[pending_++] = record;
  ++count_;
}

void PacketRecords::flush() {
  if (pending_ == 0) return;
  // The pending records are the last ones counted: with count_ 10 and pending_ 3, they go to the
  // file from index 7.
  store(count_ - pending_, pending_);
  pending_ = 0;
}

void PacketRecords::store(std::uint64_t first, std::size_t count) {
  write_all(fd_, reinterpret_cast<const char*>(buffer_.data()), count * record_bytes, first * record_bytes);
}

std::size_t PacketRecords::load(std::uint64_t first) {
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), count_ - first));
  read_all(fd_, reinterpret_cast<char*>(buffer_.data()), count * record_bytes, first * record_bytes);
  return count;
}

void PacketRecords::read(const std::function<void(std::uint64_t, const PacketInfo&)>& visit) {
  Reader reader(*this);
  for (std::uint64_t index = 0; const PacketInfo* record = reader.next(); ++index) visit(index, *record);
}

void PacketRecords::rewrite(const std::function<void(std::uint64_t, PacketInfo&)>& change) {
  flush();
  for (std::uint64_t first = 0; first < count_;) {
    const std::size_t count = load(first);
    for (std::size_t i = 0; i < count; ++i) change(first + i, buffer_[i]);
    // The block has to be stored before the next load overwrites the buffer.
    store(first, count);
    first += count;
  }
}

PacketRecords::Reader::Reader(PacketRecords& records) : records_(records) { records_.flush(); }

// The returned pointer leads into the shared buffer, so it holds only until a later call loads the
// next block.
const PacketInfo* PacketRecords::Reader::next() {
  if (position_ == buffered_) {
    if (index_ >= records_.count_) return nullptr;
    buffered_ = records_.load(index_);
    position_ = 0;
  }
  ++index_;
  return &records_.buffer_[position_++];
}

}  // namespace veltrane::media::staging::recovery
