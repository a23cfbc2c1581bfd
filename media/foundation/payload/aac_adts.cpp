/*
 * Converts AAC-LC between ADTS framing and raw frames described by a two-byte AudioSpecificConfig.
 * An AdtsConfig is a pair of table indexes that can be written to codec parameters, derived from
 * them or compared with them. parse_adts_packet checks and joins all frames of a packet, and
 * strip_adts_packet uses it to rewrite a packet in place when the stream's parameters hold no
 * configuration yet.
 */
#include "media/foundation/payload/aac_adts.h"

#include <algorithm>
#include <bit>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace veltrane::media::payload {

namespace {

// Both values are used as array indexes by the callers, so each one checks here before it reads
// the tables.
bool in_tables(const AdtsConfig& config) {
  return config.sampling_frequency_index >= 0 &&
         config.sampling_frequency_index < static_cast<std::int32_t>(AdtsConfig::rates.size()) &&
         config.channel_configuration >= 0 &&
         config.channel_configuration < static_cast<std::int32_t>(AdtsConfig::layouts.size());
}

// AudioSpecificConfig of object type 2 (AAC-LC) with the index and configuration.
std::array<std::uint8_t, 2> audio_specific_config(const AdtsConfig& config) {
  // Five bits of object type, four of index, four of channels, three zeros. Index 3 with 2
  // channels gives 0x11 0x90: the index's lowest bit opens the second byte.
  const auto index = static_cast<std::uint32_t>(config.sampling_frequency_index);
  const auto channels = static_cast<std::uint32_t>(config.channel_configuration);
  return {static_cast<std::uint8_t>(0x10 | (index >> 1)),
          static_cast<std::uint8_t>(((index & 1) << 7) | (channels << 3))};
}

}  // namespace

bool AdtsConfig::apply(AVCodecParameters* parameters) const {
  // Nothing has changed when this check fails. A failure further down leaves the parameters partly
  // rewritten, so they should not be used after false.
  if (parameters == nullptr || !in_tables(*this)) return false;
  av_freep(&parameters->extradata);
  parameters->extradata_size = 0;
  // The parameters own this buffer and free it with FFmpeg's allocator, so it must come from
  // there. The zeroed padding is for bit readers that read past the end; it is not counted in
  // extradata_size.
  parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  if (parameters->extradata == nullptr) return false;
  const auto asc = audio_specific_config(*this);
  std::memcpy(parameters->extradata, asc.data(), asc.size());
  parameters->extradata_size = 2;
  parameters->profile = FF_PROFILE_AAC_LOW;
  parameters->sample_rate = rates[static_cast<std::size_t>(sampling_frequency_index)];
  // A custom layout can own memory, which is released before the new one is written.
  av_channel_layout_uninit(&parameters->ch_layout);
  return av_channel_layout_from_mask(&parameters->ch_layout,
                                     layouts[static_cast<std::size_t>(channel_configuration)]) == 0;
}

// Looks at the codec, rate and channel count alone; profile, speaker order and extradata are not
// compared, which is the task of matches.
std::optional<AdtsConfig> adts_config_of(const AVCodecParameters* parameters) {
  if (parameters == nullptr || parameters->codec_id != AV_CODEC_ID_AAC) return std::nullopt;
  const auto rate = std::find(AdtsConfig::rates.begin(), AdtsConfig::rates.end(), parameters->sample_rate);
  if (rate == AdtsConfig::rates.end()) return std::nullopt;
  // channelConfiguration 1..6 name that many channels, 7 eight.
  const int channels = parameters->ch_layout.nb_channels;
  // Seven channels have no configuration number, and eight use number 7.
  if (channels < 1 || channels > 8 || channels == 7) return std::nullopt;
  AdtsConfig config;
  config.sampling_frequency_index = static_cast<std::int32_t>(rate - AdtsConfig::rates.begin());
  config.channel_configuration = channels == 8 ? 7 : channels;
  return config;
}

