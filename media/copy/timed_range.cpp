/*
 * Turns a frame window [first, end) into times, then decides packet by packet what falls inside
 * it. Three ways of finding the times are tried in turn: stored frame timestamps, a verified
 * constant frame grid, and decoding from the start. The resulting TimedRange feeds the rest:
 * seek_to_range_start places the reader ahead of the window, selected_packet judges each packet,
 * keep_audio_within_window cuts PCM at the edges, and RangeEndTracker tells when reading may stop.
 * Windows are half-open and compared in microseconds, except where a stream's own ticks avoid
 * rounding.
 */
#include "media/copy/window_times.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "media/copy/range_stream_selection.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/payload/audio_run.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/pcm_samples.h"
#include "media/index/frame_pts_index.h"
#include "media/index/navigation_export.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::copy {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// How many frames before the window's first one the key-start checks seek, so that a seek landing
// a little late still comes before the wanted packet.
constexpr std::uint64_t kLookBackFrames = 512;
constexpr std::uint64_t kStageOnePacketLimit = 4096;
constexpr std::uint64_t kStageTwoPacketLimit = 1024;
constexpr std::uint64_t kPaddingPacketLimit = 1024;
constexpr std::int64_t kSeekMarginUs = 10'000'000;
constexpr std::int64_t kLastFrameSeekMarginUs = 1'000'000;

// A missing time has to stay missing: rescaled like a number, AV_NOPTS_VALUE would turn into an
// ordinary, very early time.
std::int64_t to_us(std::int64_t value, AVRational time_base) {
  if (value == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  return av_rescale_q(value, time_base, kMicroseconds);
}

bool positive(AVRational value) { return value.num > 0 && value.den > 0; }

// A sum that happens to equal AV_NOPTS_VALUE is refused like an overflow, since later code would
// read it as "no time".
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum) || sum == AV_NOPTS_VALUE) return std::nullopt;
  return sum;
}

// A second input on the same source with the caller's timestamp generation.
bool reopen_like(const std::string& path, const AVFormatContext* input, ffmpeg::FormatInputHandle& fresh) {
  if (!open_source(path, fresh)) return false;
  // Without the same GENPTS setting the second input could give packets other timestamps than the
  // caller's, and the exact time matches made on it would miss.
  fresh->flags |= input->flags & AVFMT_FLAG_GENPTS;
  return true;
}

// The cached navigation, else the frame index, of frames [first, end).
std::optional<index::IndexedFramePtsRange> frame_timestamps(const std::string& path, std::uint64_t first,
                                                            std::uint64_t end, std::uint64_t ordinal,
                                                            AVRational time_base) {
  if (auto cached = index::cached_navigation_frame_pts_range(path, first, end, ordinal, time_base.num, time_base.den)) {
    return cached;
  }
  return index::indexed_frame_pts_range(path, first, end, ordinal);
}

// End of the last frame: its packet's pts plus its duration. The seek lands a
// second early: a program stream's seek may land inside that very packet, and
// the part read from there carries the timestamps but not the picture header,
// so its duration is a single field's.
std::optional<std::int64_t> last_frame_end(const std::string& path, const AVFormatContext* input, int stream,
                                           std::int64_t last_pts) {
  ffmpeg::FormatInputHandle fresh;
  if (!reopen_like(path, input, fresh) || stream >= static_cast<int>(fresh->nb_streams)) return std::nullopt;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  // One second in the stream's ticks, 90000 on a 1/90000 clock; the test below keeps the
  // subtraction from passing the smallest 64-bit value.
  const std::int64_t margin = av_rescale_q(kLastFrameSeekMarginUs, kMicroseconds, fresh->streams[stream]->time_base);
  const std::int64_t seek = last_pts > std::numeric_limits<std::int64_t>::min() + margin ? last_pts - margin : last_pts;
  // The seek's result is not needed: wherever reading starts, only a packet shown exactly at
  // last_pts with a positive duration gives an end. Without such a packet the loop runs to the end
  // of the input.
  av_seek_frame(fresh.get(), stream, seek, AVSEEK_FLAG_BACKWARD);
  while (av_read_frame(fresh.get(), packet.get()) >= 0) {
    std::optional<std::int64_t> end;
    if (packet->stream_index == stream && packet->duration > 0 &&
        packet_shown_time(*packet, fresh->streams[stream]) == last_pts) {
      end = checked_add(last_pts, packet->duration);
    }
    av_packet_unref(packet.get());
    if (end) return end;
  }
  return std::nullopt;
}

// The last timestamp plus the step before it, else plus one frame at the
// stream's average rate.
std::optional<std::int64_t> end_after_last_step(const std::vector<std::int64_t>& pts, const AVStream* stream) {
  // `pts` must not be empty. A single timestamp, an overflow or a step that does not go forward
  // all fall through to the average rate: at 30000/1001 frames a second on a 1/90000 clock that
  // step is 3003 ticks.
  std::int64_t step = 0;
  if (pts.size() >= 2 && __builtin_sub_overflow(pts.back(), pts[pts.size() - 2], &step)) step = 0;
  if (step <= 0 && positive(stream->avg_frame_rate)) {
    step = av_rescale_q(1, av_inv_q(stream->avg_frame_rate), stream->time_base);
  }
  if (step <= 0) return std::nullopt;
  return checked_add(pts.back(), step);
}

