/*
 * Claims a free name for a staged copy and deletes that file again when the object goes. A writer
 * takes one of two paths: publish moves a finished muxer file to a free name, while reserve
 * creates an empty file for the writer to replace, after which adopt_replacement has to run. Both
 * paths set published_ and identity_, the pair the destructor compares with the disk before it
 * unlinks.
 */
#include "media/staging/staging_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "media/foundation/ffmpeg/muxed_output.h"

namespace veltrane::media::staging {
namespace {

// Names tried before a publication gives up: each taken one moves to a later count.
constexpr int kNameAttempts = 64;

}  // namespace

std::filesystem::path staging_file_name(const std::filesystem::path& output, std::string_view label,
                                        std::int64_t count, std::string_view extension) {
  std::string suffix = ".veltrane-";
  suffix += label;
  suffix += '-';
  suffix += std::to_string(count);
  suffix += extension;
  return platform::bounded_sibling(output, {}, suffix);
}

StagingFile::StagingFile(std::filesystem::path output, std::string label, std::string extension, Clock clock,
                         std::filesystem::path source)
    : output_(std::move(output)),
      label_(std::move(label)),
      extension_(std::move(extension)),
      clock_(std::move(clock)),
      work_(output_, std::move(source)) {}

StagingFile::~StagingFile() {
  if (published_.empty()) return;
  // Removed only while the name still holds the file this object published.
  struct stat info {};
  // lstat does not follow a symbolic link, so a link put in place of the file is judged by its own
  // inode and left alone.
  if (::lstat(published_.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_dev) != identity_.device ||
      static_cast<std::uint64_t>(info.st_ino) != identity_.inode) {
    return;
  }
  ::unlink(published_.c_str());
}

// The system clock in its own ticks; two names of one object never share a count.
std::int64_t StagingFile::next_count() {
  std::int64_t count = clock_ ? clock_() : std::chrono::system_clock::now().time_since_epoch().count();
  // A clock that stands still or steps back still moves on: after 500, a reading of 480 becomes
  // 501. At the largest 64-bit value the step is skipped, since adding one would overflow.
  if (last_count_ && count <= *last_count_ && *last_count_ < std::numeric_limits<std::int64_t>::max()) {
    count = *last_count_ + 1;
  }
  last_count_ = count;
  return count;
}

std::filesystem::path StagingFile::next_name() {
  return work_.place(staging_file_name(output_, label_, next_count(), extension_));
}

std::filesystem::path StagingFile::first_name() { return next_name(); }

int StagingFile::publish(ffmpeg::MuxedOutput& muxed) {
  std::filesystem::path published;
  const int status = muxed.publish_first_free(
      [this] { return next_name(); }, kNameAttempts, &published,
      &identity_);
  // Set on success only; while it is empty the destructor removes nothing.
  if (status == 0) published_ = published.string();
  return status;
}

bool StagingFile::reserve() {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::filesystem::path name = next_name();
    const platform::NewFile reserved = platform::reserve_new_file(name, 0644);
    // Only a taken name earns another attempt; any other failure ends the search at once.
    if (reserved == platform::NewFile::exists) continue;
    if (reserved == platform::NewFile::failed) return false;
    const std::optional<platform::FileIdentity> identity = platform::file_identity(name);
    if (!identity) return false;
    published_ = name.string();
    identity_ = *identity;
    return true;
  }
  return false;
}

void StagingFile::adopt_replacement() {
  struct stat info {};
  // A rename over the reservation gives the name another inode. With the old identity kept, the
  // destructor would take the new file for a stranger's and leave it behind.
  if (published_.empty() || ::lstat(published_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  identity_.device = static_cast<std::uint64_t>(info.st_dev);
  identity_.inode = static_cast<std::uint64_t>(info.st_ino);
}

}  // namespace veltrane::media::staging
