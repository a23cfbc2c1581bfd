// Runs the video range transcode of SOURCE's display frames [FIRST, END) to
// OUTPUT (software encoder, CODEC "h264" or "hevc", DEPTH bits, KBPS kbit/s)
// and prints the wall time in seconds, the report's status and the peak
// resident memory of the process in MiB, one per line. With "warm" as its only
// argument after SOURCE it builds SOURCE's navigation cache and prints nothing.
// Run by bench/video_transcode.sh, which compares it with FFmpeg's own
// transcode of the same frames. The index caches are LOCALAPPDATA's.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "media/index/video_navigation.h"
#include "media/transcode/video_range_transcode.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[2]) == "warm") {
    const std::string text = veltrane::media::index::load_or_build_video_navigation(argv[1], false, 0, {});
    return text.find("\"frame_pts\"") != std::string::npos ? 0 : 1;
  }
  if (argc != 8) {
    std::fprintf(stderr, "usage: veltrane-video-transcode-bench SOURCE OUTPUT FIRST END CODEC DEPTH KBPS\n"
                         "       veltrane-video-transcode-bench SOURCE warm\n");
    return 2;
  }
  veltrane::media::transcode::VideoTransformOptions options;
  options.codec = veltrane::media::transcode::video_output_codec_from_name(argv[5]);
  options.hardware_encoder = veltrane::media::transcode::VideoHardwareEncoder::software;
  options.bit_depth = std::atoi(argv[6]);
  options.bitrate_kbps = std::atoi(argv[7]);
  const auto [report, seconds] = veltrane::bench::timed([&] {
    return to_json(veltrane::media::transcode::transcode_mkv_video_range(
        argv[1], argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10), options));
  });
  return veltrane::bench::print_passed_run(report, seconds);
}