// Whether the packet carrying the frame at `frame_pts` is random access, read
// after a seek to the look-back frame at `seek_pts` (from the start when none).
bool first_packet_random_access(const std::string& path, const AVFormatContext* input, int stream,
                                std::int64_t seek_pts, std::int64_t frame_pts, bool allow_recovery_start) {
  ffmpeg::FormatInputHandle fresh;
  if (!reopen_like(path, input, fresh) || stream >= static_cast<int>(fresh->nb_streams)) return false;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return false;
  // A fresh input already stands at the first frame; a transport stream's
  // timestamp seek may land past it.
  if (seek_pts != AV_NOPTS_VALUE) av_seek_frame(fresh.get(), stream, seek_pts, AVSEEK_FLAG_BACKWARD);
  const AVCodecParameters* parameters = fresh->streams[stream]->codecpar;
  // Only packets of the wanted stream count toward the limit, so audio interleaved between them
  // does not shorten the search.
  for (std::uint64_t seen = 0; seen < kStageOnePacketLimit;) {
    if (av_read_frame(fresh.get(), packet.get()) < 0) return false;
    if (packet->stream_index == stream) {
      ++seen;
      // The first packet with exactly this time settles the answer, whether or not it is random
      // access.
      if (packet_shown_time(*packet, fresh->streams[stream]) == frame_pts) {
        const bool random_access =
            bitstream::packet_has_random_access_nal(packet.get(), parameters, allow_recovery_start);
        av_packet_unref(packet.get());
        return random_access;
      }
    }
    av_packet_unref(packet.get());
  }
  return false;
}

}  // namespace

// Quickest of the three ways, as it takes the times from stored timestamps and reads packets only
// for the last frame's duration and the key-start check. False means that this way cannot answer,
// and determine_range goes on to the next.
bool range_from_index(const std::string& path, AVFormatContext* input, std::uint64_t first_frame,
                      std::uint64_t end_frame, TimedRange& range, bool require_key_start, bool allow_recovery_start) {
  const int stream = ffmpeg::primary_video_stream(input);
  if (stream < 0) return false;
  const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(input, stream);
  const AVRational time_base = input->streams[stream]->time_base;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::int64_t last = AV_NOPTS_VALUE;
  // The end frame's own timestamp, when the window does not run to the last frame.
  if (auto with_end = frame_timestamps(path, first_frame, end_frame + 1, ordinal, time_base);
      with_end && !with_end->pts.empty()) {
    // For a window [10, 20) the query covers frames 10 to 20: the front is frame 10's time, the
    // back is frame 20's, which is the window's end, and the one before it belongs to frame 19,
    // the last picture inside.
    start = with_end->pts.front();
    end = with_end->pts.back();
    if (with_end->pts.size() >= 2) last = with_end->pts[with_end->pts.size() - 2];
  } else if (auto window = frame_timestamps(path, first_frame, end_frame, ordinal, time_base);
             window && !window->pts.empty() && window->frame_count == end_frame) {
    start = window->pts.front();
    last = window->pts.back();
    // The last frame lasts its own duration but at least the step before it,
    // as the decoding way reckons it too: transport streams carry no packet
    // durations, and an MP4 edit list may cut the last one short, while the
    // copy shows that picture a whole step and needs the audio beside it.
    end = last_frame_end(path, input, stream, window->pts.back());
    const std::optional<std::int64_t> after_step = end_after_last_step(window->pts, input->streams[stream]);
    // The later of the two ends wins. With a last time of 90000, a packet duration of 1 and a step
    // of 3003, the candidates are 90001 and 93003, and the window ends at 93003.
    if (!end || (after_step && *after_step > *end)) end = after_step;
  }
  if (!start || !end || *end <= *start) return false;
  if (require_key_start) {
    // Frame 600 gives a look-back of 88, so `before` covers frames 88 to 600: its front is the
    // time to seek to and its back is the time of the window's first frame. Up to frame 512 the
    // look-back is 0 and no seek is made.
    const std::uint64_t look_back = first_frame > kLookBackFrames ? first_frame - kLookBackFrames : 0;
    const auto before = frame_timestamps(path, look_back, first_frame + 1, ordinal, time_base);
    if (!before || before->pts.empty() ||
        !first_packet_random_access(path, input, stream, look_back == 0 ? AV_NOPTS_VALUE : before->pts.front(),
                                    before->pts.back(), allow_recovery_start)) {
      return false;
    }
  }
  // Assigned only after every check, so a refusal leaves the caller's range as it was. The
  // window's edges go in as microseconds for comparison across streams; the first and last
  // pictures' times also go in as the video stream's own ticks, free of rounding.
  range = TimedRange{stream, to_us(*start, time_base), to_us(*end, time_base), true, *start, last};
  range.from_first_picture = first_frame == 0;
  return true;
}

namespace {

// Frame number of a timestamp on the stream's constant grid; nothing when it
// lies before the start or cannot be represented.
std::optional<std::int64_t> grid_frame(std::int64_t timestamp, std::int64_t start_time, AVRational time_base,
                                       AVRational frame_rate) {
  std::int64_t offset = 0;
  // The subtraction can overflow even for a later timestamp, when the start time is far below
  // zero.
  if (timestamp < start_time || __builtin_sub_overflow(timestamp, start_time, &offset)) return std::nullopt;
  // Rounding to the nearest frame absorbs coarse clocks: at 30000/1001 frames a second on a
  // millisecond clock, frame 1 is stamped 33, which is 0.989 frames and so becomes 1.
  return av_rescale_q_rnd(offset, time_base, av_inv_q(frame_rate), AV_ROUND_NEAR_INF);
}

}  // namespace

