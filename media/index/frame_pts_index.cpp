#include "media/index/frame_pts_index.h"

#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/index/av1_packet_proof.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_index_queries.h"
#include "media/index/index_cache_envelope.h"
#include "media/index/index_text.h"
#include "media/index/video_frame_index.h"
#include "media/index/video_stream_ordinal.h"

namespace veltrane::media {
namespace {

constexpr std::string_view cache_schema = "video-frame-pts-cache-v2";
constexpr std::string_view mapping_refused = "packetization requires decoded frame mapping";

std::string error_object(std::string_view text) { return index_error_report("video-frame-pts-index-v2", text); }

// The input with its stream information, or empty.
ffmpeg::FormatInputHandle open_with_stream_info(const std::filesystem::path& source) {
  ffmpeg::FormatInputHandle input = ffmpeg::open_input(source);
  if (!input || avformat_find_stream_info(input.get(), nullptr) < 0) return {};
  return input;
}

std::string packet_payload(std::string_view source_uuid, int stream_index, bool av1,
                           const std::vector<PacketPresentationTimestamp>& sorted) {
  std::string out;
  out.reserve(256 + sorted.size() * 12);
  out += "{\"schema\":\"video-frame-pts-index-v2\",\"indexer_revision\":6,\"source_uuid\":\"";
  out += source_uuid;
  out += "\",\"video_stream\":";
  core::append_json_integer(out, stream_index);
  if (av1) out += ",\"av1_packet_proof\":1";
  out += ",\"index_method\":\"packet-presentation-order\",\"frame_count\":";
  core::append_json_integer(out, static_cast<std::int64_t>(sorted.size()));
  out += ",\"last_duration\":";
  core::append_json_integer(out, sorted.back().duration);
  out += ",\"pts\":[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ',';
    core::append_json_integer(out, sorted[i].pts);
  }
  out += "]}";
  return out;
}

// The decoded form from the decoded frame index; empty when that index cannot
// give a strictly increasing timeline.
std::string decoded_payload(const std::filesystem::path& source, std::uint64_t ordinal, std::string_view source_uuid,
                            const SourceFingerprinter& fingerprint) {
  const std::string index = load_or_build_video_frame_index(source, ordinal, {}, fingerprint);
  if (index.find("\"error\"") != std::string::npos) return {};
  const std::size_t frames = index.find("\"frames\":[");
  if (frames == std::string::npos) return {};
  std::string pts;
  std::uint64_t count = 0;
  std::int64_t previous = 0;
  constexpr std::string_view key = "\"pts\":";
  for (std::size_t at = index.find(key, frames); at != std::string::npos; at = index.find(key, at)) {
    at += key.size();
    const std::size_t comma = index.find(',', at);
    if (comma == std::string::npos) return {};
    const auto value = core::parse_signed<std::int64_t>(std::string_view(index).substr(at, comma - at));
    if (!value || *value == AV_NOPTS_VALUE || (count > 0 && *value <= previous)) return {};
    if (count > 0) pts += ',';
    core::append_json_integer(pts, *value);
    previous = *value;
    ++count;
  }
  if (count == 0) return {};
  std::string out;
  out.reserve(pts.size() + 256);
  out += "{\"schema\":\"video-frame-pts-index-v2\",\"indexer_revision\":6,\"source_uuid\":\"";
  out += source_uuid;
  out += "\",\"index_method\":\"decoded-presentation-order\",\"frame_count\":";
  core::append_json_integer(out, static_cast<std::int64_t>(count));
  out += ",\"pts\":[";
  out += pts;
  out += "]}";
  return out;
}

}  // namespace

