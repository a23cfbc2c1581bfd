/*
 * Reserves uniquely named files beside a reference path, or in a run's work directory, and keeps
 * the list by which they are cleaned up. A name is built from a clock value that rises within the
 * process, then claimed on disk by creating the file, which settles races with other processes.
 * The collection records each reserved path with its file identity, so that a later release can
 * tell its own empty file from a replacement. Its public methods take the mutex and the private
 * helpers expect it held.
 */
#include "media/export/temporary_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/files.h"

namespace veltrane::media::exporting {

namespace {

// Siblings of one reference differ only in this value, so no two calls of this
// process may get the same one, even inside one clock tick.
std::int64_t next_clock_value(const SiblingClock& clock) {
  // One counter serves every clock passed in, so reservations made with different clocks cannot
  // collide in this process either.
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = clock();
  std::int64_t previous = last.load();
  std::int64_t value = 0;
  do {
    // Takes the clock when it has moved on, else the next free integer: with last at 100, a clock
    // of 90 gives 101 and a clock of 250 gives 250. When another thread stores first, the failed
    // exchange reloads `previous` and the value is worked out again.
    value = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, value));
  return value;
}

// Names passed over before giving up: each one is a file that exists already.
constexpr int max_reservation_attempts = 1000;

}  // namespace

std::int64_t system_sibling_clock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::filesystem::path temporary_sibling(const std::filesystem::path& reference, const std::string& label,
                                        std::uint64_t index, const std::string& extension, const SiblingClock& clock) {
  std::string suffix = "-" + label;
  if (index != 0) {
    suffix += '-';
    suffix += std::to_string(index);
  }
  if (!extension.empty()) {
    suffix += extension;
  } else if (reference.has_extension()) {
    suffix += reference.extension().string();
  } else {
    suffix += ".mkv";
  }
  // Named after the stem; a long stem is shortened to keep the name within the limit.
  const std::filesystem::path stem = reference.parent_path() / reference.stem();
  // Each attempt draws a new clock value and so tries a new name. An existing file costs one
  // attempt, while any other failure ends the search at once with an empty path.
  for (int attempt = 0; attempt < max_reservation_attempts; ++attempt) {
    std::filesystem::path sibling =
        platform::bounded_sibling(stem, {}, ".veltrane-" + std::to_string(next_clock_value(clock)) + suffix);
    // 0666 before the umask: a sibling may become the user's output.
    switch (platform::reserve_new_file(sibling, 0666)) {
      case platform::NewFile::created:
        return sibling;
      case platform::NewFile::exists:
        continue;
      case platform::NewFile::failed:
        return {};
    }
  }
  return {};
}

bool promote_validated_output(const std::filesystem::path& staged, const std::filesystem::path& destination) {
  return platform::replace_file(staged, destination);
}

void remove_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

CollectedTemporaries::~CollectedTemporaries() {
  const std::lock_guard lock(mutex_);
  // Removal errors are ignored here. The body runs before the members are destroyed, so the files
  // go before the work directory object does.
  for (const auto& path : paths_) remove_file(path);
}

void CollectedTemporaries::keep_in_work_directory(const std::filesystem::path& output,
                                                  const std::filesystem::path& source) {
  const std::lock_guard lock(mutex_);
  work_.emplace(output, source);
}

std::filesystem::path CollectedTemporaries::place(const std::filesystem::path& reference) {
  const std::lock_guard lock(mutex_);
  return placed(reference);
}

std::filesystem::path CollectedTemporaries::placed(const std::filesystem::path& reference) {
  // Does not lock, because `reserve` and `place` call it while holding the mutex, which is not
  // recursive.
  return work_ ? work_->place(reference) : reference;
}

std::filesystem::path CollectedTemporaries::reserve(const std::filesystem::path& reference, const std::string& label,
                                                    std::uint64_t index, const std::string& extension) {
  const std::lock_guard lock(mutex_);
  const std::filesystem::path beside = placed(reference);
  // Cleared first so that a nonzero value afterwards comes from this reservation; 0 with an empty
  // path is reported as every name having been taken.
  errno = 0;
  std::filesystem::path sibling = temporary_sibling(beside, label, index, extension, clock_);
  // The failed open's errno, which nothing after it in the reservation sets.
  const int failure = errno;
  reservation_failure_.clear();
  if (sibling.empty()) {
    reservation_failure_ = "no work file could be made in " + beside.parent_path().string() + ": " +
                           (failure != 0 ? std::system_category().message(failure)
                                         : std::string("every name tried was taken"));
  } else {
    paths_.push_back(sibling);
    // Pushed in step with `paths_`: entry i of both vectors describes the same file, and every
    // removal must keep them aligned.
    reserved_.push_back(platform::file_identity(sibling));
  }
  return sibling;
}

bool release_reserved_sibling(const std::filesystem::path& path, const std::optional<platform::FileIdentity>& reserved) {
  // Only the very file reserved, still empty, is ours to remove.
  std::error_code error;
  const auto now = platform::file_identity(path);
  const auto size = std::filesystem::file_size(path, error);
  // Device and inode are compared together because inode numbers repeat across file systems. A
  // missing identity or a failed size query counts as not ours.
  if (!now || !reserved || now->device != reserved->device || now->inode != reserved->inode || error || size != 0) {
    return false;
  }
  return std::filesystem::remove(path, error) && !error;
}

bool CollectedTemporaries::release_reservation(const std::filesystem::path& path) {
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i] != path) continue;
    // Recorded before the removal is tried and whatever its outcome, since `forget_if_released`
    // asks whether a release was requested, not whether it succeeded.
    released_.push_back(path);
    return release_reserved_sibling(path, reserved_[i]);
  }
  return false;
}

platform::ReleaseReservation CollectedTemporaries::release_for(const std::filesystem::path& path) {
  // The callback holds a pointer to this collection and its own copy of the path, so the
  // collection must outlive it.
  return [this, path] { return release_reservation(path); };
}

void CollectedTemporaries::forget_if_released(const std::filesystem::path& path) {
  const std::lock_guard lock(mutex_);
  if (std::find(released_.begin(), released_.end(), path) != released_.end()) forget_listed(path);
}

void CollectedTemporaries::forget(const std::filesystem::path& path) {
  const std::lock_guard lock(mutex_);
  forget_listed(path);
}

void CollectedTemporaries::forget_listed(const std::filesystem::path& path) {
  // The release mark goes along with the listing, so the same path listed again later starts
  // without one.
  std::erase(released_, path);
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i] != path) continue;
    paths_.erase(paths_.begin() + static_cast<std::ptrdiff_t>(i));
    reserved_.erase(reserved_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void CollectedTemporaries::remove_temporaries() {
  const std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> kept;
  std::vector<std::optional<platform::FileIdentity>> kept_identities;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    std::error_code error;
    std::filesystem::remove(paths_[i], error);
    // Removing a file that is already missing sets no error, so its entry is dropped too. Entries
    // whose removal failed stay listed with their identities and are tried again by the next call
    // or the destructor.
    if (error) {
      kept.push_back(paths_[i]);
      kept_identities.push_back(reserved_[i]);
    }
  }
  paths_ = std::move(kept);
  reserved_ = std::move(kept_identities);
}

}  // namespace veltrane::media::exporting