// Second way, for sources whose frames lie on an even grid. Its key-start check numbers packets by
// that grid instead of matching exact timestamps. It seeks and reads the caller's own input, where
// the other two ways read a second one, so the input's position can change here even when the
// result is false.
bool range_from_constant_timing(const std::string& path, AVFormatContext* input, std::uint64_t first_frame,
                                std::uint64_t end_frame, TimedRange& range, bool require_key_start,
                                bool allow_recovery_start) {
  const int stream = ffmpeg::primary_video_stream(input);
  if (stream < 0) return false;
  range.video_stream = stream;
  AVStream* video = input->streams[stream];
  const AVRational rate = video->avg_frame_rate;
  // Cheap test on the stream's own figures before the index is asked: the average and the base
  // frame rate must be the same, and the grid needs a start time to count from.
  if (!positive(rate) || !positive(video->r_frame_rate) || av_cmp_q(rate, video->r_frame_rate) != 0 ||
      !positive(video->time_base) || video->start_time == AV_NOPTS_VALUE) {
    return false;
  }
  const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(input, stream);
  // Equal rates are only FFmpeg's estimate; the even spacing itself has to be confirmed by the
  // index.
  if (!index::video_has_verified_constant_frame_timing(path, ordinal)) return false;
  const auto first = index::indexed_frame_pts_range(path, first_frame, first_frame + 1, ordinal);
  if (!first || first->pts.empty()) return false;
  std::optional<std::int64_t> end;
  // At least one tick, because a coarse clock can round a frame away: a 25th of a second on a
  // clock of tenths is 0.4 ticks, which rounds to 0.
  const std::int64_t frame = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), video->time_base));
  if (auto at_end = index::indexed_frame_pts_range(path, end_frame, end_frame + 1, ordinal);
      at_end && !at_end->pts.empty()) {
    // The end frame's own time where that frame exists; otherwise the window runs to the source's
    // end, and the end is one frame after the last picture.
    end = at_end->pts.front();
  } else if (auto last = index::indexed_frame_pts_range(path, end_frame - 1, end_frame, ordinal);
             last && !last->pts.empty()) {
    end = checked_add(last->pts.back(), frame);
  }
  if (!end) return false;
  // On a verified constant grid the last frame lies one frame before the end.
  const std::int64_t last = *end - frame;
  const std::int64_t start_us = to_us(first->pts.front(), video->time_base);
  const std::int64_t end_us = to_us(*end, video->time_base);
  if (!require_key_start) {
    if (start_us >= end_us) return false;
    // The slot for the first picture's own ticks stays unset here, unlike in range_from_index;
    // only the last picture's ticks are given.
    range = TimedRange{stream, start_us, end_us, true, AV_NOPTS_VALUE, last};
    range.from_first_picture = first_frame == 0;
    return true;
  }

  const std::uint64_t look_back = first_frame > kLookBackFrames ? first_frame - kLookBackFrames : 0;
  // Both numbers are cast to signed 64-bit below, which would turn larger ones negative.
  if (look_back > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      first_frame > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  // Rounded down so that the seek target never lies after the look-back frame. Frame 88 at 25
  // frames a second on a 1/90000 clock is 88 times 3600, or 316800 ticks after the stream's start.
  const std::int64_t offset =
      av_rescale_q_rnd(static_cast<std::int64_t>(look_back), av_inv_q(rate), video->time_base, AV_ROUND_DOWN);
  const auto target = checked_add(video->start_time, offset);
  if (!target || offset < 0) return false;
  // Flushing drops packets buffered from before the seek. After a failed seek the scan simply goes
  // on from the present position.
  if (av_seek_frame(input, stream, *target, AVSEEK_FLAG_BACKWARD) >= 0) avformat_flush(input);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return false;
  bool key_start = false;
  const auto wanted = static_cast<std::int64_t>(first_frame);
  for (std::uint64_t seen = 0; seen < kStageTwoPacketLimit;) {
    if (av_read_frame(input, packet.get()) < 0) break;
    bool past = false;
    if (packet->stream_index == stream) {
      ++seen;
      const std::int64_t timestamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (timestamp != AV_NOPTS_VALUE) {
        if (const auto frame = grid_frame(timestamp, video->start_time, video->time_base, rate); frame && *frame >= 0) {
          if (*frame == wanted) {
            // Several packets can round to the same frame number, and one random access packet
            // among them is enough; a later one without it must not clear the finding.
            key_start = bitstream::packet_has_random_access_nal(packet.get(), video->codecpar, allow_recovery_start) ||
                        key_start;
          }
          // A picture that decoding can start at comes, in decode order, ahead of the pictures
          // shown after it, so the first packet beyond the wanted frame ends the search.
          past = *frame > wanted;
        }
      }
    }
    av_packet_unref(packet.get());
    if (past) break;
  }
  if (!key_start || start_us >= end_us) return false;
  range = TimedRange{stream, start_us, end_us, true, AV_NOPTS_VALUE, last};
  range.from_first_picture = first_frame == 0;
  return true;
}

namespace {

// What take_frames carries from one packet to the next: the count of frames so far, and the last
// one's time, duration and distance from its predecessor, from which the end is reckoned when the
// source stops at the window's end.
struct DecodedTimeline {
  std::uint64_t frames = 0;
  std::int64_t last_time = AV_NOPTS_VALUE;
  std::int64_t last_step = 0;
  std::int64_t last_duration = 0;
};

}  // namespace

