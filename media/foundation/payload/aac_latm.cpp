/*
 * Unpacks one LOAS/LATM frame into its raw AAC access unit and wraps a raw access unit in an ADTS
 * header. `parse` checks the outer length, then either reads a new StreamMuxConfig or relies on
 * the stored one, and finally cuts out the payload. The first frame parsed must therefore carry a
 * configuration, and `adts` needs one stored too, because it builds its header from the same
 * members. The members are replaced once the whole StreamMuxConfig is accepted, which is before
 * the payload length is checked. Unsupported or damaged input leaves as a `std::runtime_error`.
 */
#include "media/foundation/payload/aac_latm.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "media/foundation/bitstream/bit_reader.h"
#include "media/foundation/bitstream/bit_writer.h"

namespace veltrane::media::payload {

namespace {

constexpr std::array<std::uint32_t, 13> kRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

// Every read of a LATM header or AAC payload is bounds-checked.
[[noreturn]] void truncated(bitstream::BitReadFailure) { refuse("Truncated LATM header or AAC payload"); }

// LatmGetValue: bytesForValue (2 bits), then that many bytes plus one.
std::uint32_t latm_value(bitstream::BitReader& bits) {
  // Two bits give 1 to 4 bytes, so the value fits 32 bits without losing its top. Bits 01 followed
  // by 0x01 0x2C read two bytes and give 300.
  const std::uint32_t bytes = bits.bits(2) + 1;
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < bytes; ++i) value = (value << 8) | bits.bits(8);
  return value;
}

// The next `count` bits of `bits`, packed MSB first, last byte zero-padded.
std::vector<std::uint8_t> take_bits(bitstream::BitReader& bits, std::size_t count) {
  bitstream::BitWriter out;
  out.copy(bits, count);
  return out.take();
}

// Reads a 4-bit samplingFrequencyIndex into `index` and gives its rate; the
// explicit-frequency escape and reserved indexes are refused.
std::uint32_t frequency(bitstream::BitReader& bits, std::uint32_t& index) {
  index = bits.bits(4);
  if (index >= kRates.size()) refuse("Unsupported LATM explicit or reserved sample rate");
  return kRates[index];
}

}  // namespace

LatmAac::LatmAac(bool allow_change) : allow_config_change(allow_change) {}

