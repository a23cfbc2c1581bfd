#include "media/range/cut_point_analysis.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/frame_pts_index.h"
#include "media/index/source_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::range {
namespace {

constexpr std::uint64_t kLookBackFrames = 512;
constexpr std::uint64_t kScanPacketLimit = 4096;

using EndLimits = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The pair of random-access frame `frame`, created as {frame, frame} when missing.
std::pair<std::uint64_t, std::uint64_t>& end_limit(EndLimits& limits, std::uint64_t frame) {
  for (auto& pair : limits) {
    if (pair.first == frame) return pair;
  }
  return limits.emplace_back(frame, frame);
}

void sort_unique(std::vector<std::uint64_t>& frames) {
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
}

// The indexed method: short packet scans around each boundary, mapped to
// display frames through the presentation-timestamp index.
class IndexedEdges {
 public:
  IndexedEdges(std::uint64_t first_frame, std::uint64_t end_frame, bool allow_recovery_start)
      : first_frame_(first_frame), end_frame_(end_frame), allow_recovery_start_(allow_recovery_start) {}

  std::optional<MkvBoundaryAnalysis> run(const index::SourceSession& source,
                                         const std::vector<MkvBoundaryProbe>& probes) {
    source_ = &source.read_path;
    if (!copy::open_source(source.read_path, input_)) return std::nullopt;
    packet_.reset(av_packet_alloc());
    stream_ = ffmpeg::primary_video_stream(input_.get());
    if (!packet_ || stream_ < 0) return std::nullopt;
    parameters_ = input_->streams[stream_]->codecpar;
    if (parameters_->codec_id == AV_CODEC_ID_MPEG1VIDEO || parameters_->codec_id == AV_CODEC_ID_MPEG2VIDEO) {
      return std::nullopt;
    }
    seeks_to_cue_ = input_->iformat != nullptr && std::strstr(input_->iformat->name, "matroska") != nullptr;
    // The whole timeline, loaded once; both queries below are cuts of it.
    const index::FramePtsBuild index =
        index::load_session_frame_pts(source, ffmpeg::video_stream_ordinal(input_.get(), stream_));
    if (!index.payload) return std::nullopt;
    std::optional<index::IndexedFramePtsRange> timeline;
    if (end_frame_ != std::numeric_limits<std::uint64_t>::max()) {
      timeline = index::frame_pts_range(index.payload->pts, 0, end_frame_ + 1);
    }
    if (!timeline) {
      timeline = index::frame_pts_range(index.payload->pts, 0, end_frame_);
      result_.end_at_stream_end = timeline && timeline->frame_count == end_frame_;
    }
    if (!timeline || timeline->pts.empty()) return std::nullopt;
    pts_ = std::move(timeline->pts);

    bool scanned = scan(first_frame_, true);
    // Nothing follows the last picture, so an end there needs no scan.
    if (scanned && !result_.end_at_stream_end) scanned = scan(end_frame_, false);
    for (const MkvBoundaryProbe& probe : probes) {
      if (!scanned) break;
      if (probe.frame > first_frame_ && probe.frame < end_frame_) scanned = scan(probe.frame, probe.start_side);
    }
    if (!scanned) return std::nullopt;
    sort_unique(result_.random_access_frames);
    if (!result_.end_at_stream_end) result_.end_decodes_alone = kept_tail_decodes_alone();
    result_.indexed_edges = true;
    return std::move(result_);
  }

 private:
  // Display frame of a packet; a timestamp past the list's last stands for a
  // frame after every boundary (it is sentinel pts_.size()).
  std::optional<std::uint64_t> display_frame(const AVPacket& packet) const {
    const std::int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (time == AV_NOPTS_VALUE) return std::nullopt;
    if (time > pts_.back()) return pts_.size();
    const auto found = std::lower_bound(pts_.begin(), pts_.end(), time);
    if (found == pts_.end() || *found != time) return std::nullopt;
    return static_cast<std::uint64_t>(found - pts_.begin());
  }

  enum class Step { more, success, failure };

