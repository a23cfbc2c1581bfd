/*
 * Converts Blu-ray and DVD PCM into big-endian PCM that Matroska can hold, and builds Blu-ray
 * packets again from such PCM. One table of channel assignments serves both directions, and a
 * Blu-ray stream or packet that does not fit it is refused. The packet conversion reads the
 * source's parameters, so a caller that rewrites those in place has to keep the original ones for
 * the packets. Two metadata entries carry the source's sample size and assignment code over to the
 * copy, from which the layout can be set and the packets rebuilt.
 */
#include "media/foundation/payload/pcm_matroska.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::payload {

namespace {

// One channel assignment: map gives, for each coded position, the channel's index in the order of
// the mask bits. coded is channels rounded up to an even number. Entries of map past coded are
// zero and would read as channel 0, so loops have to stop at coded.
struct BlurayLayout {
  int code;
  std::uint64_t mask;
  int channels;
  std::array<int, 8> map;  // first `coded` entries used
  int coded;
};

// In row 9 the mask 0x60F means the order FL, FR, FC, LFE, SL, SR, while the packet holds LFE
// last: coded position 3 goes to 4, 4 to 5 and 5 to 3. Code 2 has no row, so a lookup of it fails.
constexpr std::array<BlurayLayout, 10> kBlurayLayouts{{
    {1, 0x4, 1, {0, -1}, 2},
    {3, 0x3, 2, {0, 1}, 2},
    {4, 0x7, 3, {0, 1, 2, -1}, 4},
    {5, 0x103, 3, {0, 1, 2, -1}, 4},
    {6, 0x107, 4, {0, 1, 2, 3}, 4},
    {7, 0x603, 4, {0, 1, 2, 3}, 4},
    {8, 0x607, 5, {0, 1, 2, 3, 4, -1}, 6},
    {9, 0x60F, 6, {0, 1, 2, 4, 5, 3}, 6},
    {10, 0x637, 7, {0, 1, 2, 5, 3, 4, 6, -1}, 8},
    {11, 0x63F, 8, {0, 1, 2, 6, 4, 5, 7, 3}, 8},
}};

const BlurayLayout* layout_by_code(int code) {
  for (const auto& row : kBlurayLayouts) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// Row of a native layout of the table, else null.
const BlurayLayout* layout_of(const AVChannelLayout& layout) {
  // The union holds a channel mask only in native order; a custom layout keeps a pointer in the
  // same place.
  if (layout.order != AV_CHANNEL_ORDER_NATIVE) return nullptr;
  for (const auto& row : kBlurayLayouts) {
    if (row.mask == layout.u.mask && row.channels == layout.nb_channels) return &row;
  }
  return nullptr;
}

// The raw size only stands in when the coded size is absent. The parameter and packet conversions
// both ask here, so they decide on the same value.
int bits_of(const AVCodecParameters* parameters) {
  return parameters->bits_per_coded_sample > 0 ? parameters->bits_per_coded_sample
                                               : parameters->bits_per_raw_sample;
}

// The value goes into the low four bits of the third header byte. 0 marks a rate outside the
// three, which the lossless check turns into a refusal.
int frequency_code(int sample_rate) {
  switch (sample_rate) {
    case 48000: return 1;
    case 96000: return 4;
    case 192000: return 5;
    default: return 0;
  }
}

// Decimal integer filling the whole text, sign allowed.
std::optional<int> whole_integer(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so the plus is taken off first. Requiring a
  // digit after it keeps "+-5" out.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets the error and trailing text leaves end short of the last character, so
  // "99999999999" and "16 bit" both give no value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const char* metadata_value(const AVDictionary* metadata, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
  return entry != nullptr ? entry->value : nullptr;
}

// Puts `payload` into a new packet that keeps the old one's properties and
// moves it into `packet`; on allocation failure `packet` stays as it was.
bool replace_packet_payload(AVPacket* packet, std::span<const std::uint8_t> payload) {
  AVPacket* fresh = av_packet_alloc();
  if (fresh == nullptr) return false;
  // Both steps that can fail work on the new packet alone, before the old one is touched.
  if (av_new_packet(fresh, static_cast<int>(payload.size())) < 0 || av_packet_copy_props(fresh, packet) < 0) {
    av_packet_free(&fresh);
    return false;
  }
  fresh->pts = packet->pts;
  fresh->dts = packet->dts;
  fresh->stream_index = packet->stream_index;
  fresh->flags = packet->flags;
  fresh->duration = packet->duration;
  fresh->pos = packet->pos;
  if (!payload.empty()) std::memcpy(fresh->data, payload.data(), payload.size());
  // The old buffer must be released first, because av_packet_move_ref overwrites its destination
  // without freeing it. The payload has been copied by now, so it may even have pointed into that
  // buffer.
  av_packet_unref(packet);
  av_packet_move_ref(packet, fresh);
  av_packet_free(&fresh);
  return true;
}

}  // namespace

std::vector<int> pcm_bluray_coded_to_canonical(int code) {
  const BlurayLayout* row = layout_by_code(code);
  if (row == nullptr) return {};
  return std::vector<int>(row->map.begin(), row->map.begin() + row->coded);
}

bool pcm_bluray_is_losslessly_normalizable(const AVCodecParameters* parameters) {
  if (parameters == nullptr || parameters->codec_id != AV_CODEC_ID_PCM_BLURAY) return true;
  const int bits = bits_of(parameters);
  return (bits == 16 || bits == 24) && layout_of(parameters->ch_layout) != nullptr &&
         frequency_code(parameters->sample_rate) != 0;
}

bool normalize_pcm_parameters_for_matroska(AVCodecParameters* parameters) {
  if (parameters == nullptr) return false;
  switch (parameters->codec_id) {
    case AV_CODEC_ID_DOLBY_E:
    case AV_CODEC_ID_S302M:
      parameters->codec_id = AV_CODEC_ID_PCM_S24LE;
      // Only missing values are filled in, with 48 kHz here and stereo below; values the source
      // gave are kept.
      if (parameters->sample_rate <= 0) parameters->sample_rate = 48000;
      if (parameters->ch_layout.nb_channels <= 0) {
        av_channel_layout_uninit(&parameters->ch_layout);
        if (av_channel_layout_from_mask(&parameters->ch_layout, AV_CH_LAYOUT_STEREO) != 0) return false;
      }
      parameters->bits_per_coded_sample = 24;
      parameters->bits_per_raw_sample = 24;
      parameters->block_align = parameters->ch_layout.nb_channels * 3;
      break;
    case AV_CODEC_ID_PCM_DVD:
      // The packet conversion asks for the same 16 bits before it strips the header, so parameters
      // and packets are accepted or refused alike.
      if (bits_of(parameters) != 16) return false;
      parameters->codec_id = AV_CODEC_ID_PCM_S16BE;
      parameters->bits_per_coded_sample = 16;
      parameters->bits_per_raw_sample = 16;
      break;
    case AV_CODEC_ID_PCM_BLURAY: {
      // The check comes before the first assignment, so a refused stream keeps its parameters.
      if (!pcm_bluray_is_losslessly_normalizable(parameters)) return false;
      const int bits = bits_of(parameters);
      parameters->codec_id = bits == 16 ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S24BE;
      parameters->bits_per_coded_sample = bits;
      parameters->bits_per_raw_sample = bits;
      // The padding channel is gone after conversion, so the real channel count applies: 16-bit
      // mono gives 2 bytes, although its Blu-ray packet spends 4 on each frame.
      parameters->block_align = bits * parameters->ch_layout.nb_channels / 8;
      break;
    }
    default:
      break;
  }
  // A tag from the source container means nothing in Matroska; with 0 the muxer chooses its own.
  // Codecs that need no conversion come through here as well.
  parameters->codec_tag = 0;
  return true;
}

std::vector<std::uint8_t> normalized_pcm_bluray_payload(const AVPacket* packet, const AVCodecParameters* source) {
  if (packet == nullptr || source == nullptr || packet->data == nullptr || packet->size < 4 ||
      source->codec_id != AV_CODEC_ID_PCM_BLURAY || !pcm_bluray_is_losslessly_normalizable(source)) {
    return {};
  }
  // The lossless check above has already found this layout, so the lookup cannot return null here.
  const BlurayLayout& row = *layout_of(source->ch_layout);
  const int bits = bits_of(source);
  const int bits_code = bits == 16 ? 1 : 3;
  const std::size_t sample = static_cast<std::size_t>(bits / 8);
  const std::size_t coded = static_cast<std::size_t>(row.coded);
  const std::size_t channels = static_cast<std::size_t>(row.channels);
  const std::uint8_t* data = packet->data;
  const std::size_t body = static_cast<std::size_t>(packet->size) - 4;
  // A 964-byte packet of 16-bit mono has a 960-byte body, which is 240 frames of two coded
  // channels and becomes 480 bytes of output.
  if (body % (coded * sample) != 0) return {};
  // The packet's own header must agree with the stream in assignment, rate and sample size;
  // otherwise the samples would be moved by the wrong row or cut at the wrong width.
  if ((data[2] >> 4) != row.code || (data[2] & 0x0F) != frequency_code(source->sample_rate) ||
      (data[3] >> 6) != bits_code) {
    return {};
  }
  const std::size_t frames = body / (coded * sample);
  std::vector<std::uint8_t> out(frames * channels * sample);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < coded; ++c) {
      const int m = row.map[c];
      // Padding has no place in the output, which was sized by the real channels.
      if (m < 0) continue;
      std::memcpy(out.data() + (f * channels + static_cast<std::size_t>(m)) * sample,
                  data + 4 + (f * coded + c) * sample, sample);
    }
  }
  return out;
}

