/*
 * Reduces a packet stream to counters and two running hashes, so that two copies can be compared
 * without keeping either. Each packet's timestamps are brought to 90 kHz, the first one found
 * becomes the origin, and only distances from it are hashed; a constant shift therefore shows up
 * in the origin alone. The comparison demands equal counters and hashes, then checks that the
 * origins differ by the shift shared across streams. Packets must be added in the same order on
 * both sides.
 */
#include "media/staging/broadcast_packet_audit.h"

#include <limits>

#include "media/index/fnv_hash.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::staging {
namespace {

constexpr AVRational k90kHz{1, 90000};

// Low byte first on any host, so 258 is hashed as 02 01 00 00 00 00 00 00.
std::uint64_t absorb_u64(std::uint64_t hash, std::uint64_t value) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return index::fnv1a64(hash, le, sizeof le);
}

std::uint64_t absorb_byte(std::uint64_t hash, std::uint8_t value) { return index::fnv1a64(hash, &value, 1); }

// A timestamp at 90 kHz; empty when absent or when the rescale overflows
// (av_rescale_q answers the no-timestamp value then), which clears `valid`.
std::optional<std::int64_t> at_90khz(std::int64_t value, AVRational time_base, bool& valid) {
  if (value == AV_NOPTS_VALUE) return std::nullopt;
  const std::int64_t rescaled = av_rescale_q(value, time_base, k90kHz);
  if (rescaled == AV_NOPTS_VALUE) {
    valid = false;
    return std::nullopt;
  }
  return rescaled;
}

// Present flag, then the distance from the origin as 64-bit two's complement:
// unsigned arithmetic gives those bits without signed overflow.
std::uint64_t absorb_timestamp(std::uint64_t hash, const std::optional<std::int64_t>& value, std::int64_t origin) {
  if (!value) return absorb_byte(hash, 0);
  hash = absorb_byte(hash, 1);
  return absorb_u64(hash, static_cast<std::uint64_t>(*value) - static_cast<std::uint64_t>(origin));
}

}  // namespace

void BroadcastPacketAudit::add(const AVPacket* packet, AVRational time_base) {
  // Tested before anything is folded in, so a refused packet leaves counters and hashes as they
  // were. The byte limit is checked by subtraction because the sum itself could wrap.
  if (packet == nullptr || packet->size < 0 || (packet->size > 0 && packet->data == nullptr) ||
      time_base.num <= 0 || time_base.den <= 0 || packets == std::numeric_limits<std::uint64_t>::max() ||
      bytes > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(packet->size)) {
    valid = false;
    return;
  }
  const auto pts = at_90khz(packet->pts, time_base, valid);
  const auto dts = at_90khz(packet->dts, time_base, valid);
  // With pts 93600 and dts 90000 at 90 kHz the origin is 93600, and the distances hashed are 0 and
  // -3600.
  if (!origin) origin = pts ? pts : dts;

  const auto size = static_cast<std::uint64_t>(packet->size);
  // The size goes in first to mark packet boundaries: without it, "ab" then "c" would hash like
  // "a" then "bc".
  payload_hash = absorb_u64(payload_hash, size);
  if (size > 0) payload_hash = index::fnv1a64(payload_hash, packet->data, size);

  // With no origin neither timestamp is present, so the origin is never read.
  const std::int64_t base = origin.value_or(0);
  timing_hash = absorb_timestamp(timing_hash, pts, base);
  timing_hash = absorb_timestamp(timing_hash, dts, base);
  packets += 1;
  bytes += size;
}

bool compare_broadcast_audits(const BroadcastPacketAudit& expected, const BroadcastPacketAudit& actual,
                              std::optional<std::uint64_t>& shift) {
  if (!expected.valid || !actual.valid) return false;
  if (expected.packets != actual.packets || expected.bytes != actual.bytes ||
      expected.payload_hash != actual.payload_hash || expected.timing_hash != actual.timing_hash ||
      expected.origin.has_value() != actual.origin.has_value()) {
    return false;
  }
  if (!expected.origin) return true;
  const std::uint64_t difference =
      static_cast<std::uint64_t>(*actual.origin) - static_cast<std::uint64_t>(*expected.origin);
  if (!shift) {
    shift = difference;
    return true;
  }
  return *shift == difference;
}

}  // namespace veltrane::media::staging