  // One boundary scan from 512 frames before `boundary`. A start-side scan
  // succeeds on reaching a random-access picture after the boundary; an
  // end-side scan when it recorded one at or before the boundary before the
  // first other picture after it arrived.
  bool scan(std::uint64_t boundary, bool start_side) {
    std::uint64_t from = boundary > kLookBackFrames ? boundary - kLookBackFrames : 0;
    // Only pictures from the first cut on are recorded. A Matroska seek lands
    // on the cue at or before its time, and no picture decoded before a
    // random-access one is shown after it, so the scan may begin at the first
    // cut: the pictures before it are not read for nothing.
    if (seeks_to_cue_) from = std::max(from, first_frame_);
    if (from >= pts_.size()) return false;
    if (from == 0) {
      if (!rewind()) return false;
    } else {
      if (av_seek_frame(input_.get(), stream_, pts_[from], AVSEEK_FLAG_BACKWARD) < 0) return false;
      avformat_flush(input_.get());
    }
    fresh_ = false;
    std::optional<std::uint64_t> anchor;  // last random-access frame at or before the boundary
    bool valid = false;
    std::uint64_t counted = 0;
    for (;;) {
      if (ffmpeg::read_packet(input_.get(), packet_.get()) < 0) break;
      if (packet_->stream_index != stream_) {
        av_packet_unref(packet_.get());
        continue;
      }
      const Step step = judge(boundary, start_side, anchor, valid, counted);
      av_packet_unref(packet_.get());
      if (step != Step::more) return step == Step::success;
      if (counted >= kScanPacketLimit) return start_side ? false : valid;
    }
    if (counted == 0) return false;
    return start_side ? false : valid;
  }

  // Whether the pictures shown from the last random-access picture before
  // end_frame up to end_frame come first in decode order from that picture's
  // packet on: read from it, every one of them arrives before any picture
  // shown at or after end_frame. Pictures shown before it (its leading ones)
  // do not count. False where the packets leave it open.
  bool kept_tail_decodes_alone() {
    const auto& frames = result_.random_access_frames;
    const auto after = std::lower_bound(frames.begin(), frames.end(), end_frame_);
    if (after == frames.begin() || end_frame_ >= pts_.size()) return false;
    const std::uint64_t anchor = *std::prev(after);
    if (anchor < first_frame_) return false;
    if (anchor == 0) {
      if (!rewind()) return false;
    } else {
      if (av_seek_frame(input_.get(), stream_, pts_[anchor], AVSEEK_FLAG_BACKWARD) < 0) return false;
      avformat_flush(input_.get());
    }
    fresh_ = false;
    const std::uint64_t kept = end_frame_ - anchor;
    std::uint64_t seen = 0;
    bool from_anchor = false;
    for (std::uint64_t read = 0; read < kScanPacketLimit && ffmpeg::read_packet(input_.get(), packet_.get()) >= 0;) {
      std::optional<std::uint64_t> frame;
      const bool video = packet_->stream_index == stream_;
      if (video) {
        ++read;
        frame = display_frame(*packet_);
      }
      av_packet_unref(packet_.get());
      if (!video) continue;
      if (!frame) return false;
      if (!from_anchor) {
        from_anchor = *frame == anchor;
        if (!from_anchor) continue;
      }
      if (*frame >= end_frame_) return false;
      if (*frame >= anchor && ++seen == kept) return true;
    }
    return false;
  }

  // Back to the first packet. A transport stream seeks by decode time, so a
  // seek to the first picture's presentation time lands after it when B
  // pictures follow it in decode order; a fresh input stands at its start.
  bool rewind() {
    if (fresh_) return true;
    if (!copy::open_source(*source_, input_) || stream_ >= static_cast<int>(input_->nb_streams)) return false;
    parameters_ = input_->streams[stream_]->codecpar;
    return true;
  }

  Step judge(std::uint64_t boundary, bool start_side, std::optional<std::uint64_t>& anchor, bool& valid,
             std::uint64_t& counted) {
    const std::optional<std::uint64_t> frame = display_frame(*packet_);
    if (!frame) {
      ++counted;
      return Step::more;
    }
    const std::uint64_t n = *frame;
    const bool random_access =
        bitstream::packet_has_random_access_nal(packet_.get(), parameters_, allow_recovery_start_);
    const bool inside = n >= first_frame_ && n <= end_frame_ && n < pts_.size();
    if (random_access && inside) {
      if (n == first_frame_ && allow_recovery_start_ && parameters_->codec_id == AV_CODEC_ID_H264) {
        result_.start_recovery_only = !bitstream::packet_has_random_access_nal(packet_.get(), parameters_, false);
      }
      result_.random_access_frames.push_back(n);
      end_limit(result_.end_limits, n);
      if (n > boundary) return Step::success;
      anchor = n;
      valid = true;
      ++counted;
      return Step::more;
    }
    const bool leading = anchor && n < *anchor;
    if (random_access && !leading) {
      if (n > boundary) return start_side ? Step::success : (valid ? Step::success : Step::failure);
      ++counted;
      return Step::more;
    }
    if (leading) {
      auto& pair = end_limit(result_.end_limits, *anchor);
      pair.second = std::min(pair.second, n);
    }
    if (n > boundary && !start_side) return valid ? Step::success : Step::failure;
    ++counted;
    return Step::more;
  }

