#include "worker/project_reading.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "core/json_text.h"
#include "media/probe/stream_inventory.h"
#include "project/project.h"
#include "worker/request_readers.h"
#include "worker/strict_numbers.h"

namespace veltrane::worker {

namespace {

// The first `"key":` value read back through json_field, or empty when the key is absent.
std::optional<std::string> saved_field(std::string_view text, std::string_view key) {
  const std::string pattern = key_pattern(key, "");
  const std::size_t match = text.find(pattern);
  if (match == std::string_view::npos) return std::nullopt;
  const std::size_t value = match + pattern.size();
  const std::size_t end = text.find_first_of(",}", value);
  if (end == std::string_view::npos) throw std::invalid_argument("invalid saved audio adjustment");
  std::string object = "{";
  object += pattern;
  object += text.substr(value, end - value);
  object += '}';
  std::optional<std::string> field = core::json_field(object, key);
  if (!field) throw std::invalid_argument("invalid saved audio adjustment field");
  return field;
}

}  // namespace

SavedAudioAdjustment saved_audio_adjustment(std::string_view text) {
  SavedAudioAdjustment adjustment;
  if (const auto enabled = saved_field(text, "audio_adjustment_enabled")) {
    if (*enabled != "true" && *enabled != "false") {
      throw std::invalid_argument("invalid saved audio adjustment switch");
    }
    adjustment.enabled = *enabled == "true";
  }
  if (const auto gain = saved_field(text, "audio_gain_db")) adjustment.gain_db = checked_double(*gain);
  if (auto codec = saved_field(text, "audio_output_codec")) adjustment.output_codec = std::move(*codec);
  if (!core::valid_project_audio_adjustment(adjustment.gain_db, adjustment.output_codec)) {
    throw std::invalid_argument("saved audio adjustment is outside supported limits");
  }
  return adjustment;
}

bool audio_metadata_matches(std::string_view text, std::uint64_t from, std::uint64_t to, const std::string& path) {
  if (path.empty()) return true;
  const std::optional<media::PrimaryAudioTrack> track = media::primary_audio_track(path);
  if (!track) return true;
  if (to == UINT64_MAX) to = text.size();
  // Signed track values compare after sign extension, as the writer stores them.
  const std::pair<std::string_view, std::uint64_t> facts[] = {
      {"audio_stream", track->stream_index},
      {"audio_time_base_num", static_cast<std::uint64_t>(static_cast<std::int64_t>(track->time_base_num))},
      {"audio_time_base_den", static_cast<std::uint64_t>(static_cast<std::int64_t>(track->time_base_den))},
      {"audio_sample_rate", static_cast<std::uint64_t>(static_cast<std::int64_t>(track->sample_rate))},
      {"audio_channels", static_cast<std::uint64_t>(static_cast<std::int64_t>(track->channels))},
  };
  for (const auto& [key, expected] : facts) {
    const std::vector<std::uint64_t> saved = json_uints(text, from, to, key);
    if (saved.size() != 1 || saved.front() != expected) return false;
  }
  return true;
}

std::size_t string_body_end(std::string_view text, std::size_t start) {
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '"') return i;
    if (text[i] == '\\') ++i;
  }
  return std::string_view::npos;
}

std::string project_string_field(std::string_view text, std::string_view key) {
  const std::string pattern = key_pattern(key, "\"");
  const std::size_t match = text.find(pattern);
  if (match == std::string_view::npos) return {};
  const std::size_t start = match + pattern.size();
  const std::size_t end = string_body_end(text, start);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(start, end - start));
}

std::string project_token_field(std::string_view text, std::string_view key) {
  const std::string pattern = key_pattern(key, "");
  const std::size_t match = text.find(pattern);
  if (match == std::string_view::npos) return {};
  const std::size_t start = match + pattern.size();
  const std::size_t end = text.find_first_of(",}", start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

TextWindow sources_window(std::string_view text) {
  const std::size_t from = text.find("\"sources\":");
  if (from == std::string_view::npos) return {text.size(), text.size()};
  const std::size_t to = text.find("\"segments\":");
  return {from, to == std::string_view::npos ? text.size() : to};
}

TextWindow segments_window(std::string_view text) {
  const std::size_t from = text.find("\"segments\":");
  if (from == std::string_view::npos) return {text.size(), text.size()};
  const std::size_t to = text.find("\"exports\":", from);
  return {from, to == std::string_view::npos ? text.size() : to};
}

std::string decoded_project_path(std::string_view escaped) {
  std::optional<std::string> path = core::json_unescape(escaped);
  if (!path || path->find('\0') != std::string::npos) return {};
  return std::move(*path);
}

}  // namespace veltrane::worker
