/*
 * Checks an edit project's rules and writes the project as one line of JSON. The two paths are
 * independent: to_json never calls valid, so a caller that wants only sound projects written must
 * check first. Writing goes through one string that the helpers append to in turn, with segment
 * and export members taken from the functions shared with the journal. Since the text is built by
 * hand, the order of the appends is the order of the keys.
 */
#include "project/project.h"

#include <array>
#include <cmath>
#include <unordered_set>

#include "core/json_text.h"
#include "project/json_members.h"

namespace veltrane::project {

namespace {

// The array size must equal the number of words: a larger one would leave empty words at the end,
// and an empty codec name would then be accepted.
constexpr std::array<std::string_view, 7> project_codec_words = {"source", "aac",  "ac3",      "mp2",
                                                                  "pcm",    "opus", "pcm_s16le"};

// Writing null keeps an absent value apart from 0, which is a real stream index or frame number.
void append_optional_unsigned(std::string& json, const std::optional<std::uint64_t>& value) {
  if (value) {
    core::append_json_unsigned(json, *value);
  } else {
    json += "null";
  }
}

void append_source(std::string& json, const ProjectSource& source) {
  core::append_string_member(json, '{', "source_uuid", source.source_uuid);
  // Paths keep their text: on Linux a backslash is part of a file name.
  core::append_string_member(json, ',', "canonical_path", source.canonical_path);
  // No audio stream is null: no index a stream could have stands for it.
  core::append_key(json, ',', "audio_stream");
  append_optional_unsigned(json, known_audio_stream(source.audio_stream));
  core::append_integer_member(json, ',', "audio_time_base_num", source.audio_time_base_num);
  core::append_integer_member(json, ',', "audio_time_base_den", source.audio_time_base_den);
  core::append_integer_member(json, ',', "audio_sample_rate", source.audio_sample_rate);
  core::append_integer_member(json, ',', "audio_channels", source.audio_channels);
  core::append_key(json, ',', "selected_streams");
  core::append_array(json, source.selected_streams, core::append_json_unsigned);
  json += '}';
}

void append_segment(std::string& json, const KeptSegment& segment) {
  append_segment_members(json, '{', segment);
  json += '}';
}

void append_export(std::string& json, const ExportEvidence& evidence) {
  append_export_members(json, '{', evidence);
  json += '}';
}

// Sums the raw string bytes for the reservation in to_json. It is only an estimate, since escaping
// can lengthen a string; a low sum costs a reallocation, not a wrong text.
std::size_t strings_size(const Project& project) {
  std::size_t size = project.journal_path.size() + project.audio_validation_status.size() +
                     project.audio_output_codec.size() + project.output_profile_id.size();
  for (const ProjectSource& source : project.sources) size += source.source_uuid.size() + source.canonical_path.size();
  for (const KeptSegment& segment : project.segments) size += segment.source_uuid.size();
  for (const ExportEvidence& evidence : project.exports) {
    size += evidence.source_uuid.size() + evidence.output_uuid.size() + evidence.status.size();
  }
  return size;
}

}  // namespace

bool valid_project_audio_adjustment(double gain_db, std::string_view codec) {
  // Both bounds are themselves allowed, so -60.0 and 24.0 pass while 24.1 fails. The finite test
  // is needed for NaN, which would slip through both comparisons.
  if (!std::isfinite(gain_db) || gain_db < -60.0 || gain_db > 24.0) return false;
  for (std::string_view word : project_codec_words) {
    if (codec == word) return true;
  }
  return false;
}

bool Project::valid() const {
  if (!valid_project_audio_adjustment(audio_gain_db, audio_output_codec)) return false;
  // The set holds views of the uuids inside sources, so nothing is copied, and sources must stay
  // unchanged while it is in use.
  std::unordered_set<std::string_view> identities;
  identities.reserve(sources.size());
  for (const ProjectSource& source : sources) {
    // Several sources may lack a uuid without counting as duplicates, but no segment can then
    // refer to them.
    if (source.source_uuid.empty()) continue;
    if (!identities.insert(source.source_uuid).second) return false;
  }
  for (const KeptSegment& segment : segments) {
    // This needs the complete set, so the loop over the sources has to finish first.
    if (segment.source_uuid.empty() || !identities.contains(segment.source_uuid)) return false;
    // The end is exclusive: first 10 with end 11 keeps one frame, while 10 with 10 keeps none and
    // is refused.
    if (segment.first_display_frame >= segment.end_display_frame_exclusive) return false;
  }
  return true;
}

std::string Project::to_json() const {
  std::string json;
  // Fixed text per element plus the strings, so the one buffer rarely grows.
  json.reserve(400 + strings_size(*this) + 200 * sources.size() + 110 * segments.size() + 110 * exports.size() +
               21 * chapter_markers.size());
  // The opening brace is written together with the first member, so each later key can start with
  // a comma.
  json += "{\"schema\":\"project-v1\"";
  core::append_key(json, ',', "sources");
  core::append_array(json, sources, append_source);
  core::append_key(json, ',', "segments");
  core::append_array(json, segments, append_segment);
  core::append_key(json, ',', "exports");
  core::append_array(json, exports, append_export);
  core::append_key(json, ',', "chapter_markers");
  // The 21 bytes reserved for each marker cover the 20 digits of the largest 64-bit number and a
  // comma.
  core::append_array(json, chapter_markers, core::append_json_unsigned);
  core::append_key(json, ',', "scene_mode");
  core::append_json_bool(json, scene_mode);
  core::append_integer_member(json, ',', "audio_offset_ms", audio_offset_ms);
  core::append_string_member(json, ',', "journal_path", journal_path);
  core::append_string_member(json, ',', "audio_validation_status", audio_validation_status);
  core::append_key(json, ',', "audio_adjustment_enabled");
  core::append_json_bool(json, audio_adjustment_enabled);
  core::append_key(json, ',', "audio_gain_db");
  json += core::json_number(audio_gain_db);
  core::append_string_member(json, ',', "audio_output_codec", audio_output_codec);
  core::append_key(json, ',', "selection_start");
  append_optional_unsigned(json, selection_start);
  core::append_key(json, ',', "selection_end");
  append_optional_unsigned(json, selection_end);
  core::append_string_member(json, ',', "output_profile_id", output_profile_id);
  json += '}';
  return json;
}

}  // namespace veltrane::project
