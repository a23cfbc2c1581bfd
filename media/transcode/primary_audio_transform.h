#pragma once
// Re-encoding one audio stream of a media file while every other stream is
// copied packet by packet into a new Matroska file. The edit export calls it
// once per audio stream on its own working files; the worker's
// --audio-transform mode calls it for a user's file.

#include <string>

#include "media/transcode/audio_transform_report.h"
#include "media/transcode/transform_options.h"

namespace veltrane::media::transcode {

// The audio stream `options.stream_index` names (-1: the first audio stream)
// is decoded, converted to the rate, layout and sample format the chosen
// encoder takes, scaled by the gain, faded and encoded; the other streams,
// chapters and metadata pass through (HEVC video with fresh decode
// timestamps). The file is written beside `output`, read back, and moves
// over `output` only when its streams check out: a failure leaves whatever
// stood there untouched and no work file behind. An output naming the input
// and a destination that is not a regular file are refused before anything
// is opened. A failure carries a fixed reason; media failures never throw.
// `delivered`: the output is the user's own Matroska file, which players show
// upright whatever its tag says, so a source with a video stream shown
// rotated is refused (naming it) before any work; a working file for another
// container carries the rotation in its tag.
AudioTransformReport transform_primary_audio_mkv(const std::string& input, const std::string& output,
                                                 const AudioTransformOptions& options, bool delivered = false);

}  // namespace veltrane::media::transcode