// Last and slowest way: decodes in software from the first frame until the end frame appears, so
// the cost grows with the window's position. It clears `range` at the start and fills it as it
// goes, so after a failure the range may hold partial values.
bool range_by_decoding(const std::string& path, AVFormatContext* input, std::uint64_t first_frame,
                       std::uint64_t end_frame, TimedRange& range, bool require_key_start, bool allow_recovery_start) {
  range = TimedRange{};
  const int stream = ffmpeg::primary_video_stream(input);
  if (stream < 0) return false;
  range.video_stream = stream;
  range.from_first_picture = first_frame == 0;
  // A fresh input numbers the decoded frames from the first frame of the source.
  ffmpeg::FormatInputHandle fresh;
  if (!reopen_like(path, input, fresh) || stream >= static_cast<int>(fresh->nb_streams)) return false;
  const AVStream* video = fresh->streams[stream];
  const AVCodecParameters* parameters = video->codecpar;
  ffmpeg::HardwareVideoDecoder decoder;
  if (!decoder.open_software(parameters, ffmpeg::preferred_video_decoder(parameters->codec_id))) return false;
  decoder.context->pkt_timebase = video->time_base;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) return false;

  // The decoder's key flag is consulted only for codecs whose packets cannot prove random access
  // themselves; for the others the packet's own evidence decides alone.
  const bool key_flag_counts = !bitstream::packet_proves_random_access(parameters->codec_id);
  // Shown times of the random access packets read so far. A decoder may return a picture several
  // packets after it was sent, so packet and frame are brought together by time, not by order.
  std::vector<std::int64_t> random_access;
  DecodedTimeline timeline;
  std::int64_t start = AV_NOPTS_VALUE;
  std::int64_t end = AV_NOPTS_VALUE;
  auto take_frames = [&] {
    while (avcodec_receive_frame(decoder.context, frame.get()) >= 0) {
      std::int64_t time = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
      // Reference pictures of program streams come with the times the source
      // opener generates for them (`open_source`).
      const std::uint64_t number = timeline.frames++;
      // Frames are numbered from 0 in shown order. For a window [10, 20), number 10 gives the
      // start, 19 the last picture's time and 20 the end.
      if (number == first_frame) {
        start = time;
        range.key_start = (time != AV_NOPTS_VALUE &&
                           std::find(random_access.begin(), random_access.end(), time) != random_access.end()) ||
                          (key_flag_counts && frame->key_frame);
      }
      if (number + 1 == end_frame) range.last_pts = time;
      if (number == end_frame) end = time;
      // Only a step forward is recorded; a missing, repeated or backward time leaves the previous
      // step in place.
      if (time != AV_NOPTS_VALUE && timeline.last_time != AV_NOPTS_VALUE && time > timeline.last_time) {
        timeline.last_step = time - timeline.last_time;
      }
      timeline.last_time = time;
      timeline.last_duration = frame->pkt_duration > 0 ? frame->pkt_duration : 0;
      av_frame_unref(frame.get());
    }
  };
  // Stops once the end frame has a time, so nothing beyond it needs decoding except what the
  // decoder took in to return that frame.
  while (end == AV_NOPTS_VALUE && av_read_frame(fresh.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      const std::int64_t shown = packet_shown_time(*packet, video);
      // Noted before the packet is sent, since its frame may come out of that very call and is
      // looked up in this list.
      if (shown != AV_NOPTS_VALUE &&
          bitstream::packet_has_random_access_nal(packet.get(), parameters, allow_recovery_start)) {
        random_access.push_back(shown);
      }
      avcodec_send_packet(decoder.context, packet.get());
      take_frames();
    }
    av_packet_unref(packet.get());
  }
  if (end == AV_NOPTS_VALUE) {
    // An empty packet tells the decoder that the input is over, so it hands out the pictures it
    // still holds back for reordering; without it the last frames would be missing from the count.
    avcodec_send_packet(decoder.context, nullptr);
    take_frames();
  }
  // Equality means the source ended exactly with the window, so no end frame exists to take the
  // time from and the end is reckoned from the last picture. With more frames than that, the end
  // frame's own time was used.
  if (timeline.frames == end_frame && timeline.last_time != AV_NOPTS_VALUE) {
    // Its own duration, but at least the step before it (as the index way).
    std::int64_t step = std::max(timeline.last_duration, timeline.last_step);
    if (step <= 0 && video->avg_frame_rate.num > 0 && video->avg_frame_rate.den > 0) {
      step = av_rescale_q(1, av_inv_q(video->avg_frame_rate), video->time_base);
    }
    if (const auto sum = checked_add(timeline.last_time, std::max<std::int64_t>(1, step))) end = *sum;
  }
  // Refuses a window that starts or ends beyond the frames decoded, and one whose first or end
  // picture carries no time.
  if (first_frame >= timeline.frames || end_frame > timeline.frames || start == AV_NOPTS_VALUE ||
      end == AV_NOPTS_VALUE) {
    return false;
  }
  range.start_us = to_us(start, video->time_base);
  range.end_us = to_us(end, video->time_base);
  if (range.start_us >= range.end_us) return false;
  // The range is complete at this point even when the result is false for want of a key start.
  return !require_key_start || range.key_start;
}

namespace {

bool is_audio_with_frame_size(const AVCodecParameters* parameters) {
  return parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->frame_size > 0 && parameters->sample_rate > 0;
}

std::int64_t audio_frame_us(const AVCodecParameters* parameters) {
  // 1024 samples at 48000 Hz last 21333 µs. The minimum of 1 keeps a frame from having no length,
  // which would make it end where it starts.
  return std::max<std::int64_t>(1, av_rescale(parameters->frame_size, 1000000, parameters->sample_rate));
}

// Whether a coded audio frame starting at `start` (µs), half of which lasts
// `half_us`, is kept at the window's end (see WindowAudioEnd).
bool kept_before_end(std::int64_t start, std::int64_t half_us, const TimedRange& range) {
  if (range.audio_end == WindowAudioEnd::to_source_end) return true;
  if (start >= range.end_us) return false;
  if (range.audio_end == WindowAudioEnd::overlapping) return true;
  // The frame stays when its middle is reached by the window's end. With an end at 1000000 and a
  // half of 10666, a frame starting at 985000 reaches 995666 and stays, while one starting at
  // 990000 reaches 1000666 and goes.
  const std::optional<std::int64_t> reach = checked_add(start, std::max<std::int64_t>(half_us, 1));
  return reach && *reach <= range.end_us;
}

// A text cue shows on the pictures whose times it covers, so one that starts
// after the window's last picture shows on none of them, however little it
// overlaps the window (cues timed in milliseconds at 29.97 frames a second
// start a moment before the picture they belong to). Compared in the two
// streams' own time bases; without the last picture's time, a cue starting at
// or after the window's end.
bool cue_after_last_picture(const AVPacket& packet, const AVFormatContext* input, const TimedRange& range,
                            std::int64_t start_us) {
  const bool video_known = range.video_stream >= 0 && static_cast<unsigned>(range.video_stream) < input->nb_streams;
  if (!video_known || range.last_pts == AV_NOPTS_VALUE) return start_us >= range.end_us;
  const AVRational video_base = input->streams[range.video_stream]->time_base;
  const std::int64_t own = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  // A packet without a time of its own is judged by `start_us`, which its caller may have
  // remembered from an earlier packet of the stream.
  if (own == AV_NOPTS_VALUE) return start_us > to_us(range.last_pts, video_base);
  // A cue that starts exactly with the last picture is not after it and so is kept.
  return av_compare_ts(own, input->streams[packet.stream_index]->time_base, range.last_pts, video_base) > 0;
}

// Two unknown packets are never the same. The file position can only tell packets apart, and only
// when both have one; a match still needs equal timestamps and equal bytes.
bool same_identity(const PacketIdentity& a, const PacketIdentity& b) {
  if (!a.valid || !b.valid) return false;
  if (a.position >= 0 && b.position >= 0 && a.position != b.position) return false;
  return a.pts == b.pts && a.dts == b.dts && a.payload == b.payload;
}

}  // namespace

