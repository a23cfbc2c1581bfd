#pragma once
// Byte-level builders of the HEVC NAL units that carry dynamic HDR metadata
// next to re-encoded pictures. Every unit is returned in Annex-B form with a
// four-byte start code.

#include <cstdint>
#include <span>
#include <vector>

namespace veltrane::media {

// A complete prefix SEI NAL unit (00 00 00 01 4E 01) holding one
// user_data_registered_itu_t_t35 message: the HDR10+ T.35 header
// B5 00 3C 00 01 04 followed by `hdr10plus_payload` (an ST 2094-40 payload
// serialised from application_version on), emulation-prevented, then the
// rbsp trailing byte 80.
std::vector<std::uint8_t> make_hevc_prefix_sei_t35(std::span<const std::uint8_t> hdr10plus_payload);

}  // namespace veltrane::media
