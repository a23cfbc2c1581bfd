/*
 * Keeps track of the HEVC parameter sets in force while packets pass, and rewrites packets into
 * the framing of their output. The caller owns the state vector and hands it in again with the
 * next packet; it holds either an hvcC record or Annex-B units, and its form also decides how
 * packet data is split. Preparing a packet first merges the packet's own sets into that state,
 * then writes the sets in force ahead of the remaining units. The other functions build an hvcC
 * record from a configuration and compare two records.
 */
#include "media/foundation/bitstream/hevc_matroska.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "media/foundation/bitstream/hevc_parameter_sets.h"
#include "media/foundation/bitstream/nal_scan.h"
#include "media/foundation/bitstream/nal_units.h"

extern "C" {
#include <libavutil/error.h>
}

namespace veltrane::media::bitstream {

namespace {

// Largest output the packet can hold: INT_MAX less room for a 4-byte field.
constexpr std::size_t max_output_size = 2'147'483'643;

// The fixed part of an hvcC record is 23 bytes long and starts with version 1, whereas Annex-B
// data starts with a zero byte.
bool is_hvcc(std::span<const std::uint8_t> data) { return data.size() >= 23 && data[0] == 1; }

std::uint64_t state_length_size(const std::vector<std::uint8_t>& state) {
  // The low two bits hold the length size minus one, so 0x0F gives 4. A result of 0 stands for
  // Annex-B.
  return is_hvcc(state) ? (state[21] & 3U) + 1 : 0;
}

std::span<const std::uint8_t> extradata_of(const AVCodecParameters& parameters) {
  // A negative size has to be caught before the cast, which would turn it into a huge length.
  if (parameters.extradata == nullptr || parameters.extradata_size <= 0) return {};
  return {parameters.extradata, static_cast<std::size_t>(parameters.extradata_size)};
}

std::span<const std::uint8_t> packet_data(const AVPacket& packet) {
  if (packet.data == nullptr || packet.size <= 0) return {};
  return {packet.data, static_cast<std::size_t>(packet.size)};
}

// Rebuilds an hvcC record around new parameter sets: the old header (bytes 0
// to 21), then one complete array each of VPS, SPS and PPS in `annexb` order.
std::optional<std::vector<std::uint8_t>> rebuild_hvcc(const std::vector<std::uint8_t>& old_record,
                                                      std::span<const std::uint8_t> annexb) {
  const auto units = annexb_units(annexb);
  if (!units) return std::nullopt;
  // Copies 23 bytes so that the array count at index 22 exists; the old record must be at least
  // that long. The count restarts at 0 and grows only for types that have units.
  std::vector<std::uint8_t> record(old_record.begin(), old_record.begin() + 23);
  record[22] = 0;
  for (unsigned type = 32; type <= 34; ++type) {
    const auto count = std::count_if(units->begin(), units->end(), [&](const NalUnitBytes& unit) {
      return hevc_transport_detail::nal_type(unit) == type;
    });
    if (count == 0) continue;
    if (count > 0xFFFF) return std::nullopt;
    ++record[22];
    // The top bit marks the array as complete: VPS 32 becomes 0xA0, SPS 0xA1 and PPS 0xA2.
    record.push_back(static_cast<std::uint8_t>(0x80 | type));
    nal_scan::append_big_endian(record, static_cast<std::uint64_t>(count), 2);
    for (const auto& unit : *units) {
      if (hevc_transport_detail::nal_type(unit) != type) continue;
      if (unit.size() > 0xFFFF) return std::nullopt;
      nal_scan::append_big_endian(record, unit.size(), 2);
      record.insert(record.end(), unit.begin(), unit.end());
    }
  }
  return record;
}

// Units of a packet in the framing of its configuration.
std::optional<NalUnitBytesList> split_packet(std::span<const std::uint8_t> data, std::uint64_t length_size) {
  return length_size == 0 ? annexb_units(data) : length_prefixed_units(data, length_size);
}

}  // namespace

int observe_hevc_packet_configuration(const AVPacket& packet, const AVCodecParameters& parameters,
                                      std::vector<std::uint8_t>& state) {
  if (parameters.codec_id != AV_CODEC_ID_HEVC) return 0;
  std::size_t side_size = 0;
  const std::uint8_t* side = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &side_size);
  // New extradata replaces whatever was gathered so far. The stream's own extradata only seeds an
  // empty state, so that later packets do not undo earlier merges.
  if (side != nullptr) {
    state.assign(side, side + side_size);
  } else if (state.empty()) {
    const auto extradata = extradata_of(parameters);
    state.assign(extradata.begin(), extradata.end());
  }
  const auto data = packet_data(packet);
  if (data.empty()) return 0;

