#pragma once
// The working records of the legacy-timing staging, kept for every packet and
// picture of a whole source: a hash and a few numbers each, no media data.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/staging/legacy_picture_scan.h"

namespace veltrane::media::staging {

// A video packet given to the decoder, in decode order.
struct Unit {
  Sha256 payload{};
  std::int64_t pts = 0;  // the verified pts; FFmpeg's no-value marker until assigned
  std::int64_t duration = 0;
  std::int64_t dts = 0;
};

// A decoded picture, in display order.
struct Picture {
  Sha256 pixels{};
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t format = 0;
};

// A packet of another stream as written into the copy, its pts in the copy's time base.
struct StreamPacketRecord {
  Sha256 payload{};
  std::int64_t pts = 0;
};

// What was written of every stream but the video, checked packet by packet
// against what the copy reads back.
class StreamPacketLedger {
 public:
  explicit StreamPacketLedger(std::size_t streams) : written_(streams), read_(streams, 0) {}

  void record(std::size_t stream, const StreamPacketRecord& packet) { written_.at(stream).push_back(packet); }

  // The next packet read back of `stream` (pts the no-value marker when it
  // has none). Throws "staging added an audio or subtitle packet", "staging
  // changed an audio or subtitle packet" or "staging shifted an audio or
  // subtitle packet".
  void check(std::size_t stream, const Sha256& payload, std::int64_t pts);

  // Throws "staging lost stream packets" unless every packet written was read back.
  void finish() const;

 private:
  std::vector<std::vector<StreamPacketRecord>> written_;
  std::vector<std::size_t> read_;
};

}  // namespace veltrane::media::staging