  std::uint64_t first_frame_;
  std::uint64_t end_frame_;
  bool allow_recovery_start_;
  const std::string* source_ = nullptr;
  bool fresh_ = true;  // nothing read since the input was opened
  bool seeks_to_cue_ = false;
  ffmpeg::FormatInputHandle input_;
  ffmpeg::PacketHandle packet_;
  int stream_ = -1;
  const AVCodecParameters* parameters_ = nullptr;
  std::vector<std::int64_t> pts_;
  MkvBoundaryAnalysis result_;
};

bool is_mpeg_video(AVCodecID codec) { return codec == AV_CODEC_ID_MPEG1VIDEO || codec == AV_CODEC_ID_MPEG2VIDEO; }

// Where the decoding method begins: the random-access picture shown at
// display frame `frame`, whose packet (timestamp `time`) was read last.
struct DecodeStart {
  std::uint64_t frame = 0;
  std::int64_t time = AV_NOPTS_VALUE;
};

// Seeks to the last random-access picture of `stream` shown before
// `first_frame` and leaves its packet in `packet`. `pts` holds the timestamps
// of display frames [0, first_frame). A seek may land past the picture (a
// transport stream's timestamp seek) or on a packet the demuxer merely flags
// as key: each miss looks further back. Empty when none is found before the
// look-back reaches the start of the file. Where the demuxer makes up the
// presentation times (a program stream, whose reference pictures carry none),
// the first key picture read after a seek takes the times of the reference
// picture after it (an open GOP's key at 12 reads as the P picture at 15, and
// every picture decoded from it would be numbered three too high): it is
// passed over, and the next key picture, read after it, starts the decode.
std::optional<DecodeStart> seek_random_access_before(AVFormatContext* input, int stream,
                                                     const std::vector<std::int64_t>& pts, AVPacket* packet) {
  const AVCodecParameters* parameters = input->streams[stream]->codecpar;
  const std::uint64_t first_frame = pts.size();
  const bool made_up_times = (input->flags & AVFMT_FLAG_GENPTS) != 0;
  for (std::uint64_t look_back = 1; look_back < first_frame; look_back *= 4) {
    if (av_seek_frame(input, stream, pts[first_frame - look_back], AVSEEK_FLAG_BACKWARD) < 0) return std::nullopt;
    avformat_flush(input);
    bool pass_over = made_up_times;
    for (std::uint64_t seen = 0; seen < kScanPacketLimit;) {
      if (ffmpeg::read_packet(input, packet) < 0) break;
      const std::int64_t shown = packet->stream_index == stream
                                     ? copy::packet_shown_time(*packet, input->streams[stream])
                                     : AV_NOPTS_VALUE;
      if (shown != AV_NOPTS_VALUE) {
        ++seen;
        // Only a picture that needs nothing decoded before it may start the decode.
        if (bitstream::packet_has_random_access_nal(packet, parameters, false) && !std::exchange(pass_over, false)) {
          const auto found = std::lower_bound(pts.begin(), pts.end(), shown);
          if (found == pts.end() || *found != shown) break;  // shown at or after the cut
          return DecodeStart{static_cast<std::uint64_t>(found - pts.begin()), shown};
        }
      }
      av_packet_unref(packet);
    }
    av_packet_unref(packet);
  }
  return std::nullopt;
}

// How far the decoding method goes and what it may reuse.
struct DecodeScope {
  // Stop at the first random-access picture shown at or after first_frame.
  bool stop_at_random_access = false;
  // The primary video's timestamp payload, loaded by the caller; null: loaded here.
  const index::FramePtsBuild* index = nullptr;
};

// The decoding method: decodes the primary video up to end_frame, from the
// random-access picture before first_frame when the frame index finds one
// (`from_file_start` false), else from the start. Empty when a decode that
// began mid-file never showed its first picture.
std::optional<MkvBoundaryAnalysis> decode_boundaries(const index::SourceSession& source, std::uint64_t first_frame,
                                                     std::uint64_t end_frame, bool allow_recovery_start,
                                                     bool from_file_start, const DecodeScope& scope = {}) {
  MkvBoundaryAnalysis result;
  ffmpeg::FormatInputHandle input;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame || !copy::open_source(source.read_path, input)) return result;
  const int stream = ffmpeg::primary_video_stream(input.get());
  if (stream < 0) return result;
  const AVCodecParameters* parameters = input->streams[stream]->codecpar;
  const AVCodecID codec = parameters->codec_id;
  result.mpeg_video = is_mpeg_video(codec);
  const AVCodec* decoder = ffmpeg::preferred_video_decoder(codec);
  if (decoder == nullptr) return result;
  ffmpeg::CodecContextHandle context(avcodec_alloc_context3(decoder));
  if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0) return result;
  context->thread_count = ffmpeg::decoder_thread_count();
  context->pkt_timebase = input->streams[stream]->time_base;
  if (avcodec_open2(context.get(), decoder, nullptr) < 0) return result;

  std::optional<DecodeStart> start;
  if (!from_file_start && first_frame > 0) {
    const index::FramePtsBuild loaded =
        scope.index ? index::FramePtsBuild{}
                    : index::load_session_frame_pts(source, ffmpeg::video_stream_ordinal(input.get(), stream));
    const index::FramePtsBuild& index = scope.index ? *scope.index : loaded;
    const auto before_cut = index.payload ? index::frame_pts_range(index.payload->pts, 0, first_frame) : std::nullopt;
    if (before_cut && before_cut->pts.size() == first_frame) {
      start = seek_random_access_before(input.get(), stream, before_cut->pts, packet.get());
    }
    if (!start) return std::nullopt;
  }

  const bool packet_proof = bitstream::packet_proves_random_access(codec);
  std::unordered_set<std::int64_t> random_access;
  std::unordered_set<std::int64_t> recovery_only;
  // Display frame of the next picture out; until the starting picture shows,
  // the pictures out are leading ones shown before it, not counted.
  std::optional<std::uint64_t> next;
  if (!start) next = 0;
  std::uint64_t b_run = 0;  // consecutive B pictures just before frame n
  bool reached_end = false;

  const auto handle_frames = [&] {
    while (!reached_end && avcodec_receive_frame(context.get(), frame.get()) >= 0) {
      const std::int64_t time =
          frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
      if (!next && time == start->time) next = start->frame;
      if (!next) {
        av_frame_unref(frame.get());
        continue;
      }
      const std::uint64_t n = (*next)++;
      const bool is_random_access =
          random_access.contains(time) || (!packet_proof && frame->key_frame != 0);
      if (is_random_access && n >= first_frame && n <= end_frame) {
        if (n == first_frame) result.start_recovery_only = recovery_only.contains(time);
        result.random_access_frames.push_back(n);
        result.end_limits.emplace_back(n, n - std::min(b_run, n));
        if (result.mpeg_video) result.mpeg_end_limits.push_back(result.end_limits.back());
        if (scope.stop_at_random_access) reached_end = true;
      }
      if (result.mpeg_video && n + 1 == end_frame) {
        result.end_follows_anchor = frame->pict_type == AV_PICTURE_TYPE_I || frame->pict_type == AV_PICTURE_TYPE_P;
      }
      b_run = frame->pict_type == AV_PICTURE_TYPE_B ? b_run + 1 : 0;
      av_frame_unref(frame.get());
      if (n == end_frame) reached_end = true;
    }
  };

  const auto decode = [&] {
    const std::int64_t shown = copy::packet_shown_time(*packet, input->streams[stream]);
    if (shown != AV_NOPTS_VALUE &&
        bitstream::packet_has_random_access_nal(packet.get(), parameters, allow_recovery_start)) {
      random_access.insert(shown);
      if (allow_recovery_start && codec == AV_CODEC_ID_H264 &&
          !bitstream::packet_has_random_access_nal(packet.get(), parameters, false)) {
        recovery_only.insert(shown);
      }
    }
    avcodec_send_packet(context.get(), packet.get());  // a refused packet is dropped
    handle_frames();
  };

  if (start) {
    decode();  // the starting picture's packet, read by the seek
    av_packet_unref(packet.get());
  }
  while (!reached_end && ffmpeg::read_packet(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream) decode();
    av_packet_unref(packet.get());
  }
  if (!reached_end) {
    avcodec_send_packet(context.get(), nullptr);
    handle_frames();
    result.end_at_stream_end = next == end_frame;
  }
  if (!next) return std::nullopt;
  result.decode_start_frame = start ? start->frame : 0;
  sort_unique(result.random_access_frames);
  return result;
}

}  // namespace

