#pragma once
// The option words the exports and the video transform take after their fixed
// options, read into the engine's option structures. Each reader answers
// whether the word is one of its own; a value that does not fit its form
// throws (the strict parsers' errors, std::invalid_argument for words and
// fades). The checks run once all pairs are read.

#include <string_view>

#include "media/transcode/transform_options.h"

namespace veltrane::worker {

// The video words: --video-codec, --video-hardware (words of their sets),
// --video-width, --video-height, --video-bit-depth, --video-bitrate-kbps,
// --video-max-bitrate-kbps (integers), --video-aspect, --video-deinterlace,
// --video-frame-rate (texts, checked by the engine), --video-fade-in,
// --video-fade-out (fade seconds), --fade-audio, --video-smart-profile
// (switches). False and nothing changed for any other word.
bool read_video_option(std::string_view name, std::string_view value, media::VideoTransformOptions& options);

// Fade seconds: the longest decimal number at the start of `value` (leading
// white space skipped, the rest ignored), finite and within 0 to 60.
double parse_fade_seconds(std::string_view value);

// No negative size or bit rate, a depth of 0, 8 or 10.
bool video_options_valid(const media::VideoTransformOptions& options);

}  // namespace veltrane::worker
