#pragma once
// What follows one pass of a video range transcode, and the report the
// transcode returns. Pure: the pass gathers the facts, these decide and write.

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::media {

// The two things a pass may be redone without.
struct TranscodePassFlags {
  bool allow_seek = true;
  bool allow_hardware_decode = true;
};

// How one pass's decode loop ended.
struct TranscodePassFacts {
  bool hardware_decoding = false;  // hardware decoding was attempted and a device really opened
  bool frame_map = false;          // the pass seeked through a frame map
  bool seek_failed = false;        // the seek to the map's first timestamp failed (nothing decoded)
  bool loop_failed = false;
  bool numbering_mismatch = false;
  bool range_complete = false;     // every picture of the range was selected
};

enum class TranscodePassEnd { finish, failed, next_pass };

struct TranscodePassDecision {
  TranscodePassEnd end = TranscodePassEnd::failed;
  TranscodePassFlags next;  // the flags of the next pass (one cleared) for next_pass
};

// A hardware-decoded pass that fell short is redone in software; a pass
// through a frame map whose seek failed, whose numbering disagreed with the
// map or that fell short is redone from the file's start; a complete loop
// finishes; anything else fails. Each new pass clears a flag that was set, so
// a transcode runs at most three passes.
TranscodePassDecision decide_transcode_pass(TranscodePassFlags flags, const TranscodePassFacts& facts);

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
  std::string bitrate_basis;  // the source's basis, written when the policy is source-aware
};

// The whole report, keys in their fixed order, one line.
std::string video_transform_report_text(const VideoTransformReport& report);

// {"schema":"video-transform-v1","status":"FAILED","reason":...}; the reason
// escaped (FFmpeg's texts come from the C library).
std::string video_transform_setup_failure(std::string_view reason);

// {"schema":"video-transform-v1","status":"FAILED","phase":"navigation-frame-map","reason":...}
std::string video_transform_navigation_failure(std::string_view problem);

}  // namespace veltrane::media
