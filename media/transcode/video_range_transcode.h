#pragma once
// Re-encoding a frame range of a source's main video stream into a Matroska
// file of that one stream, and reading such a file back to decide whether it
// may be used.

#include <cstdint>
#include <string>

#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/transcode/transform_options.h"
#include "media/transcode/video_transform_report.h"

namespace veltrane::media::copy {
class SourceGuard;
}

namespace veltrane::media::transcode {

// Display frames [first_frame, end_frame) of the source's best video stream,
// decoded from the file's start or, past frame 512, from 512 frames before
// the range through the source's exact frame map, through the transcode
// filter graph into the encoder the options choose. A pass whose hardware
// decoding or frame numbering falls short is redone without it. The file is written beside `output` and moved over it
// only when the pass delivered: a failure leaves whatever stood there alone.
// An output naming the input is refused before anything is opened.
VideoTransformResult transcode_mkv_video_range(const std::string& input, const std::string& output,
                                               std::uint64_t first_frame, std::uint64_t end_frame,
                                               const VideoTransformOptions& options);

// The same transcode without the final move: when it passed, `muxed` holds
// the finished work file (read it at `muxed.work_path()`) for a caller that
// audits it before publishing; otherwise `muxed` holds nothing. Whatever
// stands at `output` is never touched. `held`, where given, is the caller's
// guard on `input`, taken before its first read and asked again before it
// publishes; else the transcode holds one of its own.
VideoTransformResult transcode_mkv_video_range_to_work(const std::string& input, const std::string& output,
                                                       ffmpeg::MuxedOutput& muxed, std::uint64_t first_frame,
                                                       std::uint64_t end_frame, const VideoTransformOptions& options,
                                                       const copy::SourceGuard* held = nullptr);

// Reads `path` back: its best video stream must have the codec, size (an odd
// request made even) and depth the options ask for (0 asks nothing), start
// with a key packet and decode every packet without errors, with decode
// timestamps never going back; a file that cannot be opened or decoded at
// all fails with "open failed" or "decode setup failed". The file is never
// changed.
VideoValidationReport validate_transcoded_video(const std::string& path, const VideoTransformOptions& options);

}  // namespace veltrane::media::transcode
