#include "media/index/video_navigation.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_index_queries.h"
#include "media/index/frame_pts_index.h"
#include "media/index/frame_pts_range.h"
#include "media/index/index_cache_envelope.h"
#include "media/index/index_text.h"
#include "media/index/mp4_sample_table.h"
#include "media/index/video_stream_ordinal.h"

namespace veltrane::media {
namespace {

constexpr std::string_view navigation_cache_schema = "video-navigation-cache-v1";
constexpr std::string_view frame_index_cache_schema = "video-frame-index-cache-v2";
constexpr std::string_view unverified_timing = "unverified frame timing requires a detailed index";

std::string navigation_error(std::string_view message) { return index_error_report("worker-navigation-v1", message); }

void append_list(std::string& out, const std::vector<std::int64_t>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    core::append_json_integer(out, values[i]);
  }
  out += ']';
}

// The payload of a valid cache file of that schema, or an empty text.
std::string read_cache(const std::filesystem::path& source, const std::optional<std::filesystem::path>& cache,
                       std::string_view schema, const SourceFingerprinter& fingerprint) {
  if (!cache) return {};
  const std::string text = read_text(*cache);
  if (text.empty()) return {};
  if (validate_index_cache_envelope(source, text, schema, fingerprint).status != IndexCacheStatus::valid) return {};
  return index_payload_from_cache(text);
}

std::string sample_table_navigation(std::string_view source_uuid, const Av1Mp4Navigation& table) {
  std::string out = "{\"schema\":\"worker-navigation-v1\",\"source_uuid\":\"";
  out += source_uuid;
  out += "\",\"time_base_num\":";
  core::append_json_unsigned(out, table.time_base_num);
  out += ",\"time_base_den\":";
  core::append_json_unsigned(out, table.time_base_den);
  out += ",\"frame_count\":";
  core::append_json_unsigned(out, table.frame_pts.size());
  out += ",\"navigation_only\":true,\"timing_source\":\"";
  out += table.h264 ? "h264" : "av1";
  out += "-mp4-sample-table\",\"metadata_bytes_read\":";
  core::append_json_unsigned(out, table.metadata_bytes_read);
  out += ",\"keyframes\":[0],\"frame_pts\":";
  append_list(out, table.frame_pts);
  out += '}';
  return out;
}

// The H.264 table stands only when a short software decode shows the same
// first timestamps: the table alone cannot prove the decoder's timeline.
bool h264_table_agrees_with_decode(const std::filesystem::path& source, std::uint64_t ordinal,
                                   const Av1Mp4Navigation& table, const SourceFingerprinter& fingerprint) {
  const std::uint64_t count = std::min<std::uint64_t>(table.frame_pts.size(), 32);
  if (count == 0) return false;
  const std::string sample = build_video_frame_index_impl(source, ordinal, false, count, {}, fingerprint);
  const auto decoded = decoded_projection_frame_pts(sample, count, true);
  return decoded && decoded->pts.size() == count &&
         std::equal(decoded->pts.begin(), decoded->pts.end(), table.frame_pts.begin());
}

std::optional<std::string> mp4_sample_table_navigation(const std::filesystem::path& source, std::uint64_t ordinal,
                                                       std::string_view source_uuid,
                                                       const SourceFingerprinter& fingerprint) {
  if (const auto av1 = read_av1_mp4_navigation(source, ordinal)) return sample_table_navigation(source_uuid, *av1);
  const auto h264 = read_h264_mp4_navigation(source, ordinal);
  if (h264 && h264_table_agrees_with_decode(source, ordinal, *h264, fingerprint))
    return sample_table_navigation(source_uuid, *h264);
  return std::nullopt;
}

// The frame count of a packet-order pts index, when it is a complete decimal in 1 ... 10^8.
std::optional<std::uint64_t> packet_index_frame_count(std::string_view index) {
  if (!text_contains(index, "\"index_method\":\"packet-presentation-order\"")) return std::nullopt;
  constexpr std::string_view key = "\"frame_count\":";
  const std::size_t at = index.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + key.size();
  const std::size_t end = index.find(',', start);
  if (end == std::string_view::npos) return std::nullopt;
  std::uint64_t count = 0;
  const auto result = std::from_chars(index.data() + start, index.data() + end, count);
  if (result.ec != std::errc() || result.ptr != index.data() + end || start == end) return std::nullopt;
  if (count < 1 || count > 100000000) return std::nullopt;
  return count;
}

struct SampleDecision {
  std::string selection;
  bool hardware = false;
  std::string keys;
};

// Four timed decodes of the first 120 frames (software, hardware, hardware,
// software); hardware wins only when software took at least 1.1 times as long.
SampleDecision decide_decoder(const std::filesystem::path& source, std::uint64_t ordinal,
                              const SourceFingerprinter& fingerprint) {
  constexpr std::string_view frames_key = "\"frames\":[";
  double software_seconds = 0;
  double hardware_seconds = 0;
  bool timing_unavailable = false;
  std::string first_frames;
  SampleDecision decision;
  for (const bool hardware : {false, true, true, false}) {
    const std::string sample = build_video_frame_index_impl(source, ordinal, hardware, 120, {}, fingerprint);
    if (const auto timing = index_sample_timing(sample))
      (hardware ? hardware_seconds : software_seconds) += timing->second;
    else
      timing_unavailable = true;
    const std::size_t frames_at = sample.find(frames_key);
    if (text_contains(sample, "\"error\"") || frames_at == std::string::npos) {
      decision.selection = "software-sample-mismatch";
      break;
    }
    const std::string_view frames = std::string_view(sample).substr(frames_at);
    if (first_frames.empty()) {
      first_frames = std::string(frames);
    } else if (frames != first_frames) {
      decision.selection = "software-sample-mismatch";
      break;
    }
    if (hardware && !text_contains(sample, "\"hardware_active\":true")) {
      decision.selection = "software-device-unavailable";
      break;
    }
  }
  if (decision.selection.empty()) {
    if (timing_unavailable) {
      decision.selection = "software-sample-timing-unavailable";
    } else if (hardware_seconds <= 0 || software_seconds < 1.1 * hardware_seconds) {
      decision.selection = "software-sample-faster";
    } else {
      decision.selection = "hardware-sample-selected";
      decision.hardware = true;
    }
  }
  decision.keys = navigation_sample_diagnostics(software_seconds, hardware_seconds,
                                                decision.selection != "software-sample-mismatch");
  return decision;
}

}  // namespace