bool normalize_pcm_packet_for_matroska(AVPacket* packet, const AVCodecParameters* source) {
  if (packet == nullptr || source == nullptr) return false;
  if (source->codec_id == AV_CODEC_ID_PCM_DVD) {
    // The first three bytes are the DVD header, so a packet needs at least one byte after them:
    // 1923 bytes become 1920.
    if (bits_of(source) != 16 || packet->data == nullptr || packet->size <= 3) return false;
    const std::vector<std::uint8_t> payload(packet->data + 3, packet->data + packet->size);
    return replace_packet_payload(packet, payload);
  }
  if (source->codec_id == AV_CODEC_ID_PCM_BLURAY) {
    const std::vector<std::uint8_t> payload = normalized_pcm_bluray_payload(packet, source);
    // An empty result means refusal. A packet that is only a header has zero frames and is refused
    // this way too.
    if (payload.empty()) return false;
    return replace_packet_payload(packet, payload);
  }
  return true;
}

void mark_pcm_bluray_origin(AVStream* output, const AVStream* input) {
  if (output == nullptr || input == nullptr || input->codecpar == nullptr ||
      input->codecpar->codec_id != AV_CODEC_ID_PCM_BLURAY) {
    return;
  }
  const BlurayLayout* row = layout_of(input->codecpar->ch_layout);
  av_dict_set(&output->metadata, kPcmBlurayBitsKey, std::to_string(bits_of(input->codecpar)).c_str(), 0);
  // Code 0 records a layout outside the table; pcm_bluray_origin accepts codes from 1 up, so such
  // a record does not read back as an origin.
  av_dict_set(&output->metadata, kPcmBlurayLayoutKey, std::to_string(row != nullptr ? row->code : 0).c_str(), 0);
}

