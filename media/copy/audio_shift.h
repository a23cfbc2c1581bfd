#pragma once
// Moving every audio packet of a Matroska working file by a fixed offset
// against the other streams, without re-encoding.

#include <cstdint>
#include <string>

#include "core/step_outcome.h"

namespace veltrane::media::copy {

// The largest offset either way, in milliseconds: the offset in microseconds
// then leaves half the 64-bit range for the file's own times.
inline constexpr std::int64_t kMaxAudioShiftMs = INT64_MAX / 2000;

// Rewrites `source` into `output` with audio `offset_ms` later (earlier when
// negative), every timestamp then rebased so that the earliest is 0; chapters
// move with the rebasing and stay at 0 or later. Streams Matroska cannot store
// (MP4 chapter text tracks, timecode, data) are left out and 3GPP timed text
// becomes plain UTF-8 text, as in the other copies. HEVC packets take the
// output's configuration and get decode times from the decode clock. The file is written
// beside `output` and replaces it only when it reads back with two streams or
// more; otherwise what stood at `output` stays untouched. Returns
// "audio-shift-v1".
std::string shift_mkv_audio_timestamps(const std::string& source, const std::string& output, std::int64_t offset_ms);
// The same shift as a value: passed, refused by its read-back, or failed with its reason.
core::StepOutcome shift_mkv_audio_timestamps_outcome(const std::string& source, const std::string& output,
                                                    std::int64_t offset_ms);

}  // namespace veltrane::media::copy
