#include "worker/ad_modes.h"

#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/loose_json_readers.h"
#include "core/strict_numbers.h"
#include "media/analysis/ad_detection.h"
#include "platform/process.h"
#include "worker/mode_output.h"

namespace veltrane::worker {
namespace {

// The options the scanning modes read from their pairs.
struct AdScanOptions {
  media::DuVirudozidParameters parameters;
  std::string priority = "normal";
  double minimum_seconds = 1.0;
};

// Which pair sets the least distance between two markers: a frame count, or
// seconds that the caller turns into frames.
enum class SpacingOption { minimum_frames, minimum_seconds };

bool flag_word(std::string_view word) { return word == "1" || word == "true"; }

// Four numbers "left,top,right,bottom", split at ',' as a line reader splits
// (a final ',' adds no item, two in a row an empty one). Each edge at least 0,
// and less than 0.95 of the picture left out across and down.
bool parse_ad_region(std::string_view text, media::AdScanRegion& region) {
  std::vector<double> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    try {
      values.push_back(core::checked_double(text.substr(start, end - start)));
    } catch (const std::exception&) {
      return false;
    }
    start = end + 1;
  }
  if (values.size() != 4) return false;
  const media::AdScanRegion read{values[0], values[1], values[2], values[3]};
  if (read.left < 0 || read.top < 0 || read.right < 0 || read.bottom < 0) return false;
  if (!(read.left + read.right < 0.95) || !(read.top + read.bottom < 0.95)) return false;
  region = read;
  return true;
}

void set_worker_priority(std::string_view word) {
  platform::ProcessPriority priority = platform::ProcessPriority::normal;
  if (word == "idle") {
    priority = platform::ProcessPriority::idle;
  } else if (word == "below-normal") {
    priority = platform::ProcessPriority::below_normal;
  } else if (word == "above-normal") {
    priority = platform::ProcessPriority::above_normal;
  }
  platform::set_process_priority(priority);
}

// Reads the option pairs after the fixed options, in order. False for a name
// outside the mode's table, a refused region or an audio stream below -1;
// malformed numbers throw the strict parsers' errors.
bool read_ad_option_pairs(std::span<const ModeOptions::Pair> pairs, SpacingOption spacing, AdScanOptions& options) {
  media::DuVirudozidParameters& parameters = options.parameters;
  for (const auto& [name, value] : pairs) {
    if (name == "--black-level" || name == "--average-black") {
      parameters.average_black_level = core::checked_double(value);
    } else if (name == "--peak-black") {
      parameters.peak_black_level = core::checked_double(value);
    } else if (name == "--contrast") {
      parameters.contrast_threshold = core::checked_double(value);
    } else if (name == "--minimum-frames" && spacing == SpacingOption::minimum_frames) {
      parameters.minimum_frame_spacing = core::checked_stoull(value);
    } else if (name == "--minimum-seconds" && spacing == SpacingOption::minimum_seconds) {
      options.minimum_seconds = core::checked_double(value);
    } else if (name == "--region") {
      if (!parse_ad_region(value, parameters.region)) return false;
    } else if (name == "--ip-only") {
      parameters.i_and_p_frames_only = flag_word(value);
    } else if (name == "--black-detection") {
      parameters.black_detection = flag_word(value);
    } else if (name == "--scene-detection") {
      parameters.scene_detection = flag_word(value);
    } else if (name == "--audio-channel-detection") {
      parameters.audio_channel_detection = flag_word(value);
    } else if (name == "--audio-stream") {
      parameters.audio_stream = core::checked_int(value);
      if (parameters.audio_stream < -1) return false;
    } else if (name == "--priority") {
      options.priority = value;
    } else {
      return false;
    }
  }
  return true;
}

void print_detailed_progress(const media::AdFrameStatistics& record) {
  std::string line = "{\"schema\":\"worker-ad-progress-v2\",\"frame\":";
  core::append_json_unsigned(line, record.frame);
  line += ",\"average\":" + core::stream_number(record.average);
  line += ",\"peak\":" + core::stream_number(record.peak);
  line += ",\"contrast\":" + core::stream_number(record.contrast);
  line += ",\"scene_score\":" + core::stream_number(record.score);
  line += ",\"black\":";
  core::append_json_bool(line, record.black);
  line += ",\"picture_type\":\"";
  line += record.picture_type;
  line += "\"}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run_ad_detect(const ModeOptions& options) {
  AdScanOptions scan;
  scan.parameters.region = media::AdScanRegion{0.1, 0.1, 0.1, 0.1};
  scan.parameters.scene_threshold = core::checked_double(options.text("--scene-threshold"));
  // The pairs after the three fixed options.
  const std::span<const ModeOptions::Pair> pairs(options.pairs());
  if (!read_ad_option_pairs(pairs.subspan(3), SpacingOption::minimum_frames, scan)) return exit_invalid_request;
  set_worker_priority(scan.priority);
  const std::uint64_t start_frame = core::checked_stoull(options.text("--start-frame"));
  const std::string report =
      media::detect_ad_transitions(options.path("--input"), start_frame, scan.parameters, print_detailed_progress);
  return print_mode_text(report, core::report_status_is(report, "PASSED"));
}

int run_ad_calibrate(const ModeOptions& options) {
  media::AdScanRegion region;
  if (!parse_ad_region(options.text("--region"), region)) return exit_invalid_request;
  const bool i_and_p_frames_only = flag_word(options.text("--ip-only"));
  const std::uint64_t end_frame = core::checked_stoull(options.text("--end-frame"));
  const std::uint64_t first_frame = core::checked_stoull(options.text("--first-frame"));
  const std::string report =
      media::calibrate_ad_thresholds(options.path("--input"), first_frame, end_frame, region, i_and_p_frames_only);
  return print_mode_text(report, core::report_status_is(report, "PASSED"));
}

}  // namespace veltrane::worker
