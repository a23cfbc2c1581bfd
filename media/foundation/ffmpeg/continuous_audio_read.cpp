/*
 * Hands out a demuxer's packets in order, moving an audio frame's time back to where its
 * predecessor ended when the following frame shows that the jump was false. Each read takes the
 * front of a queue that is filled from the input when empty, or further while a jumping frame
 * waits for its successor. Every stream's expected end carries over between reads, so a seek must
 * be followed by a restart.
 */
#include "media/foundation/ffmpeg/continuous_audio_read.h"

#include <string_view>

#include "media/foundation/ffmpeg/ffmpeg_input.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::ffmpeg {
namespace {

// Packets of other streams read past a jumping frame while its stream's next
// one is looked for: far more than a multiplexer interleaves.
constexpr std::size_t kLookAheadPackets = 4096;

// Whether `pts` lies more than half of `duration` past `end`.
bool jumps_past(std::int64_t end, std::int64_t pts, std::int64_t duration) {
  std::int64_t jump = 0;
  // A subtraction that overflows counts as no jump, which leaves the time as read.
  return !__builtin_sub_overflow(pts, end, &jump) && jump > duration / 2;
}

bool differs_by_more_than(std::int64_t a, std::int64_t b, std::int64_t limit) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return true;
  return difference > limit || difference < -limit;
}

}  // namespace

std::int64_t continued_audio_time(std::int64_t predecessor_end, std::int64_t pts, std::int64_t duration,
                                  std::optional<std::int64_t> next_pts) {
  if (duration <= 0 || !next_pts) return pts;
  std::int64_t continued_next = 0;
  if (!jumps_past(predecessor_end, pts, duration) || __builtin_add_overflow(predecessor_end, duration, &continued_next)) {
    return pts;
  }
  // With an end of 1920, duration 1920 and pts 3840, a next pts of 3840 equals 1920 + 1920, so
  // 1920 is returned; a next pts of 5760 is 1920 off, over the limit of 960, and 3840 stays.
  return differs_by_more_than(*next_pts, continued_next, duration / 2) ? pts : predecessor_end;
}

bool reads_pes_audio(const AVFormatContext* input) {
  if (input == nullptr || input->iformat == nullptr || input->iformat->name == nullptr) return false;
  const std::string_view name = input->iformat->name;
  return name == "mpeg" || name == "mpegts";
}

ContinuousAudioReader::ContinuousAudioReader(AVFormatContext* input)
    : input_(input), active_(reads_pes_audio(input)) {}

void ContinuousAudioReader::restart() {
  ahead_.clear();
  end_status_ = 0;
  end_.clear();
}

int ContinuousAudioReader::pull() {
  // A failed read is remembered, so packets already queued go out before the caller sees the
  // error, and the input is not read again until restart().
  if (end_status_ != 0) return end_status_;
  PacketHandle packet(av_packet_alloc());
  if (!packet) return AVERROR(ENOMEM);
  const int status = read_packet(input_, packet.get());
  if (status < 0) {
    end_status_ = status;
    return status;
  }
  ahead_.push_back(std::move(packet));
  return 0;
}

bool ContinuousAudioReader::look_for_next(int stream, std::size_t from, std::optional<std::int64_t>& next_pts) {
  for (std::size_t i = from;; ++i) {
    // A failed pull returns true with next_pts still empty, the look-ahead limit returns false;
    // either way the jump is kept.
    if (i >= ahead_.size() && (i >= kLookAheadPackets || pull() < 0)) return i < kLookAheadPackets;
    const AVPacket& candidate = *ahead_[i];
    if (candidate.stream_index != stream) continue;
    if (candidate.pts != AV_NOPTS_VALUE) next_pts = candidate.pts;
    return true;
  }
}

int ContinuousAudioReader::read(AVPacket* packet) {
  if (!active_) return read_packet(input_, packet);
  if (ahead_.empty()) {
    const int status = pull();
    if (status < 0) return status;
  }
  // This reference survives the look-ahead, since push_back on a deque leaves references to its
  // elements valid.
  AVPacket& front = *ahead_.front();
  const int stream = front.stream_index;
  if (stream >= 0 && static_cast<unsigned>(stream) < input_->nb_streams &&
      input_->streams[stream]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    if (end_.size() < input_->nb_streams) end_.resize(input_->nb_streams);
    std::optional<std::int64_t>& end = end_[static_cast<std::size_t>(stream)];
    if (front.pts != AV_NOPTS_VALUE && front.duration > 0 && (front.dts == front.pts || front.dts == AV_NOPTS_VALUE)) {
      if (end && jumps_past(*end, front.pts, front.duration)) {
        std::optional<std::int64_t> next_pts;
        // At the end of the file (or past the look-ahead) nothing contradicts
        // the jump: it is kept.
        if (look_for_next(stream, 1, next_pts)) {
          const std::int64_t time = continued_audio_time(*end, front.pts, front.duration, next_pts);
          if (time != front.pts) {
            if (front.dts != AV_NOPTS_VALUE) front.dts = time;
            front.pts = time;
          }
        }
      }
      // Measured from the corrected pts, so the next frame is compared with the repaired timeline.
      std::int64_t next_end = 0;
      if (__builtin_add_overflow(front.pts, front.duration, &next_end)) {
        end.reset();
      } else {
        end = next_end;
      }
    } else {
      // Without usable times there is no end to measure from, so the stream's next frame passes
      // unchanged.
      end.reset();
    }
  }
  av_packet_move_ref(packet, &front);
  ahead_.pop_front();
  return 0;
}

}  // namespace veltrane::media::ffmpeg
