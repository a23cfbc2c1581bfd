// How often a navigation opens its source. Every open of a source is a round
// trip on a network drive, so a cold navigation opens it for the fingerprint
// and one demux (or, for MP4, the decode check of its sample tables), and a
// cached answer only for the fingerprint. This program replaces the C library's open calls with counting
// ones (for FFmpeg's opens as well as the engine's), so it holds no other test.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "media/index/source_fingerprint.h"
#include "media/index/video_navigation.h"
#include "tests/support/counted_opens.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace veltrane::media {
namespace {

struct OpensCase {
  const char* name;
  const char* file;
  bool allow_hardware;    // the timed hardware and software samples before the decode
  bool simulated_device;  // the samples' hardware attempts open (a stand-in device) or fail
  int cold_opens;         // fingerprint, then what the container's path needs
};

class SourceOpens : public ::testing::TestWithParam<OpensCase> {};

TEST_P(SourceOpens, ColdAndCachedNavigation) {
  test::ScratchFolder folder;
  ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
  test::ClipOptions options;
  options.frames = 24;
  options.b_frames = 2;
  const std::filesystem::path source = folder.path() / GetParam().file;
  test::make_test_clip(source, options);
  const std::string name = source.string();

  ffmpeg::HardwareDecodeSimulation device;
  device.device_opens = GetParam().simulated_device;
  ffmpeg::ScopedHardwareDecodeSimulation installed(device);
  const bool hardware = GetParam().allow_hardware;
  veltrane::test::take_counted_opens();
  veltrane::test::count_opens_of(name.c_str());
  const std::string cold =
      index::load_or_build_video_navigation(source, hardware, 0, {}, index::source_identity_fingerprint);
  const int cold_opens = veltrane::test::take_counted_opens();
  const std::string warm =
      index::load_or_build_video_navigation(source, hardware, 0, {}, index::source_identity_fingerprint);
  const int warm_opens = veltrane::test::take_counted_opens();
  veltrane::test::count_opens_of(nullptr);
  ::unsetenv("LOCALAPPDATA");

  ASSERT_EQ(cold.find("\"error\""), std::string::npos) << cold;
  EXPECT_EQ(warm, cold);
  EXPECT_EQ(cold_opens, GetParam().cold_opens) << cold;
  EXPECT_LE(cold_opens, 2) << cold;
  if (hardware) {
    EXPECT_NE(cold.find("\"sample_software_seconds\":"), std::string::npos) << cold;
  }
  EXPECT_EQ(warm_opens, 1);
}

// Matroska: packet timing checked by a short decode of the packets of that
// same demux. MP4: the sample tables,
// read through the fingerprint's descriptor, checked by a short decode. TS: the
// demux refuses packet timing, and the decoder samples and the full decode read
// the packets of that same demux.
INSTANTIATE_TEST_SUITE_P(Containers, SourceOpens,
                         ::testing::Values(OpensCase{"mkv", "clip.mkv", false, false, 2},
                                           OpensCase{"mp4", "clip.mp4", false, false, 2},
                                           OpensCase{"ts", "clip.ts", false, false, 2},
                                           OpensCase{"ts_auto_no_device", "clip.ts", true, false, 2},
                                           OpensCase{"ts_auto_device", "clip.ts", true, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::media
