#pragma once
// How much of FFmpeg's own log the programs let through.

namespace veltrane::media::ffmpeg {

// FFmpeg's own log goes to standard error only at level "error" and above, so it
// never interleaves with the report lines that callers parse. Called once at
// start-up of both programs.
void configure_ffmpeg_logging();

// FFmpeg's log held quiet while a hardware device, decoder or encoder is
// tried: on a machine without it (no libcuda.so.1, no render node) FFmpeg
// prints errors for a probe whose failure is expected and answered by the
// software path. The level is process-wide, so guards on several threads
// share one lowering and the last one out restores the level the first found.
class QuietHardwareProbe {
 public:
  QuietHardwareProbe();
  ~QuietHardwareProbe();
  QuietHardwareProbe(const QuietHardwareProbe&) = delete;
  QuietHardwareProbe& operator=(const QuietHardwareProbe&) = delete;
};

}  // namespace veltrane::media::ffmpeg
