/*
 * Answers questions about frame times and damaged frames from existing caches, and checks an MP4
 * sample table against the stream before export. The lookups start from the source's fingerprint
 * and try navigation records in a fixed order; a record that fails a test sends them on to the
 * next, and the damage lookup ends with the decoded frame index. The export check goes from sample
 * table to container to frame timestamps, fingerprinting the source again along the way so that
 * its findings belong to one unchanged file. An empty result means no answer from a lookup, but no
 * objection from the check.
 */
#include "media/index/navigation_export.h"

#include <exception>
#include <functional>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_pts_index.h"
#include "media/index/frame_pts_range.h"
#include "media/index/index_cache.h"
#include "media/index/navigation_record.h"
#include "media/index/mp4_sample_table.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::index {
namespace {

// The order is a preference: both lookups below return the first record that passes their tests,
// so software navigation wins over auto when both would do.
constexpr IndexCacheKind navigation_kinds[] = {IndexCacheKind::navigation_software, IndexCacheKind::navigation_auto};

// The navigation record of a current cache file of that kind. Never creates or writes anything.
std::optional<NavigationRecord> cached_navigation(IndexCacheKind kind, std::uint64_t ordinal,
                                                  const SourceFingerprint& identity) {
  const auto file = index_cache_path(kind, identity.source_uuid, ordinal);
  if (!file) return std::nullopt;
  return read_navigation_record(load_index_cache(kind, *file, identity));
}

// A navigation record projected from a decoded index: its stream and corrupt list.
std::optional<CachedVideoDamage> damage_from_navigation(const NavigationRecord& record, std::uint64_t expected) {
  // An absent corrupt list means the damage is unknown, so it gives no result. A present but empty
  // list gives a result with no corrupt frames.
  if (!record.video_stream || *record.video_stream < 0 || !record.corrupt_frames) return std::nullopt;
  CachedVideoDamage damage{static_cast<std::uint64_t>(*record.video_stream), {}};
  for (const std::uint64_t frame : *record.corrupt_frames) {
    // One bad entry refuses the whole list, since callers are promised strictly increasing display
    // frames. With 100 expected frames, 3, 7, 7 fails at the second 7 and 3, 100 fails because the
    // last valid frame is 99.
    if (frame >= expected || (!damage.corrupt_frames.empty() && frame <= damage.corrupt_frames.back()))
      return std::nullopt;
    damage.corrupt_frames.push_back(frame);
  }
  return damage;
}

// A decoded frame index: the frames whose records say "decode_corrupt":true.
std::optional<CachedVideoDamage> damage_from_decoded_index(const DecodedFrameIndex& index) {
  if (!index.header.video_stream || *index.header.video_stream < 0) return std::nullopt;
  CachedVideoDamage damage{static_cast<std::uint64_t>(*index.header.video_stream), {}};
  DecodedFrameRecord record;
  for (std::uint64_t i = 0; i < index.frames.size(); ++i) {
    index.frames.read(i, record);
    // The loop position is stored as the frame number below, so it has to equal the record's own
    // display frame. A record without the flag refuses the index, as its frame would otherwise
    // pass for undamaged.
    if (record.display_frame != i || !record.has_decode_corrupt) return std::nullopt;
    if (record.decode_corrupt) damage.corrupt_frames.push_back(i);
  }
  return damage;
}

}  // namespace

std::optional<IndexedFramePtsRange> cached_navigation_frame_pts_range(const std::filesystem::path& source,
                                                                      std::uint64_t first_frame,
                                                                      std::uint64_t end_frame, std::uint64_t ordinal,
                                                                      std::int32_t time_base_num,
                                                                      std::int32_t time_base_den,
                                                                      const SourceFingerprinter& fingerprint) {
  const auto identity = try_fingerprint(fingerprint, source);
  if (!identity) return std::nullopt;  // no source, no cache that could describe it
  for (const IndexCacheKind kind : navigation_kinds) {
    const auto record = cached_navigation(kind, ordinal, *identity);
    // Sample-table navigation is never real per-frame timing.
    if (!record || record->navigation_only || record->timing_source == "av1-mp4-sample-table") continue;
    // Numerator and denominator are compared as written, without reducing: 2/2000 does not match
    // 1/1000. An absent member equals no number, so such a record is skipped too.
    if (record->time_base_num != time_base_num || record->time_base_den != time_base_den) continue;
    // A record that cannot supply the range does not end the search; the next kind may still do
    // so.
    if (auto range = frame_pts_range(record->frame_pts, first_frame, end_frame)) return range;
  }
  return std::nullopt;
}

namespace {

// The damage the caches of the source with `identity` record, the decoded
// index taken from `decoded` when no navigation cache describes the frames.
std::optional<CachedVideoDamage> cached_damage(
    const SourceFingerprint& identity, std::uint64_t expected_frame_count, std::uint64_t ordinal,
    const std::function<std::shared_ptr<const DecodedFrameIndex>()>& decoded) {
  for (const IndexCacheKind kind : navigation_kinds) {
    const auto record = cached_navigation(kind, ordinal, identity);
    // The frame count ties the record to the caller's timeline: corrupt frames are plain
    // positions, which would point at other pictures in a timeline of another length.
    if (!record || record->source_uuid != identity.source_uuid || record->frame_pts.size() != expected_frame_count)
      continue;
    if (auto damage = damage_from_navigation(*record, expected_frame_count)) return damage;
  }
  // Asked for only after both navigation kinds have failed, so that callers do not pay for loading
  // the decoded index when a navigation record suffices.
  const auto index = decoded();
  // An index marked as a sample is refused even if its frame count happens to match.
  if (!index || index->header.sample || index->header.source_uuid != identity.source_uuid ||
      index->frames.size() != expected_frame_count)
    return std::nullopt;
  return damage_from_decoded_index(*index);
}

}  // namespace

