#include "media/index/frame_index_queries.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/json_text.h"
#include "media/index/frame_pts_range.h"

namespace veltrane::media {
namespace {

constexpr std::string_view invalid_projection =
    "{\"schema\":\"worker-navigation-v1\",\"error\":\"invalid complete decoded index\"}";

// An unsigned decimal directly after "key": that ends at ',' or '}'.
std::optional<std::uint64_t> strict_unsigned_field(std::string_view text, std::string_view key) {
  return core::parse_unsigned<std::uint64_t>(index_header_value(text, key));
}

bool is_idr_word(std::string_view word) {
  return word == "H264_IDR" || word == "IDR_W_RADL" || word == "IDR_N_LP";
}

}  // namespace

std::optional<std::int64_t> frame_pts_from_decoded_index(std::string_view index, std::uint64_t frame) {
  const std::string pattern = "\"display_frame\":" + std::to_string(frame) + ",";
  const std::size_t at = index.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  // In a frame record "pts" comes before "display_frame".
  const std::size_t key = index.rfind("\"pts\":", at);
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t begin = key + 6;
  const std::size_t comma = index.find(',', begin);
  // Read as strtoll does: leading white space and a sign allowed, text after the digits ignored.
  const std::string value(index.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
  errno = 0;
  char* end = nullptr;
  const long long result = std::strtoll(value.c_str(), &end, 10);
  if (end == value.c_str() || errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(result);
}

std::string navigation_projection_from_decoded_index(std::string_view index, bool accept_sample) {
  if (index.find("\"error\"") != std::string_view::npos) return std::string(index);
  const bool full = index.find("\"schema\":\"video-frame-index-v2\"") != std::string_view::npos;
  const bool sample =
      accept_sample && index.find("\"schema\":\"video-frame-index-sample-v1\"") != std::string_view::npos;
  if (!full && !sample) return std::string(invalid_projection);

  constexpr std::string_view keyframes_key = "\"keyframes\":[";
  const std::size_t keyframes_at = index.find(keyframes_key);
  if (keyframes_at == std::string_view::npos) return std::string(invalid_projection);
  const std::size_t keyframes_begin = keyframes_at + keyframes_key.size();
  const std::size_t keyframes_end = index.find(']', keyframes_begin);
  if (keyframes_end == std::string_view::npos) return std::string(invalid_projection);
  const std::size_t frames_at = index.find("\"frames\":[", keyframes_end);
  if (frames_at == std::string_view::npos) return std::string(invalid_projection);

  const auto frame_count = core::parse_unsigned<std::uint64_t>(index_header_value(index, "frame_count"));
  if (!frame_count || *frame_count == 0) return std::string(invalid_projection);

  std::string pts_list;
  std::string letters;
  std::string corrupt;
  // Sized from the text, not from a count the text claims.
  pts_list.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*frame_count, index.size() / 64)) * 8);
  std::uint64_t records = 0;
  std::size_t position = frames_at;
  constexpr std::string_view pts_key = "\"pts\":";
  while (true) {
    const std::size_t key = index.find(pts_key, position);
    if (key == std::string_view::npos) break;
    const std::size_t number_begin = key + pts_key.size();
    const std::size_t comma = index.find(',', number_begin);
    if (comma == std::string_view::npos) return std::string(invalid_projection);
    const std::string_view number = index.substr(number_begin, comma - number_begin);
    if (!core::parse_signed<std::int64_t>(number)) return std::string(invalid_projection);
    const std::size_t record_end = index.find('}', number_begin);
    const std::string_view record =
        index.substr(number_begin, record_end == std::string_view::npos ? std::string_view::npos
                                                                        : record_end - number_begin);
    if (!pts_list.empty()) pts_list += ',';
    pts_list += number;
    if (record.find("\"decode_corrupt\":true") != std::string_view::npos) {
      if (!corrupt.empty()) corrupt += ',';
      corrupt += std::to_string(records);
    }
    char letter = '?';
    constexpr std::string_view type_key = "\"frame_type\":\"";
    const std::size_t type_at = record.find(type_key);
    if (type_at != std::string_view::npos && type_at + type_key.size() < record.size()) {
      letter = record[type_at + type_key.size()];
    }
    constexpr std::string_view access_key = "\"random_access_type\":\"";
    const std::size_t access_at = record.find(access_key);
    if (access_at != std::string_view::npos) {
      const std::size_t word_begin = access_at + access_key.size();
      const std::size_t quote = record.find('"', word_begin);
      if (quote != std::string_view::npos && is_idr_word(record.substr(word_begin, quote - word_begin))) letter = 'D';
    }
    letters += letter;
    ++records;
    position = comma;
  }
  const std::string_view source_uuid = index_header_value(index, "source_uuid");
  const std::string_view time_base_num = index_header_value(index, "time_base_num");
  const std::string_view time_base_den = index_header_value(index, "time_base_den");
  if (records != *frame_count || source_uuid.empty() || time_base_den.empty()) return std::string(invalid_projection);

  std::string out;
  out.reserve(pts_list.size() + letters.size() + corrupt.size() + (keyframes_end - keyframes_begin) + 512);
  out += "{\"schema\":\"worker-navigation-v1\",\"source_uuid\":";
  out += source_uuid;
  out += ",\"time_base_num\":";
  out += time_base_num;
  out += ",\"time_base_den\":";
  out += time_base_den;
  out += ",\"frame_count\":";
  out += std::to_string(records);
  out += ",\"keyframes\":[";
  out += index.substr(keyframes_begin, keyframes_end - keyframes_begin);
  out += "],\"frame_pts\":[";
  out += pts_list;
  out += "],\"frame_types\":\"";
  out += letters;
  out += "\",\"corrupt_frames\":[";
  out += corrupt;
  out += "]";
  for (const std::string_view key : {"video_stream", "codec", "index_decoder", "index_backend", "hardware_active"}) {
    const std::string_view value = index_header_value(index, key);
    if (value.empty()) continue;
    out += ",\"";
    out += key;
    out += "\":";
    out += value;
  }
  out += '}';
  return out;
}

std::string navigation_from_decoded_index(std::string_view index) {
  return navigation_projection_from_decoded_index(index, false);
}

std::optional<std::pair<std::uint64_t, double>> index_sample_timing(std::string_view report) {
  if (report.size() < 38 || report.find("\"schema\":\"video-frame-index-sample-v1\"") == std::string_view::npos) {
    return std::nullopt;
  }
  if (report.find("\"error\"") != std::string_view::npos) return std::nullopt;
  const auto frames = strict_unsigned_field(report, "frame_count");
  const auto warmup = strict_unsigned_field(report, "timing_warmup_frames");
  const auto timed = strict_unsigned_field(report, "timing_frames");
  const auto nanoseconds = strict_unsigned_field(report, "timing_nanoseconds");
  if (!frames || !warmup || !timed || !nanoseconds) return std::nullopt;
  if (*frames > 120 || *timed == 0 || *warmup > *frames || *timed != *frames - *warmup || *nanoseconds == 0) {
    return std::nullopt;
  }
  return std::pair{*timed, static_cast<double>(*nanoseconds) / 1000000000.0};
}

}  // namespace veltrane::media