  std::vector<std::uint8_t> collected;
  bool unframeable = false;
  const bool framed = hevc_transport_detail::visit_units(data, state_length_size(state),
                                                         [&](std::span<const std::uint8_t> unit) {
                                                           // The units are gathered behind start codes, and one
                                                           // that start codes cannot frame would split
                                                           // differently when read back.
                                                           unframeable |= nal_scan::annexb_unwritable(unit);
                                                           collected.insert(collected.end(), {0, 0, 0, 1});
                                                           collected.insert(collected.end(), unit.begin(),
                                                                            unit.end());
                                                         });
  if (!framed || unframeable) return AVERROR_INVALIDDATA;
  if (collected.empty()) return 0;

  // The sets already in force go first and the packet's units after them, so the merge sees them
  // in stream order.
  std::vector<std::uint8_t> combined;
  if (!state.empty()) {
    const auto base = hevc_effective_parameter_sets(state);
    if (!base) return AVERROR_INVALIDDATA;
    combined = base->annexb;
  }
  combined.insert(combined.end(), collected.begin(), collected.end());
  const auto merged = hevc_effective_parameter_sets(combined);
  if (!merged) return AVERROR_INVALIDDATA;

  // The state keeps its form, and a rebuilt record keeps byte 21, so the next packet is split with
  // the same length size.
  if (is_hvcc(state)) {
    auto record = rebuild_hvcc(state, merged->annexb);
    if (!record) return AVERROR_INVALIDDATA;
    state = std::move(*record);
  } else {
    state = merged->annexb;
  }
  return 0;
}

std::uint64_t hevc_nal_length_size(const AVCodecParameters& parameters) {
  const auto extradata = extradata_of(parameters);
  return is_hvcc(extradata) ? (extradata[21] & 3U) + 1 : 0;
}

int prepare_hevc_matroska_packet(AVPacket& packet, const AVCodecParameters& input,
                                 const AVCodecParameters& output, std::vector<std::uint8_t>& state,
                                 bool force, bool& changed) {
  changed = false;
  if (input.codec_id != AV_CODEC_ID_HEVC) return 0;
  const bool new_extradata = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, nullptr) != nullptr;
  // Must run before the state is read below, because new extradata may change the framing this
  // packet is split with.
  if (observe_hevc_packet_configuration(packet, input, state) != 0) return AVERROR_INVALIDDATA;

  const std::uint64_t input_length_size = state_length_size(state);
  const std::uint64_t output_length_size = hevc_nal_length_size(output);
  const bool insert = new_extradata || force || (packet.flags & AV_PKT_FLAG_KEY) != 0;
  // Nothing to insert and the same framing on both sides: the packet stays as it is.
  if (!insert && input_length_size == output_length_size) return 0;
  const auto data = packet_data(packet);
  if (data.empty()) return 0;

  const auto units = split_packet(data, input_length_size);
  if (!units) return AVERROR_INVALIDDATA;

  NalUnitBytesList parameter_sets;
  if (insert && !state.empty()) {
    const auto in_force = hevc_effective_parameter_sets(state);
    if (!in_force) return AVERROR_INVALIDDATA;
    const auto in_force_units = annexb_units(in_force->annexb);
    if (!in_force_units) return AVERROR_INVALIDDATA;
    for (const auto& unit : *in_force_units) {
      if (hevc_transport_detail::is_parameter_set(unit)) parameter_sets.push_back(unit);
    }
  }
  const bool inserting = !parameter_sets.empty();

  std::vector<std::uint8_t> out;
  const auto write_unit = [&](const NalUnitBytes& unit) {
    // Testing the unit alone first keeps the sum from wrapping. The length field is not counted,
    // but the limit leaves 4 bytes for it, so the total still fits an int.
    if (unit.size() > max_output_size || out.size() + unit.size() > max_output_size) return false;
    if (output_length_size == 0) {
      // A length-framed unit may hold what start codes cannot frame.
      if (nal_scan::annexb_unwritable(unit)) return false;
      out.insert(out.end(), {0, 0, 0, 1});
    } else {
      // With 2-byte lengths a unit of 65535 bytes fits, while 65536 >> 16 is 1 and is refused. For
      // 4-byte lengths the limit above is enough.
      if (output_length_size < 4 && unit.size() >> (8 * output_length_size) != 0) return false;
      nal_scan::append_big_endian(out, unit.size(), output_length_size);
    }
    out.insert(out.end(), unit.begin(), unit.end());
    return true;
  };
  for (const auto& unit : parameter_sets) {
    if (!write_unit(unit)) return AVERROR_INVALIDDATA;
  }
  for (const auto& unit : *units) {
    if (unit.size() < 2) return AVERROR_INVALIDDATA;
    // The state already includes the packet's own sets, so keeping them here would write them
    // twice. Without an insertion they stay in place.
    if (inserting && hevc_transport_detail::is_parameter_set(unit)) continue;
    if (!write_unit(unit)) return AVERROR_INVALIDDATA;
  }

  // Un-share before shrinking: av_shrink_packet clears the padding after the new
  // end, which must not touch a buffer that another packet still references.
  const int old_size = packet.size;
  const int new_size = static_cast<int>(out.size());
  if (new_size > old_size) {
    // Growing comes first so that the writable buffer covers the new size. The old content need
    // not survive, as out replaces all of it.
    if (const int error = av_grow_packet(&packet, new_size - old_size); error < 0) return error;
    if (const int error = av_packet_make_writable(&packet); error < 0) return error;
  } else {
    if (const int error = av_packet_make_writable(&packet); error < 0) return error;
    av_shrink_packet(&packet, new_size);
  }
  std::memcpy(packet.data, out.data(), out.size());
  // Reports inserted parameter sets only: a packet that was merely re-framed also leaves this
  // false.
  changed = inserting;
  return 0;
}

