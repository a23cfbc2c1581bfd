#include "cli/av_copy_subcommands.h"

#include <cstdint>

#include "cli/checked_integer.h"
#include "cli/exit_rules.h"
#include "media/copy/audio_window_copy.h"
#include "media/copy/video_audio_mux.h"

namespace veltrane::cli {
namespace {

struct Window {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// argv[7] and argv[9] after --video-start-pts and --video-end-pts; the end is
// parsed first, so that it is the one named when both are malformed.
Window window(const Arguments& args) {
  Window parsed;
  parsed.end = checked_integer<std::int64_t>(args[9], args[8]);
  parsed.start = checked_integer<std::int64_t>(args[7], args[6]);
  return parsed;
}

}  // namespace

// --input P at argv[2], --output O at argv[4].
int run_copy_audio_window(const Arguments& args) {
  const Window w = window(args);
  return print_with_error_rule(media::copy_mkv_audio_window(args[3], args[5], w.start, w.end));
}

int run_validate_audio_copy(const Arguments& args) {
  const Window w = window(args);
  return print_with_passed_rule(media::validate_mkv_audio_copy(args[3], args[5], w.start, w.end));
}

// --video V, --audio A, --output O at argv[2], argv[4], argv[6].
int run_mux_mkv(const Arguments& args) {
  return print_with_error_rule(media::mux_mkv_video_audio(args[3], args[5], args[7]));
}

int run_validate_mkv_av(const Arguments& args) {
  return print_with_passed_rule(media::validate_mkv_video_audio(args[3], args[5], args[7]));
}

}  // namespace veltrane::cli