bool packet_frame_mapping_supported(const AVFormatContext* input, const AVStream* stream) {
  if (input == nullptr || stream == nullptr || input->iformat == nullptr || input->iformat->name == nullptr) {
    return false;
  }
  const std::string_view container = input->iformat->name;
  const bool matroska = container == "matroska,webm";
  const bool mp4 = container == "mov,mp4,m4a,3gp,3g2,mj2";
  if (!matroska && !mp4) return false;
  const AVCodecParameters* parameters = stream->codecpar;
  const AVFieldOrder order = parameters->field_order;
  const bool progressive = order == AV_FIELD_PROGRESSIVE;
  const bool progressive_or_undeclared = progressive || order == AV_FIELD_UNKNOWN;
  switch (parameters->codec_id) {
    case AV_CODEC_ID_AV1:
      return mp4 && av1_packet_proof_available() && progressive_or_undeclared;
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
      return progressive;
    case AV_CODEC_ID_HEVC:
      return progressive_or_undeclared;
    default:
      return false;
  }
}

std::string build_video_frame_pts_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                        const SourceFingerprinter& fingerprint) {
  ffmpeg::FormatInputHandle input = open_with_stream_info(source);
  if (!input) return error_object("input open failed");
  if (!container_packet_extents_available(source, input.get())) {
    return error_object("indexed media bytes are unavailable");
  }
  AVStream* stream = video_stream_with_ordinal(input.get(), ordinal);
  if (stream == nullptr) return error_object("video stream not found");
  if (!packet_frame_mapping_supported(input.get(), stream)) return error_object(mapping_refused);
  const bool av1 = stream->codecpar->codec_id == AV_CODEC_ID_AV1;
  std::optional<Av1PacketProofPass> proof;
  if (av1) proof.emplace(*stream);

  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return error_object("allocation failed");
  std::vector<PacketPresentationTimestamp> packets;
  bool dts_seen = false;
  std::int64_t previous_dts = 0;
  int status = 0;
  while ((status = av_read_frame(input.get(), packet.get())) >= 0) {
    const AVPacket& read = *packet;
    if (read.stream_index != stream->index) {
      av_packet_unref(packet.get());
      continue;
    }
    if (proof && !proof->prove(read)) return error_object(mapping_refused);
    if ((read.flags & (AV_PKT_FLAG_CORRUPT | AV_PKT_FLAG_DISCARD)) != 0 || read.pts == AV_NOPTS_VALUE) {
      return error_object("video packet timestamp is unavailable");
    }
    if (read.dts != AV_NOPTS_VALUE) {
      if (dts_seen && read.dts <= previous_dts) return error_object("video decode timestamps are not globally increasing");
      dts_seen = true;
      previous_dts = read.dts;
    } else if (dts_seen) {
      return error_object("video packet timestamp is unavailable");
    }
    packets.push_back({read.pts, packets.size(), read.duration});
    av_packet_unref(packet.get());
  }
  if (status != AVERROR_EOF || (input->pb != nullptr && input->pb->error != 0)) {
    return error_object("packet read failed");
  }
  if (packets.empty() || !dts_seen) return error_object("video decode timestamps are unavailable");
  const std::int64_t depth = stream->codecpar->video_delay;
  if (depth < 0) return error_object("video reorder depth is unavailable");
  const std::string failure = verify_packet_presentation_order(packets, depth);
  if (!failure.empty()) return error_object(failure);
  const int stream_index = stream->index;
  input.reset();
  return packet_payload(fingerprint(source).source_uuid, stream_index, av1, packets);
}

std::string load_or_build_video_frame_pts_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                                bool decoded_fallback, const SourceFingerprinter& fingerprint) {
  const SourceFingerprint identity = fingerprint(source);
  std::optional<std::filesystem::path> cache;
  if (const auto folder = index_cache_folder()) {
    cache = *folder / (identity.source_uuid + "-video-" + std::to_string(ordinal) + "-pts-v2.json");
    const std::string text = read_text(*cache);
    if (validate_index_cache_envelope(source, text, cache_schema, fingerprint).status == IndexCacheStatus::valid) {
      std::string payload = index_payload_from_cache(text);
      if (payload.find("\"schema\":\"video-frame-pts-index-v2\"") != std::string::npos &&
          payload.find("\"indexer_revision\":6") != std::string::npos && packet_proof_cache_compatible(payload)) {
        return payload;
      }
    }
  }
  const auto store = [&](const std::string& payload) {
    // A failed write only costs the next call a rebuild.
    if (cache) write_index_cache_envelope_atomic(source, *cache, cache_schema, payload, fingerprint);
  };
  std::string built = build_video_frame_pts_index(source, ordinal, fingerprint);
  if (built.find("\"error\"") == std::string::npos) {
    store(built);
    return built;
  }
  if (!decoded_fallback || built.find(mapping_refused) == std::string::npos) return built;
  std::string decoded = decoded_payload(source, ordinal, identity.source_uuid, fingerprint);
  if (decoded.empty()) return built;
  store(decoded);
  return decoded;
}

