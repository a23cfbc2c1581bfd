/*
 * Sets up signal handling and FFmpeg logging, then hands the arguments and mode table to
 * run_worker, whose result is the exit code.
 */
#include <string>
#include <vector>

#include "core/paths.h"
#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "platform/process.h"
#include "worker/dispatch.h"
#include "worker/modes.h"

int main(int argc, char** argv) {
  veltrane::platform::ignore_file_size_limit_signal();
  veltrane::media::ffmpeg::configure_ffmpeg_logging();
  veltrane::core::Utf8CommandLine command_line = veltrane::core::windows_utf8_argv();
  std::vector<std::string> arguments = command_line.arguments;
  // With no UTF-8 arguments, argv is copied whole, program name included.
  if (arguments.empty()) arguments.assign(argv, argv + argc);
  return veltrane::worker::run_worker(veltrane::worker::worker_modes(), arguments);
}