// A window that reaches the last frame takes all the audio that remains, even past the last
// picture. Otherwise a range to be joined keeps each frame that begins before its end, and a
// single one keeps the frames that lie at least half inside.
WindowAudioEnd kept_range_audio_end(std::uint64_t end_frame, std::uint64_t frame_count, bool joined) {
  if (end_frame >= frame_count) return WindowAudioEnd::to_source_end;
  return joined ? WindowAudioEnd::overlapping : WindowAudioEnd::with_pictures;
}

bool determine_range(const std::string& path, AVFormatContext* input, std::uint64_t first_frame,
                     std::uint64_t end_frame, TimedRange& range, bool require_key_start, bool allow_recovery_start) {
  // The largest frame number is refused because the ways below ask for end_frame + 1, which would
  // wrap to 0.
  if (input == nullptr || end_frame == std::numeric_limits<std::uint64_t>::max() || first_frame >= end_frame) {
    return false;
  }
  // The order runs from the cheapest to the costliest, and the first success ends the search. With
  // a required key start, a way that finds none also returns false, so the next one gets to look
  // as well.
  return range_from_index(path, input, first_frame, end_frame, range, require_key_start, allow_recovery_start) ||
         range_from_constant_timing(path, input, first_frame, end_frame, range, require_key_start,
                                    allow_recovery_start) ||
         range_by_decoding(path, input, first_frame, end_frame, range, require_key_start, allow_recovery_start);
}

// Stricter than packet_start_us: the decode time stands in for a missing presentation time only
// for video without reordering, where the two orders agree. Elsewhere it would name the moment of
// another picture, and matching frames by time would go wrong.
std::int64_t packet_shown_time(const AVPacket& packet, const AVStream* stream) {
  if (packet.pts != AV_NOPTS_VALUE || stream == nullptr) return packet.pts;
  const AVCodecParameters* parameters = stream->codecpar;
  const bool in_decode_order = parameters->codec_type == AVMEDIA_TYPE_VIDEO && parameters->video_delay == 0;
  return in_decode_order ? packet.dts : AV_NOPTS_VALUE;
}

// Falls back to the decode time for any stream, which is good enough for placing a packet in a
// window but not for identifying a picture.
std::int64_t packet_start_us(const AVPacket& packet, const AVStream* stream) {
  return to_us(packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts, stream->time_base);
}