std::optional<std::filesystem::path> navigation_cache_path(const std::string& source_uuid, std::uint64_t ordinal,
                                                           const char* suffix) {
  const auto folder = index_cache_folder();
  if (!folder) return std::nullopt;
  return *folder / (source_uuid + "-video-" + std::to_string(ordinal) + suffix);
}

std::string navigation_sample_diagnostics(double software_seconds, double hardware_seconds, bool metadata_match) {
  std::string out = ",\"sample_software_seconds\":";
  out += core::json_number(software_seconds);
  out += ",\"sample_hardware_seconds\":";
  out += core::json_number(hardware_seconds);
  out += ",\"sample_timing\":\"after-warmup\",\"sample_metadata_match\":";
  core::append_json_bool(out, metadata_match);
  return out;
}

std::string build_fast_video_navigation(const std::filesystem::path& source, std::uint64_t ordinal,
                                        const SourceFingerprinter& fingerprint) {
  AVRational time_base{0, 0};
  AVRational frame_rate{0, 1};
  bool av1 = false;
  {
    const ffmpeg::FormatInputHandle input = ffmpeg::open_input(source);
    if (!input || avformat_find_stream_info(input.get(), nullptr) < 0) return navigation_error(unverified_timing);
    const AVStream* stream = video_stream_with_ordinal(input.get(), ordinal);
    if (stream == nullptr || stream->time_base.num <= 0 || stream->time_base.den <= 0 ||
        !packet_frame_mapping_supported(input.get(), stream))
      return navigation_error(unverified_timing);
    time_base = stream->time_base;
    if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0)
      frame_rate = stream->avg_frame_rate;
    else if (stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0)
      frame_rate = stream->r_frame_rate;
    av1 = stream->codecpar->codec_id == AV_CODEC_ID_AV1;
  }
  const std::string index = load_or_build_video_frame_pts_index(source, ordinal, false, fingerprint);
  const auto count = packet_index_frame_count(index);
  if (!count) return navigation_error(unverified_timing);
  const auto frames = frame_pts_range_from_index(index, 0, *count, false);
  if (!frames) return navigation_error(unverified_timing);

  std::string out = "{\"schema\":\"worker-navigation-v1\",\"source_uuid\":\"";
  out += fingerprint(source).source_uuid;
  out += "\",\"time_base_num\":";
  core::append_json_integer(out, time_base.num);
  out += ",\"time_base_den\":";
  core::append_json_integer(out, time_base.den);
  out += ",\"frame_rate_num\":";
  core::append_json_integer(out, frame_rate.num);
  out += ",\"frame_rate_den\":";
  core::append_json_integer(out, frame_rate.den);
  out += ",\"frame_count\":";
  core::append_json_unsigned(out, frames->pts.size());
  out += ",\"keyframes\":[0],\"frame_pts\":";
  append_list(out, frames->pts);
  if (av1) out += ",\"av1_packet_proof\":1";
  out += ",\"timing_source\":\"packet-verified-pts\"}";
  return out;
}

