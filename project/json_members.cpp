#include "project/json_members.h"

#include "core/json_text.h"

namespace veltrane::core {

void append_key(std::string& json, char separator, std::string_view key) {
  json += separator;
  json += '"';
  json += key;
  json += "\":";
}

void append_string_value(std::string& json, std::string_view value) {
  json += '"';
  append_json_escaped(json, value);
  json += '"';
}

void append_string_member(std::string& json, char separator, std::string_view key, std::string_view value) {
  append_key(json, separator, key);
  append_string_value(json, value);
}

void append_unsigned_member(std::string& json, char separator, std::string_view key, std::uint64_t value) {
  append_key(json, separator, key);
  append_json_unsigned(json, value);
}

void append_integer_member(std::string& json, char separator, std::string_view key, std::int64_t value) {
  append_key(json, separator, key);
  append_json_integer(json, value);
}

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
