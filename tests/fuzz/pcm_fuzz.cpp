// PCM Blu-ray and DVD packets on arbitrary bytes: normalising to Matroska PCM
// and restoring Blu-ray packets. The first byte picks the stream (layout, bits,
// rate); the rest is one packet, read both as a Blu-ray packet and as a
// Matroska payload. Normalise then restore gives the packet back (in its
// canonical header and zero padding), restore then normalise the payload.
#include <array>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "media/foundation/payload/pcm_matroska.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_packets.h"

using namespace veltrane::media;
using namespace veltrane::fuzz;

namespace {

// The Blu-ray layouts of channel assignment codes 1, 3 .. 11, and one outside the table.
constexpr std::array<std::uint64_t, 11> kMasks{0x4, 0x3, 0x7, 0x103, 0x107, 0x603, 0x607, 0x60F, 0x637, 0x63F, 0x33};
constexpr std::array<int, 4> kRates{48000, 96000, 192000, 44100};

Parameters stream(AVCodecID codec, std::uint64_t mask, int bits, int rate) {
  Parameters parameters(avcodec_parameters_alloc());
  parameters->codec_type = AVMEDIA_TYPE_AUDIO;
  parameters->codec_id = codec;
  parameters->bits_per_coded_sample = bits;
  parameters->sample_rate = rate;
  if (av_channel_layout_from_mask(&parameters->ch_layout, mask) != 0) std::abort();
  return parameters;
}

// The packet as restore writes it: size field, layout and rate kept, bits byte
// without its low bits, padding channels zero.
std::vector<std::uint8_t> canonical_bluray(std::span<const std::uint8_t> packet, int bits, int code) {
  std::vector<std::uint8_t> out(packet.begin(), packet.end());
  const std::size_t body = out.size() - 4;
  out[0] = static_cast<std::uint8_t>(body >> 8);
  out[1] = static_cast<std::uint8_t>(body & 0xFF);
  out[3] = bits == 16 ? 0x40 : 0xC0;
  const auto map = payload::pcm_bluray_coded_to_canonical(code);
  const std::size_t sample = static_cast<std::size_t>(bits / 8);
  for (std::size_t at = 4; at < out.size(); at += sample) {
    if (map[((at - 4) / sample) % map.size()] < 0) std::memset(out.data() + at, 0, sample);
  }
  return out;
}

void check_bluray(std::span<const std::uint8_t> data, std::uint8_t control) {
  const std::size_t row = (control & 0x0F) % kMasks.size();
  const std::uint64_t mask = kMasks[row];
  const int bits = (control & 0x10) != 0 ? 24 : 16;
  const int rate = kRates[(control >> 5) & 3];
  const auto source = stream(AV_CODEC_ID_PCM_BLURAY, mask, bits, rate);
  const bool normalizable = payload::pcm_bluray_is_losslessly_normalizable(source.get());

  auto matroska = stream(AV_CODEC_ID_PCM_BLURAY, mask, bits, rate);
  FUZZ_CHECK(payload::normalize_pcm_parameters_for_matroska(matroska.get()) == normalizable);
  const auto packet = make_packet(data);
  const auto payload = payload::normalized_pcm_bluray_payload(packet.get(), source.get());
  auto normalized = make_packet(data);
  FUZZ_CHECK(payload::normalize_pcm_packet_for_matroska(normalized.get(), source.get()) == !payload.empty());
  if (!normalizable) {
    FUZZ_CHECK(payload.empty());
    return;
  }
  FUZZ_CHECK(matroska->codec_id == (bits == 16 ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S24BE));
  const int code = row == 0 ? 1 : static_cast<int>(row) + 2;

  if (!payload.empty()) {
    FUZZ_CHECK(payload.size() + 4 <= data.size());
    FUZZ_CHECK(bytes_of(*normalized) == payload);
    // Restored, the packet is the one read (canonical header and padding).
    const bool fits = data.size() - 4 <= 65535;
    FUZZ_CHECK(payload::restore_pcm_bluray_packet(normalized.get(), matroska.get(), 0) == fits);
    if (fits) FUZZ_CHECK(bytes_of(*normalized) == canonical_bluray(data, bits, code));
  }

  // The bytes as a Matroska payload: a restored packet normalises back to them.
  auto restored = make_packet(data);
  if (payload::restore_pcm_bluray_packet(restored.get(), matroska.get(), code)) {
    FUZZ_CHECK(restored->size >= static_cast<int>(data.size()) + 4);
    const auto back = payload::normalized_pcm_bluray_payload(restored.get(), source.get());
    FUZZ_CHECK(std::equal(back.begin(), back.end(), data.begin(), data.end()));
  } else {
    FUZZ_CHECK(bytes_of(*restored) == std::vector<std::uint8_t>(data.begin(), data.end()));
  }
}

void check_dvd(std::span<const std::uint8_t> data) {
  const auto source = stream(AV_CODEC_ID_PCM_DVD, 0x3, 16, 48000);
  auto packet = make_packet(data);
  const bool accepted = payload::normalize_pcm_packet_for_matroska(packet.get(), source.get());
  FUZZ_CHECK(accepted == (data.size() > 3));
  if (accepted) FUZZ_CHECK(bytes_of(*packet) == std::vector<std::uint8_t>(data.begin() + 3, data.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> packet(data + 1, size - 1);
  check_bluray(packet, data[0]);
  check_dvd(packet);
  return 0;
}
