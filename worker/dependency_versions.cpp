/*
 * Builds the JSON object of version strings by appending one quoted pair at a time, so the order
 * of the calls is the order of the keys.
 */
#include "worker/dependency_versions.h"

#include "core/json_text.h"
#include "media/foundation/ffmpeg/library_versions.h"

namespace veltrane::worker {

namespace {

// The last character decides the comma: none after the opening brace, one after an earlier member.
// json must already hold "{", because back() needs a non-empty string.
void append_member(std::string& json, std::string_view key, std::string_view value) {
  if (json.back() != '{') json += ',';
  json += core::json_quote(key);
  json += ':';
  json += core::json_quote(value);
}

}  // namespace

std::string_view veltrane_version() { return media::ffmpeg::veltrane_version(); }

std::string dependency_versions_json() {
  std::string json = "{";
  append_member(json, "veltrane", veltrane_version());
  append_member(json, "ffmpeg", media::ffmpeg::ffmpeg_version());
  append_member(json, "x264", media::ffmpeg::x264_version());
  append_member(json, "x265", media::ffmpeg::x265_version());
  append_member(json, "libaom", media::ffmpeg::libaom_version());
  append_member(json, "libvpx", media::ffmpeg::libvpx_version());
  append_member(json, "libdovi", media::ffmpeg::dolby_vision_rpu_writer());
  json += '}';
  return json;
}

}  // namespace veltrane::worker
