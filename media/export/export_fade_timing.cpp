/*
 * Computes where each export range sits on the output timeline and which of its frames the fade-in
 * and the fade-out touch. The path overload probes the source only when a fade is asked for, then
 * hands over to the probed one. That one fetches one timestamp per source frame and appends a
 * closing one. A first pass over the ranges then sums up their offsets, and a second pass tests
 * every frame's output time against the fade lengths. The second pass needs the total length,
 * which is known only once the first has ended.
 */
#include "media/export/export_fade_timing.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "media/export/probed_source.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/frame_pts_index.h"
#include "media/index/navigation_export.h"
#include "media/index/video_navigation.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::exporting {
namespace {

constexpr const char* kCannotInspect = "Cannot inspect fade timing";
constexpr const char* kNoVideo = "No video for fade timing";
constexpr const char* kNoTimestamps = "Exact fade timestamps unavailable";

// Only the error is filled; fades and offsets stay empty, so the error has to be looked at before
// indexing either by range.
ExportFadeTiming failed(const char* reason) {
  ExportFadeTiming timing;
  timing.error = reason;
  return timing;
}

// A fade length as asked; a negative or undefined one asks for no fade.
double requested_seconds(double seconds) { return std::isnan(seconds) || seconds < 0.0 ? 0.0 : seconds; }

// Timestamps of frames [0, frame_count): the navigation cache in this time
// base, the presentation-timestamp index, or a navigation built now. Each
// answer is a strictly increasing timeline without unset values.
std::optional<std::vector<std::int64_t>> exact_frame_pts(const std::string& input, std::uint64_t frame_count,
                                                         std::uint64_t ordinal, AVRational time_base) {
  try {
    auto range = index::cached_navigation_frame_pts_range(input, 0, frame_count, ordinal, time_base.num, time_base.den);
    // Unlike the navigation cache, this lookup is not told the time base.
    if (!range) range = index::indexed_frame_pts_range(input, 0, frame_count, ordinal);
    if (!range) {
      // The result of the build is not used here; the timestamps come from asking the cache a
      // second time.
      index::load_or_build_video_navigation(input, false, ordinal, {});
      range = index::cached_navigation_frame_pts_range(input, 0, frame_count, ordinal, time_base.num, time_base.den);
    }
    if (!range) return std::nullopt;
    // The member of an optional is not moved on return by itself; without std::move the whole
    // timeline would be copied.
    return std::move(range->pts);
  } catch (const std::exception&) {
    // The source changed or vanished while its indexes were read.
    return std::nullopt;
  }
}

bool fade_requested(double fade_in_seconds, double fade_out_seconds) {
  return requested_seconds(fade_in_seconds) > 0.0 || requested_seconds(fade_out_seconds) > 0.0;
}

}  // namespace

ExportFadeTiming export_fade_timing(const std::string& input, std::uint64_t frame_count,
                                   const std::vector<FrameRange>& ranges, double fade_in_seconds,
                                   double fade_out_seconds) {
  // Without a fade the source is not looked at.
  const ProbedSource probed = fade_requested(fade_in_seconds, fade_out_seconds) ? probe_source(input) : ProbedSource{};
  // An empty ProbedSource has `opened` false, but it arrives here only when no fade is asked for,
  // and the other overload returns the neutral value before it tests that flag.
  return export_fade_timing(probed, input, frame_count, ranges, fade_in_seconds, fade_out_seconds);
}

