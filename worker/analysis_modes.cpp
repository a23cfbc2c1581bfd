#include "worker/analysis_modes.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json_text.h"
#include "core/strict_numbers.h"
#include "media/analysis/audio_loudness.h"
#include "media/probe/container_probe.h"
#include "media/probe/stream_inventory.h"
#include "worker/mode_output.h"

namespace veltrane::worker {
namespace {

// Appends the start:end items of one `--ranges-us` value, split at ',' as a
// line reader splits (no item for an empty value or after a final ','; an
// empty item between two ','). False for an item without ':'.
bool append_kept_intervals(std::string_view value, std::vector<media::analysis::KeptInterval>& intervals) {
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view item = value.substr(start, end - start);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return false;
    // The end is read first, so its message wins when both numbers are bad.
    const std::int64_t last = core::checked_stoll(item.substr(colon + 1));
    const std::int64_t first = core::checked_stoll(item.substr(0, colon));
    intervals.emplace_back(first, last);
    start = end + 1;
  }
  return true;
}

void print_loudness_progress(double fraction) {
  const std::string line =
      "{\"schema\":\"worker-audio-loudness-progress-v1\",\"fraction\":" + core::stream_number(fraction) + "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run_probe(const ModeOptions& options) {
  return print_service_text(media::probe::probe_container(options.path("--input")));
}

int run_audio_info(const ModeOptions& options) {
  const std::optional<media::probe::PrimaryAudioTrack> track =
      media::probe::primary_audio_track(options.path("--input"));
  std::string line = "{\"schema\":\"worker-audio-info-v1\",\"status\":\"";
  if (!track) {
    const std::string failure = media::probe::media_input_failure(options.path("--input"));
    const std::string detail = failure.empty() ? "input " + options.text("--input") + " has no audio stream" : failure;
    line += "FAILED\",\"detail\":" + core::json_quote(detail) + "}";
  } else {
    line += "PASSED\",\"stream\":";
    core::append_json_unsigned(line, track->stream_index);
    line += ",\"time_base_num\":";
    core::append_json_integer(line, track->time_base_num);
    line += ",\"time_base_den\":";
    core::append_json_integer(line, track->time_base_den);
    line += ",\"sample_rate\":";
    core::append_json_integer(line, track->sample_rate);
    line += ",\"channels\":";
    core::append_json_integer(line, track->channels);
    line += "}";
  }
  return print_mode_text(line, track.has_value());
}

int run_audio_loudness(const ModeOptions& options) {
  media::analysis::AudioLoudnessOptions loudness;
  std::filesystem::path cancel_file;
  const std::vector<ModeOptions::Pair>& pairs = options.pairs();
  // The first pair is the input; the rest may come in any order.
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    const auto& [name, value] = pairs[i];
    if (name == "--audio-stream") {
      loudness.audio_stream = core::checked_int(value);
    } else if (name == "--timeline-origin-us") {
      loudness.timeline_origin_us = core::checked_stoll(value);
    } else if (name == "--cancel-file") {
      cancel_file = value;
    } else if (name == "--dual-mono") {
      if (value != "true" && value != "false") return exit_invalid_request;
      loudness.dual_mono = value == "true";
    } else if (name == "--ranges-us") {
      if (!append_kept_intervals(value, loudness.kept_intervals) || loudness.kept_intervals.empty()) {
        return exit_invalid_request;
      }
    } else {
      return exit_invalid_request;
    }
  }

  // Asked anew at every call; any kind of entry counts, a failed query counts
  // as absent, and nothing is opened (a FIFO is only looked at).
  const media::analysis::LoudnessCancel cancel = [&cancel_file] {
    if (cancel_file.empty()) return false;
    std::error_code error;
    return std::filesystem::exists(cancel_file, error);
  };
  const media::analysis::AudioLoudnessReport report =
      media::analysis::audio_loudness_report(options.text("--input"), loudness, print_loudness_progress, cancel);
  return print_mode_text(to_json(report), report.status != media::analysis::AudioLoudnessStatus::failed);
}

}  // namespace veltrane::worker
