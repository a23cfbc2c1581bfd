#pragma once
// Where the edit export writes. Every intermediate and the final container are
// siblings of a reference path (the destination, or a workspace's local
// output), named so that they sort beside it and are recognisable as this
// engine's, and reserved on disk when named so that no other call, in this
// process or another, can take the same name. Only a validated result is moved
// onto the destination. Internal to the edit export.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/workspace/run_work_directory.h"
#include "platform/files.h"

namespace veltrane::media::exporting {

// The clock of sibling names: nanoseconds since 1970-01-01 00:00:00 UTC.
using SiblingClock = std::function<std::int64_t()>;

// The system clock.
std::int64_t system_sibling_clock();

// Reserves a new, empty sibling of `reference`: stem + ".veltrane-" + clock +
// "-" + label, then "-" + index when index is not 0, then `extension` (else the
// reference's extension, else ".mkv"), in the reference's folder. The clock is
// the system time in nanoseconds, raised above every value this process handed
// out before; a name that exists already is passed over for the next value.
// Writers open the reserved file. Empty when no name could be reserved (a
// missing or unwritable folder).
std::filesystem::path temporary_sibling(const std::filesystem::path& reference, const std::string& label,
                                        std::uint64_t index = 0, const std::string& extension = "",
                                        const SiblingClock& clock = system_sibling_clock);

// Moves the validated `staged` file onto `destination` in one step: the
// destination holds its old content until the new one replaces it. False, with
// both files as they were, when the move fails or the destination is not a
// regular file. No backup of the old destination is made.
bool promote_validated_output(const std::filesystem::path& staged, const std::filesystem::path& destination);

// Frees the name of a sibling reserved as an empty file whose identity right
// after the reservation was `reserved`, for a writer that takes only a free
// name: removes it while it is still that very file and empty (true), leaves
// anything else alone (false).
bool release_reserved_sibling(const std::filesystem::path& path, const std::optional<platform::FileIdentity>& reserved);

// Removes one file; every error is ignored.
void remove_file(const std::filesystem::path& path);

// The siblings one export run made for intermediate use, in the order they were
// made. They are removed by `remove_temporaries` on every exit path, and by the
// destructor for whatever is still listed, so an early return or an exception
// never leaves intermediates beside a destination. Only files this run created
// are ever listed. Ranges rendered side by side reserve, release and forget
// from their own threads: every member below is guarded.
class CollectedTemporaries {
 public:
  explicit CollectedTemporaries(SiblingClock clock = system_sibling_clock) : clock_(std::move(clock)) {}
  CollectedTemporaries(const CollectedTemporaries&) = delete;
  CollectedTemporaries& operator=(const CollectedTemporaries&) = delete;
  ~CollectedTemporaries();

  // Makes every later reservation in the run's registered work directory
  // beside `output` instead of beside the reference itself, so that a killed
  // run's intermediates go with the next sweep (core::RunWorkDirectory).
  void keep_in_work_directory(const std::filesystem::path& output, const std::filesystem::path& source);
  // Where a temporary of `reference` is named: the same name inside the work
  // directory when there is one, else `reference` itself.
  std::filesystem::path place(const std::filesystem::path& reference);

  // `temporary_sibling` with the same arguments (the reference placed as
  // above), listed when it was reserved.
  std::filesystem::path reserve(const std::filesystem::path& reference, const std::string& label,
                                std::uint64_t index = 0, const std::string& extension = "");

  std::vector<std::filesystem::path> paths() const {
    const std::lock_guard lock(mutex_);
    return paths_;
  }
  // Why the last reservation failed, in a sentence naming the folder and the
  // system's words ("No space left on device"); empty after one that did not.
  std::string reservation_failure() const {
    const std::lock_guard lock(mutex_);
    return reservation_failure_;
  }
  // Frees a listed reservation for a writer that refuses an existing output:
  // removes the name when it is still the empty file this run reserved (true),
  // leaves anything else alone (false).
  bool release_reservation(const std::filesystem::path& path);
  // `release_reservation` of `path` as the release a writer calls right before
  // it takes the name (platform::ReleaseReservation).
  platform::ReleaseReservation release_for(const std::filesystem::path& path);
  // Drops `path` from the list without removing it: someone else's file now
  // stands there.
  void forget(const std::filesystem::path& path);
  // After a writer failed: a name whose release was asked for is free or
  // someone else's, so it leaves the list; a name never released stays.
  void forget_if_released(const std::filesystem::path& path);

  // Removes every listed file; missing files and failures are ignored. A path
  // that is gone afterwards leaves the list, so a later file of another run
  // that happens to take the name is never touched.
  void remove_temporaries();

  // Forgets every listed path without removing anything (after a successful run).
  void clear() {
    const std::lock_guard lock(mutex_);
    paths_.clear();
    reserved_.clear();
    released_.clear();
  }

 private:
  // `forget` with the guard held.
  void forget_listed(const std::filesystem::path& path);
  // `place` with the guard held.
  std::filesystem::path placed(const std::filesystem::path& reference);

  SiblingClock clock_;
  mutable std::mutex mutex_;
  // Declared first of the files' state: removed after every listed file.
  std::optional<workspace::RunWorkDirectory> work_;
  std::vector<std::filesystem::path> paths_;
  // The identity each listed name had right after it was reserved.
  std::vector<std::optional<platform::FileIdentity>> reserved_;
  // Listed names whose release was asked for.
  std::vector<std::filesystem::path> released_;
  std::string reservation_failure_;
};

}  // namespace veltrane::media::exporting