ExportFadeTiming export_fade_timing(const ProbedSource& probed, const std::string& input, std::uint64_t frame_count,
                                   const std::vector<FrameRange>& ranges, double fade_in_seconds,
                                   double fade_out_seconds) {
  const double asked_in = requested_seconds(fade_in_seconds);
  const double asked_out = requested_seconds(fade_out_seconds);
  if (asked_in <= 0.0 && asked_out <= 0.0) {
    ExportFadeTiming neutral;
    neutral.fades.assign(ranges.size(), boundary::VideoFadeRange{});
    neutral.offsets_seconds.assign(ranges.size(), 0.0);
    return neutral;
  }

  // Tested ahead of streams(), which is null for an unopened source too and would turn this error
  // into kNoVideo.
  if (!probed.opened) return failed(kCannotInspect);
  AVFormatContext* source = probed.streams();
  if (source == nullptr) return failed(kNoVideo);
  const int stream = ffmpeg::primary_video_stream(source);
  if (stream < 0) return failed(kNoVideo);
  AVStream* video = source->streams[stream];
  const AVRational time_base = video->time_base;
  const AVRational frame_rate = av_guess_frame_rate(source, video, nullptr);
  const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(source, stream);

  auto found = exact_frame_pts(input, frame_count, ordinal, time_base);
  if (!found || found->size() != frame_count || frame_rate.num < 1 || frame_rate.den < 1 || time_base.num < 1 ||
      time_base.den < 1) {
    return failed(kNoTimestamps);
  }
  std::vector<std::int64_t>& pts = *found;
  // One frame's duration in stream ticks: at 25 fps and a time base of 1/1000 it is 40. In a
  // coarse time base it can round to 0, and the minimum of 1 keeps the closing timestamp above the
  // last frame's.
  const std::int64_t frame = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(frame_rate), time_base));
  std::int64_t end_of_last = 0;
  // A damaged or hostile index may put the last frame at the edge of 64 bits.
  if (__builtin_add_overflow(pts.back(), frame, &end_of_last)) return failed(kNoTimestamps);
  // With this extra entry pts[end] is valid even for a range that ends at frame_count.
  pts.push_back(end_of_last);

  const double tb = static_cast<double>(time_base.num) / static_cast<double>(time_base.den);
  ExportFadeTiming timing;
  timing.offsets_seconds.reserve(ranges.size());
  double running = 0.0;
  for (const auto& [first, end] : ranges) {
    // Every other difference inside the range is smaller, since the timeline rises.
    std::int64_t span = 0;
    if (first >= end || end > frame_count || __builtin_sub_overflow(pts[end], pts[first], &span)) {
      return failed(kNoTimestamps);
    }
    // The offset is stored before the range's own span is added. With 40 ms frames, ranges [0, 50)
    // and [100, 150) get offsets 0 and 2 s, and the timeline lasts 4 s.
    timing.offsets_seconds.push_back(running);
    running += static_cast<double>(span) * tb;
  }
  timing.timeline_duration_seconds = running;
  if (ranges.empty()) return timing;

  // The output's length up to the start of its last frame: where the fades meet.
  const auto& [last_first, last_end] = ranges.back();
  // In the example above this is 2 + 49 * 0.04 = 3.96 s, one frame short of the 4 s timeline.
  const double total =
      timing.offsets_seconds.back() + static_cast<double>(pts[last_end - 1] - pts[last_first]) * tb;
  double fade_in = std::min(total, asked_in);
  double fade_out = std::min(total, asked_out);
  if (total > 0.0 && fade_in + fade_out > total) {
    // Fades of 3 s each over 3.96 s are scaled by 0.66 to 1.98 s each, so they meet without
    // overlapping.
    const double scale = total / (fade_in + fade_out);
    fade_in *= scale;
    fade_out *= scale;
  }

  timing.fades.reserve(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& [first, end] = ranges[i];
    boundary::VideoFadeRange fade;
    fade.enabled = true;
    fade.fade_in_seconds = fade_in;
    fade.fade_out_seconds = fade_out;
    fade.clip_duration_seconds = total;
    fade.timeline_offset_seconds = timing.offsets_seconds[i];
    fade.start_pts = pts[first];
    // Faded frames are [first, fade_in_end_frame) and [fade_out_start_frame, end). Both start out
    // empty and stay so for a range that no fade reaches.
    fade.fade_in_end_frame = first;
    fade.fade_out_start_frame = end;
    for (std::uint64_t f = first; f < end; ++f) {
      const double t = static_cast<double>(pts[f] - pts[first]) * tb + timing.offsets_seconds[i];
      // A frame exactly at fade_in is already outside: with 40 ms frames and a 1 s fade-in, frame
      // 24 is the last one inside and the end becomes 25. An output of a single picture has total
      // 0, which cuts both fades to 0, so no time lies below fade_in and the picture is marked by
      // the first test.
      if (total == 0.0 || t < fade_in) fade.fade_in_end_frame = f + 1;
      if (fade_out > 0.0 && t > total - fade_out) fade.fade_out_start_frame = std::min(fade.fade_out_start_frame, f);
    }
    timing.fades.push_back(fade);
  }
  return timing;
}

}  // namespace veltrane::media::exporting
