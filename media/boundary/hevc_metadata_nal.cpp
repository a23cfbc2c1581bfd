#include "media/boundary/hevc_metadata_nal.h"

#include "media/foundation/bitstream/nal_scan.h"

namespace veltrane::media {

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
  nal_scan::append_emulation_prevented(nal, payload);
  nal.push_back(0x80);
  return nal;
}

}  // namespace veltrane::media
