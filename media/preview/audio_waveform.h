#pragma once
// "audio-waveform-v1": the first audio stream of a file over [start, end)
// microseconds as equally long buckets, each with the peak of the mono
// downmix (0..1) and the highest source channel count that reached it, for
// the waveform strip of the editor's timeline.

#include <cstdint>
#include <string>

namespace veltrane::media::preview {

// The most buckets a report holds; a larger count throws std::length_error
// before anything is allocated or opened.
inline constexpr std::uint64_t max_waveform_buckets = std::uint64_t{1} << 24;

std::string audio_waveform_report(const std::string& path, std::uint64_t start_us, std::uint64_t end_us,
                                  std::uint64_t buckets);

}  // namespace veltrane::media::preview
