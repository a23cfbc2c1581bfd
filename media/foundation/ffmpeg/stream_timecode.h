#pragma once
// A video stream's timecode: the "timecode" tag its demuxer gives it (from a
// MOV or MP4 timecode track, or a Matroska tag), naming its first picture.
// A file may carry one of its own beside it (the ffmpeg tool's -timecode
// writes it there), naming the same picture. The delivered files carry both
// as tags alone; the MOV and MP4 muxers write their timecode tracks from
// them, the file's tag before the stream's.

#include <cstdint>
#include <optional>
#include <string>

struct AVFormatContext;
struct AVStream;

namespace veltrane::media::ffmpeg {

// The tag's value, or none.
std::optional<std::string> stream_timecode(const AVStream* stream);

// The file's own tag's value, or none.
std::optional<std::string> file_timecode(const AVFormatContext* file);

// The timecode of picture `frame` of `stream` (counted from its first
// picture, at its frame rate, drop-frame kept): none when it has no timecode,
// no frame rate, or one FFmpeg cannot read.
std::optional<std::string> timecode_at_frame(const AVStream* stream, std::uint64_t frame);

// The timecode a delivery of `video` whose first picture is source picture
// `first_delivered` carries, so that it always names that picture: none when
// the stream has no timecode or the delivery starts at its first picture (the
// tag then travels as it is).
std::optional<std::string> delivered_timecode(const AVStream* video, std::uint64_t first_delivered);

// Both timecodes a delivery carries, by the same rule: the file's tag counted
// at the rate of its video `video`, the stream's tag; none for a tag that
// travels as it is.
struct DeliveredTimecodes {
  std::optional<std::string> file;
  std::optional<std::string> video;
  bool moved() const { return file.has_value() || video.has_value(); }
};
DeliveredTimecodes delivered_timecodes(const AVFormatContext* source, const AVStream* video,
                                       std::uint64_t first_delivered);

// Puts `timecodes.file` on the file tag of `output` where it holds one (copied
// from the source): 0, or FFmpeg's error.
int move_file_timecode(AVFormatContext* output, const DeliveredTimecodes& timecodes);

// The value of the timecode track the MOV and MP4 muxers write for `video`
// of `output`: the file's tag, else the stream's, when FFmpeg reads it at the
// stream's average frame rate; else none (the muxers then write no track).
std::optional<std::string> muxed_timecode_track(const AVFormatContext* output, const AVStream* video);

// True for a MOV or MP4 timecode track ("tmcd"), which a copy leaves out:
// the video stream's tag stands for it.
bool is_timecode_track(const AVStream* stream);

}  // namespace veltrane::media::ffmpeg
