#include "worker/index_modes.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "media/index/frame_index_cache.h"
#include "media/index/frame_index_queries.h"
#include "media/index/video_frame_index.h"
#include "worker/strict_numbers.h"

namespace veltrane::worker {
namespace {

constexpr int exit_invalid_request = 2;

int print_service_text(std::string text) {
  const bool failed = text.find("\"error\"") != std::string::npos;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  return failed ? 5 : 0;
}

}  // namespace

int run_source_info(const Arguments& args) {
  const std::filesystem::path input(args[3]);
  if (args.size() == 4) {
    return print_service_text(media::load_or_build_video_frame_index(input, 0, {}));
  }
  // The matcher admits only "software" and "hardware" here; a fresh decode, no cache.
  const bool hardware = args[5] == "hardware";
  return print_service_text(media::build_video_frame_index(input, 0, hardware));
}

int run_intra_navigation(const Arguments& args) {
  const std::string index = media::load_or_build_video_frame_index(std::filesystem::path(args[3]), 0, {});
  return print_service_text(media::navigation_from_decoded_index(index));
}

int run_index_sample(const Arguments& args) {
  const std::uint64_t frames = checked_stoull(args[5]);
  if (frames < 1 || frames > 120) return exit_invalid_request;
  const std::string& decoder = args[7];
  if (decoder != "software" && decoder != "hardware") return exit_invalid_request;
  return print_service_text(media::sample_video_frame_index(std::filesystem::path(args[3]), frames,
                                                            decoder == "hardware"));
}

}  // namespace veltrane::worker
