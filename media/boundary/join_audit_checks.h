#pragma once
// The timestamp rules of the join audit: its counters, the check of the
// output's packet times, and which counters fail an output. Internal to
// media/boundary.

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

namespace veltrane::media::boundary {

struct JoinAuditCounters {
  std::uint64_t copied_mismatches = 0;
  std::uint64_t replacement_mismatches = 0;
  std::uint64_t output_packets = 0;
  std::uint64_t negative_pts = 0;
  std::uint64_t negative_dts = 0;
  std::uint64_t non_monotonic_dts = 0;
  std::uint64_t first_non_monotonic_packet = 0;
  std::int64_t first_non_monotonic_previous_dts = AV_NOPTS_VALUE;
  std::int64_t first_non_monotonic_dts = AV_NOPTS_VALUE;
  std::uint64_t hevc_presentation_mismatches = 0;
  std::uint64_t decoder_submit_errors = 0;
  std::uint64_t decoded_frames = 0;
  std::uint64_t join_point = 0;
};

// Presentation and decode times of the output's video packets, in file order.
class JoinTimingCheck {
 public:
  explicit JoinTimingCheck(JoinAuditCounters& counters) : counters_(counters) {}

  void check(const AVPacket& packet) {
    if (packet.pts != AV_NOPTS_VALUE && packet.pts < 0) ++counters_.negative_pts;
    if (packet.dts == AV_NOPTS_VALUE) {
      ++counters_.output_packets;
      return;
    }
    // Leading negative decode times are how B-pictures start; only a fall
    // below zero after the stream reached it counts.
    if (packet.dts < 0 && non_negative_seen_) ++counters_.negative_dts;
    if (previous_dts_ != AV_NOPTS_VALUE && previous_dts_ > packet.dts) {
      if (counters_.non_monotonic_dts == 0) {
        counters_.first_non_monotonic_packet = counters_.output_packets;
        counters_.first_non_monotonic_previous_dts = previous_dts_;
        counters_.first_non_monotonic_dts = packet.dts;
      }
      ++counters_.non_monotonic_dts;
    }
    if (packet.dts >= 0) non_negative_seen_ = true;
    previous_dts_ = packet.dts;
    ++counters_.output_packets;
  }

 private:
  JoinAuditCounters& counters_;
  std::int64_t previous_dts_ = AV_NOPTS_VALUE;
  bool non_negative_seen_ = false;
};

// The timing counters that fail an output: presentation mismatches and
// negative presentation times always; negative decode times except for HEVC
// (its decode times come from the reordering clock and may start below zero);
// decode times going back except for HEVC and MPEG-2 video.
std::uint64_t join_timing_violations(const JoinAuditCounters& counters, AVCodecID output_codec);

// HEVC: the output presentation time follows the input's by one fixed offset,
// within one tick either way. The first pair with both times sets the offset
// (unset, AV_NOPTS_VALUE, until then). False for a mismatch.
bool presentation_follows(std::int64_t& offset, std::int64_t input_pts, std::int64_t output_pts);

}  // namespace veltrane::media::boundary
