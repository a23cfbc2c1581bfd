#include "media/transcode/transcode_pass.h"

#include "core/report_members.h"

namespace veltrane::media {

TranscodePassDecision decide_transcode_pass(TranscodePassFlags flags, const TranscodePassFacts& facts) {
  const bool complete = !facts.loop_failed && !facts.numbering_mismatch && facts.range_complete;
  TranscodePassDecision decision;
  decision.next = flags;
  if (facts.seek_failed && flags.allow_seek) {
    decision.end = TranscodePassEnd::next_pass;
    decision.next.allow_seek = false;
  } else if (facts.hardware_decoding && flags.allow_hardware_decode) {
    decision.end = complete ? TranscodePassEnd::finish : TranscodePassEnd::next_pass;
    decision.next.allow_hardware_decode = complete;
  } else if (facts.frame_map && flags.allow_seek) {
    if (complete) {
      decision.end = TranscodePassEnd::finish;
    } else if (facts.numbering_mismatch || !facts.loop_failed) {
      decision.end = TranscodePassEnd::next_pass;
      decision.next.allow_seek = false;
    }
  } else if (complete) {
    decision.end = TranscodePassEnd::finish;
  }
  return decision;
}

std::string video_transform_report_text(const VideoTransformReport& report) {
  std::string json;
  core::append_string_member(json, '{', "schema", "video-transform-v1");
  core::append_string_member(json, "status", report.passed ? "PASSED" : "FAILED");
  core::append_string_member(json, "encoder", report.encoder);
  core::append_string_member(json, "backend", report.backend);
  core::append_unsigned_member(json, "input_frames", report.input_frames);
  core::append_unsigned_member(json, "encoded_frames", report.encoded_frames);
  core::append_unsigned_member(json, "encoded_packets", report.encoded_packets);
  core::append_unsigned_member(json, "decoded_frames", report.decoded_frames);
  core::append_unsigned_member(json, "selected_frames", report.selected_frames);
  core::append_string_member(json, "decode_start", report.frame_map_used ? "exact-index" : "decode-from-start");
  core::append_string_member(json, "frame_map",
                             report.navigation_cache ? "navigation-cache"
                             : report.frame_map_used ? "export-index"
                                                     : "sequential");
  core::append_bool_member(json, "seek_retry", report.seek_retry);
  core::append_string_member(json, "decode_backend", report.decode_backend);
  core::append_bool_member(json, "decode_software_retry", report.decode_software_retry);
  core::append_integer_member(json, "bit_depth", report.bit_depth);
  core::append_integer_member(json, "width", report.width);
  core::append_integer_member(json, "height", report.height);
  core::append_integer_member(json, "target_bitrate_kbps", report.target_bitrate_kbps);
  core::append_string_member(json, "bitrate_policy", report.explicit_bitrate ? "explicit" : "source-aware");
  core::append_string_member(json, "bitrate_basis", report.explicit_bitrate ? "profile" : report.bitrate_basis);
  json += '}';
  return json;
}

std::string video_transform_setup_failure(std::string_view reason) {
  std::string json;
  core::append_string_member(json, '{', "schema", "video-transform-v1");
  core::append_string_member(json, "status", "FAILED");
  core::append_string_member(json, "reason", reason);
  json += '}';
  return json;
}

std::string video_transform_navigation_failure(std::string_view problem) {
  std::string json;
  core::append_string_member(json, '{', "schema", "video-transform-v1");
  core::append_string_member(json, "status", "FAILED");
  core::append_string_member(json, "phase", "navigation-frame-map");
  core::append_string_member(json, "reason", problem);
  json += '}';
  return json;
}

}  // namespace veltrane::media