std::optional<IndexedFramePtsRange> indexed_frame_pts_range(const std::filesystem::path& source,
                                                            std::uint64_t first_frame, std::uint64_t end_frame,
                                                            std::uint64_t ordinal,
                                                            const SourceFingerprinter& fingerprint) {
  const std::string index = load_or_build_video_frame_pts_index(source, ordinal, true, fingerprint);
  return frame_pts_range_from_index(index, first_frame, end_frame, false);
}

bool video_has_verified_constant_frame_timing(const std::filesystem::path& source, std::uint64_t ordinal,
                                              const SourceFingerprinter& fingerprint) {
  Rational64 rate;
  Rational64 time_base;
  std::int64_t start_time = 0;
  {
    ffmpeg::FormatInputHandle input = open_with_stream_info(source);
    if (!input) return false;
    const AVStream* stream = video_stream_with_ordinal(input.get(), ordinal);
    if (stream == nullptr) return false;
    const AVRational real = stream->r_frame_rate;
    const AVRational average = stream->avg_frame_rate;
    if (real.num <= 0 || real.den <= 0 || average.num <= 0 || average.den <= 0) return false;
    if (static_cast<std::int64_t>(real.num) * average.den != static_cast<std::int64_t>(average.num) * real.den) {
      return false;
    }
    if (stream->time_base.num <= 0 || stream->time_base.den <= 0 || stream->start_time == AV_NOPTS_VALUE) return false;
    if (!packet_frame_mapping_supported(input.get(), stream)) return false;
    rate = {average.num, average.den};
    time_base = {stream->time_base.num, stream->time_base.den};
    start_time = stream->start_time;
  }
  const std::string index = load_or_build_video_frame_pts_index(source, ordinal, true, fingerprint);
  const std::size_t count_at = index.find("\"frame_count\":");
  if (count_at == std::string::npos) return false;
  const std::size_t count_begin = count_at + 14;
  const std::size_t count_end = index.find(',', count_begin);
  if (count_end == std::string::npos) return false;
  const auto frame_count =
      core::parse_unsigned<std::uint64_t>(std::string_view(index).substr(count_begin, count_end - count_begin));
  if (!frame_count || *frame_count < 1 || *frame_count > 100000000) return false;
  const auto frames = frame_pts_range_from_index(index, 0, *frame_count, false);
  if (!frames) return false;
  // The decoded form has no last duration and so never proves a grid.
  const std::size_t last_at = index.find("\"last_duration\":");
  if (last_at == std::string::npos) return false;
  const std::size_t last_begin = last_at + 16;
  const std::size_t last_end = index.find(',', last_begin);
  if (last_end == std::string::npos) return false;
  const auto last_duration =
      core::parse_signed<std::int64_t>(std::string_view(index).substr(last_begin, last_end - last_begin));
  if (!last_duration) return false;
  return frame_pts_on_constant_grid(frames->pts, start_time, rate, time_base, *last_duration);
}

std::optional<IndexedFramePtsRange> decoded_projection_frame_pts(const std::string& decoded_index,
                                                                 std::uint64_t end_frame, bool accept_sample) {
  std::string projection = navigation_projection_from_decoded_index(decoded_index, accept_sample);
  if (projection.empty() || projection.find("\"error\"") != std::string::npos) return std::nullopt;
  projection.insert(projection.size() - 1, ",\"navigation_revision\":6");
  return frame_pts_range_from_index(projection, 0, end_frame, true);
}

}  // namespace veltrane::media
