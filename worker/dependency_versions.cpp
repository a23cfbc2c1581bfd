#include "worker/dependency_versions.h"

#include <aom/aom_codec.h>
#include <vpx/vpx_codec.h>
#include <x265.h>

#include <cstdint>  // x264.h needs the fixed-width integer types first
#include <x264.h>

extern "C" {
#include <libavutil/avutil.h>
}

#include "core/json_text.h"

namespace veltrane::worker {

namespace {

// Dolby Vision RPUs are parsed and written by the engine's own layer; no libdovi is linked.
constexpr std::string_view dolby_vision_rpu_writer = "none (built-in RPU writer)";

void append_member(std::string& json, std::string_view key, std::string_view value) {
  if (json.back() != '{') json += ',';
  json += core::json_quote(key);
  json += ':';
  json += core::json_quote(value);
}

}  // namespace

std::string_view veltrane_version() { return VELTRANE_VERSION_TEXT; }

std::string dependency_versions_json() {
  std::string json = "{";
  append_member(json, "veltrane", veltrane_version());
  append_member(json, "ffmpeg", av_version_info());
  // libx264 has no version call; its header names the build whose soname is linked.
  append_member(json, "x264", X264_POINTVER);
  append_member(json, "x265", x265_version_str);
  append_member(json, "libaom", aom_codec_version_str());
  append_member(json, "libvpx", vpx_codec_version_str());
  append_member(json, "libdovi", dolby_vision_rpu_writer);
  json += '}';
  return json;
}

}  // namespace veltrane::worker