// Uses the packet's duration, then the codec's fixed audio frame size, then a single microsecond,
// so a timed packet ends after it starts. An end too large for 64 bits becomes the largest value.
std::int64_t packet_end_us(const AVPacket& packet, const AVStream* stream) {
  const std::int64_t start = packet_start_us(packet, stream);
  if (start == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  std::int64_t duration = 1;
  if (packet.duration > 0) {
    duration = std::max<std::int64_t>(1, to_us(packet.duration, stream->time_base));
  } else if (is_audio_with_frame_size(stream->codecpar)) {
    duration = audio_frame_us(stream->codecpar);
  }
  return checked_add(start, duration).value_or(std::numeric_limits<std::int64_t>::max());
}

std::int64_t packet_decode_us(const AVPacket& packet, const AVStream* stream) {
  return to_us(packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts, stream->time_base);
}

bool is_text_subtitle(const AVCodecParameters* parameters) {
  switch (parameters->codec_id) {
    case AV_CODEC_ID_TEXT:
    case AV_CODEC_ID_MOV_TEXT:
    case AV_CODEC_ID_SUBRIP:
    case AV_CODEC_ID_WEBVTT:
    case AV_CODEC_ID_ASS:
      return true;
    default:
      return false;
  }
}

// Raw ADTS frames carry their configuration in each frame's header, so a low-complexity AAC stream
// without extradata is taken for one; AAC in MP4 keeps that configuration in the extradata.
bool is_adts_aac(const AVCodecParameters* parameters) {
  return parameters->codec_id == AV_CODEC_ID_AAC && parameters->extradata_size <= 0 &&
         parameters->profile == FF_PROFILE_AAC_LOW;
}

namespace {

// The sample frames [first, end) of an interleaved PCM packet that lie in the
// window, on the source's sample grid (window edges rounded to the nearest
// sample); none for any other packet or one without a timestamp.
struct PcmWindowSamples {
  // Both edges count from the packet's first sample and are held within 0 to `samples`; `first` at
  // or beyond `end` means that nothing of the packet lies in the window.
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::int64_t samples = 0;
};

std::optional<PcmWindowSamples> pcm_window_samples(const AVPacket& packet, const AVStream* stream,
                                                   const TimedRange& range) {
  const AVCodecParameters* parameters = stream->codecpar;
  const std::int64_t samples = payload::pcm_packet_samples(&packet, parameters);
  const std::int64_t timestamp = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  if (samples == 0 || parameters->sample_rate <= 0 || !positive(stream->time_base) || timestamp == AV_NOPTS_VALUE ||
      range.start_us == AV_NOPTS_VALUE || range.end_us == AV_NOPTS_VALUE) {
    return std::nullopt;
  }
  const AVRational sample_base{1, parameters->sample_rate};
  // At 48000 Hz a packet at 1.000 s starts at sample 48000 and a window at 1.010 s at sample
  // 48480, so the first 480 samples fall away. Two windows that share an edge round it to the same
  // sample, so no sample is lost or doubled between them.
  const std::int64_t packet_start = av_rescale_q(timestamp, stream->time_base, sample_base);
  const std::int64_t window_start = av_rescale_q(range.start_us, kMicroseconds, sample_base);
  const std::int64_t window_end = av_rescale_q(range.end_us, kMicroseconds, sample_base);
  std::int64_t first = 0;
  std::int64_t end = 0;
  if (__builtin_sub_overflow(window_start, packet_start, &first) ||
      __builtin_sub_overflow(window_end, packet_start, &end)) {
    return std::nullopt;
  }
  return PcmWindowSamples{std::clamp<std::int64_t>(first, 0, samples), std::clamp<std::int64_t>(end, 0, samples),
                          samples};
}

// A timestamp moved later by `samples` sample frames.
std::int64_t moved_by_samples(std::int64_t timestamp, std::int64_t samples, int sample_rate, AVRational time_base) {
  if (timestamp == AV_NOPTS_VALUE) return timestamp;
  return timestamp + av_rescale_q(samples, AVRational{1, sample_rate}, time_base);
}

}  // namespace

// Cuts a PCM packet in place to the samples inside the window; false tells the caller to drop it.
// Coded audio passes untouched, because pcm_window_samples gives nothing for it and a coded frame
// cannot be cut by samples.
bool keep_audio_within_window(AVPacket& packet, const AVStream* stream, const TimedRange& range) {
  const std::optional<PcmWindowSamples> window = pcm_window_samples(packet, stream, range);
  if (!window) return true;
  if (window->first >= window->end) return false;
  if (window->first == 0 && window->end == window->samples) return true;
  if (!payload::keep_pcm_samples(&packet, stream->codecpar, window->first, window->end)) return false;
  const int rate = stream->codecpar->sample_rate;
  // Only samples removed at the front move the time: 480 of them at 48000 Hz are 10 ticks on a
  // millisecond clock. Samples removed at the end just shorten the duration.
  packet.pts = moved_by_samples(packet.pts, window->first, rate, stream->time_base);
  packet.dts = moved_by_samples(packet.dts, window->first, rate, stream->time_base);
  packet.duration = std::max<std::int64_t>(1, av_rescale_q(window->end - window->first, AVRational{1, rate},
                                                           stream->time_base));
  return true;
}

namespace {

// Coded audio before a window that starts at the source's first picture,
// whose samples the source hides (an encoder's priming under an MP4 or MOV
// edit list, a Matroska codec delay): the frames after it need it to decode,
// and it stays hidden before the first picture as in the source.
bool hidden_leading_audio(const AVPacket& packet, const AVCodecParameters& parameters, const TimedRange& range,
                          std::int64_t start_us) {
  // Applies only to windows from the source's first picture, since a later window does not begin
  // with the source's priming. PCM is left out because it needs no earlier samples to decode and
  // is cut exactly instead.
  if (!range.from_first_picture || parameters.codec_type != AVMEDIA_TYPE_AUDIO || start_us >= range.start_us ||
      payload::pcm_sample_frame_bytes(&parameters) > 0) {
    return false;
  }
  std::size_t size = 0;
  const std::uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
  // The side data's first four bytes hold, in little-endian order, the number of samples to skip
  // at the packet's start. A packet trimmed only at its end has 0 there and is not priming.
  return skip != nullptr && size >= 4 && AV_RL32(skip) > 0;
}

}  // namespace

// Decides whether a packet belongs in the window without changing it. Pass the same counter,
// memory and flag for every packet of one reading: `video_packets` also counts video packets left
// out, `start_memory` holds each stream's latest known start, and `split` is only ever set here,
// never cleared.
bool selected_packet(const AVPacket& packet, const AVFormatContext* input, const TimedRange& range,
                     std::uint64_t& video_packets, std::vector<std::int64_t>& start_memory, bool& split) {
  const auto index = static_cast<std::size_t>(packet.stream_index);
  if (packet.stream_index < 0 || index >= input->nb_streams) return false;
  const AVStream* stream = input->streams[index];
  // Cover art belongs to the whole file and not to a moment, so it is kept before its time is
  // looked at.
  if (ffmpeg::is_attached_picture(stream)) return true;
  if (start_memory.size() < input->nb_streams) start_memory.resize(input->nb_streams, AV_NOPTS_VALUE);
  std::int64_t start = packet_start_us(packet, stream);
  if (start != AV_NOPTS_VALUE) {
    start_memory[index] = start;
  } else {
    // A packet without any time takes the start of the last timed packet of its own stream; before
    // the first timed one it stays unknown and is left out.
    start = start_memory[index];
  }
  if (packet.stream_index == range.video_stream) {
    ++video_packets;
    // Video goes by its start alone, from the start edge up to but not including the end, so of
    // two adjoining windows just one takes a given picture.
    return start != AV_NOPTS_VALUE && range.start_us <= start && start < range.end_us;
  }
  const AVCodecParameters* parameters = stream->codecpar;
  if (start == AV_NOPTS_VALUE || parameters->codec_type == AVMEDIA_TYPE_ATTACHMENT) return false;
  // Has to come before the duration tests: priming can end before the window starts, and they
  // would leave it out.
  if (hidden_leading_audio(packet, *parameters, range, start)) return true;
  if (const std::optional<PcmWindowSamples> window = pcm_window_samples(packet, stream, range)) {
    // One sample inside is enough to select the packet; the cut at the edges is made separately,
    // by keep_audio_within_window.
    return window->first < window->end;
  }
  if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && packet.duration <= 0) {
    // Without a duration or a fixed frame size the packet's length is unknown, so only its start
    // can be judged.
    if (!is_audio_with_frame_size(parameters)) return range.start_us <= start && start < range.end_us;
    const std::int64_t frame_us = audio_frame_us(parameters);
    const auto end = checked_add(start, frame_us);
    return end && *end > range.start_us && kept_before_end(start, frame_us / 2, range);
  }
  const std::int64_t duration =
      packet.duration > 0 ? std::max<std::int64_t>(1, to_us(packet.duration, stream->time_base)) : 1;
  // An end too large for 64 bits counts as reaching past the window, not as a wrapped, early time.
  const std::int64_t end = checked_add(start, duration).value_or(std::numeric_limits<std::int64_t>::max());
  if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
    return end > range.start_us && kept_before_end(start, payload::audio_half_frame_us(packet, *parameters, duration),
                                                   range);
  }
  const bool text = is_text_subtitle(parameters);
  // Text cues are held against the last picture's time; the other streams, bitmap subtitles among
  // them, need only start before the window's end.
  const bool selected =
      end > range.start_us && (text ? !cue_after_last_picture(packet, input, range, start) : start < range.end_us);
  // Tells the caller that a cue reaches over an edge. In a window from 10 s to 20 s, a cue from 19
  // s to 21 s is selected whole and sets the flag; nothing is trimmed here.
  if (selected && text && (end > range.end_us || start < range.start_us)) split = true;
  return selected;
}

