#include "worker/ad_modes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/report_members.h"
#include "core/source_identity.h"
#include "core/strict_numbers.h"
#include "media/analysis/ad_detection.h"
#include "media/analysis/ad_detection_report.h"
#include "media/index/frame_count_check.h"
#include "media/index/source_session.h"
#include "media/probe/stream_inventory.h"
#include "platform/process.h"
#include "project/source/source_project.h"
#include "worker/mode_output.h"

namespace veltrane::worker {
namespace {

// The options the scanning modes read from their pairs.
struct AdScanOptions {
  media::analysis::DuVirudozidParameters parameters;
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
bool parse_ad_region(std::string_view text, media::analysis::AdScanRegion& region) {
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
  const media::analysis::AdScanRegion read{values[0], values[1], values[2], values[3]};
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
  media::analysis::DuVirudozidParameters& parameters = options.parameters;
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

void print_detailed_progress(const media::analysis::AdFrameStatistics& record) {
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

void print_frame_progress(const media::analysis::AdFrameStatistics& record) {
  std::string line = "{\"schema\":\"worker-ad-progress-v2\",\"frame\":";
  core::append_json_unsigned(line, record.frame);
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The options both scanning modes share: the scene threshold, then the pairs
// after the three fixed options. False for a pair the mode refuses.
bool read_ad_scan_options(const ModeOptions& options, SpacingOption spacing, AdScanOptions& scan) {
  scan.parameters.region = media::analysis::AdScanRegion{0.1, 0.1, 0.1, 0.1};
  scan.parameters.scene_threshold = core::checked_double(options.text("--scene-threshold"));
  const std::span<const ModeOptions::Pair> pairs(options.pairs());
  return read_ad_option_pairs(pairs.subspan(3), spacing, scan);
}

constexpr std::string_view project_failure_start = "{\"schema\":\"worker-ad-project-v1\",\"status\":\"FAILED\",";

// The markers and count of a file cut short or replaced during the scan are
// of no one file: nothing is saved.
int ad_source_changed() {
  return print_mode_text(std::string(project_failure_start) + "\"error\":" +
                             core::json_quote(media::index::kSourceChanged) + '}',
                         false);
}

}  // namespace

AdMarkerSpacing ad_marker_spacing(const std::optional<media::probe::FirstVideoStream>& video, double seconds) {
  AdMarkerSpacing spacing;
  if (video) {
    spacing.rate_num = video->avg_frame_rate_num;
    spacing.rate_den = video->avg_frame_rate_den;
    if (spacing.rate_num <= 0 || spacing.rate_den <= 0) {
      spacing.rate_num = video->frame_rate_num;
      spacing.rate_den = video->frame_rate_den;
    }
  }
  if (spacing.rate_num <= 0 || spacing.rate_den <= 0) {
    spacing.rate_num = 25;
    spacing.rate_den = 1;
  }
  const double frames = std::ceil(static_cast<double>(spacing.rate_num) * std::max(seconds, 0.0) /
                                  static_cast<double>(spacing.rate_den));
  // 2^64 and beyond (infinity included) do not fit: the spacing saturates.
  constexpr double beyond_unsigned = 18446744073709551616.0;
  spacing.frames = frames < beyond_unsigned ? static_cast<std::uint64_t>(frames)
                                            : std::numeric_limits<std::uint64_t>::max();
  spacing.frames = std::max<std::uint64_t>(spacing.frames, 1);
  return spacing;
}

int run_ad_detect(const ModeOptions& options) {
  AdScanOptions scan;
  if (!read_ad_scan_options(options, SpacingOption::minimum_frames, scan)) return exit_invalid_request;
  set_worker_priority(scan.priority);
  const std::uint64_t start_frame = core::checked_stoull(options.text("--start-frame"));
  const media::analysis::AdTransitionsReport report = media::analysis::detect_ad_transitions(
      options.path("--input"), start_frame, scan.parameters, print_detailed_progress);
  return print_mode_text(to_json(report), report.passed);
}

int run_ad_detect_project(const ModeOptions& options) {
  AdScanOptions scan;
  if (!read_ad_scan_options(options, SpacingOption::minimum_seconds, scan)) return exit_invalid_request;
  const std::filesystem::path input = options.path("--input");
  const std::filesystem::path project_path = options.path("--project");
  set_worker_priority(scan.priority);
  // The project is published over its path: naming the recording (under any
  // name or link) would put the project text in place of the media.
  if (core::same_file_path(project_path, input)) {
    return print_mode_text(std::string(project_failure_start) + "\"error\":\"project path matches source\"}", false);
  }
  // Held from before the first read to the save. A source that is no regular
  // file is refused by its identity, before FFmpeg opens it.
  const media::index::SourceSession session = media::index::open_source_session(input);
  const core::SourceIdentity identity = media::index::session_identity(session);
  const double seconds = std::max(scan.minimum_seconds, 0.0);
  const std::optional<media::probe::FirstVideoStream> video = media::probe::first_video_stream(input);
  const AdMarkerSpacing spacing = ad_marker_spacing(video, seconds);
  scan.parameters.minimum_frame_spacing = spacing.frames;

  const media::analysis::AdTransitionsReport report =
      media::analysis::detect_ad_transitions(input, 0, scan.parameters, print_frame_progress);
  if (!report.passed) {
    if (!media::index::source_unchanged(session)) return ad_source_changed();
    return print_mode_text(to_json(report), false);
  }
  // 0 when no index can be made.
  const std::uint64_t frame_count = media::index::session_frame_count(session).value_or(0);
  if (!media::index::source_unchanged(session)) return ad_source_changed();
  if (frame_count == 0) {
    return print_mode_text(std::string(project_failure_start) + "\"error\":\"empty frame index\"}", false);
  }

  std::vector<std::uint64_t> markers;
  markers.reserve(report.markers.size());
  for (const media::analysis::AdFrameStatistics& marker : report.markers) markers.push_back(marker.frame);
  const std::size_t marker_count = markers.size();
  std::string refusal;
  const project::source::EditProjectSave save = project::source::save_ad_marker_project(
      {.identity = identity,
       .input = input,
       .video = video,
       .frame_count = frame_count,
       .markers = std::move(markers),
       .journal_path = options.text("--project") + ".journal"},
      project_path, [&session] { return media::index::source_unchanged(session); }, &refusal);
  if (save == project::source::EditProjectSave::source_changed) return ad_source_changed();
  const bool saved = save == project::source::EditProjectSave::saved;

  std::string line = "{\"schema\":\"worker-ad-project-v1\",\"status\":\"";
  line += status_word(saved);
  line += "\",\"chapter_markers\":";
  core::append_json_unsigned(line, marker_count);
  line += ",\"minimum_seconds\":" + core::stream_number(seconds);
  line += ",\"minimum_frames\":";
  core::append_json_unsigned(line, spacing.frames);
  line += ",\"frame_rate_num\":";
  core::append_json_integer(line, spacing.rate_num);
  line += ",\"frame_rate_den\":";
  core::append_json_integer(line, spacing.rate_den);
  if (!saved) core::append_string_member(line, ',', "error", refusal);
  line += '}';
  return print_mode_text(line, saved);
}

int run_ad_calibrate(const ModeOptions& options) {
  media::analysis::AdScanRegion region;
  if (!parse_ad_region(options.text("--region"), region)) return exit_invalid_request;
  const bool i_and_p_frames_only = flag_word(options.text("--ip-only"));
  const std::uint64_t end_frame = core::checked_stoull(options.text("--end-frame"));
  const std::uint64_t first_frame = core::checked_stoull(options.text("--first-frame"));
  const media::analysis::AdCalibrationReport report = media::analysis::calibrate_ad_thresholds(
      options.path("--input"), first_frame, end_frame, region, i_and_p_frames_only);
  return print_mode_text(to_json(report), report.passed);
}

}  // namespace veltrane::worker
