/*
 * Reads a video stream's packets into a sorted list of presentation times, plans which stretches
 * of pictures around joins need decoding, and decodes those stretches, handing their pictures to a
 * visitor. A window is a half-open range of positions in that list: a position becomes a timestamp
 * for the seek, and a decoded picture's timestamp is turned back into a position by binary search.
 * The decode therefore needs the sorted timeline of the very stream it is given, in that stream's
 * time base. The side-by-side decode calls the decode by path for several runs of windows, and
 * that one opens the file and passes it to the decode on an open input. Failures to open or decode
 * come back as text in `error`, pictures that could not be delivered as counts.
 */
#include "media/index/picture_windows.h"

#include <algorithm>
#include <future>
#include <system_error>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::index {

// One sweep over the sorted windows, growing the last merged one. With a gap of 64, {0, 16} and
// {80, 100} become {0, 100}, as 80 <= 16 + 64 still joins; a next window at 200 stays apart, as
// 200 > 164.
std::vector<PictureWindow> merge_picture_windows(std::vector<PictureWindow> windows, std::uint64_t pictures,
                                                 std::uint64_t gap) {
  // Clamping comes before the erase: with 100 pictures, {120, 130} turns into {120, 100}, which
  // the erase then sees as empty.
  for (PictureWindow& window : windows) window.end = std::min(window.end, pictures);
  std::erase_if(windows, [](const PictureWindow& window) { return window.first >= window.end; });
  std::sort(windows.begin(), windows.end(),
            [](const PictureWindow& a, const PictureWindow& b) { return a.first < b.first; });
  std::vector<PictureWindow> merged;
  for (const PictureWindow& window : windows) {
    if (!merged.empty() && window.first <= merged.back().end + gap) {
      // The later window may lie inside the earlier one: {0, 50} followed by {10, 20} must keep
      // the end 50.
      merged.back().end = std::max(merged.back().end, window.end);
    } else {
      merged.push_back(window);
    }
  }
  return merged;
}

void DisplayTimelineReading::observe(const AVFormatContext& input, const AVPacket& packet) {
  if (stream_ == kUnchosen) stream_ = ffmpeg::primary_video_stream(&input);
  if (stream_ < 0 || packet.stream_index != stream_) return;
  // A packet without a time has no place in the timeline. It is left out, and the flag tells the
  // caller that positions may no longer match pictures one to one.
  if (packet.pts == AV_NOPTS_VALUE) {
    one_picture_per_packet_ = false;
  } else {
    pts_.push_back(packet.pts);
    if ((packet.flags & AV_PKT_FLAG_KEY) != 0) keys_.push_back(packet.pts);
  }
}

// Moves the collected times out, so a reading can be finished only once. On an error the result
// carries the stream and the reason but no times.
DisplayTimeline DisplayTimelineReading::finish(const AVFormatContext& input, int status) {
  // Still unchosen when the file gave no packet at all, since `observe` then never ran.
  if (stream_ == kUnchosen) stream_ = ffmpeg::primary_video_stream(&input);
  DisplayTimeline timeline;
  timeline.stream = stream_;
  if (stream_ < 0) {
    timeline.error = "no video stream";
    return timeline;
  }
  if (status != AVERROR_EOF) {
    timeline.error = "file could not be read to its end";
    return timeline;
  }
  timeline.pts = std::move(pts_);
  timeline.one_picture_per_packet = one_picture_per_packet_;
  if (static_cast<unsigned>(stream_) < input.nb_streams) {
    timeline.time_base_num = input.streams[stream_]->time_base.num;
    timeline.time_base_den = input.streams[stream_]->time_base.den;
  }
  std::sort(timeline.pts.begin(), timeline.pts.end());
  // Sorting has put equal times side by side. Duplicates stay in the list and only clear the flag.
  if (std::adjacent_find(timeline.pts.begin(), timeline.pts.end()) != timeline.pts.end()) {
    timeline.one_picture_per_packet = false;
  }
  std::sort(keys_.begin(), keys_.end());
  // Each key time was also stored in `pts_`, so the search finds it exactly: with times 0, 40, 80,
  // 120 a key at 80 gets place 2.
  for (const std::int64_t key : keys_) {
    const auto at = std::lower_bound(timeline.pts.begin(), timeline.pts.end(), key);
    timeline.key_pictures.push_back(static_cast<std::uint64_t>(at - timeline.pts.begin()));
  }
  return timeline;
}

