#include "media/boundary/hevc_metadata_nal.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "media/foundation/bitstream/dovi_rpu.h"
#include "media/foundation/bitstream/nal_units.h"
#include "media/foundation/bitstream/nal_scan.h"

namespace veltrane::media::boundary {

namespace {

// Two header bytes, forbidden_zero_bit clear, nuh_temporal_id_plus1 not 0.
bool plausible_hevc_header(const bitstream::NalUnitBytes& unit) {
  return unit.size() >= 2 && unit[0] < 0x80 && (unit[1] & 0x07) != 0;
}

bool all_plausible(const bitstream::NalUnitBytesList& units) {
  return std::ranges::all_of(units, plausible_hevc_header);
}

// Packets without a stated length size are either four-byte length framed
// (Matroska, MP4) or Annex B (transport streams). An Annex-B packet read as
// lengths starts with the one-byte "unit" after 00 00 00 01, which fails the
// header check, so a clean four-byte split is trusted only when every unit
// looks like an HEVC unit.
std::optional<bitstream::NalUnitBytesList> split_hevc_packet(std::span<const std::uint8_t> packet,
                                                             std::uint64_t length_size) {
  if (length_size != 0) return bitstream::length_prefixed_units(packet, length_size);
  if (packet.empty()) return std::nullopt;
  auto units = bitstream::length_prefixed_units(packet, 4);
  if (units && all_plausible(*units)) return units;
  return bitstream::annexb_units(packet);
}

}  // namespace

std::vector<std::uint8_t> make_hevc_prefix_sei_t35(std::span<const std::uint8_t> hdr10plus_payload) {
  // Country code 0xB5, terminal provider 0x003C, provider-oriented code 0x0001,
  // application identifier 4: the T.35 header every HDR10+ message starts with.
  std::vector<std::uint8_t> payload = {0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04};
  payload.insert(payload.end(), hdr10plus_payload.begin(), hdr10plus_payload.end());

  std::vector<std::uint8_t> nal = {0x00, 0x00, 0x00, 0x01, 0x4E, 0x01, 0x04};
  nal.reserve(nal.size() + payload.size() + payload.size() / 255 + payload.size() / 2 + 2);
  // payloadSize counts the bytes before emulation prevention.
  std::size_t remaining = payload.size();
  while (remaining >= 255) {
    nal.push_back(0xFF);
    remaining -= 255;
  }
  nal.push_back(static_cast<std::uint8_t>(remaining));

  // Only the payload needs escaping: it starts with B5, so the bytes around it
  // cannot complete a start-code prefix with its first or last bytes.
  bitstream::nal_scan::append_emulation_prevented(nal, payload);
  nal.push_back(0x80);
  return nal;
}

std::vector<std::uint8_t> make_hevc_rpu_nal(std::span<const std::uint8_t> rpu_payload) {
  // Start code and the NAL header of type 62 (UNSPEC62), layer 0, temporal id 0.
  std::vector<std::uint8_t> nal(6 + rpu_payload.size());
  static constexpr std::uint8_t kHead[] = {0x00, 0x00, 0x00, 0x01, 0x7C, 0x01};
  std::copy(std::begin(kHead), std::end(kHead), nal.begin());
  std::copy(rpu_payload.begin(), rpu_payload.end(), nal.begin() + 6);
  return nal;
}

std::vector<std::uint8_t> prepend_hevc_rpu(std::span<const std::uint8_t> packet,
                                           std::span<const std::uint8_t> rpu_payload) {
  std::vector<std::uint8_t> out = make_hevc_rpu_nal(rpu_payload);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

bool rewrite_dovi_rpu_as_scene_refresh(std::span<const std::uint8_t> nal_unit, std::vector<std::uint8_t>& out,
                                       std::string& error) {
  out.clear();
  error.clear();
  // At least the two header bytes and one payload byte behind the start code;
  // a unit without one starts with its header, whose first byte is never zero.
  const std::size_t start = bitstream::nal_scan::start_code_at(nal_unit, 0);
  const std::span<const std::uint8_t> unit =
      nal_unit.size() >= start + 3 ? nal_unit.subspan(start) : std::span<const std::uint8_t>();
  if (unit.empty() || (unit[0] & 0x7E) != 0x7C) {
    error = "input is not a Dolby Vision HEVC UNSPEC62 NAL";
    return false;
  }
  const bitstream::DoviRpuParse parse = bitstream::parse_dovi_rpu(unit);
  if (!parse.rpu) {
    error = parse.error;
    return false;
  }
  if (!parse.rpu->has_dm_data) {
    error = "Dolby Vision RPU carries no DM data with a scene-refresh flag";
    return false;
  }
  const std::vector<std::uint8_t> written = bitstream::write_dovi_rpu(*parse.rpu, 1);
  out = {0, 0, 0, 1};
  out.insert(out.end(), written.begin(), written.end());
  return true;
}

std::vector<std::uint8_t> selected_hevc_nal(std::span<const std::uint8_t> packet, std::uint32_t nal_type,
                                            std::uint64_t length_size, std::int32_t first_payload_byte) {
  const auto units = split_hevc_packet(packet, length_size);
  if (!units || !all_plausible(*units)) return {};
  const auto wanted = [&](const bitstream::NalUnitBytes& unit) {
    if (((unit[0] >> 1) & 0x3FU) != nal_type) return false;
    return first_payload_byte < 0 ||
           (unit.size() > 2 && unit[2] == static_cast<std::uint8_t>(first_payload_byte & 0xFF));
  };
  const auto match = std::ranges::find_if(*units, wanted);
  if (match == units->end()) return {};
  std::vector<std::uint8_t> nal = {0x00, 0x00, 0x00, 0x01};
  nal.insert(nal.end(), match->begin(), match->end());
  return nal;
}

}  // namespace veltrane::media::boundary
