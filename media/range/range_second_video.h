#pragma once
// A range whose pictures are re-encoded replaces the source's primary video
// with the rendered one; the rendered range file holds that one video stream,
// so a second delivered video stream is refused before anything is rendered.
// A range copied as packets carries every video stream.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/boundary/boundary_encode.h"
#include "media/index/source_session.h"

struct AVFormatContext;

namespace veltrane::media::range {

// The words after the refusal's colon: how the caller's request leaves the
// second video stream out, told the streams the request asked for without it
// ("0,2"; empty when it asked for nothing else). Empty words end the sentence
// without a way out.
using SecondVideoWayOut = std::function<std::string(const std::string& kept_streams)>;

// How a re-encoded range [first_frame, end_frame) of `session` with the
// delivered `streams` (every deliverable one when empty) is rendered.
struct RenderedRangeCheck {
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;
  std::vector<std::uint64_t> streams{};
  boundary::VideoFadeRange fade{};
  bool allow_recovery_start = false;
  // Every picture is re-encoded: the cuts need not be analysed.
  bool every_picture_encoded = false;
};

// True when the range re-encodes pictures: frames of a fade, the pictures
// next to an unclean cut, or every picture.
bool pictures_encoded(const index::SourceSession& session, const RenderedRangeCheck& range);

// The first stream `streams` delivers (every deliverable one when empty) that
// shows pictures beside the primary video, or -1: also for an invalid
// selection, which the export refuses itself. `input` has its stream
// information read.
int second_video_stream(const AVFormatContext* input, const std::vector<std::uint64_t>& streams);

// The sentence refusing the range when its pictures are re-encoded (an
// unclean cut, a fade, or every picture) and it delivers a second video
// stream, naming that stream; empty otherwise. Without a `way_out` the
// sentence names the streams to select. `input` is the session's file with
// its stream information read.
std::optional<std::string> second_video_refusal(const index::SourceSession& session, const AVFormatContext* input,
                                                const RenderedRangeCheck& range, const SecondVideoWayOut& way_out);

}  // namespace veltrane::media::range
