#pragma once
// Builds Dolby Vision RPU NAL units of the common profiles with chosen values,
// for the RPU layer's tests and to put RPUs into encoded HEVC test clips.

#include <cstdint>
#include <vector>

namespace veltrane::test {

enum class DoviTestProfile {
  p5,      // single layer, IPT, MMR mapping, full range
  p8_1,    // single layer, HDR10 base, polynomial mapping
  p7_fel,  // dual layer, full enhancement layer: NLQ with offsets
  p7_mel,  // dual layer, minimal enhancement layer: NLQ with zero offsets
};

struct DoviExtBlock {
  std::uint8_t level = 1;
  std::vector<std::uint8_t> payload;  // ext_block_length bytes
};

struct DoviRpuOptions {
  DoviTestProfile profile = DoviTestProfile::p8_1;
  bool dm_data = true;
  bool use_prev_vdr_rpu = false;
  std::uint32_t scene_refresh_flag = 0;
  // The first (CM v2.9) set; the second (CM v4.0) set is written when not empty.
  std::vector<DoviExtBlock> ext_blocks = {{1, {0x00, 0x10, 0x0F, 0xFF, 0x40}}};
  std::vector<DoviExtBlock> cm_v40_blocks;
  std::uint32_t trailing_zero_bytes = 0;
};

// The NAL unit without start code: header 7C 01, then the escaped payload.
std::vector<std::uint8_t> build_dovi_rpu(const DoviRpuOptions& options);

}  // namespace veltrane::test
