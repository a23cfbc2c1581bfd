#include "cli/av_copy_subcommands.h"

#include <cstdint>

#include "cli/checked_integer.h"
#include "cli/exit_rules.h"
#include "media/copy/audio_window_copy.h"
#include "media/copy/video_audio_mux.h"

namespace veltrane::cli {

// --input P at argv[2], --output O at argv[4]; the window's pts at argv[7] and argv[9].
int run_copy_audio_window(const Arguments& args) {
  const auto w = checked_bounds_at_7_and_9<std::int64_t>(args);
  return print_with_error_rule(media::copy::copy_mkv_audio_window(args[3], args[5], w.first, w.end));
}

int run_validate_audio_copy(const Arguments& args) {
  const auto w = checked_bounds_at_7_and_9<std::int64_t>(args);
  return print_with_passed_rule(media::copy::validate_mkv_audio_copy(args[3], args[5], w.first, w.end));
}

// --video V, --audio A, --output O at argv[2], argv[4], argv[6].
int run_mux_mkv(const Arguments& args) {
  return print_with_error_rule(media::copy::mux_mkv_video_audio(args[3], args[5], args[7]));
}

int run_validate_mkv_av(const Arguments& args) {
  return print_with_passed_rule(media::copy::validate_mkv_video_audio(args[3], args[5], args[7]));
}

}  // namespace veltrane::cli
