#include "worker/journal_modes.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/report_members.h"
#include "core/source_identity.h"
#include "media/index/frame_count_check.h"
#include "media/index/source_session.h"
#include "project/frame_range_check.h"
#include "project/journal_lines.h"
#include "project/json_members.h"
#include "project/project_journal.h"
#include "worker/option_lists.h"
#include "worker/mode_output.h"
#include "core/strict_numbers.h"

namespace veltrane::worker {

namespace {

// The identity of a file an evidence line records. A name that is no regular
// file ends the mode with the identity's own words followed by which file it
// is and why: an output not yet written must not read as a bad source.
void refuse_irregular(const std::string& path, std::string_view role) {
  const std::string fault = core::regular_file_fault(path);
  if (!fault.empty()) {
    throw std::runtime_error("source is not a regular file: " + std::string(role) + " " + path + " " + fault);
  }
}

core::SourceIdentity recorded_identity(const std::string& path, std::string_view role) {
  refuse_irregular(path, role);
  return core::SourceIdentity::from_file(path);
}

// The same through the session that holds the file.
core::SourceIdentity recorded_identity(const media::index::SourceSession& session, std::string_view role) {
  refuse_irregular(session.path.string(), role);
  return media::index::session_identity(session);
}

// Throws on a name the mode does not take or a malformed value.
void read_snapshot_options(const std::vector<ModeOptions::Pair>& pairs, std::size_t first_pair,
                           project::EditSnapshot& snapshot) {
  for (std::size_t i = first_pair; i < pairs.size(); ++i) {
    const std::string& name = pairs[i].name;
    const std::string& value = pairs[i].value;
    if (name == "--scene-mode") {
      if (value != "1" && value != "0") throw std::invalid_argument("1 or 0 expected");
      snapshot.scene_mode = value == "1";
    } else if (name == "--audio-offset-ms") {
      snapshot.audio_offset_ms = core::checked_stoll(value);
    } else if (name == "--audio-adjustment-enabled") {
      snapshot.audio_adjustment_enabled = parse_switch(value);
    } else if (name == "--audio-gain-db") {
      snapshot.audio_gain_db = core::checked_double(value);
    } else if (name == "--audio-output-codec") {
      snapshot.audio_output_codec = value;
    } else {
      throw std::invalid_argument("unknown option");
    }
  }
}

void append_snapshot_line(std::string& line, const project::EditSnapshot& snapshot) {
  line += "{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"PASSED\"";
  core::append_string_member(line, ',', "source_uuid", snapshot.source_uuid);
  core::append_unsigned_member(line, ',', "frame_count", snapshot.frame_count);
  core::append_key(line, ',', "cuts");
  core::append_array(line, snapshot.cuts, [](std::string& json, const auto& cut) {
    core::append_unsigned_member(json, '{', "first", cut.first);
    core::append_unsigned_member(json, ',', "end", cut.second);
    json += '}';
  });
  core::append_key(line, ',', "selected_streams");
  core::append_array(line, snapshot.streams, core::append_json_unsigned);
  core::append_key(line, ',', "chapter_markers");
  core::append_array(line, snapshot.chapters, core::append_json_unsigned);
  core::append_key(line, ',', "scene_mode");
  core::append_json_bool(line, snapshot.scene_mode);
  core::append_integer_member(line, ',', "audio_offset_ms", snapshot.audio_offset_ms);
  core::append_key(line, ',', "audio_adjustment_enabled");
  core::append_json_bool(line, snapshot.audio_adjustment_enabled);
  core::append_key(line, ',', "audio_gain_db");
  line += core::json_number(snapshot.audio_gain_db);
  core::append_string_member(line, ',', "audio_output_codec", snapshot.audio_output_codec);
  line += '}';
}

}  // namespace

int run_record_edit_snapshot(const ModeOptions& options) {
  project::EditSnapshot snapshot;
  std::vector<media::exporting::FrameRange> cuts;
  try {
    snapshot.source_uuid = options.text("--source-uuid");
    snapshot.frame_count = options.count("--frame-count");
    append_cut_list(options.text("--cuts"), cuts);
    snapshot.cuts.assign(cuts.begin(), cuts.end());
    append_unsigned_list(options.text("--streams"), snapshot.streams);
    append_unsigned_list(options.text("--chapters"), snapshot.chapters);
    // The six fixed pairs come first; the optional ones follow in any order.
    read_snapshot_options(options.pairs(), 6, snapshot);
  } catch (const std::exception&) {
    return 2;
  }
  // A cut that removes nothing is refused with its sentence, as the exports
  // refuse it, before the journal grows by a snapshot no export would take.
  refuse_empty_cuts(cuts);
  if (!project::valid_project_audio_adjustment(snapshot.audio_gain_db, snapshot.audio_output_codec)) return 2;

  std::string refusal;
  const bool appended = project::ProjectJournal::append_edit_snapshot(options.text("--journal"), snapshot, &refusal);
  std::string line = "{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"";
  line += status_word(appended);
  line += '"';
  if (!appended) core::append_string_member(line, ',', "reason", refusal);
  line += '}';
  return print_mode_text(line, appended);
}

int run_latest_edit_snapshot(const ModeOptions& options) {
  const std::optional<project::EditSnapshot> snapshot =
      project::ProjectJournal::latest_edit_snapshot(options.text("--journal"));
  if (!snapshot) return print_mode_text("{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"NONE\"}", true);
  std::string line;
  append_snapshot_line(line, *snapshot);
  return print_mode_text(line, true);
}

int run_record_export(const ModeOptions& options) {
  // Held from before the input's identity is read to the append: the uuid and
  // the frame count the evidence is checked against are of one file.
  const media::index::SourceSession session = media::index::open_source_session(options.path("--input"));
  const core::SourceIdentity input = recorded_identity(session, "input");
  const core::SourceIdentity output = recorded_identity(options.text("--output"), "output");
  const project::ExportEvidence evidence{input.source_uuid, output.source_uuid, options.count("--first-frame"),
                                         options.count("--end-frame"), "PASSED"};
  // Evidence of frames the input does not hold would record an export that could not have been made.
  const std::optional<std::string> outside = project::frame_range_refusal(
      "The frame range", evidence.first_frame, evidence.end_frame, media::index::session_frame_count(session));
  const auto refused = [](std::string_view reason) {
    return print_mode_text(R"({"schema":"worker-export-evidence-v1","status":"FAILED","reason":)" +
                               core::json_quote(reason) + '}',
                           false);
  };
  if (!media::index::source_unchanged(session)) return refused(media::index::source_change_reason(session));
  if (outside) return refused(*outside);
  // The journal never lands on the media it records.
  const std::filesystem::path journal = options.text("--journal");
  std::string refusal;
  bool appended = false;
  if (core::same_file_path(journal, options.text("--input")) ||
      core::same_file_path(journal, options.text("--output"))) {
    refusal = "journal " + journal.string() + " is a file the evidence records";
  } else {
    appended = project::ProjectJournal::append_export_evidence(journal, evidence, &refusal);
  }

  std::string line = "{\"schema\":\"worker-export-evidence-v1\",\"status\":\"";
  line += status_word(appended);
  line += "\",\"source_uuid\":\"" + input.source_uuid + "\",\"output_uuid\":\"" + output.source_uuid + '"';
  if (!appended) core::append_string_member(line, ',', "reason", refusal);
  line += '}';
  return print_mode_text(line, appended);
}

int run_export_history(const ModeOptions& options) {
  std::string line = "{\"schema\":\"worker-export-history-v1\",\"entries\":[";
  bool first = true;
  const project::JournalRead read =
      project::ProjectJournal::read_history(options.text("--journal"), [&](std::string_view record) {
        if (!first) line += ',';
        first = false;
        line += record;
      });
  line += "]}";
  return print_mode_text(line, read == project::JournalRead::end_of_file);
}

int run_record_audio_validation(const ModeOptions& options) {
  std::string refusal;
  const bool appended =
      project::ProjectJournal::append_audio_validation(options.text("--journal"), options.text("--status"), &refusal);
  std::string line = "{\"schema\":\"worker-audio-validation-evidence-v1\",\"status\":\"";
  line += status_word(appended);
  line += '"';
  if (!appended) core::append_string_member(line, ',', "reason", refusal);
  line += '}';
  return print_mode_text(line, appended);
}

}  // namespace veltrane::worker
