#pragma once
// The project journal: an append-only file of one flat JSON object per line
// recording edit snapshots, kept segments, finished exports and audio
// validations, and its two readers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/journal_lines.h"
#include "project/project.h"

namespace veltrane::project {

// The editor's state for one source.
struct EditSnapshot {
  std::string source_uuid;
  std::uint64_t frame_count = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cuts;  // removed [first, end), caller's order
  std::vector<std::uint64_t> streams;
  std::vector<std::uint64_t> chapters;
  bool scene_mode = false;
  std::int64_t audio_offset_ms = 0;
  bool audio_adjustment_enabled = false;
  double audio_gain_db = 0.0;
  std::string audio_output_codec = "source";
  friend bool operator==(const EditSnapshot&, const EditSnapshot&) = default;
};

class ProjectJournal {
 public:
  ProjectJournal() = delete;

  // Each append writes one whole line with one write under an exclusive lock
  // and syncs it. A last line left unfinished by a writer that died is ended
  // (when it is a complete record) or cut off (when it is provably a torn
  // record) first; any other unfinished tail fails the append untouched. True
  // only once the line is on the disk; on false the journal holds no part of
  // the line, and `refusal` receives the sentence naming the journal (or the
  // snapshot's value) and the cause. The path must name a regular file or nothing.
  static bool append_edit_snapshot(const std::filesystem::path& journal, const EditSnapshot& snapshot,
                                   std::string* refusal = nullptr);
  static bool append_add_segment(const std::filesystem::path& journal, const KeptSegment& segment);
  static bool append_export_evidence(const std::filesystem::path& journal, const ExportEvidence& evidence,
                                     std::string* refusal = nullptr);
  static bool append_audio_validation(const std::filesystem::path& journal, std::string_view status,
                                      std::string* refusal = nullptr);

  // The last valid "edit_snapshot" line; every other line is passed over.
  static std::optional<EditSnapshot> latest_edit_snapshot(const std::filesystem::path& journal);

  // Hands `visit` the text of each line an export history lists, in file
  // order: every whole flat record of an export or an audio validation (a torn
  // last line would make the history invalid JSON). The end of the read as
  // read_journal_lines reports it.
  static JournalRead read_history(const std::filesystem::path& journal,
                                  const std::function<void(std::string_view record)>& visit);

  // Replays the segment, export and audio-validation lines onto `project`.
  // False for a malformed record or an unreadable line (an unfinished last
  // line is dropped), else Project::valid of the result.
  static bool recover(const std::filesystem::path& journal, Project& project);
};

}  // namespace veltrane::project
