#pragma once
// An independent reader of the H.264/HEVC video track of an MP4 or MOV file,
// held to ISO/IEC 14496-15's rules for "avc1" and "hvc1": the parameter sets
// a sample uses stand in the sample description that covers it, and an
// hvc1 description's VPS, SPS and PPS arrays are complete (none inside a
// sample).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::test {

struct VideoSampleEntries {
  bool read = false;                    // the boxes and the video track's tables read
  std::vector<std::string> entries;     // the video track's sample entries, in order
  std::vector<std::string> sizes;       // each entry's width and height, as "64x48"
  std::vector<std::uint32_t> used;      // description index (1-based) of every sample
  std::uint64_t samples_with_sets = 0;  // samples holding a parameter-set unit
  // Parameter-set units inside samples against the covering description: for
  // hvc1 every one, for avc1 those whose bytes the description lacks.
  std::uint64_t undescribed_sets = 0;
  std::uint64_t incomplete_arrays = 0;  // hvcC VPS, SPS or PPS arrays with array_completeness 0
  std::uint64_t missing_sets = 0;       // descriptions without an SPS or a PPS (HEVC: or a VPS)
  std::uint64_t framing_errors = 0;     // samples whose length fields do not cover them exactly
};

VideoSampleEntries read_video_sample_entries(const std::filesystem::path& file);

}  // namespace veltrane::test
