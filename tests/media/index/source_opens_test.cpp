// How often a navigation opens its source. Every open of a source is a round
// trip on a network drive, so a cold navigation opens it for the fingerprint
// and one demux (or, for MP4, the decode check of its sample tables), and a
// cached answer only for the fingerprint. This program replaces the C library's open calls with counting
// ones (for FFmpeg's opens as well as the engine's), so it holds no other test.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "media/index/source_fingerprint.h"
#include "media/index/video_navigation.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace {

std::atomic<const char*> counted_name{nullptr};
std::atomic<int> counted_opens{0};

int counted_open(const char* path, int flags, va_list arguments) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  const char* name = counted_name.load();
  if (name != nullptr && path != nullptr && std::strcmp(path, name) == 0) ++counted_opens;
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = counted_open(path, flags, arguments);
  va_end(arguments);
  return fd;
}

// FFmpeg's own opens call the large-file name.
extern "C" int open64(const char* path, int flags, ...) noexcept __attribute__((alias("open")));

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

  HardwareDecodeSimulation device;
  device.device_opens = GetParam().simulated_device;
  ScopedHardwareDecodeSimulation installed(device);
  const bool hardware = GetParam().allow_hardware;
  counted_opens = 0;
  counted_name = name.c_str();
  const std::string cold = load_or_build_video_navigation(source, hardware, 0, {}, source_identity_fingerprint);
  const int cold_opens = counted_opens.exchange(0);
  const std::string warm = load_or_build_video_navigation(source, hardware, 0, {}, source_identity_fingerprint);
  const int warm_opens = counted_opens.exchange(0);
  counted_name = nullptr;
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
