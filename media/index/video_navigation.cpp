#include "media/index/video_navigation.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_index_queries.h"
#include "media/index/frame_pts_index.h"
#include "media/index/frame_pts_range.h"
#include "media/index/index_cache.h"
#include "media/index/index_text.h"
#include "media/index/mp4_sample_table.h"
#include "media/index/video_packet_replay.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::index {
namespace {

constexpr std::string_view unverified_timing = "unverified frame timing requires a detailed index";

std::string navigation_error(std::string_view message) { return index_error_report("worker-navigation-v1", message); }

NavigationRecord sample_table_navigation(const std::string& source_uuid, const Av1Mp4Navigation& table) {
  NavigationRecord out;
  out.source_uuid = source_uuid;
  out.time_base_num = table.time_base_num;
  out.time_base_den = table.time_base_den;
  out.navigation_only = true;
  out.timing_source = table.h264 ? "h264-mp4-sample-table" : "av1-mp4-sample-table";
  out.metadata_bytes_read = table.metadata_bytes_read;
  out.keyframes = {0};
  out.frame_pts = table.frame_pts;
  return out;
}

// One read of the MP4 sample tables, standing only when a short decode shows
// the same first timestamps: the table alone cannot prove the decoder's timeline.
std::optional<NavigationRecord> mp4_sample_table_navigation(const std::filesystem::path& source, std::uint64_t ordinal,
                                                            const SourceFingerprint& identity) {
  const auto table = read_mp4_sample_table_navigation(source, ordinal, nullptr, identity.file.get());
  if (!table || !frame_pts_agree_with_decode(source, ordinal, table->frame_pts, identity)) return std::nullopt;
  return sample_table_navigation(identity.source_uuid, *table);
}

struct SampleDecision {
  std::string selection;
  bool hardware = false;
  NavigationSampleDiagnostics diagnostics;
  // The last software sample, which a software whole-stream build goes on from.
  std::unique_ptr<ResumableSoftwareSample> software;
};

// Four timed decodes of the first 120 frames (software, hardware, hardware,
// software); hardware wins only when software took at least 1.1 times as long.
// With `replay`, all four read the packets from memory, so that reading the
// source weighs on none of them.
SampleDecision decide_decoder(const std::filesystem::path& source, std::uint64_t ordinal,
                              const SourceFingerprint& identity, VideoPacketReplay* replay) {
  // Past its last sampled picture a decoder reads a few dozen packets more
  // (reordering, frame threads).
  if (replay != nullptr) replay->read_ahead(120 + 64);
  double software_seconds = 0;
  double hardware_seconds = 0;
  bool timing_unavailable = false;
  std::optional<DecodedFrameList> first_frames;
  SampleDecision decision;
  for (const bool hardware : {false, true, true, false}) {
    DecodedIndexBuild hardware_sample;
    if (hardware) {
      hardware_sample = build_decoded_frame_index(source, ordinal, true, 120, {}, identity, replay);
    } else {
      decision.software.reset();  // one paused decoder at a time
      decision.software = std::make_unique<ResumableSoftwareSample>(source, ordinal, 120, identity, replay);
    }
    const DecodedIndexBuild& sample = hardware ? hardware_sample : decision.software->sample();
    if (!sample.index) {
      timing_unavailable = true;
      decision.selection = "software-sample-mismatch";
      break;
    }
    if (const auto timing = index_sample_timing(sample.index->header))
      (hardware ? hardware_seconds : software_seconds) += timing->second;
    else
      timing_unavailable = true;
    if (!first_frames) {
      first_frames = sample.index->frames;
    } else if (sample.index->frames != *first_frames) {
      decision.selection = "software-sample-mismatch";
      break;
    }
    if (hardware && !sample.index->header.hardware_active.value_or(false)) {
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
  decision.diagnostics = {software_seconds, hardware_seconds, decision.selection != "software-sample-mismatch"};
  return decision;
}

// The packet form, from one open of the source. An input refused before any
// packet was read goes to `unread`, for the decodes that follow to read.
std::optional<NavigationRecord> fast_navigation(const std::filesystem::path& source, std::uint64_t ordinal,
                                                const SourceFingerprint& identity,
                                                std::optional<VideoPacketReplay>* unread = nullptr) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, source) < 0) return std::nullopt;
  const AVStream* stream = ffmpeg::video_stream_with_ordinal(input.get(), ordinal);
  if (stream == nullptr || stream->time_base.num <= 0 || stream->time_base.den <= 0 ||
      !packet_frame_mapping_supported(input.get(), stream)) {
    if (unread != nullptr && stream != nullptr) unread->emplace(std::move(input), stream->index);
    return std::nullopt;
  }
  NavigationRecord out;
  out.source_uuid = identity.source_uuid;
  out.time_base_num = stream->time_base.num;
  out.time_base_den = stream->time_base.den;
  AVRational frame_rate{0, 1};
  if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0)
    frame_rate = stream->avg_frame_rate;
  else if (stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0)
    frame_rate = stream->r_frame_rate;
  out.frame_rate_num = frame_rate.num;
  out.frame_rate_den = frame_rate.den;
  if (stream->codecpar->codec_id == AV_CODEC_ID_AV1) out.av1_packet_proof = 1;
  out.timing_source = "packet-verified-pts";
  out.keyframes = {0};

  const FramePtsBuild index = load_or_build_frame_pts_payload(source, ordinal, false, identity, std::move(input), stream);
  if (!index.payload || index.payload->decoded || index.payload->pts.empty() ||
      index.payload->pts.size() > 100000000)
    return std::nullopt;
  out.frame_pts = index.payload->pts;
  return out;
}

}  // namespace

