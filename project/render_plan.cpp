/*
 * Turns a valid project into a flat list of packet-copy operations and writes that list as JSON or
 * as numbered text. from_project works from the project's sources and segments alone; to_json and
 * explain_text then read the finished plan without changing it. The audio decision is made once,
 * in from_project, and travels as strings inside the operations, so both outputs show the same
 * policy and reason.
 */
#include "project/render_plan.h"

#include <unordered_map>

#include "core/json_text.h"
#include "project/json_members.h"

namespace veltrane::project {

namespace {

constexpr std::string_view copy_audio_policy = "copy-complete-source-audio-packets";
constexpr std::string_view blocked_audio_policy = "blocked-missing-audio-metadata";

// Writes one element for append_array. The first member is led by the opening brace and the later
// ones by a comma, so `kind` has to stay first; the closing brace is added by hand.
void append_operation(std::string& json, const RenderOperation& operation) {
  core::append_string_member(json, '{', "kind", operation.kind);
  core::append_string_member(json, ',', "source_uuid", operation.source_uuid);
  core::append_unsigned_member(json, ',', "video_stream", operation.video_stream);
  core::append_key(json, ',', "audio_stream");
  // An operation without a known audio stream still gets the key, with null in place of a number,
  // so a reader finds the same members in each operation.
  if (const std::optional<std::uint64_t> stream = known_audio_stream(operation.audio_stream)) {
    core::append_json_unsigned(json, *stream);
  } else {
    json += "null";
  }
  core::append_unsigned_member(json, ',', "first_frame", operation.first_frame);
  core::append_unsigned_member(json, ',', "end_frame", operation.end_frame);
  core::append_string_member(json, ',', "reason", operation.reason);
  core::append_string_member(json, ',', "audio_policy", operation.audio_policy);
  core::append_string_member(json, ',', "stream_type", operation.stream_type);
  core::append_integer_member(json, ',', "audio_time_base_num", operation.audio_time_base_num);
  core::append_integer_member(json, ',', "audio_time_base_den", operation.audio_time_base_den);
  json += '}';
}

}  // namespace

// Segment i, counted from 0, yields operations 2i (video) and 2i + 1 (audio), so three segments
// give six operations even when their audio is blocked. The validity check must come first: the
// source lookup below relies on it.
RenderPlan RenderPlan::from_project(const Project& project) {
  RenderPlan plan;
  if (!project.valid()) return plan;
  std::unordered_map<std::string_view, const ProjectSource*> sources;
  sources.reserve(project.sources.size());
  for (const ProjectSource& source : project.sources) {
    // Sources are listed in project order, including one that no segment uses. The map's keys and
    // pointers refer into `project` itself, which must stay unchanged while the map is in use.
    plan.source_fingerprints.push_back(source.source_uuid);
    sources.emplace(source.source_uuid, &source);
  }
  plan.operations.reserve(2 * project.segments.size());
  for (const KeptSegment& segment : project.segments) {
    // A valid project has exactly one source of each segment's uuid.
    const ProjectSource& source = *sources.at(segment.source_uuid);
    // A stream number alone is not enough; both parts of the time base must be positive. Stream 1
    // with 1/48000 is known, while stream 1 with 0/0 is blocked.
    const bool audio_known =
        source.audio_stream != no_audio_stream && source.audio_time_base_num > 0 && source.audio_time_base_den > 0;
    RenderOperation operation;
    operation.source_uuid = segment.source_uuid;
    operation.video_stream = segment.video_stream;
    operation.audio_stream = source.audio_stream;
    operation.first_frame = segment.first_display_frame;
    operation.end_frame = segment.end_display_frame_exclusive;
    // Set before either operation is stored, so the video operation carries the audio policy too.
    operation.audio_policy = audio_known ? copy_audio_policy : blocked_audio_policy;
    operation.audio_time_base_num = source.audio_time_base_num;
    operation.audio_time_base_den = source.audio_time_base_den;

    operation.kind = "CopyVideoPackets";
    operation.stream_type = "video";
    operation.reason = "validated kept segment; boundary safety classification pending";
    plan.operations.push_back(operation);

    // The push above stored a copy, so the same object can become the audio operation by changing
    // three fields. It is moved from only here, at its last use.
    operation.kind = "CopyAudioPackets";
    operation.stream_type = "audio";
    operation.reason = audio_known ? "validated audio stream metadata" : "audio metadata required before packet selection";
    plan.operations.push_back(std::move(operation));
  }
  return plan;
}

std::string RenderPlan::to_json(const PlanDependencyVersions& versions) const {
  std::string json = "{\"schema\":\"render-plan-v1\",\"dependency_versions\":";
  // An estimate to limit regrowth, not a bound: one source and one segment reserve 256 + 660 + 40
  // = 956 bytes, and longer texts still fit by growing.
  json.reserve(256 + 330 * operations.size() + 40 * source_fingerprints.size());
  core::append_string_member(json, '{', "veltrane", versions.veltrane);
  core::append_string_member(json, ',', "ffmpeg", versions.ffmpeg);
  core::append_string_member(json, ',', "x265", versions.x265);
  json += "},\"source_fingerprints\":";
  core::append_array(json, source_fingerprints, core::append_string_value);
  json += ",\"operations\":";
  core::append_array(json, operations, append_operation);
  json += '}';
  return json;
}

std::string RenderPlan::explain_text() const {
  std::string text = "Veltranium render plan: ";
  core::append_json_unsigned(text, operations.size());
  text += " operations\n";
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const RenderOperation& operation = operations[i];
    core::append_json_unsigned(text, i + 1);
    text += ". ";
    text += operation.kind;
    text += ' ';
    text += operation.stream_type;
    text += " frames ";
    // The end is printed as stored, so "frames 0-100" means frames 0 to 99.
    core::append_json_unsigned(text, operation.first_frame);
    text += '-';
    core::append_json_unsigned(text, operation.end_frame);
    text += " from ";
    text += operation.source_uuid;
    text += ": ";
    text += operation.reason;
    if (!operation.audio_policy.empty()) {
      text += " [audio: ";
      text += operation.audio_policy;
      text += ']';
    }
    text += '\n';
  }
  return text;
}

}  // namespace veltrane::project
