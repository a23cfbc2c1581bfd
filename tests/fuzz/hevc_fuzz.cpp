// HEVC parameter sets and the Matroska packet rewriter on arbitrary bytes.
// Layout: a control byte (output framing, keyframe, force), a 2-byte length,
// that many bytes of configuration (hvcC or Annex-B), then the packet.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/bitstream/hevc_parameter_sets.h"
#include "media/foundation/bitstream/nal_units.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_packets.h"

using namespace veltrane::media;
using namespace veltrane::fuzz;

namespace {

bool is_hvcc(std::span<const std::uint8_t> data) { return data.size() >= 23 && data[0] == 1; }

void check_parameter_sets(std::span<const std::uint8_t> data) {
  const auto sets = bitstream::hevc_effective_parameter_sets(data);
  if (!sets) return;
  const auto units = bitstream::annexb_units(sets->annexb);
  FUZZ_CHECK(units && !units->empty());
  std::size_t total = 0;
  for (const auto& unit : *units) {
    total += unit.size();
    if (bitstream::hevc_transport_detail::is_parameter_set(unit))
      FUZZ_CHECK(bitstream::hevc_parameter_detail::parameter_id(unit));
  }
  FUZZ_CHECK(total <= data.size());
  // What is in force reads back as itself: nothing replaced, the same units
  // (a record's unit may end in zero bytes, which Annex-B readers drop).
  const auto again = bitstream::hevc_effective_parameter_sets(sets->annexb);
  FUZZ_CHECK(again && again->replaced == 0 && bitstream::annexb_units(again->annexb) == units);
}

void check_packet(std::span<const std::uint8_t> config, std::span<const std::uint8_t> payload,
                  std::uint8_t control) {
  const auto input = make_video_parameters(AV_CODEC_ID_HEVC, config);
  // Output framing: the input's own record, Annex-B, or length fields of 1 to 4 bytes.
  std::vector<std::uint8_t> output_record;
  const unsigned framing = control & 7;
  if (framing == 0) {
    output_record.assign(config.begin(), config.end());
  } else if (framing >= 2 && framing <= 5) {
    output_record.assign(23, 0);
    output_record[0] = 1;
    output_record[21] = static_cast<std::uint8_t>(0xFC | (framing - 2));
  }
  const auto output = make_video_parameters(AV_CODEC_ID_HEVC, output_record);
  const std::uint64_t output_length_size = is_hvcc(output_record) ? (output_record[21] & 3U) + 1 : 0;

  Packet packet(av_packet_alloc());
  if (!payload.empty()) {
    if (av_new_packet(packet.get(), static_cast<int>(payload.size())) < 0) return;
    std::memcpy(packet->data, payload.data(), payload.size());
  }
  if ((control & 0x08) != 0) packet->flags |= AV_PKT_FLAG_KEY;
  std::vector<std::uint8_t> state;
  bool changed = true;
  const int result =
      bitstream::prepare_hevc_matroska_packet(*packet, *input, *output, state, (control & 0x10) != 0, changed);
  const auto out = bytes_of(*packet);
  if (result != 0) {
    FUZZ_CHECK(!changed);
    FUZZ_CHECK(std::equal(out.begin(), out.end(), payload.begin(), payload.end()));
    return;
  }
  if (out.empty()) return;
  // The output is framed as its configuration declares, every unit with its header.
  const auto units = output_length_size == 0 ? bitstream::annexb_units(out)
                                             : bitstream::length_prefixed_units(out, output_length_size);
  FUZZ_CHECK(units.has_value());
  for (const auto& unit : *units) FUZZ_CHECK(unit.size() >= 2);
  if (!changed) FUZZ_CHECK(out.size() <= payload.size() + 4 * units->size());

  // Besides parameter sets put in front, the packet's own units come out in
  // order (Annex-B drops zero bytes at a unit's end).
  const std::uint64_t input_length_size = is_hvcc(config) ? (config[21] & 3U) + 1 : 0;
  const auto originals = input_length_size == 0 ? bitstream::annexb_units(payload)
                                                : bitstream::length_prefixed_units(payload, input_length_size);
  FUZZ_CHECK(originals.has_value());
  const auto kept = [&](const bitstream::NalUnitBytesList& list) {
    bitstream::NalUnitBytesList result;
    for (auto unit : list) {
      if (changed && bitstream::hevc_transport_detail::is_parameter_set(unit)) continue;
      if (output_length_size == 0) {
        while (!unit.empty() && unit.back() == 0) unit.pop_back();
      }
      result.push_back(std::move(unit));
    }
    return result;
  };
  FUZZ_CHECK(kept(*units) == kept(*originals));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t control = data[0];
  const std::size_t config_size = std::min<std::size_t>((std::size_t{data[1]} << 8) | data[2], size - 3);
  const std::span<const std::uint8_t> config(data + 3, config_size);
  const std::span<const std::uint8_t> payload(data + 3 + config_size, size - 3 - config_size);
  check_parameter_sets(config);
  check_parameter_sets(payload);
  check_packet(config, payload, control);
  return 0;
}
