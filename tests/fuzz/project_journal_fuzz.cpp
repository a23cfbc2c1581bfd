// The fuzz bytes as a project journal given to both readers, then appended
// to. A snapshot read back is valid and survives a round trip through a fresh
// journal; recovery never throws; an append either lands on a line of its own
// that both readers see, or fails and leaves the bytes as they were.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "project/project_journal.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_files.h"

using namespace veltrane;
using namespace veltrane::project;

namespace {

const std::string journal_path = veltrane::fuzz::scratch_path("journal");
const std::string fresh_path = veltrane::fuzz::scratch_path("fresh-journal");

bool recover_without_throwing(project::Project& project) {
  try {
    return project::ProjectJournal::recover(journal_path, project);
  } catch (...) {
    FUZZ_CHECK(!"recover threw");
  }
  return false;
}

project::EditSnapshot marker_snapshot() {
  project::EditSnapshot snapshot;
  snapshot.source_uuid = "fuzz-marker";
  snapshot.frame_count = 7;
  snapshot.cuts = {{1, 3}};
  snapshot.chapters = {6};
  snapshot.audio_gain_db = -0.5;
  return snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove(journal_path, ignored);
    std::filesystem::remove(fresh_path, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrane::fuzz::write_scratch_file(journal_path, data, size);

  if (const std::optional<project::EditSnapshot> latest = project::ProjectJournal::latest_edit_snapshot(journal_path)) {
    std::filesystem::remove(fresh_path);
    FUZZ_CHECK(project::ProjectJournal::append_edit_snapshot(fresh_path, *latest));
    FUZZ_CHECK(project::ProjectJournal::latest_edit_snapshot(fresh_path) == latest);
  }
  project::Project before;
  const bool recovered = recover_without_throwing(before);

  const project::EditSnapshot marker = marker_snapshot();
  if (!project::ProjectJournal::append_edit_snapshot(journal_path, marker)) {
    // Refused only for an unfinished last line this format did not write.
    FUZZ_CHECK(size > 0 && data[size - 1] != '\n');
    FUZZ_CHECK(veltrane::fuzz::read_scratch_file(journal_path) == std::vector<std::uint8_t>(data, data + size));
    return 0;
  }
  FUZZ_CHECK(project::ProjectJournal::append_audio_validation(journal_path, "fuzz-status"));
  FUZZ_CHECK(project::ProjectJournal::latest_edit_snapshot(journal_path) == marker);
  project::Project after;
  const bool recovered_after = recover_without_throwing(after);
  if (recovered) FUZZ_CHECK(recovered_after && after.audio_validation_status == "fuzz-status");
  return 0;
}
