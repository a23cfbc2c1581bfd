#include "worker/journal_modes.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "core/json_text.h"
#include "core/source_identity.h"
#include "project/journal_lines.h"
#include "project/json_members.h"
#include "project/project_journal.h"
#include "worker/option_lists.h"
#include "worker/service_output.h"
#include "worker/strict_numbers.h"

namespace veltrane::worker {

namespace {

// Throws on a name the mode does not take or a malformed value.
void read_snapshot_options(const Arguments& args, std::size_t first_pair, core::EditSnapshot& snapshot) {
  for (std::size_t i = first_pair; i + 1 < args.size(); i += 2) {
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    if (name == "--scene-mode") {
      if (value != "1" && value != "0") throw std::invalid_argument("1 or 0 expected");
      snapshot.scene_mode = value == "1";
    } else if (name == "--audio-offset-ms") {
      snapshot.audio_offset_ms = checked_stoll(value);
    } else if (name == "--audio-adjustment-enabled") {
      snapshot.audio_adjustment_enabled = parse_switch(value);
    } else if (name == "--audio-gain-db") {
      snapshot.audio_gain_db = checked_double(value);
    } else if (name == "--audio-output-codec") {
      snapshot.audio_output_codec = value;
    } else {
      throw std::invalid_argument("unknown option");
    }
  }
}

void append_snapshot_line(std::string& line, const core::EditSnapshot& snapshot) {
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

// A line the history lists: one whole flat object recording an export or an
// audio validation (a torn last line would make the history invalid JSON).
bool history_record(const core::JournalLine& line) {
  if (line.over_limit) return false;
  const std::optional<std::string> op = core::json_field(line.text, "op");
  return op == "export_evidence" || op == "audio_validation";
}

}  // namespace

int run_record_edit_snapshot(const Arguments& args) {
  core::EditSnapshot snapshot;
  try {
    snapshot.source_uuid = args[5];
    snapshot.frame_count = checked_stoull(args[7]);
    std::vector<media::FrameRange> cuts;
    append_cut_list(args[9], cuts);
    snapshot.cuts.assign(cuts.begin(), cuts.end());
    append_unsigned_list(args[11], snapshot.streams);
    append_unsigned_list(args[13], snapshot.chapters);
    read_snapshot_options(args, 14, snapshot);
  } catch (const std::exception&) {
    return 2;
  }
  if (!core::valid_project_audio_adjustment(snapshot.audio_gain_db, snapshot.audio_output_codec)) return 2;

  const bool appended = core::ProjectJournal::append_edit_snapshot(args[3], snapshot);
  std::string line = "{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"";
  line += status_word(appended);
  line += "\"}";
  return print_result_line(std::move(line), appended ? 0 : 5);
}

int run_latest_edit_snapshot(const Arguments& args) {
  const std::optional<core::EditSnapshot> snapshot = core::ProjectJournal::latest_edit_snapshot(args[3]);
  if (!snapshot) return print_result_line("{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"NONE\"}", 0);
  std::string line;
  append_snapshot_line(line, *snapshot);
  return print_result_line(std::move(line), 0);
}

int run_record_export(const Arguments& args) {
  const core::SourceIdentity input = core::SourceIdentity::from_file(args[3]);
  const core::SourceIdentity output = core::SourceIdentity::from_file(args[5]);
  const core::ExportEvidence evidence{input.source_uuid, output.source_uuid, checked_stoull(args[7]),
                                      checked_stoull(args[9]), "PASSED"};
  const bool appended = core::ProjectJournal::append_export_evidence(args[11], evidence);

  std::string line = "{\"schema\":\"worker-export-evidence-v1\",\"status\":\"";
  line += status_word(appended);
  line += "\",\"source_uuid\":\"" + input.source_uuid + "\",\"output_uuid\":\"" + output.source_uuid + "\"}";
  return print_result_line(std::move(line), appended ? 0 : 5);
}

int run_export_history(const Arguments& args) {
  std::string line = "{\"schema\":\"worker-export-history-v1\",\"entries\":[";
  bool first = true;
  const core::JournalRead read = core::read_journal_lines(args[3], [&](const core::JournalLine& journal_line) {
    if (!history_record(journal_line)) return true;
    if (!first) line += ',';
    first = false;
    line += journal_line.text;
    return true;
  });
  line += "]}";
  return print_result_line(std::move(line), read == core::JournalRead::end_of_file ? 0 : 5);
}

int run_record_audio_validation(const Arguments& args) {
  const bool appended = core::ProjectJournal::append_audio_validation(args[3], args[5]);
  std::string line = "{\"schema\":\"worker-audio-validation-evidence-v1\",\"status\":\"";
  line += status_word(appended);
  line += "\"}";
  return print_result_line(std::move(line), appended ? 0 : 5);
}

}  // namespace veltrane::worker
