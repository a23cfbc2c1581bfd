#pragma once
// What the primary audio transform returns, as values, and its one writer
// ("audio-transform-v1").

#include <cstdint>
#include <string>

namespace veltrane::media::transcode {

struct AudioTransformReport {
  bool passed = false;
  std::string reason;  // a failure's fixed text
  std::string detail;  // an output the file system refused: its name, the cause and the way out; else empty
  std::int64_t primary_stream = 0;
  std::string codec;  // FFmpeg's name of the codec read back
  double gain_db = 0.0;
  std::int64_t bitrate = 0;
  std::string bitrate_policy;
  std::int64_t sample_rate = 0;
  std::int64_t first_audio_pts = 0;
  std::int64_t audio_time_base_num = 0;
  std::int64_t audio_time_base_den = 0;
  std::int64_t channels = 0;
  std::uint64_t encoded_packets = 0;
};

// "PASSED" with every value and the copy policies of the other streams, or
// {"schema","status":"FAILED","reason"} with "detail" after it where there is one.
std::string to_json(const AudioTransformReport& report);

}  // namespace veltrane::media::transcode
