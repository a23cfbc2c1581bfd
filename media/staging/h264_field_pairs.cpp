/*
 * Joins the two field packets of an interlaced H.264 frame into one. A timed packet is kept back
 * as a reference, with its parsed field header beside it, until the stream's next packet decides:
 * another timed packet releases it unchanged, a matching untimed one is appended to it and the
 * pair is released. Kept streams of other codecs go straight to the writer, so the order between
 * streams can differ from file order. Seed before the first packet and flush after the last, or
 * packets still held are lost.
 */
#include "media/staging/h264_field_pairs.h"

#include <cstring>
#include <stdexcept>

#include "media/foundation/bitstream/h264_config.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

namespace veltrane::media::staging {
namespace {

constexpr const char* kUnmatched = "Video staging found an untimed packet that is not a matching H.264 field pair";
constexpr const char* kAllocation = "H.264 field packet allocation failed";
// Two field durations must add up without overflow.
constexpr std::int64_t kLargestFieldDuration = 4611686018427387903LL;  // 2^62 - 1

bool timed(const AVPacket& packet) { return packet.pts != AV_NOPTS_VALUE && packet.dts != AV_NOPTS_VALUE; }

}  // namespace

H264FieldPairs::H264FieldPairs(std::vector<bool> kept, std::vector<bool> h264)
    : kept_(std::move(kept)), h264_(std::move(h264)), streams_(h264_.size()) {}

void H264FieldPairs::seed(std::size_t stream, std::span<const std::uint8_t> extradata) {
  if (stream >= streams_.size() || extradata.empty()) return;
  const auto units = bitstream::h264_config_units(extradata);
  if (!units) return;
  for (const bitstream::NalUnitBytes& unit : *units) {
    if (unit.empty()) continue;
    // The low five bits of the first byte are the unit type: 0x67 & 31 is 7, an SPS; 0x68 gives 8,
    // a PPS.
    const int type = unit[0] & 31;
    if (type != 7 && type != 8) continue;
    try {
      streams_[stream].fields.parameter(unit);
    } catch (const std::exception&) {
      streams_[stream].fields = bitstream::H264Fields{};
    }
  }
}

bool H264FieldPairs::matches_held(const Stream& stream, const AVPacket& packet,
                                  const std::optional<bitstream::H264Fields::Field>& field) const {
  const AVPacket* held = stream.held.get();
  if (held == nullptr || !timed(*held) || !stream.pending || !field) return false;
  const bitstream::H264Fields::Field& first = *stream.pending;
  const bitstream::H264Fields::Field& second = *field;
  // Both fields of one frame share parameter set and frame number but differ in parity, one top
  // and one bottom.
  if (first.pic_parameter_set_id != second.pic_parameter_set_id || first.frame_num != second.frame_num) return false;
  if (first.bottom_field == second.bottom_field || first.reference != second.reference) return false;
  if (first.idr && second.idr) {
    if (first.idr_pic_id != second.idr_pic_id) return false;
  } else if (first.idr) {
    // An IDR first field may be followed by a reference non-IDR field of frame 0.
    if (second.frame_num != 0 || !second.reference) return false;
  } else if (second.idr) {
    return false;
  }
  if (held->duration <= 0 || packet.duration != held->duration || held->duration > kLargestFieldDuration) {
    return false;
  }
  return (held->flags & AV_PKT_FLAG_CORRUPT) == 0 && (packet.flags & AV_PKT_FLAG_CORRUPT) == 0;
}

void H264FieldPairs::stage(AVPacket& packet, const StagedPacketWriter& write) {
  const auto s = static_cast<std::size_t>(packet.stream_index);
  if (packet.stream_index < 0 || s >= kept_.size() || !kept_[s]) return;
  if (packet.size < 0) throw std::runtime_error("Invalid staging packet size");
  if (s >= h264_.size() || !h264_[s]) {
    write(packet);
    return;
  }
  Stream& stream = streams_[s];
  const auto field = stream.fields.inspect(
      std::span<const std::uint8_t>(packet.data, packet.data != nullptr ? static_cast<std::size_t>(packet.size) : 0));
  const bool has_pts = packet.pts != AV_NOPTS_VALUE;
  const bool has_dts = packet.dts != AV_NOPTS_VALUE;
  if (has_pts && has_dts) {
    if (stream.held) {
      // Moved out before the call, so a writer that throws does not leave the packet held for a
      // second write.
      ffmpeg::PacketHandle previous = std::move(stream.held);
      write(*previous);
    }
    ffmpeg::PacketHandle copy(av_packet_alloc());
    // A reference of its own, because the caller unreferences its packet as soon as this returns.
    if (!copy || av_packet_ref(copy.get(), &packet) < 0) throw std::runtime_error(kAllocation);
    stream.held = std::move(copy);
    stream.pending = field;
    return;
  }
  if (has_pts || has_dts || !matches_held(stream, packet, field)) throw std::runtime_error(kUnmatched);

  AVPacket& held = *stream.held;
  // The old size is where the second field begins. It is taken first because av_grow_packet raises
  // held.size; held.data is read only afterwards, since growing may move the buffer.
  const int offset = held.size;
  // av_grow_packet reallocates a shared buffer before appending, so the source packet's bytes stay untouched.
  if (packet.size > 0 && av_grow_packet(&held, packet.size) < 0) throw std::runtime_error(kAllocation);
  if (packet.size > 0) std::memcpy(held.data + offset, packet.data, static_cast<std::size_t>(packet.size));
  // Two fields of 1800 ticks leave as one packet of 3600, with pts and dts still those of the
  // first field. Nothing is held afterwards, so a third untimed packet is refused.
  held.duration += packet.duration;
  ffmpeg::PacketHandle merged = std::move(stream.held);
  stream.pending.reset();
  write(*merged);
}

void H264FieldPairs::flush(const StagedPacketWriter& write) {
  for (Stream& stream : streams_) {
    if (!stream.held) continue;
    ffmpeg::PacketHandle held = std::move(stream.held);
    stream.pending.reset();
    write(*held);
  }
}

}  // namespace veltrane::media::staging
