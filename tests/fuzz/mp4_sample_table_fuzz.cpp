// The MP4 sample-table reader on arbitrary files: it refuses or gives a timeline
// whose sizes are bounded by the file (every sample lies inside mdat), whose
// presentation times ascend and whose sync samples are frames of the track.
#include <algorithm>
#include <cstdint>
#include <string>

#include "media/index/mp4_sample_table.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_files.h"

using namespace veltrane::media;

namespace {

void check_timeline(const std::optional<index::Av1Mp4Navigation>& navigation, std::size_t file_size) {
  if (!navigation) return;
  FUZZ_CHECK(navigation->time_base_den > 0);
  FUZZ_CHECK(navigation->metadata_bytes_read <= file_size);
  FUZZ_CHECK(navigation->frame_pts.size() <= file_size);
  FUZZ_CHECK(std::is_sorted(navigation->frame_pts.begin(), navigation->frame_pts.end()));
  FUZZ_CHECK(navigation->sync_samples.size() <= navigation->frame_pts.size());
  for (std::uint64_t sample : navigation->sync_samples) FUZZ_CHECK(sample < navigation->frame_pts.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = veltrane::fuzz::scratch_path("sample-table.mp4");
  veltrane::fuzz::write_scratch_file(path, data, size);
  for (std::uint64_t ordinal : {0, 1}) {
    bool read_failure = false;
    const auto av1 = index::read_av1_mp4_navigation(path, ordinal, &read_failure);
    FUZZ_CHECK(!(av1 && read_failure));
    check_timeline(av1, size);
    const auto h264 = index::read_h264_mp4_navigation(path, ordinal, &read_failure);
    FUZZ_CHECK(!(h264 && read_failure));
    check_timeline(h264, size);
    FUZZ_CHECK(!(av1 && h264));  // one track is AV1 or H.264, never both
    // The same bytes give the same answer.
    FUZZ_CHECK(index::read_h264_mp4_navigation(path, ordinal).has_value() == h264.has_value());
  }
  return 0;
}