bool AdtsConfig::matches(const AVCodecParameters* parameters) const {
  if (parameters == nullptr || !in_tables(*this)) return false;
  if (parameters->codec_id != AV_CODEC_ID_AAC) return false;
  const auto asc = audio_specific_config(*this);
  // Exactly these two bytes match. A longer configuration does not, even if it starts with them.
  if (parameters->extradata_size != 2 || parameters->extradata == nullptr ||
      std::memcmp(parameters->extradata, asc.data(), asc.size()) != 0) {
    return false;
  }
  if (parameters->sample_rate != rates[static_cast<std::size_t>(sampling_frequency_index)]) return false;
  const std::uint64_t mask = layouts[static_cast<std::size_t>(channel_configuration)];
  // The mask is valid only in native order, so the order is tested before the union is read.
  return parameters->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && parameters->ch_layout.u.mask == mask &&
         parameters->ch_layout.nb_channels == std::popcount(mask);
}

std::optional<std::pair<AdtsConfig, std::vector<std::uint8_t>>> parse_adts_packet(const AVPacket* packet) {
  if (packet == nullptr || packet->data == nullptr || packet->size < 7) return std::nullopt;
  const std::uint8_t* data = packet->data;
  const auto size = static_cast<std::size_t>(packet->size);

  std::optional<AdtsConfig> first;
  std::vector<std::uint8_t> payload;
  std::size_t offset = 0;
  while (offset < size) {
    const std::size_t left = size - offset;
    const std::uint8_t* h = data + offset;
    // Twelve set bits and a layer of 0. The mask 0xF6 leaves out the MPEG version bit and the CRC
    // bit, so 0xF1 and 0xF9 both pass.
    if (left < 7 || h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return std::nullopt;
    const int profile = h[2] >> 6;
    const int index = (h[2] >> 2) & 0x0F;
    const int blocks = h[6] & 0x03;
    // Profile 1 is AAC-LC, indexes above 12 name no table rate, and `blocks` is the number of raw
    // blocks less one, so just one block per frame is accepted.
    if (profile != 1 || index > 12 || blocks != 0) return std::nullopt;
    const int channels = ((h[2] & 0x01) << 2) | (h[3] >> 6);
    if (channels == 0) return std::nullopt;
    // Thirteen bits over three bytes, header included. With the low bits of h[3] at 0, h[4] = 0x2E
    // and h[5] = 0xFF give 368 + 7 = 375.
    const std::size_t frame_length = (static_cast<std::size_t>(h[3] & 0x03) << 11) |
                                     (static_cast<std::size_t>(h[4]) << 3) | (h[5] >> 5);
    // A clear lowest bit means that a two-byte CRC follows the seven header bytes.
    const std::size_t header_length = (h[1] & 0x01) != 0 ? 7 : 9;
    // A frame without payload is refused, so each round moves `offset` forward and the loop ends
    // exactly at `size`.
    if (frame_length <= header_length || frame_length > left) return std::nullopt;
    const AdtsConfig config{index, channels};
    if (!first) {
      first = config;
    } else if (first->sampling_frequency_index != index || first->channel_configuration != channels) {
      return std::nullopt;
    }
    payload.insert(payload.end(), h + header_length, h + frame_length);  // any CRC is skipped unchecked
    offset += frame_length;
  }
  return std::make_pair(*first, std::move(payload));
}

bool strip_adts_packet(AVPacket* packet, const AVCodecParameters* parameters) {
  if (packet == nullptr || parameters == nullptr) return false;
  // These streams are not handled here: the packet stays as it is and the call succeeds.
  if (parameters->codec_id != AV_CODEC_ID_AAC || parameters->extradata_size > 0 ||
      parameters->profile != FF_PROFILE_AAC_LOW) {
    return true;
  }
  // The payload is gathered in its own buffer first, so a packet that fails to parse is left
  // unchanged.
  auto parsed = parse_adts_packet(packet);
  if (!parsed) return false;
  // Other references may share the packet's data; writing without this would change theirs too.
  if (av_packet_make_writable(packet) < 0) return false;
  const auto& payload = parsed->second;
  std::memmove(packet->data, payload.data(), payload.size());
  // The payload is shorter than the packet by at least one header, so it fits, and shrinking also
  // renews the padding behind it.
  av_shrink_packet(packet, static_cast<int>(payload.size()));
  return true;
}

}  // namespace veltrane::media::payload