// Depends on being called in reading order. It notes a packet left out because it lies at or past
// the end, and sets `orphaned_` once a selected packet follows it: in decode order, such a packet
// may refer to the one left out.
void WindowEndAnchors::observe(std::int64_t start_us, bool selected, const TimedRange& range) {
  if (selected) {
    orphaned_ = orphaned_ || left_out_after_end_;
  } else if (start_us != AV_NOPTS_VALUE && start_us >= range.end_us) {
    left_out_after_end_ = true;
  }
}

// Each stream gets the number of packets past the end that prove it finished; 0 means that the
// stream has no say. When audio runs to the source's end, the end is set to the largest time, so
// ordinary timestamps never reach it and reading goes on to the end of the input.
RangeEndTracker::RangeEndTracker(const AVFormatContext* input, const TimedRange& range,
                                 const RangeStreamSelection& selection)
    : format_(input),
      end_us_(range.audio_end == WindowAudioEnd::to_source_end ? std::numeric_limits<std::int64_t>::max()
                                                               : range.end_us), after_end_(input->nb_streams, 0), required_after_end_(input->nb_streams, 0) {
  for (unsigned i = 0; i < input->nb_streams && i < selection.output_index.size(); ++i) {
    if (selection.output_index[i] < 0) continue;
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      required_after_end_[i] = 2;
    } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !ffmpeg::is_attached_picture(stream)) {
      // Reordered video can still deliver pictures from inside the window after one from beyond
      // it, so the count grows with the codec's delay: a video_delay of 2 asks for 6 packets.
      required_after_end_[i] = static_cast<std::uint64_t>(std::max(4, stream->codecpar->video_delay + 4));
    }
  }
}

void RangeEndTracker::observe(const AVPacket& packet) {
  const auto index = static_cast<std::size_t>(packet.stream_index);
  if (packet.stream_index < 0 || index >= required_after_end_.size() || required_after_end_[index] == 0) return;
  const std::int64_t time = packet_start_us(packet, format_->streams[index]);
  if (time == AV_NOPTS_VALUE) return;
  // The packets past the end have to be consecutive within their stream: one that starts before
  // the end sets the count back to 0. Packets without a time change nothing.
  after_end_[index] = time >= end_us_ ? after_end_[index] + 1 : 0;
}

// Every participating stream has to be finished. One that falls silent before the window's end
// never reaches its count, and without any participating stream the answer stays false; in both
// cases the input is read to its end.
bool RangeEndTracker::done() const {
  bool participating = false;
  for (std::size_t i = 0; i < required_after_end_.size(); ++i) {
    if (required_after_end_[i] == 0) continue;
    participating = true;
    if (after_end_[i] < required_after_end_[i]) return false;
  }
  return participating;
}

void seek_to_range_start(AVFormatContext* input, const TimedRange& range) {
  if (input == nullptr || range.video_stream < 0 || range.video_stream >= static_cast<int>(input->nb_streams) ||
      range.start_us == AV_NOPTS_VALUE) {
    return;
  }
  const AVStream* video = input->streams[range.video_stream];
  const std::int64_t target = av_rescale_q(range.start_us, kMicroseconds, video->time_base);
  if (video->start_time != AV_NOPTS_VALUE && target <= video->start_time) return;
  // Starting ten seconds early lets packets of other streams that begin before the window but
  // reach into it, such as long cues, be read as well.
  const std::int64_t margin = av_rescale_q(kSeekMarginUs, kMicroseconds, video->time_base);
  std::int64_t seek = target > std::numeric_limits<std::int64_t>::min() + margin ? target - margin : target;
  // Held at the stream's start. On a 1/90000 clock starting at 0, a window at 12 s seeks to
  // 1080000 - 900000 = 180000, while one at 5 s would give -450000 and seeks to 0.
  if (video->start_time != AV_NOPTS_VALUE) seek = std::max(seek, video->start_time);
  if (av_seek_frame(input, range.video_stream, seek, AVSEEK_FLAG_BACKWARD) >= 0) avformat_flush(input);
}

