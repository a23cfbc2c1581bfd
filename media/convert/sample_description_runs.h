#pragma once
// H.264 and HEVC in MP4 and MOV with their parameter sets in sample
// descriptions ("avc1", "hvc1") even where the sets change along the track.
// FFmpeg's muxer writes one description per track, so a stream whose sets
// change is muxed with them inside the samples ("avc3", "hev1"); this rewrite
// of the finished file gives such a track one description per set of
// parameter sets in force, the sample-to-chunk table switching between them
// (chunks split where they change), and takes the sets out of the samples:
// every one for HEVC (its arrays complete), for H.264 every one whose bytes
// the covering description does not hold. Each description is the first one's
// other boxes (colour, aspect, bit rate, Dolby Vision, ...) around the run's
// configuration record, with the width and height its SPS codes. Sample data is rewritten in place, each shortened
// sample ending where it ended; no other sample moves.

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltrane::media::convert {

struct SampleDescriptionRuns {
  bool passed = false;
  std::string failure;                // why the file could not be rewritten
  std::uint32_t entry = 0;            // the video sample entry now written (fourcc), 0 when no track was rewritten
  std::uint64_t descriptions = 0;     // sample descriptions of that track
  std::uint64_t sets_removed = 0;     // parameter-set units taken out of samples
};

// Rewrites every "avc3"/"hev1" track of the MP4 or MOV file at `path` (open
// for reading and writing). The movie box stays where it is (put_movie_in_front
// moves one written at the end).
SampleDescriptionRuns describe_parameter_set_runs(const std::filesystem::path& path);

// The fourcc as text ("hvc1"); empty for 0.
std::string fourcc_text(std::uint32_t code);

}  // namespace veltrane::media::convert
