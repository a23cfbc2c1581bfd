#pragma once
// AAC in ADTS framing: taking whole ADTS frames apart into their configuration
// and raw access units, and writing that configuration as the 2-byte
// AudioSpecificConfig that Matroska and MP4 need. Only AAC-LC is accepted.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

struct AVCodecParameters;
struct AVPacket;

namespace veltrane::media::payload {

struct AdtsConfig {
  std::int32_t sampling_frequency_index = 0;  // 0..12
  std::int32_t channel_configuration = 0;     // 1..7

  // Sample rates by samplingFrequencyIndex (ISO/IEC 14496-3).
  static constexpr std::array<std::int32_t, 13> rates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                      22050, 16000, 12000, 11025, 8000,  7350};
  // Native FFmpeg channel masks by channelConfiguration.
  static constexpr std::array<std::uint64_t, 8> layouts{0x0, 0x4, 0x3, 0x7, 0x107, 0x37, 0x3F, 0xFF};

  // Writes this configuration into `parameters` (extradata, profile, rate,
  // layout; the codec id stays). False when FFmpeg refuses the layout or an
  // index lies outside the tables.
  bool apply(AVCodecParameters* parameters) const;

  // The parameters are AAC holding exactly what `apply` would write.
  bool matches(const AVCodecParameters* parameters) const;
};

// The configuration an AAC-LC stream's own parameters name (its sample rate
// and channel count), for a stream none of whose frames was read; empty when
// they fall outside the tables.
std::optional<AdtsConfig> adts_config_of(const AVCodecParameters* parameters);

// Configuration and concatenated raw payloads of a packet made of whole ADTS
// frames of one configuration; empty for anything else.
std::optional<std::pair<AdtsConfig, std::vector<std::uint8_t>>> parse_adts_packet(const AVPacket* packet);

// Rewrites an ADTS packet of an AAC-LC stream without extradata into its raw
// payload. True when the packet is now (or already was) in raw form.
bool strip_adts_packet(AVPacket* packet, const AVCodecParameters* parameters);

}  // namespace veltrane::media::payload
