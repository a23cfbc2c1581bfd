#pragma once
// Pure pieces of the remux: the payload fingerprint of the restored audio and
// subtitle kinds, the decode-timestamp repair of containers other than
// Matroska, and the audit's decode-order rule. Private to this folder.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace veltrane::media::convert {

// Packet count, byte count and FNV-1a 64 over every payload byte.
struct PcmAudit {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t hash = 14695981039346656037ull;

  void add(const std::uint8_t* data, std::size_t size);
  bool operator==(const PcmAudit&) const = default;
};

// Timestamps of one packet in its output stream's time base; `none` stands
// for FFmpeg's missing value.
struct RemuxPacketTimes {
  static constexpr std::int64_t none = INT64_MIN;
  std::int64_t pts = none;
  std::int64_t dts = none;
  std::int64_t duration = 0;
};

// Gives the packet decode timestamps that rise on its stream after `last` (the
// last one written there): a missing or non-rising one becomes last +
// duration (the presentation moved with it), the first one of reordered video
// without any becomes pts - delay x duration, and the presentation never
// precedes the decode time. `reordered_video` is video with a positive
// `video_delay`. False when a result does not fit in 64 bits.
bool repair_remux_timestamps(RemuxPacketTimes& times, std::optional<std::int64_t> last, bool reordered_video,
                             std::int64_t video_delay);

// A decode timestamp `dts` read after `previous` on the same stream, MPEG-1/2
// video in a transport stream: a step back of at most four durations is the
// splice of two recordings and tolerated. Never overflows.
bool tolerated_mpeg12_step_back(std::int64_t previous, std::int64_t dts, std::int64_t duration);

}  // namespace veltrane::media::convert
