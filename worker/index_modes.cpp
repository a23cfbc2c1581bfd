/*
 * Runs three modes that hand a source to the frame index services and print the text that comes
 * back. They differ in how the index is obtained: streamed or decoded on request, loaded or built,
 * or sampled from a limited number of frames.
 */
#include "worker/index_modes.h"

#include <cstdint>
#include <string>

#include "media/index/frame_index_cache.h"
#include "media/index/frame_index_queries.h"
#include "media/index/video_frame_index.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

int run_source_info(const ModeOptions& options) {
  const auto input = options.path("--input");
  if (!options.has("--index-decoder")) {
    // Streamed: a long source's index text is never held whole.
    return print_service_pieces(
        [&](const media::index::TextSink& sink) { return media::index::write_video_frame_index(input, 0, {}, sink); });
  }
  // The matcher admits only "software" and "hardware" here; a fresh decode, no cache.
  const bool hardware = options.text("--index-decoder") == "hardware";
  return print_service_text(media::index::build_video_frame_index(input, 0, hardware));
}

int run_intra_navigation(const ModeOptions& options) {
  const std::string index = media::index::load_or_build_video_frame_index(options.path("--input"), 0, {});
  return print_service_text(media::index::navigation_from_decoded_index(index));
}

int run_index_sample(const ModeOptions& options) {
  const std::uint64_t frames = options.count("--frames");
  // Both arguments are checked before any decoding, so 0 or 121 frames end the mode with
  // exit_invalid_request.
  if (frames < 1 || frames > 120) return exit_invalid_request;
  const std::string& decoder = options.text("--index-decoder");
  // Other words are turned away here, so the comparison with "hardware" below leaves software as
  // the one other case.
  if (decoder != "software" && decoder != "hardware") return exit_invalid_request;
  return print_service_text(
      media::index::sample_video_frame_index(options.path("--input"), frames, decoder == "hardware"));
}

}  // namespace veltrane::worker
