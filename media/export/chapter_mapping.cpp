/*
 * Places the source's chapters and the user's markers on the timeline that results when the kept
 * frame ranges are played one after another. Chapter times are first converted to the video
 * stream's time base, so they compare directly with the frame timestamps read from an index. Each
 * range then turns its chapters and markers into microseconds from its own first frame, added to
 * the summed length of the ranges before it. A last pass sorts the results and thins them to one
 * per millisecond. Unusable timing gives no result at all, not a partial list.
 */
#include "media/export/chapter_mapping.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "media/export/probed_source.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/decoded_frame_index.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_pts_index.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::exporting {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};

struct SourceChapter {
  std::int64_t start = 0;  // video stream time base
  std::int64_t end = 0;
  std::string title;
};

struct VideoTimeline {
  std::vector<std::int64_t> pts;  // frames in display order, then the end of the last frame
  AVRational time_base{0, 1};
};

// ts[to] - ts[from] in microseconds; none when the difference or its
// rescaling leaves 64 bits (a damaged or hostile index).
std::optional<std::int64_t> span_us(const VideoTimeline& timeline, std::size_t from, std::size_t to) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(timeline.pts[to], timeline.pts[from], &difference)) return std::nullopt;
  const std::int64_t us = av_rescale_q(difference, timeline.time_base, kMicroseconds);
  // av_rescale_q reports a result that does not fit 64 bits as the smallest value, which must not
  // pass for a real span.
  if (us == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return us;
}

// The timestamps of frames [0, frame_count) from the presentation-timestamp
// index, else from the decoded frame index, read in one pass.
std::optional<std::vector<std::int64_t>> frame_timestamps(const std::string& input, std::uint64_t frame_count,
                                                          std::uint64_t ordinal) {
  try {
    if (auto range = index::indexed_frame_pts_range(input, 0, frame_count, ordinal)) {
      // An index that answers with no timestamps ends the search; only the lack of a range leads
      // on to the decoded frame index. Callers may therefore rely on a returned list having at
      // least one entry.
      if (range->pts.empty()) return std::nullopt;
      return std::move(range->pts);
    }
    const auto index = index::read_decoded_frame_index(index::load_or_build_video_frame_index(input, ordinal, {}));
    if (!index || index->frames.empty()) return std::nullopt;
    std::vector<std::int64_t> pts;
    pts.reserve(index->frames.size());
    for (const index::DecodedFrameRecord& frame : index->frames) pts.push_back(frame.pts);
    return pts;
  } catch (const std::exception&) {
    // A source that cannot be fingerprinted any more has no usable index.
    return std::nullopt;
  }
}

// One frame's duration in the stream time base, for the end of the last frame.
std::int64_t frame_duration(const std::vector<std::int64_t>& pts, AVRational frame_rate, AVRational time_base) {
  if (frame_rate.num > 0 && frame_rate.den > 0) {
    // At 25 fps in a 1/90000 time base this gives 3600 ticks. The floor of 1 keeps the end after
    // the last frame when the time base is coarser than a frame.
    return std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(frame_rate), time_base));
  }
  std::int64_t step = 0;
  if (pts.size() >= 2 && !__builtin_sub_overflow(pts[pts.size() - 1], pts[pts.size() - 2], &step) && step >= 1) {
    return step;
  }
  return 1;
}

}  // namespace

std::optional<std::vector<convert::ContainerChapter>> map_chapter_times(const std::string& input,
                                                                        std::uint64_t frame_count,
                                                                        const std::vector<FrameRange>& ranges,
                                                                        const std::vector<std::uint64_t>& markers) {
  // The probed temporary lives until the whole call returns, so passing it by reference is sound.
  return map_chapter_times(probe_source(input), input, frame_count, ranges, markers);
}

