#include "media/index/navigation_export.h"

#include <algorithm>
#include <exception>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_pts_index.h"
#include "media/index/index_cache_envelope.h"
#include "media/index/index_text.h"
#include "media/index/mp4_sample_table.h"
#include "media/index/video_navigation.h"
#include "media/index/video_stream_ordinal.h"

namespace veltrane::media {
namespace {

constexpr std::string_view navigation_cache_schema = "video-navigation-cache-v1";
constexpr std::string_view frame_index_cache_schema = "video-frame-index-cache-v2";
constexpr std::string_view keyframes_key = ",\"keyframes\":[";
constexpr const char* navigation_files[] = {"-navigation-software-v1.json", "-navigation-auto-v1.json"};

// The payload of a valid cache file, or an empty text. Never creates or writes anything.
std::string read_cache(const std::filesystem::path& source, const std::string& source_uuid, std::uint64_t ordinal,
                       const char* suffix, std::string_view schema, const SourceFingerprinter& fingerprint) {
  const auto cache = navigation_cache_path(source_uuid, ordinal, suffix);
  if (!cache) return {};
  const std::string text = read_text(*cache);
  if (text.empty()) return {};
  if (validate_index_cache_envelope(source, text, schema, fingerprint).status != IndexCacheStatus::valid) return {};
  return index_payload_from_cache(text);
}

// The scalar keys before the first list, as a flat object.
std::string header_of(std::string_view payload) {
  const std::size_t at = payload.find(keyframes_key);
  if (at == std::string_view::npos) return {};
  std::string header(payload.substr(0, at));
  header += '}';
  return header;
}

bool header_equals(std::string_view header, std::string_view key, std::string_view expected) {
  const auto value = core::json_field(header, key);
  return value && *value == expected;
}

std::optional<std::uint64_t> complete_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return core::parse_unsigned<std::uint64_t>(text);
}

// A navigation text projected from a decoded index: its stream and corrupt list.
std::optional<CachedVideoDamage> damage_from_navigation(std::string_view payload, std::uint64_t expected) {
  constexpr std::string_view corrupt_key = ",\"corrupt_frames\":[";
  constexpr std::string_view stream_key = ",\"video_stream\":";
  const std::size_t corrupt_at = payload.find(corrupt_key);
  const std::size_t stream_at = payload.find(stream_key);
  if (corrupt_at == std::string_view::npos || stream_at == std::string_view::npos) return std::nullopt;
  const std::size_t stream_start = stream_at + stream_key.size();
  const std::size_t stream_end = payload.find_first_of(",}", stream_start);
  if (stream_end == std::string_view::npos) return std::nullopt;
  const auto stream = complete_unsigned(payload.substr(stream_start, stream_end - stream_start));
  if (!stream) return std::nullopt;

  CachedVideoDamage damage{*stream, {}};
  std::size_t position = corrupt_at + corrupt_key.size();
  if (position < payload.size() && payload[position] == ']') return damage;
  while (true) {
    const std::size_t end = payload.find_first_of(",]", position);
    if (end == std::string_view::npos) return std::nullopt;
    const auto frame = complete_unsigned(payload.substr(position, end - position));
    if (!frame || *frame >= expected || (!damage.corrupt_frames.empty() && *frame <= damage.corrupt_frames.back()))
      return std::nullopt;
    damage.corrupt_frames.push_back(*frame);
    if (payload[end] == ']') return damage;
    position = end + 1;
  }
}

// A decoded frame index: the frames whose records say "decode_corrupt":true.
std::optional<CachedVideoDamage> damage_from_decoded_index(std::string_view payload, std::string_view header,
                                                           std::uint64_t expected) {
  if (!header_equals(header, "indexer_revision", "5")) return std::nullopt;
  const auto stream_text = core::json_field(header, "video_stream");
  const auto stream = stream_text ? complete_unsigned(*stream_text) : std::nullopt;
  if (!stream) return std::nullopt;
  constexpr std::string_view frames_key = "\"frames\":[";
  const std::size_t frames_at = payload.find(frames_key, payload.find(keyframes_key));
  if (frames_at == std::string_view::npos) return std::nullopt;

  CachedVideoDamage damage{*stream, {}};
  std::uint64_t records = 0;
  std::size_t position = frames_at + frames_key.size();
  while (position < payload.size() && payload[position] == '{') {
    const std::size_t close = payload.find('}', position);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view record = payload.substr(position, close + 1 - position);
    const auto display = core::json_field(record, "display_frame");
    if (!display || complete_unsigned(*display) != records) return std::nullopt;
    const auto corrupt = core::json_field(record, "decode_corrupt");
    if (!corrupt || (*corrupt != "true" && *corrupt != "false")) return std::nullopt;
    if (*corrupt == "true") damage.corrupt_frames.push_back(records);
    ++records;
    position = close + 1;
    if (position < payload.size() && payload[position] == ',') ++position;
  }
  if (records != expected || position >= payload.size() || payload[position] != ']') return std::nullopt;
  return damage;
}

}  // namespace