DisplayTimeline read_display_timeline(const std::filesystem::path& path, const ffmpeg::PacketWatch& watch) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, path) < 0) {
    DisplayTimeline timeline;
    timeline.error = "file could not be opened";
    return timeline;
  }
  DisplayTimelineReading reading;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet || ffmpeg::primary_video_stream(input.get()) < 0) {
    DisplayTimeline timeline;
    timeline.error = packet ? "no video stream" : "out of memory";
    return timeline;
  }
  int read = 0;
  while ((read = ffmpeg::read_packet(input.get(), packet.get())) >= 0) {
    reading.observe(*input, *packet);
    watch.show(*input, *packet);
    av_packet_unref(packet.get());
  }
  // The watch and `finish` get the same last status, so both can tell a full reading from a broken
  // one. The early returns above never reach this call.
  watch.close(*input, path, read);
  return reading.finish(*input, read);
}

// Example: keys at 0, 30, 60, 90, 100 pictures, 16 seam pictures and a copied piece starting at
// 40. The keys from 40 on are 60 and 90, so its window is {24, 90}; the output's tail adds {84,
// 100}, and merging gives {24, 100}.
std::vector<PictureWindow> seam_windows(const std::vector<PlannedPiece>& pieces,
                                        const std::vector<std::uint64_t>& key_pictures, std::uint64_t pictures,
                                        std::uint64_t seam_pictures, std::uint64_t gap) {
  const auto key_at_or_after = [&](std::uint64_t picture) {
    const auto at = std::lower_bound(key_pictures.begin(), key_pictures.end(), picture);
    // With no key left the output's end stands in for one, so a seam in the last group gets a
    // window up to the end.
    return at == key_pictures.end() ? pictures : *at;
  };
  std::vector<PictureWindow> windows;
  for (const PlannedPiece& piece : pieces) {
    if (!piece.copied) windows.push_back({piece.first, piece.end});
    // The added 1 steps past the key just found; without it the outer search would return the same
    // key again.
    const std::uint64_t second_key = key_at_or_after(key_at_or_after(piece.first) + 1);
    // The comparison keeps the unsigned subtraction from wrapping near the start. An end past the
    // last picture is cut by the merge.
    windows.push_back({piece.first > seam_pictures ? piece.first - seam_pictures : 0,
                       std::max(second_key, piece.first + seam_pictures)});
  }
  windows.push_back({pictures > seam_pictures ? pictures - seam_pictures : 0, pictures});
  return merge_picture_windows(std::move(windows), pictures, gap);
}

namespace {

// One window's decode: from the seek on, every picture of the stream goes
// through the decoder; those inside the window are visited once each. It
// ends when every picture of the window came out, when a picture past it
// came out (the decoder gives them in display order), or at the file's end.
class WindowRun {
 public:
  // The window must be non-empty and inside the timeline, because `take` reads the time at `end -
  // 1`. The timeline and visitor are not copied and must outlive the run.
  WindowRun(std::span<const std::int64_t> timeline, PictureWindow window, const WindowPictureVisitor& visit)
      : timeline_(timeline), window_(window), visit_(visit), seen_(window.end - window.first, false) {}

  bool done() const { return past_ || visited_ == seen_.size(); }
  std::uint64_t visited() const { return visited_; }
  std::uint64_t missing() const { return seen_.size() - visited_; }