bool open_source(const std::string& path, ffmpeg::FormatInputHandle& input, int* error_code) {
  const int status = ffmpeg::open_local_input_with_streams(input, path, [](AVFormatContext& opened) {
    if (opened.iformat != nullptr && std::strcmp(opened.iformat->name, "avi") == 0) {
      for (unsigned i = 0; i < opened.nb_streams; ++i) {
        // AVI stores no presentation times, so FFmpeg has to work them out for MPEG-4 video with
        // reordered pictures. The flag belongs to the whole input, so one such stream sets it for
        // all.
        if (opened.streams[i]->codecpar->codec_id == AV_CODEC_ID_MPEG4) opened.flags |= AVFMT_FLAG_GENPTS;
      }
    }
    // Program streams (VOB too) leave the presentation time off most reference
    // pictures; FFmpeg gives each the decode time of the next reference picture,
    // when the decoder shows it, so windows pick pictures by when they are shown.
    if (opened.iformat != nullptr && std::strcmp(opened.iformat->name, "mpeg") == 0) {
      opened.flags |= AVFMT_FLAG_GENPTS;
    }
  });
  // Written on success too, as 0: a positive status is not an error.
  if (error_code != nullptr) *error_code = std::min(status, 0);
  if (status < 0) return false;
  for (unsigned i = 0; i < input->nb_streams; ++i) payload::recover_artwork_dimensions(input->streams[i]);
  return true;
}

// Reports only from timed pictures of the video, so audio and subtitles, which may run ahead or
// behind, do not make the progress jump.
void packet_progress(ExportProgressReporter& reporter, std::string_view text, const AVPacket& packet,
                     const AVFormatContext* format, std::int64_t start_us, std::int64_t end_us, double base,
                     double span) {
  if (!reporter.callback || end_us <= start_us || packet.stream_index < 0 ||
      static_cast<unsigned>(packet.stream_index) >= format->nb_streams) {
    return;
  }
  const AVStream* stream = format->streams[packet.stream_index];
  if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || ffmpeg::is_attached_picture(stream)) return;
  const std::int64_t time = packet_start_us(packet, stream);
  if (time == AV_NOPTS_VALUE) return;
  // Converted to floating point before subtracting, so that extreme times cannot overflow. The
  // clamp matters because reading begins before the window and may run past it. With a base of 0.2
  // and a span of 0.6, a packet halfway through reports 0.5.
  const double fraction =
      std::clamp((static_cast<double>(time) - static_cast<double>(start_us)) /
                     (static_cast<double>(end_us) - static_cast<double>(start_us)),
                 0.0, 1.0);
  reporter.update(text, base + span * fraction);
}

PacketIdentity identify_packet(const AVPacket* packet) {
  if (packet == nullptr) return {};
  PacketIdentity identity{true, packet->pos, packet->pts, packet->dts, {}};
  // The bytes are copied, so the identity can still be compared after the packet has been released
  // or reused for the next read.
  if (packet->data != nullptr && packet->size > 0) identity.payload.assign(packet->data, packet->data + packet->size);
  return identity;
}

// Works out how much encoder padding still lies at the start of each stream's copied audio.
// Padding sits in the source's first packet, so a window whose first AC-3 packet is a later one
// has none left. The source is read again to find each stream's first packet; wherever that cannot
// be settled, the declared padding stays.
std::vector<std::int32_t> remaining_initial_audio_padding(const std::string& path, const AVFormatContext* input,
                                                          const std::vector<PacketIdentity>& first_audio) {
  if (input == nullptr) return {};
  std::vector<std::int32_t> padding(input->nb_streams, 0);
  if (first_audio.size() != input->nb_streams || input->nb_streams == 0) return padding;
  std::vector<bool> pending(input->nb_streams, false);
  bool any_pending = false;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* parameters = input->streams[i]->codecpar;
    padding[i] = parameters->initial_padding;
    pending[i] = parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->codec_id == AV_CODEC_ID_AC3 &&
                 parameters->initial_padding > 0 && first_audio[i].valid;
    any_pending = any_pending || pending[i];
  }
  if (!any_pending) return padding;
  ffmpeg::FormatInputHandle fresh;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet || !open_source(path, fresh) || fresh->nb_streams != input->nb_streams) return padding;
  ffmpeg::ContinuousAudioReader reader(fresh.get());
  // The limit counts packets of all streams together. A stream whose first packet has not turned
  // up by then keeps its declared padding.
  for (std::uint64_t read = 0; read < kPaddingPacketLimit && any_pending; ++read) {
    if (reader.read(packet.get()) < 0) break;
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (index < pending.size() && pending[index]) {
      const PacketIdentity& window_first = first_audio[index];
      if (!same_identity(identify_packet(packet.get()), window_first)) {
        const AVCodecParameters* parameters = fresh->streams[index]->codecpar;
        std::int64_t samples = av_get_audio_frame_duration2(fresh->streams[index]->codecpar, packet->size);
        if (samples <= 0 && parameters->sample_rate > 0) {
          samples = av_rescale_q(packet->duration, fresh->streams[index]->time_base, AVRational{1, parameters->sample_rate});
        }
        // Padding of 256 samples fits in a first packet of 1536, so any later packet is free of
        // it. Padding longer than the first packet could reach into the next, so it is left as
        // declared.
        if (padding[index] <= samples) {
          bool later = false;
          if (packet->pos >= 0 && window_first.position >= 0) {
            // File positions are compared where both packets have one; times are only the second
            // choice.
            later = window_first.position > packet->pos;
          } else {
            const std::int64_t file_time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            const std::int64_t window_time = window_first.pts != AV_NOPTS_VALUE ? window_first.pts : window_first.dts;
            later = file_time != AV_NOPTS_VALUE && window_time != AV_NOPTS_VALUE && file_time < window_time;
          }
          if (later) padding[index] = 0;
        }
      }
      // Only the stream's first packet in the source matters, so the stream is settled whatever
      // the comparison gave, and reading stops once none is pending.
      pending[index] = false;
      any_pending = std::find(pending.begin(), pending.end(), true) != pending.end();
    }
    av_packet_unref(packet.get());
  }
  return padding;
}

}  // namespace veltrane::media::copy