std::optional<IndexedFramePtsRange> cached_navigation_frame_pts_range(const std::filesystem::path& source,
                                                                      std::uint64_t first_frame,
                                                                      std::uint64_t end_frame, std::uint64_t ordinal,
                                                                      std::int32_t time_base_num,
                                                                      std::int32_t time_base_den,
                                                                      const SourceFingerprinter& fingerprint) {
  std::string source_uuid;
  try {
    source_uuid = fingerprint(source).source_uuid;
  } catch (const std::exception&) {
    return std::nullopt;  // no source, no cache that could describe it
  }
  for (const char* suffix : navigation_files) {
    const std::string payload = read_cache(source, source_uuid, ordinal, suffix, navigation_cache_schema, fingerprint);
    // Sample-table navigation is never real per-frame timing.
    if (payload.empty() || text_contains(payload, "\"navigation_only\":true") ||
        text_contains(payload, "\"timing_source\":\"av1-mp4-sample-table\"") || !packet_proof_cache_compatible(payload) ||
        !text_contains(payload, keyframes_key))
      continue;
    const std::string header = header_of(payload);
    if (!header_equals(header, "time_base_num", std::to_string(time_base_num)) ||
        !header_equals(header, "time_base_den", std::to_string(time_base_den)))
      continue;
    if (text_contains(payload, "\"error\"")) continue;
    if (auto range = frame_pts_range_from_index(payload, first_frame, end_frame, true)) return range;
  }
  return std::nullopt;
}

std::optional<CachedVideoDamage> cached_video_damage(const std::filesystem::path& source,
                                                     std::uint64_t expected_frame_count, std::uint64_t ordinal,
                                                     const SourceFingerprinter& fingerprint) {
  std::string source_uuid;
  try {
    source_uuid = fingerprint(source).source_uuid;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  struct File {
    const char* suffix;
    std::string_view schema;
    const char* payload_schema;
  };
  const File files[] = {{navigation_files[0], navigation_cache_schema, "worker-navigation-v1"},
                        {navigation_files[1], navigation_cache_schema, "worker-navigation-v1"},
                        {".json", frame_index_cache_schema, "video-frame-index-v2"}};
  for (const File& file : files) {
    const std::string payload = read_cache(source, source_uuid, ordinal, file.suffix, file.schema, fingerprint);
    if (payload.empty() || text_contains(payload, "\"error\"") || !text_contains(payload, keyframes_key)) continue;
    const std::string header = header_of(payload);
    if (!header_equals(header, "source_uuid", source_uuid) ||
        !header_equals(header, "frame_count", std::to_string(expected_frame_count)) ||
        !header_equals(header, "schema", file.payload_schema))
      continue;
    const bool navigation = file.schema == navigation_cache_schema;
    auto damage = navigation ? damage_from_navigation(payload, expected_frame_count)
                             : damage_from_decoded_index(payload, header, expected_frame_count);
    if (damage) return damage;
  }
  return std::nullopt;
}

std::optional<std::string> validate_navigation_for_export(const std::filesystem::path& source, std::uint64_t ordinal,
                                                          const SourceFingerprinter& fingerprint) {
  try {
    const std::string before = fingerprint(source).source_uuid;
    bool read_failure = false;
    std::optional<Av1Mp4Navigation> table = read_av1_mp4_navigation(source, ordinal, &read_failure);
    if (!table && !read_failure) table = read_h264_mp4_navigation(source, ordinal, &read_failure);
    if (read_failure)
      return "Could not read the video source timing tables reliably. Check the network connection and retry the "
             "export.";
    if (fingerprint(source).source_uuid != before)
      return "The source changed while its video timing tables were being read. Reopen it before exporting.";
    if (!table) return std::nullopt;

    {
      const ffmpeg::FormatInputHandle input = ffmpeg::open_input(source);
      if (!input || avformat_find_stream_info(input.get(), nullptr) < 0)
        return "Could not verify the video source timeline before export.";
      const AVStream* stream = video_stream_with_ordinal(input.get(), ordinal);
      const AVCodecID codec = table->h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_AV1;
      if (stream == nullptr || stream->codecpar->codec_id != codec ||
          stream->time_base.num != static_cast<int>(table->time_base_num) ||
          stream->time_base.den != static_cast<int>(table->time_base_den))
        return "The video container and decoder disagree on the timeline time base. Repair the source before "
               "exporting.";
    }

    const std::uint64_t count = table->frame_pts.size();
    std::optional<IndexedFramePtsRange> decoded;
    if (table->h264) {
      decoded = decoded_projection_frame_pts(load_or_build_video_frame_index(source, ordinal, {}, fingerprint), count,
                                             false);
    } else {
      decoded = frame_pts_range_from_index(load_or_build_video_frame_pts_index(source, ordinal, true, fingerprint), 0,
                                           count, false);
    }
    if (!decoded || decoded->frame_count != count || decoded->pts != table->frame_pts)
      return "The video does not match its MP4 frame timing table. Export stopped to protect your cut positions. "
             "Repair the source, reopen it and check the cuts before exporting.";
    if (fingerprint(source).source_uuid != before)
      return "The source changed while its video timeline was being verified. Reopen it before exporting.";
    return std::nullopt;
  } catch (const std::exception&) {
    return "Could not verify the video source timeline before export. Check that the source is still accessible.";
  }
}

}  // namespace veltrane::media