  // Example: times 0, 40, 80, 120, 160 and window {2, 4}. Time 40 is ignored, 120 is visited as
  // picture 2 + 1 = 3, and 160 ends the run.
  void take(const AVFrame& picture) {
    const std::int64_t pts = picture.best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) return;
    if (pts > timeline_[window_.end - 1]) {
      past_ = true;
      return;
    }
    const auto begin = timeline_.begin() + static_cast<std::ptrdiff_t>(window_.first);
    const auto end = timeline_.begin() + static_cast<std::ptrdiff_t>(window_.end);
    const auto at = std::lower_bound(begin, end, pts);
    if (at == end || *at != pts) return;
    const auto place = static_cast<std::size_t>(at - begin);
    // A second picture with the same time is dropped, which keeps `visited_` within the window's
    // size and `missing` from wrapping.
    if (seen_[place]) return;
    seen_[place] = true;
    ++visited_;
    visit_(window_.first + place, picture);
  }

 private:
  std::span<const std::int64_t> timeline_;
  PictureWindow window_;
  const WindowPictureVisitor& visit_;
  std::vector<bool> seen_;
  std::uint64_t visited_ = 0;
  bool past_ = false;
};

// Whether the codec marks the pictures no other picture refers to (H.264's
// non-reference pictures, MPEG-1/2's B pictures), which the decoder can then
// skip without changing any other picture.
bool marks_unreferenced_pictures(AVCodecID codec) {
  return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_MPEG1VIDEO || codec == AV_CODEC_ID_MPEG2VIDEO;
}

}  // namespace

PictureWindowDecode decode_picture_windows(const std::filesystem::path& path, int stream,
                                           std::span<const std::int64_t> timeline,
                                           const std::vector<PictureWindow>& windows,
                                           const WindowPictureVisitor& visit, int threads) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, path) < 0) return {"file could not be opened"};
  return decode_picture_windows(*input, stream, timeline, windows, visit, threads);
}

// One decoder serves all windows in turn. Each non-empty window ends up either wholly in
// `unplaced` or split between `decoded` and `missing`; a failure before the loop leaves the counts
// at zero.
PictureWindowDecode decode_picture_windows(AVFormatContext& input, int stream, std::span<const std::int64_t> timeline,
                                           const std::vector<PictureWindow>& windows,
                                           const WindowPictureVisitor& visit, int threads) {
  PictureWindowDecode result;
  if (stream < 0 || static_cast<unsigned>(stream) >= input.nb_streams ||
      input.streams[stream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
    result.error = "no video stream";
    return result;
  }
  const AVStream* video = input.streams[stream];
  const AVCodec* codec = ffmpeg::preferred_video_decoder(video->codecpar->codec_id);
  ffmpeg::CodecContextHandle decoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (!decoder || avcodec_parameters_to_context(decoder.get(), video->codecpar) < 0) {
    result.error = "no decoder";
    return result;
  }
  // The thread count has to be set before the decoder is opened to take effect.
  decoder->thread_count = threads > 0 ? threads : ffmpeg::decoder_thread_count();
  decoder->pkt_timebase = video->time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    result.error = "decoder could not be opened";
    return result;
  }
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) {
    result.error = "out of memory";
    return result;
  }
  const bool skip_unreferenced = marks_unreferenced_pictures(video->codecpar->codec_id);
  for (const PictureWindow& window : windows) {
    if (window.first >= window.end) continue;
    // Counted whole rather than clamped, since the timeline has no times for its last pictures.
    if (window.end > timeline.size()) {
      result.unplaced += window.end - window.first;
      continue;
    }
    WindowRun run(timeline, window, visit);
    // The key picture at or before the window's first one; the decoder starts afresh there.
    bool placed = av_seek_frame(&input, stream, timeline[window.first], AVSEEK_FLAG_BACKWARD) >= 0;
    // Drops pictures left over from the previous window, and lets a decoder that was drained at
    // the file's end accept packets again.
    avcodec_flush_buffers(decoder.get());
    const auto receive = [&]() {
      while (!run.done() && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
        run.take(*frame);
        av_frame_unref(frame.get());
      }
    };
    bool first_packet = true;
    while (placed && !run.done()) {
      if (ffmpeg::read_packet(&input, packet.get()) < 0) {
        // An empty packet makes the decoder give out the pictures it still holds back for
        // reordering. A read error takes the same path, and what does not come out counts as
        // missing.
        if (avcodec_send_packet(decoder.get(), nullptr) >= 0) receive();
        break;
      }
      if (packet->stream_index == stream) {
        if (first_packet) {
          first_packet = false;
          // Only the stream's first packet after the seek is judged. If it fails, the loop ends
          // before anything is decoded, so no picture of an unplaced window was visited.
          placed = (packet->flags & AV_PKT_FLAG_KEY) != 0 &&
                   (packet->pts == AV_NOPTS_VALUE || packet->pts <= timeline[window.first]);
        }
        // Pictures shown before the window are decoded only as references
        // of the window's own: one no picture refers to is skipped there.
        const bool before_window = packet->pts != AV_NOPTS_VALUE && packet->pts < timeline[window.first];
        // Decided anew for each packet, because packets come in decoding order and those shown
        // before the window can be mixed with its own.
        decoder->skip_frame = skip_unreferenced && before_window ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        // A packet the decoder refuses shows as a missing picture.
        if (placed && avcodec_send_packet(decoder.get(), packet.get()) >= 0) receive();
      }
      av_packet_unref(packet.get());
    }
    av_packet_unref(packet.get());
    if (!placed) {
      result.unplaced += window.end - window.first;
      continue;
    }
    result.decoded += run.visited();
    result.missing += run.missing();
  }
  return result;
}

