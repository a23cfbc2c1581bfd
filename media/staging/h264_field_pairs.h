#pragma once
// Interlaced H.264 in broadcast recordings may carry the two fields of a
// frame in two packets of which only the first has timestamps. While a
// recording is staged every packet passes through here: each H.264 stream
// holds back its last timed packet, and an untimed packet that is the
// matching second field of it is appended to it, so the pair leaves as one
// timed packet. Any other untimed H.264 packet refuses the staging (thrown as
// std::runtime_error). Private to the LATM staging; separate so it can be
// tested alone.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "media/foundation/bitstream/h264_fields.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVPacket;

namespace veltrane::media::staging {

// Receives the packets that leave the merge, in order; throws to refuse.
using StagedPacketWriter = std::function<void(AVPacket& packet)>;

class H264FieldPairs {
 public:
  // `kept` and `h264` per source stream: whether the staging file keeps it,
  // whether its codec is H.264.
  H264FieldPairs(std::vector<bool> kept, std::vector<bool> h264);

  // Feeds the SPS and PPS units of a stream's codec extradata to its tables;
  // a malformed unit clears them and seeding goes on.
  void seed(std::size_t stream, std::span<const std::uint8_t> extradata);
  // One packet in file order: dropped, passed on, held back or merged.
  void stage(AVPacket& packet, const StagedPacketWriter& write);
  // Hands on every packet still held, in stream order.
  void flush(const StagedPacketWriter& write);

 private:
  struct Stream {
    bitstream::H264Fields fields;
    ffmpeg::PacketHandle held;
    std::optional<bitstream::H264Fields::Field> pending;
  };
  bool matches_held(const Stream& stream, const AVPacket& packet,
                    const std::optional<bitstream::H264Fields::Field>& field) const;
  std::vector<bool> kept_;
  std::vector<bool> h264_;
  std::vector<Stream> streams_;
};

}  // namespace veltrane::media::staging
