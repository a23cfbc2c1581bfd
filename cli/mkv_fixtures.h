#pragma once
// Matroska fixtures made from a real source with video and audio, adding a
// known extra structure for the engine's stream-selection, chapter,
// attachment, subtitle and drift handling. Both always write Matroska,
// whatever the output's extension, never write the input, and remove an
// output they started but could not complete.

#include <string>

namespace veltrane::cli {

// Copies the source and adds a "Commentary" audio track (the first audio
// track again, 7 ms later), a SubRip track with two events, a font
// attachment, one chapter, irregular timing of the first five video packets
// and late copies of the first packets at 600 s and 1200 s (drift
// checkpoints). Returns "m11-fixture-v1" or {"error":...}.
std::string make_mkv_multitrack_fixture(const std::string& input_path, const std::string& output_path);

// Copies the source and adds a DVD subtitle track with one event at 20 ms.
// Returns "dvd-subtitle-fixture-v1" or {"error":...}.
std::string make_mkv_dvd_subtitle_fixture(const std::string& input_path, const std::string& output_path);

}  // namespace veltrane::cli
