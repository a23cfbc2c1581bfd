#pragma once
// The first audio stream of a file decoded to interleaved signed 16-bit
// samples (mono, or stereo for every other layout, at the decoder's rate),
// and its "audio-pcm-v1" report: format, first timestamp, RMS and peak level
// and the FNV-1a 64 of the samples' bytes, so two decodes compare byte for byte.

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::media::preview {

struct DecodedAudioPcm {
  std::int32_t sample_rate = 0;  // 0 when nothing could be set up
  std::int32_t channels = 0;
  std::int64_t first_pts = 0;    // best-effort timestamp of the first frame, unchecked
  std::int32_t time_base_num = 0;
  std::int32_t time_base_den = 0;
  std::vector<std::int16_t> samples;
};

// Every sample, or the first `max_frames` sample frames (0: no limit). Any
// setup failure gives the empty result (0 channels, no samples).
DecodedAudioPcm decode_audio_pcm(const std::string& path, std::uint64_t max_frames);

// The report of the same samples, computed while they are decoded: memory
// stays bounded by one frame whatever the stream's length.
std::string audio_pcm_report(const std::string& path, std::uint64_t max_frames);

// The report's figures of samples already decoded (what audio_pcm_report
// computes on the way).
struct PcmFigures {
  std::uint64_t samples = 0;
  std::uint32_t largest_magnitude = 0;  // |-32768| is 32768
  long double sum_of_squares = 0;       // of sample / 32768, 80-bit
  std::uint64_t hash = 0xcbf29ce484222325ull;
};
void add_pcm_samples(PcmFigures& figures, const std::int16_t* samples, std::size_t count);
std::string write_audio_pcm_report(const DecodedAudioPcm& format, const PcmFigures& figures);

}  // namespace veltrane::media::preview
