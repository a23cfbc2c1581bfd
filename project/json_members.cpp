/*
 * Writes the fields of two project records as JSON members in a fixed order; the caller's
 * separator either opens the object or continues one, and the caller adds the closing brace.
 */
#include "project/json_members.h"

namespace veltrane::project {

void append_segment_members(std::string& json, char separator, const KeptSegment& segment) {
  core::append_string_member(json, separator, "source_uuid", segment.source_uuid);
  core::append_unsigned_member(json, ',', "video_stream", segment.video_stream);
  core::append_unsigned_member(json, ',', "first_display_frame", segment.first_display_frame);
  // The range goes out as held, even when empty or reversed; Project::valid is where such a
  // segment is rejected.
  core::append_unsigned_member(json, ',', "end_display_frame_exclusive", segment.end_display_frame_exclusive);
}

void append_export_members(std::string& json, char separator, const ExportEvidence& evidence) {
  core::append_string_member(json, separator, "source_uuid", evidence.source_uuid);
  core::append_string_member(json, ',', "output_uuid", evidence.output_uuid);
  core::append_unsigned_member(json, ',', "first_frame", evidence.first_frame);
  core::append_unsigned_member(json, ',', "end_frame", evidence.end_frame);
  core::append_string_member(json, ',', "status", evidence.status);
}

}  // namespace veltrane::project