std::optional<std::vector<std::uint8_t>> hevc_hvcc_record(std::span<const std::uint8_t> configuration) {
  const auto in_force = hevc_effective_parameter_sets(configuration);
  if (!in_force) return std::nullopt;
  const auto units = annexb_units(in_force->annexb);
  if (!units) return std::nullopt;
  // The first SPS alone supplies the profile, chroma and bit depth fields of the header.
  const auto sps = std::find_if(units->begin(), units->end(), [](const NalUnitBytes& unit) {
    return hevc_transport_detail::nal_type(unit) == 33;
  });
  if (sps == units->end()) return std::nullopt;
  const auto fields = hevc_sps_record_fields(*sps);
  if (!fields) return std::nullopt;
  std::vector<std::uint8_t> header(23, 0);
  header[0] = 1;
  std::copy(fields->profile_tier_level.begin(), fields->profile_tier_level.end(), header.begin() + 1);
  // Reserved bits set; min_spatial_segmentation_idc, parallelismType and
  // avgFrameRate 0 (unknown), which every reader accepts.
  header[13] = 0xF0;
  header[15] = 0xFC;
  header[16] = static_cast<std::uint8_t>(0xFC | fields->chroma_format_idc);
  // Ten-bit luma has a minus8 value of 2 and gives 0xFA.
  header[17] = static_cast<std::uint8_t>(0xF8 | fields->bit_depth_luma_minus8);
  header[18] = static_cast<std::uint8_t>(0xF8 | fields->bit_depth_chroma_minus8);
  // The final 3 declares 4-byte lengths. One sub-layer with temporal nesting gives 8 | 4 | 3,
  // which is 0x0F.
  header[21] = static_cast<std::uint8_t>(((fields->max_sub_layers & 7U) << 3) |
                                         (fields->temporal_id_nesting ? 4U : 0U) | 3U);
  return rebuild_hvcc(header, in_force->annexb);
}

bool hevc_matroska_config_equivalent(const AVCodecParameters& a, const AVCodecParameters& b) {
  if (a.codec_id != AV_CODEC_ID_HEVC || b.codec_id != AV_CODEC_ID_HEVC) return false;
  return hevc_records_equivalent(extradata_of(a), extradata_of(b));
}

bool hevc_records_equivalent(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  if (x.size() != y.size() || !is_hvcc(x) || !is_hvcc(y)) return false;
  // This covers byte 22 too, so x's array count holds for both records.
  if (!std::equal(x.begin(), x.begin() + 23, y.begin())) return false;
  const unsigned arrays = x[22];
  if (arrays == 0) return x.size() == 23;
  // Equal lengths keep both records at the same offsets, so one position walks both.
  std::size_t pos = 23;
  const std::size_t size = x.size();
  for (unsigned array = 0; array < arrays; ++array) {
    // pos never passes size, so the subtraction cannot wrap.
    if (size - pos < 3) return false;
    // The mask leaves out the completeness bit: array headers 0x21 and 0xA1 count as the same.
    if ((x[pos] & 0x7F) != (y[pos] & 0x7F) || x[pos + 1] != y[pos + 1] || x[pos + 2] != y[pos + 2]) {
      return false;
    }
    const unsigned count = (unsigned{x[pos + 1]} << 8) | x[pos + 2];
    pos += 3;
    for (unsigned i = 0; i < count; ++i) {
      if (size - pos < 2 || x[pos] != y[pos] || x[pos + 1] != y[pos + 1]) return false;
      const std::size_t length = (std::size_t{x[pos]} << 8) | x[pos + 1];
      pos += 2;
      if (length > size - pos) return false;
      if (!std::equal(x.begin() + pos, x.begin() + pos + length, y.begin() + pos)) return false;
      pos += length;
    }
  }
  // Bytes left over after the last array make the records unequal, even when they match.
  return pos == size;
}

}  // namespace veltrane::media::bitstream