bool pcm_bluray_origin(const AVStream* stream, int* bits, int* code) {
  if (stream == nullptr || stream->codecpar == nullptr) return false;
  const char* bits_text = metadata_value(stream->metadata, kPcmBlurayBitsKey);
  const char* code_text = metadata_value(stream->metadata, kPcmBlurayLayoutKey);
  if (bits_text == nullptr || code_text == nullptr) return false;
  if (stream->codecpar->codec_id != AV_CODEC_ID_PCM_S16BE && stream->codecpar->codec_id != AV_CODEC_ID_PCM_S24BE) {
    return false;
  }
  const auto bits_value = whole_integer(bits_text);
  const auto code_value = whole_integer(code_text);
  if (!bits_value || !code_value) return false;
  if (*code_value < 1 || *code_value > 11 || (*bits_value != 16 && *bits_value != 24)) return false;
  // The results are written only after both entries have passed, so the caller's variables stay as
  // they were on failure.
  if (bits != nullptr) *bits = *bits_value;
  if (code != nullptr) *code = *code_value;
  return true;
}

bool set_pcm_bluray_channel_layout(AVCodecParameters* parameters, int code) {
  if (parameters == nullptr) return false;
  // The old layout is released before the lookup, so an unknown code leaves the parameters without
  // one.
  av_channel_layout_uninit(&parameters->ch_layout);
  const BlurayLayout* row = layout_by_code(code);
  if (row == nullptr) return false;
  return av_channel_layout_from_mask(&parameters->ch_layout, row->mask) == 0;
}

