/*
 * Converts navigation records to and from one flat JSON object. The writer leaves out absent
 * optional members, and the reader takes members in any order but refuses the whole text on an
 * unknown name, a repeated member or a broken rule between members. Both sides share the schema
 * string and the member names, so a member added to the writer must be added to the reader as
 * well, or new records will no longer load. The frame count is not a field of the record: it is
 * derived on writing and checked on reading.
 */
#include "media/index/navigation_record.h"

#include <cmath>

#include "core/json_reader.h"
#include "core/json_text.h"
#include "core/report_members.h"
#include "media/index/frame_pts_payload.h"

namespace veltrane::media::index {
namespace {

// Written by to_json and required by read_navigation_record; changing it makes records written
// earlier unreadable.
constexpr std::string_view schema = "worker-navigation-v1";

// Members of the record that are absent are left out.
void append_integer(std::string& out, std::string_view name, const std::optional<std::int64_t>& value) {
  if (value) core::append_integer_member(out, name, *value);
}

void append_string(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (value) core::append_string_member(out, name, *value);
}

}  // namespace

// The text starts with a comma and has no braces, so it can only be spliced in after an existing
// member of an open object. All four members are written together, which the reader insists on.
std::string to_json_fragment(const NavigationSampleDiagnostics& sample) {
  std::string out = ",\"sample_software_seconds\":";
  out += core::json_number(sample.software_seconds);
  out += ",\"sample_hardware_seconds\":";
  out += core::json_number(sample.hardware_seconds);
  out += ",\"sample_timing\":\"after-warmup\",\"sample_metadata_match\":";
  core::append_json_bool(out, sample.metadata_match);
  return out;
}

std::string to_json(const NavigationRecord& record) {
  std::string out;
  // A size estimate that avoids repeated growth, not a limit: 1000 frames with 10 keyframes
  // reserve 512 + 12000 + 80 = 12592 bytes, and longer text still fits by growing.
  out.reserve(512 + record.frame_pts.size() * 12 + record.keyframes.size() * 8);
  out += "{\"schema\":\"";
  out += schema;
  out += '"';
  append_string(out, "source_uuid", record.source_uuid);
  append_integer(out, "time_base_num", record.time_base_num);
  append_integer(out, "time_base_den", record.time_base_den);
  append_integer(out, "frame_rate_num", record.frame_rate_num);
  append_integer(out, "frame_rate_den", record.frame_rate_den);
  // Taken from the list itself, so the two cannot disagree when written; the reader uses the
  // number to detect a list of the wrong length.
  core::append_key(out, "frame_count");
  core::append_json_unsigned(out, record.frame_pts.size());
  // Written only when true, since the reader refuses an explicit false. The metadata byte count
  // goes out only in this branch, so a record without the flag loses it when saved.
  if (record.navigation_only) {
    out += ",\"navigation_only\":true";
    append_string(out, "timing_source", record.timing_source);
    if (record.metadata_bytes_read) {
      core::append_key(out, "metadata_bytes_read");
      core::append_json_unsigned(out, *record.metadata_bytes_read);
    }
  }
  core::append_key(out, "keyframes");
  append_json_list(out, record.keyframes);
  core::append_key(out, "frame_pts");
  append_json_list(out, record.frame_pts);
  append_string(out, "frame_types", record.frame_types);
  // An empty list is still written, because no corrupt frames and no knowledge of corrupt frames
  // are different answers for damage_from_navigation.
  if (record.corrupt_frames) {
    core::append_key(out, "corrupt_frames");
    append_json_list(out, *record.corrupt_frames);
  }
  append_integer(out, "video_stream", record.video_stream);
  append_string(out, "codec", record.codec);
  append_string(out, "index_decoder", record.index_decoder);
  append_string(out, "index_backend", record.index_backend);
  if (record.hardware_active) {
    core::append_key(out, "hardware_active");
    core::append_json_bool(out, *record.hardware_active);
  }
  append_integer(out, "av1_packet_proof", record.av1_packet_proof);
  // The counterpart of the branch above: the timing source appears in one of two places, never in
  // both, as the reader would refuse a second one.
  if (!record.navigation_only) append_string(out, "timing_source", record.timing_source);
  append_integer(out, "navigation_revision", record.navigation_revision);
  append_string(out, "index_selection", record.index_selection);
  if (record.sample) out += to_json_fragment(*record.sample);
  out += '}';
  return out;
}

// Accepts a record whole or not at all. Members are collected first, and the rules that involve
// several of them are checked after the object has ended, because their order in the text is free.
std::optional<NavigationRecord> read_navigation_record(std::string_view text) {
  core::JsonReader reader(text);
  NavigationRecord record;
  bool schema_seen = false;
  // These members are plain values in the record, or have no field there, so they wait in
  // optionals that can tell an absent member from a zero or an empty list.
  std::optional<std::uint64_t> frame_count;
  std::optional<bool> navigation_only;
  std::optional<std::vector<std::uint64_t>> keyframes;
  std::optional<std::vector<std::int64_t>> frame_pts;
  std::optional<double> software_seconds;
  std::optional<double> hardware_seconds;
  std::optional<std::string> sample_timing;
  std::optional<bool> metadata_match;
  const auto integer = [&] { return reader.integer(); };
  const auto string = [&] { return reader.string(); };
  // A null becomes NaN rather than an empty optional, which would count as a failed read. The time
  // is then present but not a number, and the check for a complete sample below still holds.
  const auto seconds = [&]() -> std::optional<double> {
    // json_number writes a value that is not finite as null.
    if (reader.null()) return std::nan("");
    return reader.number();
  };
  const bool read = reader.object([&](std::string_view name) {
    // The schema is compared rather than stored, so its repetition is tracked with a flag instead
    // of read_member_once.
    if (name == "schema") {
      if (schema_seen) return false;
      schema_seen = true;
      return reader.string() == schema;
    }
    if (name == "source_uuid") return core::read_member_once(record.source_uuid, string);
    if (name == "time_base_num") return core::read_member_once(record.time_base_num, integer);
    if (name == "time_base_den") return core::read_member_once(record.time_base_den, integer);
    if (name == "frame_rate_num") return core::read_member_once(record.frame_rate_num, integer);
    if (name == "frame_rate_den") return core::read_member_once(record.frame_rate_den, integer);
    if (name == "frame_count") return core::read_member_once(frame_count, [&] { return reader.unsigned_integer(); });
    if (name == "navigation_only") return core::read_member_once(navigation_only, [&] { return reader.boolean(); });
    if (name == "metadata_bytes_read")
      return core::read_member_once(record.metadata_bytes_read, [&] { return reader.unsigned_integer(); });
    if (name == "timing_source") return core::read_member_once(record.timing_source, string);
    if (name == "keyframes") {
      // The return type is spelled out because the two returns differ: nullopt for a list that
      // cannot be read, the vector otherwise. The same holds for the other two lists.
      return core::read_member_once(keyframes, [&]() -> std::optional<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> values;
        if (!read_json_list(reader, values)) return std::nullopt;
        return values;
      });
    }
    if (name == "frame_pts") {
      return core::read_member_once(frame_pts, [&]() -> std::optional<std::vector<std::int64_t>> {
        std::vector<std::int64_t> values;
        if (!read_json_list(reader, values)) return std::nullopt;
        return values;
      });
    }
    if (name == "frame_types") return core::read_member_once(record.frame_types, string);
    if (name == "corrupt_frames") {
      return core::read_member_once(record.corrupt_frames, [&]() -> std::optional<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> values;
        if (!read_json_list(reader, values)) return std::nullopt;
        return values;
      });
    }
    if (name == "video_stream") return core::read_member_once(record.video_stream, integer);
    if (name == "codec") return core::read_member_once(record.codec, string);
    if (name == "index_decoder") return core::read_member_once(record.index_decoder, string);
    if (name == "index_backend") return core::read_member_once(record.index_backend, string);
    if (name == "hardware_active") return core::read_member_once(record.hardware_active, [&] { return reader.boolean(); });
    if (name == "av1_packet_proof") return core::read_member_once(record.av1_packet_proof, integer);
    if (name == "navigation_revision") return core::read_member_once(record.navigation_revision, integer);
    if (name == "index_selection") return core::read_member_once(record.index_selection, string);
    if (name == "sample_software_seconds") return core::read_member_once(software_seconds, seconds);
    if (name == "sample_hardware_seconds") return core::read_member_once(hardware_seconds, seconds);
    if (name == "sample_timing") return core::read_member_once(sample_timing, string);
    if (name == "sample_metadata_match") return core::read_member_once(metadata_match, [&] { return reader.boolean(); });
    return false;  // "error", "partial" and anything unknown
  });
  // Text left over after the object is refused, as are records without the schema, frame count,
  // keyframes or timestamps. Other members may be missing, and users of the record test those they
  // need.
  if (!read || !reader.finished() || !schema_seen || !frame_count || !keyframes || !frame_pts) return std::nullopt;
  // Catches a list that does not match its count: 250 announced with 249 timestamps is refused.
  if (frame_pts->size() != *frame_count) return std::nullopt;
  record.navigation_only = navigation_only.value_or(false);
  if (navigation_only && !*navigation_only) return std::nullopt;  // written only as true
  record.keyframes = std::move(*keyframes);
  record.frame_pts = std::move(*frame_pts);
  // The sample is all or nothing. One member is enough to require the other three, and an absent
  // timing text also differs from the expected one, so it fails the same comparison.
  const bool any_sample = software_seconds || hardware_seconds || sample_timing || metadata_match;
  if (any_sample) {
    if (!software_seconds || !hardware_seconds || sample_timing != "after-warmup" || !metadata_match)
      return std::nullopt;
    record.sample = NavigationSampleDiagnostics{*software_seconds, *hardware_seconds, *metadata_match};
  }
  return record;
}

// A separate question from readability: read_navigation_record accepts any revision number, so a
// caller that cares has to ask here. A record without a revision equals neither value and is not
// current.
bool navigation_revision_current(const NavigationRecord& record) {
  return record.navigation_revision == 5 || record.navigation_revision == 6;
}

}  // namespace veltrane::media::index
