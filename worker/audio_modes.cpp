#include "worker/audio_modes.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <optional>
#include <sstream>
#include <system_error>

#include "core/json_text.h"
#include "core/strict_numbers.h"
#include "media/preview/audio_playback.h"
#include "media/preview/audio_waveform.h"
#include "platform/files.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

namespace {

// The window may rewrite the file at any time; a FIFO or a huge file there
// must neither block playback nor be read whole at every block.
constexpr std::uint64_t volume_file_limit = 64;

struct PlaybackOptions {
  std::string cancel_file;
  std::string volume_file;
  std::optional<std::uint64_t> end_us;
  int stream = -1;
  double gain_db = 0.0;
};

// The options after --input and --start-us; a repeated one keeps its last
// value. Empty when a name is not an option (its message is printed).
std::optional<PlaybackOptions> playback_options(const ModeOptions& options) {
  PlaybackOptions result;
  const auto& pairs = options.pairs();
  for (std::size_t i = 2; i < pairs.size(); ++i) {
    const auto& [name, value] = pairs[i];
    if (name == "--cancel-file") {
      result.cancel_file = value;
    } else if (name == "--volume-file") {
      result.volume_file = value;
    } else if (name == "--end-us") {
      result.end_us = core::checked_stoull(value);
    } else if (name == "--audio-stream") {
      result.stream = core::checked_int(value);
    } else if (name == "--gain-db") {
      result.gain_db = core::checked_double(value);
    } else {
      std::fprintf(stderr, "Unknown audio playback option: %s\n", name.c_str());
      return std::nullopt;
    }
  }
  return result;
}

// Any existing object at the path cancels (a folder too); a status query that
// fails otherwise than "not found" throws to the playback that polls it.
bool cancel_file_exists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (error) throw std::filesystem::filesystem_error("cancel file status", path, error);
  return true;
}

}  // namespace

double read_volume_file(const std::string& path) {
  if (path.empty()) return 1.0;
  const std::optional<std::string> bytes = platform::read_regular_file(path, volume_file_limit);
  if (!bytes) return 1.0;
  std::istringstream stream(*bytes);
  stream.imbue(std::locale::classic());
  double percent = 0.0;
  if (!(stream >> percent)) return 1.0;
  return std::clamp(percent / 100.0, 0.0, 1.0);
}

int run_play_audio(const ModeOptions& options) {
  const std::optional<PlaybackOptions> playback = playback_options(options);
  if (!playback) return exit_invalid_request;
  const std::uint64_t start_us = options.count("--start-us");
  const std::string report = media::preview::play_audio_device(
      options.text("--input"), start_us, playback->end_us, std::stop_token{},
      [](std::uint64_t played_us) {
        std::string line = "{\"schema\":\"worker-audio-progress-v1\",\"played_us\":";
        core::append_json_unsigned(line, played_us);
        line += "}\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      },
      [&] { return cancel_file_exists(playback->cancel_file); },
      [&] { return read_volume_file(playback->volume_file); }, playback->stream, playback->gain_db);
  const bool ended_well = report.find("\"status\":\"PASSED\"") != std::string::npos ||
                          report.find("\"status\":\"CANCELLED\"") != std::string::npos;
  return print_mode_text(report, ended_well);
}

int run_audio_waveform(const ModeOptions& options) {
  const std::uint64_t buckets = options.count("--buckets");
  const std::uint64_t end_us = options.count("--end-us");
  const std::uint64_t start_us = options.count("--start-us");
  const std::string report = media::preview::audio_waveform_report(options.text("--input"), start_us, end_us, buckets);
  return print_mode_text(report, report.find("\"status\":\"PASSED\"") != std::string::npos);
}

}  // namespace veltrane::worker