std::vector<std::uint8_t> LatmAac::parse(std::span<const std::uint8_t> packet) {
  // LOAS AudioSyncStream: syncword 0x2B7, 13-bit audioMuxLengthBytes.
  if (packet.size() < 4 || packet[0] != 0x56 || (packet[1] & 0xE0) != 0xE0 ||
      3 + ((static_cast<std::size_t>(packet[1] & 0x1F) << 8) | packet[2]) != packet.size()) {
    // The 13-bit length leaves out the 3 header bytes: with 0xE1 0x05 it is 261, so the packet
    // must hold exactly 264 bytes.
    refuse("Expected exactly one complete LOAS/LATM frame per packet");
  }
  bitstream::BitReader bits(packet, 24, truncated);

  if (bits.bits(1) == 1) {  // useSameStreamMux
    // Such a frame carries no configuration of its own; with one stored, parsing goes straight on
    // to the payload length.
    if (config.empty()) refuse("LATM frame references a missing StreamMuxConfig");
  } else {
    const std::uint32_t mux_version = bits.bits(1);
    if (mux_version == 1) {
      if (bits.bits(1) != 0) refuse("Unsupported LATM audioMuxVersionA");
      latm_value(bits);  // taraBufferFullness
    }
    const std::uint32_t same_time_framing = bits.bits(1);
    const std::uint32_t sub_frames = bits.bits(6);
    const std::uint32_t programs = bits.bits(4);
    const std::uint32_t layers = bits.bits(3);
    if (same_time_framing != 1 || sub_frames != 0 || programs != 0 || layers != 0) {
      refuse("LATM conversion requires one same-time program, layer and subframe");
    }
    std::uint32_t asc_length = 0;
    if (mux_version == 1) asc_length = latm_value(bits);

    // AudioSpecificConfig
    const std::size_t asc_start = bits.position();
    // Taken before the first field is read, so that a declared length can be held against all the
    // bits the configuration could occupy.
    const std::size_t asc_available = bits.remaining();
    std::uint32_t object_type = bits.bits(5);
    std::uint32_t index = 0;
    const std::uint32_t core_rate = frequency(bits, index);
    const std::uint32_t channels = bits.bits(4);
    // The values let through, 1 to 7, also fit the 3-bit channel field that `adts` writes.
    if (channels < 1 || channels > 7) refuse("LATM PCE or reserved channel configuration is not supported");
    std::uint32_t output_rate = core_rate;
    // Both types put an extension rate and then the core's own object type after the channels.
    // Core index 6 with extension index 3 gives a 24000 Hz core and 48000 Hz output.
    if (object_type == 5 || object_type == 29) {
      std::uint32_t extension_index = 0;
      output_rate = frequency(bits, extension_index);
      object_type = bits.bits(5);
    }
    if (object_type != 2) refuse("LATM conversion supports only AAC-LC and HE-AAC with an LC core");
    // GASpecificConfig
    const std::uint32_t frame_length_flag = bits.bits(1);
    const std::uint32_t depends_on_core = bits.bits(1);
    const std::uint32_t extension_flag = bits.bits(1);
    if (frame_length_flag != 0 || depends_on_core != 0 || extension_flag != 0) {
      refuse("Unsupported LATM short frame, core dependency or extension flag");
    }
    // Version 0 declares no length, so the configuration is exactly the fields read: 5+4+4+3 = 16
    // bits for plain AAC-LC, or 25 bits, padded to 4 bytes, with an extension rate.
    const std::size_t used = bits.position() - asc_start;
    std::size_t config_bits = used;
    if (mux_version == 1) {
      // The declared length may exceed the parsed fields, and the surplus bits stay part of the
      // configuration. A length below `used` must be refused, or `config_bits - used` would wrap
      // around in the skip below.
      if (asc_length > asc_available || asc_length > 512 || asc_length < used) {
        refuse("Invalid LATM AudioSpecificConfig length");
      }
      config_bits = asc_length;
    }
    // The configuration can start in the middle of a byte, so a second reader copies it from its
    // first bit into byte-aligned storage while `bits` keeps its place.
    bitstream::BitReader config_reader(packet, asc_start, truncated);
    std::vector<std::uint8_t> new_config = take_bits(config_reader, config_bits);
    bits.skip(config_bits - used);

    if (!allow_config_change && !config.empty() && new_config != config) {
      refuse("AAC configuration changes within this recording; lossless LATM conversion stopped");
    }
    if (bits.bits(3) != 0) refuse("Unsupported LATM frameLengthType");
    bits.bits(8);  // latmBufferFullness
    if (bits.bits(1) != 0) refuse("LATM auxiliary otherData is not supported");
    if (bits.bits(1) == 1) bits.bits(8);  // crcCheckPresent, crcCheckSum

    // Replaced together, so the index and channels that `adts` writes belong to the stored
    // configuration.
    config = std::move(new_config);
    sampling_frequency_index = index;
    channel_configuration = channels;
    sample_rate = core_rate;
    output_sample_rate = output_rate;
  }

  // PayloadLengthInfo
  if (bits.remaining() < 8) refuse("Truncated LATM header or AAC payload");
  std::size_t length = 0;
  std::uint32_t slot = 0;
  do {
    slot = bits.bits(8);
    // Bytes add up until one differs from 255: 255, 45 means 300, and a length of exactly 255 is
    // sent as 255, 0.
    length += slot;
  } while (slot == 255);
  // Remaining bits are rounded down to whole bytes, so `length * 8` cannot run past the end of the
  // packet.
  if (length == 0 || length > bits.remaining() / 8) refuse("Invalid LATM AAC payload length");
  std::vector<std::uint8_t> payload = take_bits(bits, length * 8);

  const std::size_t trailing = bits.remaining();
  // The payload need not start on a byte boundary, so up to 7 padding bits may follow it.
  if (trailing >= 8) refuse("Unexpected trailing LATM payload");
  if (bits.bits(static_cast<unsigned>(trailing)) != 0) refuse("Invalid LATM alignment padding");
  return payload;
}

std::vector<std::uint8_t> LatmAac::adts(std::span<const std::uint8_t> payload) const {
  // 8184 plus the 7 header bytes is 8191, the largest value of ADTS's 13-bit frame length.
  if (config.empty() || payload.empty() || payload.size() > 8184) {
    throw std::runtime_error("AAC payload cannot be represented in one ADTS frame");
  }
  const auto length = static_cast<std::uint32_t>(payload.size() + 7);
  // Sized once and filled in place: the 7-byte ADTS header, then the payload.
  std::vector<std::uint8_t> frame(length);
  frame[0] = 0xFF;
  frame[1] = 0xF1;
  // 0x40 is the AAC-LC profile, and the index is the core's, even for HE-AAC. The channel value is
  // split over two bytes: index 3 with 2 channels gives 0x4C here and 0x80 in the top bits of the
  // next.
  frame[2] = static_cast<std::uint8_t>(0x40 | ((sampling_frequency_index & 0xF) << 2) | ((channel_configuration >> 2) & 1));
  frame[3] = static_cast<std::uint8_t>(((channel_configuration & 3) << 6) | (length >> 11));
  frame[4] = static_cast<std::uint8_t>((length >> 3) & 0xFF);
  // The low five bits here and the top six of the next byte are all ones, the buffer fullness
  // value for variable rate; the last two zero bits mean one raw data block.
  frame[5] = static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F);
  frame[6] = 0xFC;
  std::copy(payload.begin(), payload.end(), frame.begin() + 7);
  return frame;
}

}  // namespace veltrane::media::payload
