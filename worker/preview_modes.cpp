#include "worker/preview_modes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/shared_preview.h"
#include "core/strict_numbers.h"
#include "media/copy/source_guard.h"
#include "media/preview/bgra_conversion.h"
#include "media/preview/decoded_frame_report.h"
#include "media/preview/ppm_image.h"
#include "media/preview/preview_decode.h"
#include "media/preview/thumbnail_decode.h"
#include "media/probe/stream_inventory.h"
#include "platform/files.h"
#include "platform/process.h"
#include "worker/mode_output.h"
#include "worker/preview_session.h"

namespace veltrane::worker {

namespace {

constexpr int acknowledgement_polls = 1000;
constexpr std::chrono::milliseconds acknowledgement_poll_interval{5};
constexpr std::int32_t thumbnail_width = 320;
constexpr std::size_t max_strip_entries = 64;

// The picture of frame N at its own size in BGRA; null when none decodes.
std::shared_ptr<core::PreviewFrame> bgra_picture(const ModeOptions& options, std::uint64_t frame,
                                                 std::optional<std::int64_t> pts) {
  return media::preview::convert_preview_to_bgra(
      media::preview::decode_preview_frame(options.text("--input"), frame, pts), 0, 0);
}

// Where the frame's timestamp is given: parsed after N, as the line is read.
std::optional<std::int64_t> optional_pts(const ModeOptions& options) {
  const std::optional<std::string> text = options.find("--pts");
  if (!text) return std::nullopt;
  return core::checked_stoll(*text);
}

// Why no picture came from the input, for a failure's detail: the input's
// own fault when it does not open as media, else the picture asked for.
std::string no_picture_detail(const std::string& input, std::uint64_t frame, std::optional<std::int64_t> pts) {
  if (std::string failure = media::probe::media_input_failure(input); !failure.empty()) return failure;
  std::string detail = "frame " + std::to_string(frame);
  if (pts) detail += " at pts " + std::to_string(*pts);
  return detail + " of input " + input + " did not decode to a picture";
}

// The line of a picture writer whose input changed while it was decoded:
// pictures of a file cut short or renamed over are not pictures of the input.
int source_changed(std::string_view schema, const std::string& input) {
  return print_mode_text("{\"schema\":\"" + std::string(schema) + "\",\"status\":\"FAILED\",\"error\":" +
                             core::json_quote(media::copy::kSourceChanged) + ",\"detail\":" +
                             core::json_quote("input " + input + " changed while it was read") + "}",
                         false);
}

int strip_failed(const std::string& detail) {
  return print_mode_text(
      "{\"schema\":\"worker-thumbnail-strip-v1\",\"status\":\"FAILED\",\"detail\":" + core::json_quote(detail) + "}",
      false);
}

std::string shared_line(std::string_view event) {
  return "{\"schema\":\"worker-preview-shared-v1\",\"event\":\"" + std::string(event) + "\"";
}

int preview_image(const ModeOptions& options, std::uint64_t frame, std::optional<std::int64_t> pts) {
  const std::filesystem::path output = options.path("--output");
  // The picture must never replace the video it shows, nor anything that is
  // not a regular file: refused before any decoding.
  // Exit 2 with the sentence on standard error, as any refused request.
  if (core::same_file_path(output, options.path("--input"))) {
    throw std::invalid_argument("output " + output.string() + " is the input itself");
  }
  if (!platform::is_replaceable_destination(output)) {
    throw std::invalid_argument("output " + output.string() + " is not a regular file");
  }
  // Held from before the decode's first read to the write.
  const media::copy::SourceGuard source(options.path("--input"));
  const std::shared_ptr<core::PreviewFrame> picture = bgra_picture(options, frame, pts);
  if (!source.unchanged()) return source_changed("worker-preview-image-v1", options.text("--input"));
  if (!picture) {
    return print_mode_text("{\"schema\":\"worker-preview-image-v1\",\"status\":\"FAILED\",\"detail\":" +
                               core::json_quote(no_picture_detail(options.text("--input"), frame, pts)) + "}",
                           false);
  }
  if (!media::preview::write_ppm_image(output, *picture)) {
    throw std::invalid_argument("output " + output.string() + " could not be written (a missing folder or a full disk)");
  }
  std::string line = "{\"schema\":\"worker-preview-image-v1\",\"status\":\"PASSED\",\"frame_index\":";
  core::append_json_unsigned(line, picture->frame_index);
  line += ",\"width\":";
  core::append_json_integer(line, picture->width);
  line += ",\"height\":";
  core::append_json_integer(line, picture->height);
  line += ",\"decode_backend\":\"" + picture->decode_backend + "\"}";
  return print_mode_text(line, true);
}

// The strip list "N:P,N:P,...": none (exit 2 without a line) when it is empty,
// too long or has an entry without ':'; a bad number throws (the outer
// handler's exit 2), the pts of an entry read before its frame number.
std::optional<std::vector<media::preview::ThumbnailRequest>> strip_requests(std::string_view list) {
  if (list.empty() || std::count(list.begin(), list.end(), ',') >= static_cast<long>(max_strip_entries)) {
    return std::nullopt;
  }
  std::vector<std::string_view> entries;
  for (std::size_t start = 0;;) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    entries.push_back(list.substr(start, comma - start));
    if (comma == list.size()) break;
    start = comma + 1;
  }
  for (const std::string_view entry : entries) {
    if (entry.find(':') == std::string_view::npos) return std::nullopt;
  }
  std::vector<media::preview::ThumbnailRequest> requests;
  for (const std::string_view entry : entries) {
    const std::size_t colon = entry.find(':');
    const std::int64_t pts = core::checked_stoll(entry.substr(colon + 1));
    requests.emplace_back(core::checked_stoull(entry.substr(0, colon)), pts);
  }
  return requests;
}

}  // namespace