std::string navigation_sample_diagnostics(double software_seconds, double hardware_seconds, bool metadata_match) {
  return to_json_fragment(NavigationSampleDiagnostics{software_seconds, hardware_seconds, metadata_match});
}

std::string build_fast_video_navigation(const std::filesystem::path& source, std::uint64_t ordinal,
                                        const SourceFingerprint& identity) {
  const auto navigation = fast_navigation(source, ordinal, identity);
  return navigation ? to_json(*navigation) : navigation_error(unverified_timing);
}

std::string build_fast_video_navigation(const std::filesystem::path& source, std::uint64_t ordinal,
                                        const SourceFingerprinter& fingerprint) {
  const auto identity = try_fingerprint(fingerprint, source);
  if (!identity) return navigation_error(unverified_timing);
  return build_fast_video_navigation(source, ordinal, *identity);
}

std::string load_or_build_video_navigation(const std::filesystem::path& source, bool allow_hardware,
                                           std::uint64_t ordinal, const FrameIndexProgress& progress,
                                           const SourceFingerprinter& fingerprint) {
  if (ffmpeg::hardware_decode_disabled_by_environment()) allow_hardware = false;
  const SourceFingerprint identity = fingerprint(source);
  const IndexCacheKind kind = allow_hardware ? IndexCacheKind::navigation_auto : IndexCacheKind::navigation_software;
  const auto cache = index_cache_path(kind, identity.source_uuid, ordinal);
  if (cache) {
    std::string cached = load_index_cache(kind, *cache, identity);
    if (!cached.empty()) return cached;
  }

  // Stamps a built record, checks that the source did not change, and caches it.
  const auto finish = [&](NavigationRecord record, std::string_view selection,
                          const std::optional<NavigationSampleDiagnostics>& sample) {
    // The file held since the fingerprint, and the one the name names now: a
    // source cut short, grown (a recording still being written) or replaced
    // while it was read gives no navigation, whichever way it was built.
    if (!source_still_as_observed(identity) || fingerprint(source).source_uuid != identity.source_uuid)
      return source_changed_index_report("worker-navigation-v1", identity);
    record.navigation_revision = 6;
    record.index_selection = std::string(selection);
    record.sample = sample;
    std::string text = to_json(record);
    // A failed write only costs the next call a rebuild.
    if (cache) store_index_cache(kind, *cache, identity, text);
    return text;
  };

  if (const auto index = cached_decoded_frame_index(identity, ordinal)) {
    if (auto projection = navigation_projection(*index, false))
      return finish(std::move(*projection), "existing-software-index", std::nullopt);
  }

  if (auto table = mp4_sample_table_navigation(source, ordinal, identity))
    return finish(std::move(*table), "mp4-sample-table", std::nullopt);

  std::optional<VideoPacketReplay> demuxed;
  if (auto fast = fast_navigation(source, ordinal, identity, &demuxed))
    return finish(std::move(*fast), "verified-packet-timing", std::nullopt);
  VideoPacketReplay* const replay = demuxed ? &*demuxed : nullptr;

  std::string selection = "software-preference";
  std::optional<NavigationSampleDiagnostics> sample;
  bool hardware = false;
  std::unique_ptr<ResumableSoftwareSample> software_sample;
  if (allow_hardware) {
    SampleDecision decision = decide_decoder(source, ordinal, identity, replay);
    selection = std::move(decision.selection);
    sample = decision.diagnostics;
    hardware = decision.hardware;
    if (!hardware) software_sample = std::move(decision.software);
  }

  // A software build goes on from the last software sample: its pictures are
  // not decoded twice.
  std::optional<DecodedIndexBuild> continued;
  if (software_sample && progress) continued = software_sample->finish(progress);
  const DecodedIndexBuild index =
      continued    ? std::move(*continued)
      : progress || hardware
          ? build_decoded_frame_index(source, ordinal, hardware, 0, progress, identity, replay)
          : load_or_build_decoded_frame_index(source, ordinal, identity, replay, software_sample.get());
  if (!index.index) return index.error;
  auto projection = navigation_projection(*index.index, false);
  if (!projection) return std::string(invalid_decoded_index_projection);
  if (hardware && !projection->hardware_active.value_or(false)) selection = "software-full-pass-fallback";
  return finish(std::move(*projection), selection, sample);
}

}  // namespace veltrane::media::index