std::string load_or_build_video_navigation(const std::filesystem::path& source, bool allow_hardware,
                                           std::uint64_t ordinal, const FrameIndexProgress& progress,
                                           const SourceFingerprinter& fingerprint) {
  if (hardware_decode_disabled_by_environment()) allow_hardware = false;
  const std::string source_uuid = fingerprint(source).source_uuid;
  const auto cache = navigation_cache_path(
      source_uuid, ordinal, allow_hardware ? "-navigation-auto-v1.json" : "-navigation-software-v1.json");

  const std::string cached = read_cache(source, cache, navigation_cache_schema, fingerprint);
  if ((text_contains(cached, "\"navigation_revision\":5") || text_contains(cached, "\"navigation_revision\":6")) &&
      text_contains(cached, "\"schema\":\"worker-navigation-v1\"") && !text_contains(cached, "\"error\"") &&
      packet_proof_cache_compatible(cached))
    return cached;

  // Stamps a built text, checks that the source did not change, and caches it.
  const auto finish = [&](std::string text, std::string_view selection, std::string_view sample_keys) {
    if (fingerprint(source).source_uuid != source_uuid) return navigation_error("source changed during indexing");
    if (text.empty() || text.back() != '}') return navigation_error(unverified_timing);
    text.pop_back();
    text += ",\"navigation_revision\":6,\"index_selection\":\"";
    text += selection;
    text += '"';
    text += sample_keys;
    text += '}';
    // A failed write only costs the next call a rebuild.
    if (cache) write_index_cache_envelope_atomic(source, *cache, navigation_cache_schema, text, fingerprint);
    return text;
  };

  const std::string decoded_cache =
      read_cache(source, navigation_cache_path(source_uuid, ordinal, ".json"), frame_index_cache_schema, fingerprint);
  if (text_contains(decoded_cache, "\"indexer_revision\":5")) {
    std::string projection = navigation_projection_from_decoded_index(decoded_cache, false);
    if (!projection.empty() && !text_contains(projection, "\"error\""))
      return finish(std::move(projection), "existing-software-index", {});
  }

  if (auto table = mp4_sample_table_navigation(source, ordinal, source_uuid, fingerprint))
    return finish(std::move(*table), "mp4-sample-table", {});

  std::string fast = build_fast_video_navigation(source, ordinal, fingerprint);
  if (!text_contains(fast, "\"error\"")) return finish(std::move(fast), "verified-packet-timing", {});

  std::string selection = "software-preference";
  std::string sample_keys;
  bool hardware = false;
  if (allow_hardware) {
    SampleDecision decision = decide_decoder(source, ordinal, fingerprint);
    selection = std::move(decision.selection);
    sample_keys = std::move(decision.keys);
    hardware = decision.hardware;
  }

  std::string index;
  if (progress)
    index = build_video_frame_index_impl(source, ordinal, hardware, 0, progress, fingerprint);
  else if (hardware)
    index = build_video_frame_index(source, ordinal, true, fingerprint);
  else
    index = load_or_build_video_frame_index(source, ordinal, {}, fingerprint);

  std::string projection = navigation_projection_from_decoded_index(index, false);
  if (text_contains(projection, "\"error\"")) return projection;
  if (hardware && !text_contains(projection, "\"hardware_active\":true")) selection = "software-full-pass-fallback";
  return finish(std::move(projection), selection, sample_keys);
}

}  // namespace veltrane::media