MkvBoundaryAnalysis analyze_mkv_boundaries(const index::SourceSession& source, std::uint64_t first_frame,
                                           std::uint64_t end_frame, const std::vector<MkvBoundaryProbe>& probes,
                                           bool allow_recovery_start) {
  IndexedEdges indexed(first_frame, end_frame, allow_recovery_start);
  if (auto result = indexed.run(source, probes)) return std::move(*result);
  return decode_mkv_boundaries(source, first_frame, end_frame, allow_recovery_start, false);
}

MkvBoundaryAnalysis analyze_mkv_boundaries(const std::string& source, std::uint64_t first_frame,
                                           std::uint64_t end_frame, const std::vector<MkvBoundaryProbe>& probes,
                                           bool allow_recovery_start) {
  return analyze_mkv_boundaries(index::open_source_session(source), first_frame, end_frame, probes,
                                allow_recovery_start);
}

MkvBoundaryAnalysis decode_mkv_boundaries(const index::SourceSession& source, std::uint64_t first_frame,
                                          std::uint64_t end_frame, bool allow_recovery_start, bool from_file_start) {
  if (!from_file_start) {
    if (auto result = decode_boundaries(source, first_frame, end_frame, allow_recovery_start, false)) {
      return std::move(*result);
    }
  }
  return decode_boundaries(source, first_frame, end_frame, allow_recovery_start, true).value_or(MkvBoundaryAnalysis{});
}

