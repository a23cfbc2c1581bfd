#pragma once
// The search for one decoded frame of a video stream: the first frame at or
// after a target timestamp (after a seek, landing by the key-picture rule of
// media/foundation/ffmpeg/seek_landing.h), or the Nth frame the decoder
// delivers from where the input stands.

#include <cstdint>
#include <functional>
#include <optional>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;

namespace veltrane::media::preview {

enum class FrameTimestamp {
  best_effort,  // the best-effort timestamp, else the pts
  pts,          // the frame's own pts only
};

struct FrameSearchRequest {
  std::optional<std::int64_t> target;  // timestamp mode; none: counting mode, no seek
  std::uint64_t ordinal = 0;           // counting mode: the frame's number in delivery order
  FrameTimestamp timestamp = FrameTimestamp::best_effort;
  // Reading stops once this many frames were passed over (the decoder is
  // still drained); 0: no limit.
  std::uint64_t read_limit = 0;
};

// What the caller makes of a frame the search offers it.
enum class FrameChoice {
  taken,  // the search ends with this frame
  next,   // refused: a later frame may serve (it counts as passed over)
  stop,   // refused: the search ends without a frame
};

// Gets each matching frame; the search unreferences it after the call.
using FrameTaker = std::function<FrameChoice(AVFrame* frame)>;

struct FrameSearchResult {
  bool found = false;
  std::uint64_t passed_over = 0;  // frames delivered and not taken, over every pass
};

// The timestamp of a frame by the rule; none when it has none.
std::optional<std::int64_t> frame_timestamp(const AVFrame* frame, FrameTimestamp rule);

FrameSearchResult search_video_frame(AVFormatContext* input, int stream, AVCodecContext* decoder,
                                     const FrameSearchRequest& request, const FrameTaker& take);

}  // namespace veltrane::media::preview
