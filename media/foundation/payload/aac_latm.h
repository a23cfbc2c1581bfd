#pragma once
// AAC in LOAS/LATM framing (ISO/IEC 14496-3 subclause 1.7.3): one frame per
// packet becomes the raw AAC access unit, the StreamMuxConfig is remembered
// between frames, and a raw access unit can be wrapped into one ADTS frame.
// Anything that cannot be converted exactly is refused with a
// std::runtime_error. Only AAC-LC and HE-AAC with an LC core are accepted.

#include <cstdint>
#include <span>
#include <vector>

namespace veltrane::media::payload {

struct LatmAac {
  std::vector<std::uint8_t> config;  // last accepted AudioSpecificConfig, MSB first, zero-padded
  std::uint32_t sampling_frequency_index = 0;
  std::uint32_t channel_configuration = 0;
  std::uint32_t sample_rate = 0;         // core rate
  std::uint32_t output_sample_rate = 0;  // SBR/PS extension rate, else the core rate
  bool allow_config_change = false;

  explicit LatmAac(bool allow_config_change = false);

  // Raw AAC payload of one complete LOAS/LATM frame. A frame refused after its
  // StreamMuxConfig was read leaves that configuration stored: callers that
  // must not lose state parse a copy and keep it only on success.
  std::vector<std::uint8_t> parse(std::span<const std::uint8_t> packet);

  // One ADTS frame (7-byte header, no CRC) around `payload` with the stored
  // configuration.
  std::vector<std::uint8_t> adts(std::span<const std::uint8_t> payload) const;
};

}  // namespace veltrane::media::payload