MkvBoundaryAnalysis decode_mkv_boundaries(const std::string& source, std::uint64_t first_frame,
                                          std::uint64_t end_frame, bool allow_recovery_start, bool from_file_start) {
  return decode_mkv_boundaries(index::open_source_session(source), first_frame, end_frame, allow_recovery_start,
                               from_file_start);
}

namespace {

// Whether the picture shown at `time` starts with a random-access unit, read
// from its packet alone; empty when the packet is not met. Packets come in
// decode order, so the search ends once their decode time passes `time`.
std::optional<bool> packet_at_is_random_access(AVFormatContext* input, int stream, std::int64_t time,
                                               AVPacket* packet) {
  if (av_seek_frame(input, stream, time, AVSEEK_FLAG_BACKWARD) < 0) return std::nullopt;
  avformat_flush(input);
  const AVCodecParameters* parameters = input->streams[stream]->codecpar;
  for (std::uint64_t seen = 0; seen < kScanPacketLimit && ffmpeg::read_packet(input, packet) >= 0;) {
    std::optional<bool> answer;
    bool passed = false;
    if (packet->stream_index == stream) {
      ++seen;
      if (copy::packet_shown_time(*packet, input->streams[stream]) == time) {
        answer = bitstream::packet_has_random_access_nal(packet, parameters, false);
      }
      passed = packet->dts != AV_NOPTS_VALUE && packet->dts > time;
    }
    av_packet_unref(packet);
    if (answer || passed) return answer;
  }
  return std::nullopt;
}

// The first random-access picture shown at or after `pts[boundary]`, from
// packets alone, for a codec whose packets prove random access: every picture
// decoded before a random-access one is shown before it, so read in decode
// order from a packet shown no later than that time, the first random-access
// packet shown at or after it is the next one. Its frame is found in the
// timeline `pts`; pts.size() when none follows. Empty when the packets cannot
// tell (a read or seek that fails, made-up times, a time the timeline lacks).
std::optional<std::uint64_t> next_random_access_by_packets(AVFormatContext* input, int stream,
                                                           const std::vector<std::int64_t>& pts,
                                                           std::uint64_t boundary, AVPacket* packet) {
  if ((input->flags & AVFMT_FLAG_GENPTS) != 0 || boundary >= pts.size()) return std::nullopt;
  const std::int64_t time = pts[boundary];
  if (av_seek_frame(input, stream, time, AVSEEK_FLAG_BACKWARD) < 0) return std::nullopt;
  avformat_flush(input);
  const AVStream* video = input->streams[stream];
  bool first = true;
  int status = 0;
  while ((status = ffmpeg::read_packet(input, packet)) >= 0) {
    const std::int64_t shown = packet->stream_index == stream ? copy::packet_shown_time(*packet, video) : AV_NOPTS_VALUE;
    const bool random_access = shown != AV_NOPTS_VALUE && shown >= time &&
                               bitstream::packet_has_random_access_nal(packet, video->codecpar, false);
    av_packet_unref(packet);
    if (shown == AV_NOPTS_VALUE) continue;
    // A start shown after the boundary may have passed a random-access picture shown before it.
    if (std::exchange(first, false) && shown > time) return std::nullopt;
    if (!random_access) continue;
    const auto found = std::lower_bound(pts.begin(), pts.end(), shown);
    if (found == pts.end() || *found != shown) return std::nullopt;
    return static_cast<std::uint64_t>(found - pts.begin());
  }
  if (status != AVERROR_EOF || first) return std::nullopt;
  return pts.size();
}

}  // namespace

