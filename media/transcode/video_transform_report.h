#pragma once
// What a video range transcode and the read-back of its file return, as
// values, and the one writer of each ("video-transform-v1",
// "video-transform-validation-v1").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/step_outcome.h"

namespace veltrane::media::transcode {

// The values of a "video-transform-v1" report past its set-up.
struct VideoTransformReport {
  bool passed = false;
  std::string encoder;
  std::string backend;
  std::uint64_t input_frames = 0;
  std::uint64_t encoded_frames = 0;
  std::uint64_t encoded_packets = 0;
  std::uint64_t decoded_frames = 0;
  std::uint64_t selected_frames = 0;
  bool frame_map_used = false;
  bool navigation_cache = false;  // the cached navigation answered the lookup
  bool seek_retry = false;
  std::string decode_backend = "software";
  bool decode_software_retry = false;
  std::int64_t bit_depth = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t target_bitrate_kbps = 0;
  bool explicit_bitrate = false;
  // With a failure: the sentence naming the source and why none of its
  // pictures decoded, beside the count; empty when not known.
  std::string source_detail;
  std::string bitrate_basis;  // the source's basis, written when the policy is source-aware
  // With a frame-rate change: the source pictures (by number) the new rate
  // left out and those it showed more than once.
  bool rate_changed = false;
  std::vector<std::uint64_t> rate_dropped;
  std::vector<std::uint64_t> rate_repeated;
};

// A whole transcode: the values once the passes ran, or why it stopped before.
struct VideoTransformResult {
  std::optional<VideoTransformReport> values;
  std::string reason;               // the set-up failure or the frame map's refusal
  bool navigation_refused = false;  // the frame-map check refused the source
  std::string detail;               // with a set-up failure: its cause in a sentence, when one is known

  bool passed() const { return values && values->passed; }
};

// The whole report, keys in their fixed order, one line.
std::string video_transform_report_text(const VideoTransformReport& report);

// {"schema":"video-transform-v1","status":"FAILED","reason":...}; the reason
// escaped (FFmpeg's texts come from the C library).
// A `detail` sentence, when given, follows the reason.
std::string video_transform_setup_failure(std::string_view reason, std::string_view detail = {});

// {"schema":"video-transform-v1","status":"FAILED","phase":"navigation-frame-map","reason":...}
std::string video_transform_navigation_failure(std::string_view problem);

// The one of the three above that the result calls for.
std::string to_json(const VideoTransformResult& result);

// The read-back of a transcoded file.
struct VideoValidationReport {
  // passed; failed_validation when the file opened and fell short; failed
  // when it could not be opened or decoded at all (see `reason`).
  core::StepStatus status = core::StepStatus::failed;
  std::string reason;  // "open failed" or "decode setup failed" for a failure
  bool codec_match = false;
  bool dimensions_match = false;
  bool bit_depth_match = false;
  bool first_packet_keyframe = false;
  std::uint64_t packets = 0;
  std::uint64_t decoded_frames = 0;
  std::int64_t decoder_threads = 0;
  std::uint64_t decode_errors = 0;
  std::uint64_t timing_violations = 0;

  bool passed() const { return status == core::StepStatus::passed; }
};

// "video-transform-validation-v1": "PASSED" or "FAILED VALIDATION" with every
// check, or {"schema","status":"FAILED","reason"}.
std::string to_json(const VideoValidationReport& report);

}  // namespace veltrane::media::transcode
