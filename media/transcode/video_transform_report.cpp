/*
 * Writes the outcome of a video transcode, or of reading its result back, as one flat JSON object.
 * A transcode result takes one of three shapes: a refused navigation map, a setup failure without
 * any figures, or the full report of a pass that ran. Each writer opens the object by giving '{'
 * to its first append and closes it by hand, so the schema member has to stay first and the
 * members come out in call order.
 */
#include "media/transcode/video_transform_report.h"

#include <string>

#include "core/report_members.h"

namespace veltrane::media::transcode {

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
  // Tells only whether a frame map was used; the next member tells which kind.
  core::append_string_member(json, "decode_start", report.frame_map_used ? "exact-index" : "decode-from-start");
  // The cache flag is tested first, so a report with both flags set reads "navigation-cache", and
  // "export-index" means a frame map without the cache.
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
  // An explicit bit rate hides the report's own basis: the member then reads "profile" whatever
  // bitrate_basis holds.
  core::append_string_member(json, "bitrate_basis", report.explicit_bitrate ? "profile" : report.bitrate_basis);
  if (report.rate_changed) {
    // Builds a JSON array by hand, with a comma before each number but the first: 3 and 7 give
    // [3,7], and an empty list gives [].
    const auto list = [](const std::vector<std::uint64_t>& numbers) {
      std::string text = "[";
      for (std::size_t i = 0; i < numbers.size(); ++i) text += (i == 0 ? "" : ",") + std::to_string(numbers[i]);
      return text + "]";
    };
    // The value is already JSON, so it goes in raw rather than as a quoted string. With 3 and 7
    // dropped and none repeated it is {"dropped":[3,7],"repeated":[]}.
    core::append_raw_member(json, "rate_change",
                            "{\"dropped\":" + list(report.rate_dropped) + ",\"repeated\":" + list(report.rate_repeated) + "}");
  }
  if (!report.passed) {
    const auto of = [](std::uint64_t part, std::uint64_t whole) {
      return std::to_string(part) + " of the " + std::to_string(whole);
    };
    // The earliest shortfall wins, since pictures that never decoded can also leave the encoded
    // count short. With 100 asked for, 90 decoded and 90 encoded, the text speaks of 90 of the 100
    // decoded; with 100 decoded and 98 encoded, it speaks of encoding. When both counts are met,
    // the failure is put down to the checks. The source's own detail is added only to the decoding
    // case.
    core::append_string_member(
        json, "detail",
        report.decoded_frames < report.input_frames
            ? of(report.decoded_frames, report.input_frames) +
                  " pictures asked for decoded: the input ends or breaks off inside the range" +
                  (report.source_detail.empty() ? std::string() : "; " + report.source_detail)
        : report.encoded_frames < report.input_frames
            ? of(report.encoded_frames, report.input_frames) + " pictures asked for were encoded"
            : "the encoded pictures did not pass their checks");
  }
  json += '}';
  return json;
}

std::string video_transform_setup_failure(std::string_view reason, std::string_view detail) {
  std::string json;
  core::append_string_member(json, '{', "schema", "video-transform-v1");
  core::append_string_member(json, "status", "FAILED");
  core::append_string_member(json, "reason", reason);
  // An empty detail leaves the member out instead of writing an empty string.
  if (!detail.empty()) core::append_string_member(json, "detail", detail);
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

// The order of the tests matters: a navigation refusal is reported as such whether or not values
// are present, and the values are dereferenced only once they are known to exist.
std::string to_json(const VideoTransformResult& result) {
  if (result.navigation_refused) return video_transform_navigation_failure(result.reason);
  if (!result.values) return video_transform_setup_failure(result.reason, result.detail);
  return video_transform_report_text(*result.values);
}

std::string to_json(const VideoValidationReport& report) {
  std::string json;
  core::append_string_member(json, '{', "schema", "video-transform-validation-v1");
  // A failed step has only a reason to give, so the object ends here without the match flags and
  // counts. "FAILED" thus stays distinct from "FAILED VALIDATION" below, which comes with all the
  // figures that show what did not hold.
  if (report.status == core::StepStatus::failed) {
    core::append_string_member(json, "status", "FAILED");
    core::append_string_member(json, "reason", report.reason);
    json += '}';
    return json;
  }
  core::append_string_member(json, "status", report.passed() ? "PASSED" : "FAILED VALIDATION");
  core::append_bool_member(json, "codec_match", report.codec_match);
  core::append_bool_member(json, "dimensions_match", report.dimensions_match);
  core::append_bool_member(json, "bit_depth_match", report.bit_depth_match);
  core::append_bool_member(json, "first_packet_keyframe", report.first_packet_keyframe);
  core::append_unsigned_member(json, "packets", report.packets);
  core::append_unsigned_member(json, "decoded_frames", report.decoded_frames);
  core::append_integer_member(json, "decoder_threads", report.decoder_threads);
  core::append_unsigned_member(json, "decode_errors", report.decode_errors);
  core::append_unsigned_member(json, "timing_violations", report.timing_violations);
  json += '}';
  return json;
}

}  // namespace veltrane::media::transcode