std::vector<std::uint64_t> mkv_next_random_access_frames(const index::SourceSession& source, std::uint64_t frame_count,
                                                         std::vector<std::uint64_t> boundaries) {
  std::sort(boundaries.begin(), boundaries.end());
  std::vector<std::uint64_t> found;
  std::optional<index::FramePtsBuild> index;
  ffmpeg::FormatInputHandle input;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  int stream = -1;
  // The answer of the last decoded boundary: every later boundary up to it shares it.
  std::uint64_t reached = 0;
  bool have_reached = false;
  for (const std::uint64_t boundary : boundaries) {
    if (boundary >= frame_count || (have_reached && boundary <= reached)) continue;
    if (!index) {
      if (copy::open_source(source.read_path, input)) stream = ffmpeg::primary_video_stream(input.get());
      index = stream >= 0 ? index::load_session_frame_pts(source, ffmpeg::video_stream_ordinal(input.get(), stream))
                          : index::FramePtsBuild{};
    }
    // Where the packet headers alone prove random access, a cut on such a
    // picture needs no decode: the decode would mark it by the same packet.
    const auto at = index->payload ? index::frame_pts_range(index->payload->pts, boundary, boundary + 1) : std::nullopt;
    if (packet && stream >= 0 && at && at->pts.size() == 1 &&
        bitstream::packet_proves_random_access(input->streams[stream]->codecpar->codec_id) &&
        packet_at_is_random_access(input.get(), stream, at->pts.front(), packet.get()) == true) {
      reached = boundary;
      found.push_back(boundary);
      have_reached = true;
      continue;
    }
    // Where packets prove random access, the timeline and a read of packets
    // from the boundary on find the next such picture without a decode.
    const bool whole_timeline = index->payload && index->payload->pts.size() == frame_count;
    if (packet && stream >= 0 && whole_timeline &&
        bitstream::packet_proves_random_access(input->streams[stream]->codecpar->codec_id)) {
      if (const auto next_key =
              next_random_access_by_packets(input.get(), stream, index->payload->pts, boundary, packet.get())) {
        reached = *next_key;
        if (reached < frame_count) found.push_back(reached);
        have_reached = true;
        continue;
      }
    }
    const DecodeScope scope{true, &*index};
    std::optional<MkvBoundaryAnalysis> decoded;
    if (boundary > 0) decoded = decode_boundaries(source, boundary, frame_count, false, false, scope);
    if (!decoded) decoded = decode_boundaries(source, boundary, frame_count, false, true, scope);
    if (!decoded || decoded->random_access_frames.empty()) {
      reached = frame_count;  // nothing random-access is shown from here on
    } else {
      reached = decoded->random_access_frames.front();
      if (reached < frame_count) found.push_back(reached);
    }
    have_reached = true;
  }
  sort_unique(found);
  return found;
}

std::vector<std::uint64_t> mkv_random_access_frames(const std::string& source, std::uint64_t first_frame,
                                                    std::uint64_t end_frame) {
  return decode_mkv_boundaries(index::open_source_session(source), first_frame, end_frame, false, false)
      .random_access_frames;
}

}  // namespace veltrane::media::range