std::optional<std::vector<convert::ContainerChapter>> map_chapter_times(const ProbedSource& probed,
                                                                        const std::string& input,
                                                                        std::uint64_t frame_count,
                                                                        const std::vector<FrameRange>& ranges,
                                                                        const std::vector<std::uint64_t>& markers) {
  const AVFormatContext* source = probed.streams();
  if (source == nullptr) return std::nullopt;
  // Decided before any video or index lookup, so an input with nothing to place gives an empty
  // list even when its frame timing is unusable.
  if (markers.empty() && source->nb_chapters == 0) return std::vector<convert::ContainerChapter>{};

  const int stream = ffmpeg::primary_video_stream(source);
  if (stream < 0) return std::nullopt;
  // The indexes know a video stream by its place among the video streams, not
  // by its container index: they differ when audio or cover art comes first.
  const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(source, stream);
  VideoTimeline timeline;
  timeline.time_base = source->streams[stream]->time_base;
  const AVRational frame_rate = source->streams[stream]->avg_frame_rate;

  std::vector<SourceChapter> chapters;
  chapters.reserve(source->nb_chapters);
  for (unsigned i = 0; i < source->nb_chapters; ++i) {
    const AVChapter* chapter = source->chapters[i];
    const AVDictionaryEntry* title = av_dict_get(chapter->metadata, "title", nullptr, 0);
    chapters.push_back({av_rescale_q(chapter->start, chapter->time_base, timeline.time_base),
                        av_rescale_q(chapter->end, chapter->time_base, timeline.time_base),
                        title != nullptr ? title->value : ""});
  }

  auto pts = frame_timestamps(input, frame_count, ordinal);
  if (!pts) return std::nullopt;
  timeline.pts = std::move(*pts);
  // An alias, not a copy: the end appended below must also be seen by span_us, which reads
  // timeline.pts.
  std::vector<std::int64_t>& ts = timeline.pts;
  // An index of fewer frames than the edit counts describes another timeline.
  if (ts.size() < frame_count) return std::nullopt;
  // With exactly frame_count entries the closing one is absent and is added here; with more, the
  // entry at frame_count already serves as the end.
  if (ts.size() == frame_count) {
    const std::int64_t last = ts.back();
    std::int64_t end = AV_NOPTS_VALUE;
    if (last == AV_NOPTS_VALUE || __builtin_add_overflow(last, frame_duration(ts, frame_rate, timeline.time_base), &end)) {
      // An unknown end is stored rather than refused at once: only a range reaching the last frame
      // reads it, and the check below then rejects that range.
      end = AV_NOPTS_VALUE;
    }
    ts.push_back(end);
  }

  std::vector<convert::ContainerChapter> placed;
  // Output time at which the current range begins. With 40 ms frames and ranges [0, 25) and [50,
  // 75), the second begins at 1000000, so marker 60 lands at 1000000 + 10 × 40000 = 1400000.
  std::int64_t offset = 0;
  for (const auto& [a, b] : ranges) {
    if (a >= b || b >= ts.size()) return std::nullopt;
    // Runs up to and including b, because ts[b] is the range's exclusive end. The strict rise is
    // what the binary search below depends on, and it gives each range a length above zero in
    // ticks.
    for (std::uint64_t i = a; i <= b; ++i) {
      if (ts[i] == AV_NOPTS_VALUE || (i > a && ts[i] <= ts[i - 1])) return std::nullopt;
    }
    // Output time of frame f of this range, or none on overflow.
    const auto place = [&](std::uint64_t f, const std::string& title) {
      const auto relative = span_us(timeline, a, f);
      std::int64_t start = 0;
      if (!relative || __builtin_add_overflow(offset, *relative, &start)) return false;
      placed.push_back({start, title});
      return true;
    };
    const auto first = ts.begin() + static_cast<std::ptrdiff_t>(a);
    const auto end = ts.begin() + static_cast<std::ptrdiff_t>(b);
    for (const SourceChapter& chapter : chapters) {
      // Both intervals are half-open, so merely touching is no overlap. A chapter that spans a cut
      // is placed once in each range it overlaps.
      if (chapter.start >= ts[b] || chapter.end <= ts[a]) continue;
      const auto at = std::lower_bound(first, end, chapter.start);
      // With frames at 0, 40 and 80 and the end at 120, a chapter starting at 50 goes to the frame
      // at 80. One starting at 100 finds no later frame, and the clamp puts it on the last frame,
      // 80, instead of on the end.
      const std::uint64_t f = std::min<std::uint64_t>(static_cast<std::uint64_t>(at - ts.begin()), b - 1);
      if (!place(f, chapter.title)) return std::nullopt;
    }
    for (const std::uint64_t marker : markers) {
      if (marker >= a && marker < b && !place(marker, "")) return std::nullopt;
    }
    // Measured from first frame to end in one step, so rounding to microseconds happens once per
    // range and not once per frame.
    const auto duration = span_us(timeline, a, b);
    if (!duration || __builtin_add_overflow(offset, *duration, &offset)) return std::nullopt;
  }

  // Stability matters: entries with equal times keep the order of placing, in which a range's
  // source chapters precede its markers, and the thinning below keeps the first.
  std::stable_sort(
      placed.begin(), placed.end(),
      [](const convert::ContainerChapter& x, const convert::ContainerChapter& y) { return x.start_us < y.start_us; });
  std::vector<convert::ContainerChapter> chapters_out;
  chapters_out.reserve(placed.size());
  for (convert::ContainerChapter& chapter : placed) {
    // Sorted input makes entries of the same millisecond neighbours, so comparing with the last
    // kept one is enough: 1400000 and 1400900 both give 1400 and the second is dropped, while
    // 1401000 stays.
    if (!chapters_out.empty() && chapters_out.back().start_us / 1000 == chapter.start_us / 1000) continue;
    chapters_out.push_back(std::move(chapter));
  }
  return chapters_out;
}

}  // namespace veltrane::media::exporting
