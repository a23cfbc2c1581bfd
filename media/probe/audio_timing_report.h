#pragma once
// "audio-timing-v1" as a value: the first packets of a file's first audio
// stream in read order, and its one writer.

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::media::probe {

enum class AudioTimingFailure { none, open_failed, stream_info_failed, no_audio_stream };

struct AudioPacketTiming {
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  std::int64_t size = 0;
};

struct AudioTimingReport {
  AudioTimingFailure failure = AudioTimingFailure::none;
  // The stream and its time base; meaningful without a failure.
  std::int64_t stream_index = 0;
  std::int64_t time_base_num = 0;
  std::int64_t time_base_den = 0;
  std::vector<AudioPacketTiming> packets;
};

// One line of JSON; a failure is an object with the single key "error".
std::string to_json(const AudioTimingReport& report);

}  // namespace veltrane::media::probe
