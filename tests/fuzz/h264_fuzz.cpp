// H.264 parameter functions on arbitrary bytes: configuration records and
// Annex-B extradata, the field reader of slice headers, the reorder-depth
// rewriter and the recovery-point check. The first byte picks the reorder
// depth and whether the buffer is a configuration, the rest is the buffer.
#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/h264_fields.h"
#include "media/foundation/bitstream/h264_reorder.h"
#include "media/foundation/bitstream/nal_units.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane::media;

namespace {

bool parameter_sets_only(const bitstream::NalUnitBytesList& units) {
  for (const auto& unit : units) {
    const unsigned type = unit[0] & 0x1F;
    if (type != 7 && type != 8 && type != 13) return false;
  }
  return true;
}

std::vector<std::uint8_t> joined(const bitstream::NalUnitBytesList& units) {
  std::vector<std::uint8_t> out;
  for (const auto& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

void check_config(std::span<const std::uint8_t> data) {
  const auto units = bitstream::h264_config_units(data);
  if (!units) {
    FUZZ_CHECK(!bitstream::h264_config_equivalent(data, data));
    return;
  }
  std::size_t total = 0;
  for (const auto& unit : *units) {
    FUZZ_CHECK(!unit.empty());
    total += unit.size() + 2;
  }
  FUZZ_CHECK(total <= data.size());
  FUZZ_CHECK(bitstream::h264_config_equivalent(data, data) == parameter_sets_only(*units));
  // The units written as Annex-B extradata list the same, when start codes can frame them.
  const auto annexb = joined(*units);
  if (bitstream::annexb_units(annexb) == units) {
    FUZZ_CHECK(bitstream::h264_config_units(annexb) == units);
    FUZZ_CHECK(bitstream::h264_config_equivalent(data, annexb) == parameter_sets_only(*units));
  }
  (void)bitstream::h264_zero_recovery_point(*units);
}

void check_fields(std::span<const std::uint8_t> data) {
  bitstream::H264Fields fields;
  if (const auto units = bitstream::h264_config_units(data)) {
    for (const auto& unit : *units) {
      try {
        fields.parameter(unit);
      } catch (const std::runtime_error&) {
      }
    }
  }
  bitstream::H264Fields copy = fields;
  const auto field = fields.inspect(data);
  FUZZ_CHECK(copy.inspect(data) == field);
  if (!field) return;
  // (Parameter sets later in the packet may have replaced the ones the slices used.)
  FUZZ_CHECK(field->pic_parameter_set_id < fields.pps.size());
  FUZZ_CHECK(field->frame_num < (1U << 16));
  FUZZ_CHECK(field->idr || field->idr_pic_id == 0);
}

void check_reorder(std::span<const std::uint8_t> data, std::uint32_t depth, bool configuration) {
  const auto rewritten = bitstream::h264_reorder_data(data, depth, configuration);
  if (depth == 0) FUZZ_CHECK(rewritten && std::equal(rewritten->begin(), rewritten->end(), data.begin(), data.end()));
  FUZZ_CHECK(bitstream::h264_reorder_data(data, depth, configuration) == rewritten);

  // Every SPS the buffer holds, in either framing: a rewritten unit already
  // declares the depth, so rewriting it again changes nothing.
  for (const auto& units :
       {bitstream::length_prefixed_units(data, 4), bitstream::annexb_units(data), bitstream::h264_config_units(data)}) {
    if (!units) continue;
    for (const auto& unit : *units) {
      if ((unit[0] & 0x1F) != 7) continue;
      const auto sps = bitstream::h264_reorder_sps(unit, depth);
      if (!sps) continue;
      FUZZ_CHECK(!sps->empty() && (sps->front() & 0x1F) == 7);
      FUZZ_CHECK(bitstream::h264_reorder_sps(*sps, depth) == sps);
      if (depth > 0) FUZZ_CHECK(bitstream::h264_reorder_sps(*sps, depth - 1) == sps);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> buffer(data + 1, size - 1);
  check_config(buffer);
  check_fields(buffer);
  check_reorder(buffer, control % 17, (control & 0x80) != 0);
  FUZZ_CHECK(!bitstream::h264_reorder_sps(buffer, 17));
  return 0;
}
