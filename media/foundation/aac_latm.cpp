/*
 * Unpacks LOAS/LATM packets into raw AAC payloads and wraps such payloads as ADTS frames without
 * re-encoding. `parse` walks one packet bit by bit, stores the stream configuration when the
 * packet carries one, and otherwise relies on the configuration kept from an earlier packet.
 * `adts` builds its header from that stored state, so a packet with a configuration must have been
 * parsed first and payloads should be wrapped before a later parse changes it. Input outside the
 * supported subset throws a runtime error.
 */
#include "media/foundation/aac_latm.h"

#include <algorithm>

#include <array>
#include <stdexcept>

namespace veltrane::media {

namespace {

constexpr std::array<std::uint32_t, 13> kRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

// LatmGetValue: bytesForValue (2 bits), then that many bytes plus one.
std::uint32_t latm_value(LatmAac::Bits& bits) {
  // The two-bit prefix codes one to four bytes, so the result fits 32 bits. Prefix 01 followed by
  // 0x01 0x2C reads two bytes and gives 300.
  const std::uint32_t bytes = bits.read(2) + 1;
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < bytes; ++i) value = (value << 8) | bits.read(8);
  return value;
}

// `count` bits from bit `start` of `data`, packed MSB first, last byte zero-padded.
std::vector<std::uint8_t> copy_bits(std::span<const std::uint8_t> data, std::size_t start, std::size_t count) {
  // Bounds are the caller's duty: `parse` passes ranges it has already measured against the bits
  // left. Bitwise copying is needed because LATM fields and payloads need not start on a byte
  // boundary.
  std::vector<std::uint8_t> out((count + 7) / 8, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t bit = start + i;
    if ((data[bit / 8] >> (7 - bit % 8)) & 1) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

}  // namespace

std::size_t LatmAac::Bits::left() const {
  const std::size_t total = data.size() * 8;
  return position < total ? total - position : 0;
}

std::uint32_t LatmAac::Bits::read(unsigned count) {
  // Checked before the position moves, so a refused read consumes nothing. A count of 0 is valid
  // and returns 0, which the padding check at the end of `parse` relies on.
  if (count > 32 || count > left()) refuse("Truncated LATM header or AAC payload");
  std::uint32_t value = 0;
  for (unsigned i = 0; i < count; ++i, ++position) {
    value = (value << 1) | ((data[position / 8] >> (7 - position % 8)) & 1u);
  }
  return value;
}

std::uint32_t LatmAac::frequency(Bits& bits, std::uint32_t& index) {
  index = bits.read(4);
  // The table has 13 entries, so indexes 13 and 14 (reserved) and 15 (an explicit 24-bit rate) are
  // refused.
  if (index >= kRates.size()) refuse("Unsupported LATM explicit or reserved sample rate");
  return kRates[index];
}

LatmAac::LatmAac(bool allow_change) : allow_config_change(allow_change) {}

std::vector<std::uint8_t> LatmAac::parse(std::span<const std::uint8_t> packet) {
  // LOAS AudioSyncStream: syncword 0x2B7, 13-bit audioMuxLengthBytes.
  if (packet.size() < 4 || packet[0] != 0x56 || (packet[1] & 0xE0) != 0xE0 ||
      3 + ((static_cast<std::size_t>(packet[1] & 0x1F) << 8) | packet[2]) != packet.size()) {
    refuse("Expected exactly one complete LOAS/LATM frame per packet");
  }
  // Parsing starts after the three header bytes, whose length has just been matched to the packet:
  // 0x56 0xE1 0x00 announces 256 bytes, so the packet must hold 259.
  Bits bits{packet, 24};

  if (bits.read(1) == 1) {  // useSameStreamMux
    if (config.empty()) refuse("LATM frame references a missing StreamMuxConfig");
  } else {
    const std::uint32_t mux_version = bits.read(1);
    if (mux_version == 1) {
      if (bits.read(1) != 0) refuse("Unsupported LATM audioMuxVersionA");
      latm_value(bits);  // taraBufferFullness
    }
    const std::uint32_t same_time_framing = bits.read(1);
    const std::uint32_t sub_frames = bits.read(6);
    const std::uint32_t programs = bits.read(4);
    const std::uint32_t layers = bits.read(3);
    if (same_time_framing != 1 || sub_frames != 0 || programs != 0 || layers != 0) {
      refuse("LATM conversion requires one same-time program, layer and subframe");
    }
    std::uint32_t asc_length = 0;
    if (mux_version == 1) asc_length = latm_value(bits);

    // AudioSpecificConfig
    const std::size_t asc_start = bits.position;
    const std::size_t asc_available = bits.left();
    std::uint32_t object_type = bits.read(5);
    std::uint32_t index = 0;
    const std::uint32_t core_rate = frequency(bits, index);
    const std::uint32_t channels = bits.read(4);
    if (channels < 1 || channels > 7) refuse("LATM PCE or reserved channel configuration is not supported");
    std::uint32_t output_rate = core_rate;
    // Types 5 (SBR) and 29 (PS) put the output rate and then the core's object type after the
    // channels. HE-AAC with a 24000 Hz core and 48000 Hz output leaves core_rate at 24000 and sets
    // output_rate to 48000.
    if (object_type == 5 || object_type == 29) {
      std::uint32_t extension_index = 0;
      output_rate = frequency(bits, extension_index);
      object_type = bits.read(5);
    }
    if (object_type != 2) refuse("LATM conversion supports only AAC-LC and HE-AAC with an LC core");
    // GASpecificConfig
    const std::uint32_t frame_length_flag = bits.read(1);
    const std::uint32_t depends_on_core = bits.read(1);
    const std::uint32_t extension_flag = bits.read(1);
    if (frame_length_flag != 0 || depends_on_core != 0 || extension_flag != 0) {
      refuse("Unsupported LATM short frame, core dependency or extension flag");
    }
    const std::size_t used = bits.position - asc_start;
    std::size_t config_bits = used;
    if (mux_version == 1) {
      // The declared length must cover the fields just read and fit in the packet. Any bits beyond
      // `used` are not interpreted, but they are kept in the copied configuration.
      if (asc_length > asc_available || asc_length > 512 || asc_length < used) {
        refuse("Invalid LATM AudioSpecificConfig length");
      }
      config_bits = asc_length;
    }
    std::vector<std::uint8_t> new_config = copy_bits(packet, asc_start, config_bits);
    // Skips to the declared end, so uninterpreted configuration bits are not taken for the mux
    // fields that follow.
    bits.position = asc_start + config_bits;

    if (!allow_config_change && !config.empty() && new_config != config) {
      refuse("AAC configuration changes within this recording; lossless LATM conversion stopped");
    }
    if (bits.read(3) != 0) refuse("Unsupported LATM frameLengthType");
    bits.read(8);  // latmBufferFullness
    if (bits.read(1) != 0) refuse("LATM auxiliary otherData is not supported");
    if (bits.read(1) == 1) bits.read(8);  // crcCheckPresent, crcCheckSum

    // Stored only after the whole StreamMuxConfig has been accepted, so one refused midway leaves
    // the previous configuration in force.
    config = std::move(new_config);
    sampling_frequency_index = index;
    channel_configuration = channels;
    sample_rate = core_rate;
    output_sample_rate = output_rate;
  }

  // PayloadLengthInfo
  if (bits.left() < 8) refuse("Truncated LATM header or AAC payload");
  std::size_t length = 0;
  std::uint32_t slot = 0;
  do {
    slot = bits.read(8);
    length += slot;
  } while (slot == 255);
  if (length == 0 || length > bits.left() / 8) refuse("Invalid LATM AAC payload length");
  std::vector<std::uint8_t> payload = copy_bits(packet, bits.position, length * 8);
  bits.position += length * 8;

  const std::size_t trailing = bits.left();
  // The payload may end inside a byte, so up to seven zero bits of padding are allowed; a whole
  // byte left over is not.
  if (trailing >= 8) refuse("Unexpected trailing LATM payload");
  if (bits.read(static_cast<unsigned>(trailing)) != 0) refuse("Invalid LATM alignment padding");
  return payload;
}

std::vector<std::uint8_t> LatmAac::adts(std::span<const std::uint8_t> payload) const {
  // The ADTS length field has 13 bits and counts the 7-byte header, so 8184 + 7 = 8191 is the
  // largest frame it can express.
  if (config.empty() || payload.empty() || payload.size() > 8184) {
    throw std::runtime_error("AAC payload cannot be represented in one ADTS frame");
  }
  const auto length = static_cast<std::uint32_t>(payload.size() + 7);
  // Sized once and filled in place: the 7-byte ADTS header, then the payload.
  std::vector<std::uint8_t> frame(length);
  frame[0] = 0xFF;
  frame[1] = 0xF1;
  // 0x40 is the AAC-LC profile in the top two bits. The rate index is the core's, not the SBR
  // output's; index 3 with two channels gives 0x4C here and 0x80 as the top bits of the next byte.
  frame[2] = static_cast<std::uint8_t>(0x40 | ((sampling_frequency_index & 0xF) << 2) | ((channel_configuration >> 2) & 1));
  frame[3] = static_cast<std::uint8_t>(((channel_configuration & 3) << 6) | (length >> 11));
  // The length is spread over three bytes: for a 520-byte payload it is 527, giving 0 in byte 3,
  // 0x41 here and 7 in the top three bits of byte 5.
  frame[4] = static_cast<std::uint8_t>((length >> 3) & 0xFF);
  frame[5] = static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F);
  // The eleven one bits across bytes 5 and 6 are the buffer fullness value for variable rate; the
  // final two zeros mean one raw data block.
  frame[6] = 0xFC;
  std::copy(payload.begin(), payload.end(), frame.begin() + 7);
  return frame;
}

}  // namespace veltrane::media