std::optional<CachedVideoDamage> cached_video_damage(const std::filesystem::path& source,
                                                     std::uint64_t expected_frame_count, std::uint64_t ordinal,
                                                     const SourceFingerprinter& fingerprint) {
  const auto identity = try_fingerprint(fingerprint, source);
  if (!identity) return std::nullopt;
  // The index is moved into a shared pointer so that this overload and the session one can hand
  // cached_damage the same type; null stands for no cached index. The captured references are safe
  // because the call ends before this function returns.
  return cached_damage(*identity, expected_frame_count, ordinal, [&]() -> std::shared_ptr<const DecodedFrameIndex> {
    auto index = cached_decoded_frame_index(*identity, ordinal);
    return index ? std::make_shared<const DecodedFrameIndex>(std::move(*index)) : nullptr;
  });
}

std::optional<CachedVideoDamage> cached_video_damage(const SourceSession& session, std::uint64_t expected_frame_count,
                                                     std::uint64_t ordinal) {
  if (!session.fingerprint) return std::nullopt;
  return cached_damage(*session.fingerprint, expected_frame_count, ordinal,
                       [&] { return session_cached_decoded_index(session, ordinal); });
}

// Runs the cheap checks first and loads or builds a frame index only when a sample table exists
// and the container agrees with it. Each return with text stops at the first objection found.
std::optional<std::string> validate_navigation_for_export(const std::filesystem::path& source, std::uint64_t ordinal,
                                                          const SourceFingerprinter& fingerprint) {
  try {
    const SourceFingerprint identity = fingerprint(source);
    bool read_failure = false;
    // Passing the file held by the fingerprint, when there is one, lets the table be read from
    // that open file instead of opening the path again.
    const std::optional<Av1Mp4Navigation> table = read_mp4_sample_table_navigation(source, ordinal, &read_failure,
                                                                                                   identity.file.get());
    // Tested before the table itself, because a failed read also leaves the table empty and would
    // otherwise look like a source that has none.
    if (read_failure)
      return "Could not read the video source timing tables reliably. Check the network connection and retry the "
             "export.";
    // This comes before the empty-table return, so a refusal caused by a file changing during the
    // read is not taken for a source without a table.
    if (fingerprint(source).source_uuid != identity.source_uuid)
      return "The source changed while its video timing tables were being read. Reopen it before exporting.";
    if (!table) return std::nullopt;

    {
      // The inner scope releases this input before the index work below opens or reads anything
      // for itself.
      ffmpeg::FormatInputHandle input;
      if (ffmpeg::open_local_input_with_streams(input, source) < 0)
        return "Could not verify the video source timeline before export.";
      const AVStream* stream = ffmpeg::video_stream_with_ordinal(input.get(), ordinal);
      const AVCodecID codec = table->h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_AV1;
      // Timestamps can be compared as integers only in the same unit: 512 is 40 ms at 1/12800 but
      // 20 ms at 1/25600. Codec and stream are checked here as well, so that both sides describe
      // the same kind of track.
      if (stream == nullptr || stream->codecpar->codec_id != codec ||
          stream->time_base.num != static_cast<int>(table->time_base_num) ||
          stream->time_base.den != static_cast<int>(table->time_base_den))
        return "The video container and decoder disagree on the timeline time base. Repair the source before "
               "exporting.";
    }

    const std::uint64_t count = table->frame_pts.size();
    std::optional<IndexedFramePtsRange> decoded;
    // The two codecs take their timestamps from different indexes, but both end as a range over
    // the table's full frame count.
    if (table->h264) {
      const DecodedIndexBuild index = load_or_build_decoded_frame_index(source, ordinal, identity);
      if (index.index) decoded = decoded_frame_pts(*index.index, count, false);
    } else {
      const FramePtsBuild index = load_or_build_frame_pts_payload(source, ordinal, true, identity);
      if (index.payload) decoded = frame_pts_range(index.payload->pts, 0, count);
    }
    // Any difference counts, even one tick in one frame. An index that could not be obtained
    // leaves the range empty and stops the export here too.
    if (!decoded || decoded->frame_count != count || decoded->pts != table->frame_pts)
      return "The video does not match its MP4 frame timing table. Export stopped to protect your cut positions. "
             "Repair the source, reopen it and check the cuts before exporting.";
    // Building an index can take long, so the source is identified once more before the match is
    // accepted.
    if (fingerprint(source).source_uuid != identity.source_uuid)
      return "The source changed while its video timeline was being verified. Reopen it before exporting.";
    return std::nullopt;
  } catch (const std::exception&) {
    // A standard exception from any step, the first fingerprint included, becomes a message and so
    // blocks the export rather than letting it pass unchecked.
    return "Could not verify the video source timeline before export. Check that the source is still accessible.";
  }
}

}  // namespace veltrane::media::index