bool restore_pcm_bluray_packet(AVPacket* packet, const AVCodecParameters* matroska, int code) {
  if (packet == nullptr || matroska == nullptr || packet->data == nullptr || packet->size <= 0) return false;
  std::size_t sample = 0;
  std::uint8_t bits_byte = 0;
  if (matroska->codec_id == AV_CODEC_ID_PCM_S16BE) {
    sample = 2;
    bits_byte = 0x40;
  } else if (matroska->codec_id == AV_CODEC_ID_PCM_S24BE) {
    sample = 3;
    bits_byte = 0xC0;
  } else {
    return false;
  }
  // An explicit code takes precedence; the layout is consulted only for 0, and if it matches no
  // row the lookup below fails.
  if (code == 0) {
    const BlurayLayout* derived = layout_of(matroska->ch_layout);
    if (derived != nullptr) code = derived->code;
  }
  const BlurayLayout* row = layout_by_code(code);
  if (row == nullptr) return false;
  const int layout_channels = matroska->ch_layout.nb_channels;
  // Every canonical position of the map must exist in the Matroska samples.
  if (layout_channels <= 0 || layout_channels != row->channels) return false;
  const std::size_t channels = static_cast<std::size_t>(layout_channels);
  const std::size_t coded = static_cast<std::size_t>(row->coded);
  const std::size_t size = static_cast<std::size_t>(packet->size);
  if (size % (channels * sample) != 0) return false;
  const std::size_t frames = size / (channels * sample);
  const std::size_t payload_size = frames * coded * sample;
  // The header stores the payload size in 16 bits, so a larger packet cannot be described and is
  // refused.
  if (payload_size > 65535) return false;

  // Zero filling gives the padding channel silence, since the loop below skips it.
  std::vector<std::uint8_t> out(4 + payload_size, 0);
  out[0] = static_cast<std::uint8_t>(payload_size >> 8);
  out[1] = static_cast<std::uint8_t>(payload_size & 0xFF);
  // For 240 frames of 24-bit 5.1 at 48 kHz the payload is 240 * 6 * 3 = 4320 bytes, and the header
  // reads 10 E0 91 C0.
  out[2] = static_cast<std::uint8_t>((row->code << 4) | frequency_code(matroska->sample_rate));
  out[3] = bits_byte;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < coded; ++c) {
      const int m = row->map[c];
      if (m < 0) continue;
      std::memcpy(out.data() + 4 + (f * coded + c) * sample,
                  packet->data + (f * channels + static_cast<std::size_t>(m)) * sample, sample);
    }
  }
  return replace_packet_payload(packet, out);
}

}  // namespace veltrane::media::payload