int run_thumbnail_strip_pts(const ModeOptions& options) {
  const std::filesystem::path folder = options.path("--output-dir");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) return exit_invalid_request;
  const std::optional<std::vector<media::preview::ThumbnailRequest>> requests =
      strip_requests(options.text("--frames"));
  if (!requests) return exit_invalid_request;

  // Held from before the decode's first read to the last picture written.
  const media::copy::SourceGuard source(options.path("--input"));
  std::vector<std::shared_ptr<core::PreviewFrame>> pictures =
      media::preview::decode_preview_frames(options.text("--input"), *requests, thumbnail_width);
  const std::string& input = options.text("--input");
  if (!source.unchanged()) return source_changed("worker-thumbnail-strip-v1", input);
  if (pictures.size() != requests->size()) {
    return strip_failed("the strip of input " + input + " gave " + std::to_string(pictures.size()) + " of " +
                        std::to_string(requests->size()) + " pictures");
  }
  const std::string backend = pictures.empty() || !pictures.front() ? "" : pictures.front()->decode_backend;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // Each decoded picture goes as soon as its thumbnail exists.
    const std::shared_ptr<core::PreviewFrame> picture = std::move(pictures[i]);
    const auto& [frame, pts] = (*requests)[i];
    if (!picture || picture->width < 1 || picture->height < 1) {
      return strip_failed("strip entry " + std::to_string(i) + ": " + no_picture_detail(input, frame, pts));
    }
    const std::shared_ptr<core::PreviewFrame> thumbnail = media::preview::convert_preview_to_bgra(
        picture, thumbnail_width, preview_thumbnail_height(picture->width, picture->height, thumbnail_width));
    if (!thumbnail) {
      return strip_failed("strip entry " + std::to_string(i) + ": frame " + std::to_string(frame) + " of input " +
                          input + " did not convert to a thumbnail");
    }
    if (!media::preview::write_ppm_image(folder / (std::to_string(i) + ".ppm"), *thumbnail))
      return exit_invalid_request;
  }
  std::string line = "{\"schema\":\"worker-thumbnail-strip-v1\",\"status\":\"PASSED\",\"count\":";
  core::append_json_unsigned(line, pictures.size());
  line += ",\"requested\":";
  core::append_json_unsigned(line, requests->size());
  line += ",\"decode_backend\":\"" + backend + "\"}";
  return print_mode_text(line, true);
}

int run_preview_session(const ModeOptions& options) {
  const std::optional<std::string> cancel_file = options.find("--cancel-file");
  return preview_session(options.text("--input"), cancel_file.value_or(""), 0, false);
}

int run_thumbnail_session(const ModeOptions& options) {
  return preview_session(options.text("--input"), options.text("--cancel-file"), thumbnail_width, false);
}

int run_preview_session_progressive(const ModeOptions& options) {
  return preview_session(options.text("--input"), options.text("--cancel-file"), 0, true);
}

int run_preview(const ModeOptions& options) {
  const std::uint64_t frame = options.count("--frame");
  print_mode_text(media::preview::decode_frame(options.text("--input"), frame, 0), true);
  return exit_passed;
}

int run_preview_shared(const ModeOptions& options) {
  const std::uint64_t frame = options.count("--frame");
  const std::optional<std::int64_t> pts = optional_pts(options);
  const std::string failed = shared_line("failed") + ",\"status\":\"FAILED\"}";
  const std::shared_ptr<core::PreviewFrame> picture = bgra_picture(options, frame, pts);
  if (!picture) return print_mode_text(failed, false);
  picture->sequence = (platform::current_process_id() << 32) ^ (frame + 1);

  const std::string& name = options.text("--mapping");
  std::optional<core::SharedPreviewPublisher> publisher = core::SharedPreviewPublisher::publish(name, *picture);
  if (!publisher) return print_mode_text(failed, false);

  std::string ready = shared_line("ready") + ",\"mapping\":\"" + core::json_escape(name) + "\",\"sequence\":";
  core::append_json_unsigned(ready, picture->sequence);
  ready += ",\"frame_index\":";
  core::append_json_unsigned(ready, picture->frame_index);
  ready += ",\"width\":";
  core::append_json_integer(ready, picture->width);
  ready += ",\"height\":";
  core::append_json_integer(ready, picture->height);
  ready += ",\"stride\":";
  core::append_json_integer(ready, picture->stride);
  ready += ",\"pixel_format\":";
  core::append_json_integer(ready, picture->pixel_format);
  ready += "}";
  print_mode_text(ready, true);

  for (int poll = 0; poll < acknowledgement_polls && !publisher->acknowledged(); ++poll) {
    std::this_thread::sleep_for(acknowledgement_poll_interval);
  }
  const bool acknowledged = publisher->acknowledged();
  std::string completed = shared_line("completed") + ",\"status\":\"" + std::string(status_word(acknowledged)) +
                          "\",\"acknowledged\":";
  core::append_json_bool(completed, acknowledged);
  completed += "}";
  const int code = print_mode_text(completed, acknowledged);
  publisher.reset();  // the mapping goes only after the line is out
  return code;
}

int run_preview_image(const ModeOptions& options) {
  const std::uint64_t frame = options.count("--frame");
  return preview_image(options, frame, std::nullopt);
}

int run_preview_image_pts(const ModeOptions& options) {
  const std::uint64_t frame = options.count("--frame");
  return preview_image(options, frame, core::checked_stoll(options.text("--pts")));
}

}  // namespace veltrane::worker
