#pragma once
// A video stream's timecode: the "timecode" tag its demuxer gives it (from a
// MOV or MP4 timecode track, or a Matroska tag), naming its first picture.
// The delivered files carry it as that tag alone; the MOV and MP4 muxers
// write their one timecode track from it.

#include <cstdint>
#include <optional>
#include <string>

struct AVStream;

namespace veltrane::media::ffmpeg {

// The tag's value, or none.
std::optional<std::string> stream_timecode(const AVStream* stream);

// The timecode of picture `frame` of `stream` (counted from its first
// picture, at its frame rate, drop-frame kept): none when it has no timecode,
// no frame rate, or one FFmpeg cannot read.
std::optional<std::string> timecode_at_frame(const AVStream* stream, std::uint64_t frame);

// The timecode a delivery of `video` whose first picture is source picture
// `first_delivered` carries, so that it always names that picture: none when
// the stream has no timecode or the delivery starts at its first picture (the
// tag then travels as it is).
std::optional<std::string> delivered_timecode(const AVStream* video, std::uint64_t first_delivered);

// True for a MOV or MP4 timecode track ("tmcd"), which a copy leaves out:
// the video stream's tag stands for it.
bool is_timecode_track(const AVStream* stream);

}  // namespace veltrane::media::ffmpeg
