// Runs the primary audio transform of SOURCE's first audio stream to OUTPUT
// (AAC at 192 kbit/s, GAIN_DB, fades of FADE_SECONDS in and out) and prints
// the wall time in seconds, the report's status and the peak resident memory
// of the process in MiB, one per line. Run by bench/audio_transform.sh, which
// compares it with FFmpeg's own volume and afade filters.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "media/transcode/primary_audio_transform.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: veltrane-audio-transform-bench SOURCE OUTPUT GAIN_DB FADE_SECONDS\n");
    return 2;
  }
  veltrane::media::transcode::AudioTransformOptions options;
  options.codec = veltrane::media::transcode::AudioOutputCodec::aac;
  options.bitrate = 192000;
  options.gain_db = std::strtod(argv[3], nullptr);
  options.fade_in_seconds = std::strtod(argv[4], nullptr);
  options.fade_out_seconds = options.fade_in_seconds;
  const auto [report, seconds] = veltrane::bench::timed(
      [&] { return to_json(veltrane::media::transcode::transform_primary_audio_mkv(argv[1], argv[2], options)); });
  return veltrane::bench::print_passed_run(report, seconds);
}
