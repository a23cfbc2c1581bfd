#pragma once
// A fingerprint of one stream of compressed packets (DVB teletext in practice)
// that proves two copies written by different muxers carry the same payloads
// with the same relative timing. It folds every packet into counters and two
// FNV-1a 64 hashes, so its size does not grow with the stream.

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/rational.h>
}

struct AVPacket;

namespace veltrane::media::staging {

struct BroadcastPacketAudit {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t payload_hash = 0xcbf29ce484222325ull;  // size and bytes of every packet
  std::uint64_t timing_hash = 0xcbf29ce484222325ull;   // timestamps relative to `origin`, 90 kHz
  std::optional<std::int64_t> origin;                  // first timestamp seen, 90 kHz
  bool valid = true;                                   // cleared for good by anything not auditable

  // Folds in one packet of a stream with `time_base` (in the file it was read
  // from or written to). Problems only clear `valid`.
  void add(const AVPacket* packet, AVRational time_base);
};

// True when `actual` is the stream `expected` moved by one clock shift. The
// caller passes one `shift` for every stream of a file, so all must agree on
// it; an unset shift takes the first difference of origins seen (two's
// complement of a negative difference), and a caller may seed it.
bool compare_broadcast_audits(const BroadcastPacketAudit& expected, const BroadcastPacketAudit& actual,
                              std::optional<std::uint64_t>& shift);

}  // namespace veltrane::media::staging
