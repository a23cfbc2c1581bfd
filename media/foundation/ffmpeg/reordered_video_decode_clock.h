#pragma once
// Decode timestamps for the packets of one output video stream whose pictures
// may be stored out of presentation order: strictly increasing, never above a
// packet's own presentation timestamp.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVStream;

namespace veltrane::media::ffmpeg {

// One frame of the input stream's guessed rate in `time_base`, at least 1: the
// fallback duration of the stream's packets on the clock.
std::int64_t default_frame_duration(AVFormatContext* input, AVStream* stream, AVRational time_base);

// Holds back up to 16 packets; a packet leaving the queue gets the latest decode
// time that still leaves every waiting packet one duration per packet before
// its presentation time. A packet's own decode timestamp is kept when it already
// satisfies the rules. Timestamps and durations are in the output stream's time
// base. Writers take an AVPacket* and return an FFmpeg status.
//
// To flush, call write_front until empty() (the first negative result ends the
// output). Destroying the clock frees queued packets without writing them.
class ReorderedVideoDecodeClock {
 public:
  struct PacketDeleter {
    void operator()(AVPacket* packet) const {
      if (packet != nullptr) av_packet_free(&packet);
    }
  };

  struct Pending {
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::int64_t fallback_duration = 1;  // used when the packet's own duration is not positive
  };

  static constexpr std::size_t kQueueLimit = 16;

  // Takes over the packet's contents (the caller's packet is left blank). Returns
  // 0, the writer's status when the queue overflowed and its front was written,
  // or a negative FFmpeg error (a packet without presentation timestamp is
  // refused with AVERROR_INVALIDDATA and left untouched).
  template <typename Writer>
  int push(AVPacket* packet, std::int64_t fallback_duration, Writer&& writer) {
    if (packet == nullptr || packet->pts == AV_NOPTS_VALUE) return AVERROR_INVALIDDATA;
    std::unique_ptr<AVPacket, PacketDeleter> owned(av_packet_alloc());
    if (!owned) return AVERROR(ENOMEM);
    av_packet_move_ref(owned.get(), packet);
    pending_.push_back(Pending{std::move(owned), fallback_duration < 1 ? 1 : fallback_duration});
    if (pending_.size() > kQueueLimit) return write_front(std::forward<Writer>(writer));
    return 0;
  }

  // Writes the front packet with its decode timestamp. Returns 0 for an empty
  // queue, the writer's status, or AVERROR_INVALIDDATA when no valid decode
  // timestamp exists (the packet then stays queued and nothing is written).
  // The front packet leaves the queue whatever the writer returns.
  template <typename Writer>
  int write_front(Writer&& writer) {
    if (pending_.empty()) return 0;
    std::int64_t dts = AV_NOPTS_VALUE;
    if (const int status = front_decode_timestamp(dts); status < 0) return status;
    std::unique_ptr<AVPacket, PacketDeleter> packet = std::move(pending_.front().packet);
    pending_.pop_front();
    packet->dts = dts;
    const int status = writer(packet.get());
    if (status >= 0) last_dts_ = dts;
    return status;
  }

  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }

 private:
  int front_decode_timestamp(std::int64_t& dts) const;

  std::deque<Pending> pending_;
  std::int64_t last_dts_ = AV_NOPTS_VALUE;
};

}  // namespace veltrane::media::ffmpeg
