#pragma once
// How much of FFmpeg's own log the programs let through.

namespace veltrane::media::ffmpeg {

// FFmpeg's own log goes to standard error only at level "error" and above, so it
// never interleaves with the report lines that callers parse. Called once at
// start-up of both programs.
void configure_ffmpeg_logging();

}  // namespace veltrane::media::ffmpeg