// The calling thread decodes the first run itself, so `count` runs need at most `count - 1`
// further threads.
PictureWindowDecode decode_picture_windows_side_by_side(const std::filesystem::path& path, int stream,
                                                        std::span<const std::int64_t> timeline,
                                                        const std::vector<PictureWindow>& windows,
                                                        const WindowPictureVisitor& visit, int groups) {
  std::uint64_t pictures = 0;
  for (const PictureWindow& window : windows) pictures += window.end > window.first ? window.end - window.first : 0;
  const std::size_t count = std::min<std::size_t>(windows.size(), static_cast<std::size_t>(std::max(1, groups)));
  if (count <= 1) return decode_picture_windows(path, stream, timeline, windows, visit, 1);
  // Neighbouring windows in runs of about equal pictures, in file order.
  std::vector<std::vector<PictureWindow>> runs(1);
  std::uint64_t taken = 0;
  for (const PictureWindow& window : windows) {
    // The share is where the current run should end. Four windows of 10 pictures in 2 groups give
    // 40 * 1 / 2 = 20, so the third window, with 20 taken, starts the second run. Windows are
    // never split.
    const std::uint64_t share = pictures * runs.size() / count;
    if (taken >= share && !runs.back().empty() && runs.size() < count) runs.emplace_back();
    runs.back().push_back(window);
    taken += window.end > window.first ? window.end - window.first : 0;
  }
  // Declared after `runs`, which the tasks read by reference: if the visitor throws below, the
  // futures are destroyed first and wait for the running decodes.
  std::vector<std::future<PictureWindowDecode>> decodes;
  for (std::size_t r = 1; r < runs.size(); ++r) {
    // `r` is copied because the loop changes it while earlier tasks may still be running.
    const auto decode = [&, r] { return decode_picture_windows(path, stream, timeline, runs[r], visit, 1); };
    // Without a thread to spare, the run is decoded here after the first.
    try {
      decodes.push_back(std::async(std::launch::async, decode));
    } catch (const std::system_error&) {
      decodes.push_back(std::async(std::launch::deferred, decode));
    }
  }
  PictureWindowDecode result = decode_picture_windows(path, stream, timeline, runs.front(), visit, 1);
  for (std::future<PictureWindowDecode>& decode : decodes) {
    const PictureWindowDecode part = decode.get();
    // Futures are read in run order, so the error kept is that of the earliest run in the file,
    // not the first to fail in time. The other runs' counts are still added.
    if (result.error.empty()) result.error = part.error;
    result.decoded += part.decoded;
    result.unplaced += part.unplaced;
    result.missing += part.missing;
  }
  return result;
}

}  // namespace veltrane::media::index
