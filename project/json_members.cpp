#include "project/json_members.h"

namespace veltrane::core {

void append_segment_members(std::string& json, char separator, const KeptSegment& segment) {
  append_string_member(json, separator, "source_uuid", segment.source_uuid);
  append_unsigned_member(json, ',', "video_stream", segment.video_stream);
  append_unsigned_member(json, ',', "first_display_frame", segment.first_display_frame);
  append_unsigned_member(json, ',', "end_display_frame_exclusive", segment.end_display_frame_exclusive);
}

void append_export_members(std::string& json, char separator, const ExportEvidence& evidence) {
  append_string_member(json, separator, "source_uuid", evidence.source_uuid);
  append_string_member(json, ',', "output_uuid", evidence.output_uuid);
  append_unsigned_member(json, ',', "first_frame", evidence.first_frame);
  append_unsigned_member(json, ',', "end_frame", evidence.end_frame);
  append_string_member(json, ',', "status", evidence.status);
}

}  // namespace veltrane::core
