/*
 * Tracks the parameter sets in force while a stream's packets go by in file order. The constructor
 * seeds them from the extradata; take() then applies a packet's side data before its in-band
 * units, as the later set wins. Both paths go through keep(), which stores a set under its key and
 * raises the generation when the bytes differ. Once known_ turns false nothing sets it back, and
 * later packets are ignored.
 */
#include "media/foundation/ffmpeg/parameter_sets_in_force.h"

#include <algorithm>

#include "media/foundation/bitstream/bit_reader.h"
#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/hevc_parameter_sets.h"
#include "media/foundation/bitstream/nal_scan.h"
#include "media/foundation/bitstream/nal_units.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace veltrane::media::ffmpeg {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool followed(AVCodecID codec) { return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC; }

// The kind and id of an H.264 SPS (7), PPS (8) or SPS extension (13): the id
// is the first Exp-Golomb field, after the profile, constraint and level
// bytes of an SPS.
std::optional<std::uint32_t> h264_set_key(Bytes unit) {
  const unsigned type = unit[0] & 0x1Fu;
  // The id sits near the start, so a short head is unescaped instead of the whole unit.
  const Bytes head = unit.subspan(1, std::min<std::size_t>(unit.size() - 1, 16));
  const std::vector<std::uint8_t> rbsp = bitstream::nal_scan::remove_emulation_prevention(head, true);
  bitstream::BitReader reader(rbsp);
  if (type == 7) reader.skip(24);
  const std::uint32_t id = reader.ue();
  if (reader.failed()) return std::nullopt;
  // The type in the upper half keeps equal ids of different kinds apart: SPS 0 has key 458752 (7
  // << 16), PPS 0 has 524288 (8 << 16).
  return type << 16 | id;
}

// Whether a picture unit refreshes the decoder (see `refreshed`).
bool refreshing_picture(AVCodecID codec, Bytes unit) {
  if (codec == AV_CODEC_ID_H264) return (unit[0] & 0x1Fu) == 5;
  const unsigned type = bitstream::hevc_transport_detail::nal_type(unit);
  // A CRA picture (21) does not count, since leading pictures that cannot be decoded may follow
  // it.
  return type == 19 || type == 20;
}

}  // namespace

bool is_parameter_set_unit(AVCodecID codec, Bytes unit) {
  if (unit.empty()) return false;
  if (codec == AV_CODEC_ID_H264) {
    const unsigned type = unit[0] & 0x1Fu;
    return type == 7 || type == 8 || type == 13;
  }
  // An HEVC unit header is two bytes long, so a shorter unit is no set.
  return unit.size() >= 2 && bitstream::hevc_transport_detail::is_parameter_set(unit);
}

bool is_access_unit_delimiter(AVCodecID codec, Bytes unit) {
  if (unit.empty()) return false;
  if (codec == AV_CODEC_ID_H264) return (unit[0] & 0x1Fu) == 9;
  return codec == AV_CODEC_ID_HEVC && bitstream::hevc_transport_detail::nal_type(unit) == 35;
}

std::optional<std::vector<std::vector<std::uint8_t>>> configuration_units(AVCodecID codec, Bytes data) {
  if (codec == AV_CODEC_ID_H264) return bitstream::h264_config_units(data);
  const auto sets = bitstream::hevc_effective_parameter_sets(data);
  if (!sets || sets->replaced != 0) return std::nullopt;
  return bitstream::annexb_units(sets->annexb);
}

std::optional<StreamConfiguration> stream_configuration(const AVCodecParameters& parameters) {
  StreamConfiguration configuration;
  if (parameters.extradata == nullptr || parameters.extradata_size <= 0) return configuration;
  const Bytes data(parameters.extradata, static_cast<std::size_t>(parameters.extradata_size));
  auto units = configuration_units(parameters.codec_id, data);
  if (!units) return std::nullopt;
  configuration.units = std::move(*units);
  // A configuration record starts with version byte 1, while Annex-B data starts with the zeros of
  // a start code and keeps length_size at 0.
  if (data[0] == 1) {
    // The length field's size sits in byte 4 of an avcC record, byte 21 of an hvcC one.
    const std::size_t at = parameters.codec_id == AV_CODEC_ID_H264 ? 4 : 21;
    if (data.size() <= at) return std::nullopt;
    // The low two bits hold the size minus one: 0xFF & 3 is 3, giving 4-byte lengths.
    configuration.length_size = (data[at] & 3u) + 1;
  }
  return configuration;
}

ParameterSetsInForce::ParameterSetsInForce(const AVCodecParameters& parameters) : codec_(parameters.codec_id) {
  if (!followed(codec_)) return;
  const std::optional<StreamConfiguration> configuration = stream_configuration(parameters);
  if (!configuration) return;
  // Must precede the loop, because keep() ignores units while known_ is false.
  known_ = true;
  length_size_ = configuration->length_size;
  for (const std::vector<std::uint8_t>& unit : configuration->units) keep(unit);
}

void ParameterSetsInForce::keep(Bytes unit) {
  if (!known_ || !is_parameter_set_unit(codec_, unit)) return;
  const std::optional<std::uint32_t> key =
      codec_ == AV_CODEC_ID_H264 ? h264_set_key(unit) : bitstream::hevc_parameter_detail::parameter_id(unit);
  if (!key) {
    known_ = false;
    return;
  }
  std::vector<std::uint8_t>& held = sets_[*key];
  // A key seen for the first time has an empty entry here, so its first set counts as a change.
  if (std::equal(held.begin(), held.end(), unit.begin(), unit.end())) return;
  held.assign(unit.begin(), unit.end());
  ++generation_;
}

void ParameterSetsInForce::take(const AVPacket& packet,
                                const std::function<void(std::span<const std::uint8_t> unit)>& other) {
  // Cleared before the early returns, so a packet that cannot be read never shows the previous
  // packet's answer.
  refreshed_ = false;
  if (!known_) return;
  std::size_t size = 0;
  const std::uint8_t* side = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
  if (side != nullptr) {
    const auto units = configuration_units(codec_, Bytes(side, size));
    if (!units) {
      known_ = false;
      return;
    }
    // Sets absent from the new configuration stay in force; only matching keys are replaced.
    for (const std::vector<std::uint8_t>& unit : *units) keep(unit);
  }
  if (packet.data == nullptr || packet.size <= 0) return;
  bool refreshing = false;
  const bool framed = bitstream::nal_scan::walk_units(
      Bytes(packet.data, static_cast<std::size_t>(packet.size)), length_size_, [&](Bytes unit) {
        if (is_parameter_set_unit(codec_, unit)) {
          keep(unit);
        } else {
          refreshing = refreshing || refreshing_picture(codec_, unit);
          if (other) other(unit);
        }
        return true;
      });
  if (!framed) known_ = false;
  // Decided after the whole packet, since a set that fails to read in keep() also clears known_.
  refreshed_ = known_ && refreshing;
}

}  // namespace veltrane::media::ffmpeg
