#pragma once
// The video stream of one file and the audio stream of another (an audio
// window already cut and retimed to the video) into one Matroska file,
// timestamps kept; and the audit of such a file against its two inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace veltrane::media::copy {

// Copies every packet of the first video stream of `video` and then every
// packet of the first audio stream of `audio` into `output`, each timestamp
// only converted to its output stream's time base. HEVC packets take the
// output's configuration and get decode times from the decode clock. The file
// is written beside `output` and replaces it only when complete; a failure
// leaves what stood there untouched. Returns "mux-report-v1" or an error object.
std::string mux_mkv_video_audio(const std::string& video, const std::string& audio, const std::string& output);

// "av-validation-report-v1" of `output` against both inputs: packet counts,
// payload bytes, timestamp order and, for HEVC in Matroska, the video
// presentation times and the audio times packet by packet. Writes nothing;
// memory does not grow with the payloads.
std::string validate_mkv_video_audio(const std::string& video, const std::string& audio, const std::string& output);

// The audit's rule for the audio packets of the output, one packet at a time
// in read order (times in the output audio stream's time base, AV_NOPTS_VALUE
// when unset). With `compare_times` (HEVC video in Matroska) each packet must
// be within one tick of the audio file's packet at the same position, and
// negative times are accepted only before the first packet at 0 or later;
// otherwise only the sign and the decode order are checked, a negative time
// being accepted only there and where it is the audio file's own (priming).
struct MuxAudioTiming {
  bool compare_times = false;
  std::uint64_t violations = 0;
  std::uint64_t presentation_mismatches = 0;

  void add(std::int64_t pts, std::int64_t dts, std::optional<std::pair<std::int64_t, std::int64_t>> expected);

 private:
  std::int64_t previous_dts_ = INT64_MIN;
  bool started_ = false;  // an earlier packet had a time of 0 or more
};

}  // namespace veltrane::media::copy
