#pragma once
// Byte-level builders of the HEVC NAL units that carry dynamic HDR metadata
// next to re-encoded pictures. Every unit is returned in Annex-B form with a
// four-byte start code.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veltrane::media::boundary {

// HEVC NAL unit type of a Dolby Vision RPU (UNSPEC62).
constexpr std::uint32_t kDoviRpuNalType = 62;

// A complete prefix SEI NAL unit (00 00 00 01 4E 01) holding one
// user_data_registered_itu_t_t35 message: the HDR10+ T.35 header
// B5 00 3C 00 01 04 followed by `hdr10plus_payload` (an ST 2094-40 payload
// serialised from application_version on), emulation-prevented, then the
// rbsp trailing byte 80.
std::vector<std::uint8_t> make_hevc_prefix_sei_t35(std::span<const std::uint8_t> hdr10plus_payload);

// A Dolby Vision RPU NAL unit (type 62, header 7C 01) around `rpu_payload`,
// which must already be in escaped NAL payload form: no emulation prevention
// is added.
std::vector<std::uint8_t> make_hevc_rpu_nal(std::span<const std::uint8_t> rpu_payload);

// make_hevc_rpu_nal of `rpu_payload` followed by the packet bytes unchanged.
std::vector<std::uint8_t> prepend_hevc_rpu(std::span<const std::uint8_t> packet,
                                           std::span<const std::uint8_t> rpu_payload);

// The RPU NAL unit `nal_unit` (with a four- or three-byte start code, or none)
// with its scene-refresh flag set, so that a re-encoded segment's first picture
// tells the display to take its metadata afresh. On success `out` holds the
// unit with a four-byte start code; otherwise `out` is empty and `error` says
// why (a damaged RPU, or one without DM data, is never rewritten).
bool rewrite_dovi_rpu_as_scene_refresh(std::span<const std::uint8_t> nal_unit, std::vector<std::uint8_t>& out,
                                       std::string& error);

// The first NAL unit of `packet` whose type is `nal_type` (and, when
// `first_payload_byte` is 0 or more, whose third byte, the first after the
// header, equals its low 8 bits), with a four-byte start code in front.
// `length_size` 1 to 4 splits the packet at big-endian length fields of that
// size; 0 tries four-byte length fields first and falls back to Annex-B start
// codes. Empty when nothing matches, the packet does not split, or any unit is
// shorter than its two-byte header, has the forbidden bit set or a temporal id
// plus 1 of 0: such a packet is damaged, so nothing in it is trusted.
std::vector<std::uint8_t> selected_hevc_nal(std::span<const std::uint8_t> packet, std::uint32_t nal_type,
                                            std::uint64_t length_size, std::int32_t first_payload_byte);

}  // namespace veltrane::media::boundary
