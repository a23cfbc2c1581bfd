#include "media/staging/broadcast_edit_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <set>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "core/json_text.h"
#include "core/paths.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_index_queries.h"
#include "media/index/frame_pts_index.h"
#include "media/staging/broadcast_packet_audit.h"
#include "platform/files.h"

namespace veltrane::media::staging {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr AVRational kNinetyKilohertz{1, 90000};

BroadcastDeliveryReport failure(std::string_view message) {
  BroadcastDeliveryReport report;
  report.error = message;
  return report;
}

// Only regular files reach FFmpeg: a FIFO without writer would block it for ever.
bool open_with_streams(ffmpeg::FormatInputHandle& input, const std::string& path) {
  return core::is_regular_file_path(path) && ffmpeg::open_local_input(input, path) >= 0 &&
         avformat_find_stream_info(input.get(), nullptr) >= 0;
}

// What a path holds, asked without following links.
enum class PathState { missing, empty_file, other, unknown };

PathState path_state(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? PathState::missing : PathState::unknown;
  return S_ISREG(info.st_mode) && info.st_size == 0 ? PathState::empty_file : PathState::other;
}

std::optional<platform::FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return platform::FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), 0};
}

// Removes `path` while it still names the file `identity` recorded.
void remove_if_same(const std::string& path, const std::optional<platform::FileIdentity>& identity) {
  const std::optional<platform::FileIdentity> now = identity_of(path);
  if (identity && now && now->device == identity->device && now->inode == identity->inode) ::unlink(path.c_str());
}

// The files one delivery made, removed on every way out.
struct DeliveryFiles {
  std::string staging;
  std::optional<platform::FileIdentity> staging_identity;  // set: staging_created
  std::string delivery;
  std::optional<platform::FileIdentity> delivery_identity;  // set: delivery_created
  bool keep_delivery = false;
  ~DeliveryFiles() {
    remove_if_same(staging, staging_identity);
    if (!keep_delivery) remove_if_same(delivery, delivery_identity);
  }
};

}  // namespace

BroadcastEditInput::BroadcastEditInput(const std::string& source_path, const std::string&,
                                       const std::vector<std::uint64_t>& selection, bool output_is_mpegts)
    : source(source_path), media_streams(selection) {
  ffmpeg::FormatInputHandle input;
  // A source that cannot be read passes through: the export reports it.
  if (open_with_streams(input, source)) sort_streams(*input, selection, output_is_mpegts);
}

BroadcastEditInput::BroadcastEditInput(const std::string& source_path, const std::string&,
                                       const std::vector<std::uint64_t>& selection, bool output_is_mpegts,
                                       const AVFormatContext* probed)
    : source(source_path), media_streams(selection) {
  if (probed != nullptr) sort_streams(*probed, selection, output_is_mpegts);
}

void BroadcastEditInput::sort_streams(const AVFormatContext& input, const std::vector<std::uint64_t>& selection,
                                      bool output_is_mpegts) {
  std::vector<std::uint64_t> media;
  const std::uint64_t count = input.nb_streams;
  std::set<std::uint64_t> selected;
  source_streams = count;
  for (const std::uint64_t index : selection) {
    if (index >= count) {
      error = "Invalid selected broadcast stream";
      if (!missing_stream) missing_stream = index;
    } else {
      selected.insert(index);
    }
  }
  for (std::uint64_t index = 0; index < count; ++index) {
    if (!selection.empty() && selected.count(index) == 0) continue;
    if (input.streams[index]->codecpar->codec_id == AV_CODEC_ID_DVB_TELETEXT) {
      teletext_streams.push_back(index);
    } else {
      media.push_back(index);
    }
  }
  if (teletext_streams.empty()) return;
  if (!output_is_mpegts) {
    error = "Selected DVB teletext requires .ts output; deselect teletext for other containers";
    return;
  }
  if (media.empty()) {
    error = "Teletext-only editing requires a retained video or audio stream";
    return;
  }
  media_streams = std::move(media);
}

BroadcastDeliveryReport BroadcastEditInput::deliver(const std::string& rendered, const std::string& delivery,
                                        std::uint64_t frame_count,
                                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& retained,
                                        const BroadcastMultiplexer& multiplex) const {
  // 1. The delivery path is new or the caller's empty reservation; the
  // teletext staging file is reserved here, so no entry of anyone else's is
  // ever written or removed.
  DeliveryFiles files;
  files.staging = delivery + ".teletext.ts";
  files.delivery = delivery;
  const PathState delivery_state = path_state(delivery);
  constexpr const char* kPathsTaken = "Broadcast delivery requires new staging paths; existing files were preserved";
  if (delivery_state != PathState::missing && delivery_state != PathState::empty_file) return failure(kPathsTaken);
  if (path_state(files.staging) != PathState::missing ||
      platform::reserve_new_file(files.staging, 0600) != platform::NewFile::created) {
    return failure(kPathsTaken);
  }
  files.staging_identity = identity_of(files.staging);
  if (!files.staging_identity) return failure(kPathsTaken);

  // 2., 3. Both inputs and their video timelines. The source is held from
  // before its first read here: cut short or replaced meanwhile, its teletext
  // would pass as a shorter one.
  const copy::SourceGuard held_source{std::filesystem::path(source)};
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FormatInputHandle input;
  ffmpeg::FormatInputHandle output;
  if (!packet || !open_with_streams(input, source) || !open_with_streams(output, rendered)) {
    return failure("Broadcast edit source open failed");
  }
  const int source_video = ffmpeg::best_video_stream(input.get());
  const int rendered_video = ffmpeg::best_video_stream(output.get());
  if (source_video < 0 || rendered_video < 0) return failure("Broadcast edit needs a video timeline");
  const std::uint64_t source_ordinal = ffmpeg::video_stream_ordinal(input.get(), source_video);
  const std::uint64_t rendered_ordinal = ffmpeg::video_stream_ordinal(output.get(), rendered_video);
  AVStream* source_stream = input->streams[source_video];
  const AVRational source_base = source_stream->time_base;
  const AVRational rendered_base = output->streams[rendered_video]->time_base;

  // The rendered file's timestamp index (a demux pass over the whole file
  // when it is not cached) is made on a second thread while the source's
  // side of the cut lookups is worked out here; its exception reaches the
  // first rendered lookup.
  std::future<index::FramePtsBuild> rendered_build;
  if (!retained.empty()) {
    rendered_build = std::async(std::launch::async, [&rendered, rendered_ordinal] {
      return index::load_or_build_frame_pts_payload(rendered, rendered_ordinal, true,
                                                    index::default_source_fingerprinter()(rendered));
    });
  }

  // 4. The rendered output's first timed video packet, in file order.
  std::optional<std::int64_t> rendered_origin;
  while (!rendered_origin && ffmpeg::read_packet(output.get(), packet.get()) >= 0) {
    if (packet->stream_index == rendered_video && packet->pts != AV_NOPTS_VALUE) {
      rendered_origin = av_rescale_q(packet->pts, rendered_base, kMicroseconds);
    }
    av_packet_unref(packet.get());
  }
  if (!rendered_origin) return failure("Rendered broadcast timeline has no timestamp");

  // 5. Each kept range in source and rendered time. The source's decoded
  // index is read from its cache once for every lookup. The rendered file
  // is the export's own: its timestamps come from the presentation-timestamp
  // index, one demux pass where packets stand for pictures (the decoded index
  // where they do not), not from decoding every rendered picture; it too is
  // built or read once for every lookup.
  std::optional<index::DecodedIndexBuild> source_index;
  const auto source_pts = [&](std::uint64_t frame) -> std::optional<std::int64_t> {
    if (!source_index) {
      // Keyed by the guard's fingerprint: one observation of the source for the check and the cache.
      const std::optional<index::SourceFingerprint>& fingerprint = held_source.session().fingerprint;
      if (!fingerprint) return std::nullopt;
      source_index = index::load_or_build_decoded_frame_index(source, source_ordinal, *fingerprint);
    }
    if (!source_index->index) return std::nullopt;
    return index::frame_pts_from_decoded_index(*source_index->index, frame);
  };
  std::optional<index::FramePtsBuild> rendered_index;
  const auto rendered_pts = [&](std::uint64_t frame) -> std::optional<std::int64_t> {
    if (!rendered_index) rendered_index = rendered_build.get();
    if (!rendered_index->payload) return std::nullopt;
    const std::optional<index::IndexedFramePtsRange> range =
        index::frame_pts_range(rendered_index->payload->pts, frame, frame + 1);
    if (!range || range->pts.size() != 1) return std::nullopt;
    return range->pts.front();
  };
  std::vector<RetainedInterval> intervals;
  std::uint64_t rendered_frame = 0;
  for (const auto& [first, end] : retained) {
    if (!(first < end && end <= frame_count)) return failure("Invalid retained broadcast interval");
    const std::optional<std::int64_t> start = source_pts(first);
    std::optional<std::int64_t> stop;
    if (end < frame_count) {
      stop = source_pts(end);
    } else if (const auto last = source_pts(frame_count - 1)) {
      // The last frame ends one frame duration after it starts.
      const AVRational rate = av_guess_frame_rate(input.get(), source_stream, nullptr);
      if (rate.num > 0 && rate.den > 0) stop = *last + av_rescale_q(1, av_inv_q(rate), source_base);
    }
    if (!start || !stop || *start >= *stop) return failure("Exact broadcast cut timestamps unavailable");
    const std::optional<std::int64_t> rendered_start = rendered_pts(rendered_frame);
    if (!rendered_start) return failure("Exact rendered broadcast cut timestamps unavailable");
    intervals.push_back({av_rescale_q(*start, source_base, kMicroseconds), av_rescale_q(*stop, source_base, kMicroseconds),
                         av_rescale_q(*rendered_start, rendered_base, kMicroseconds)});
    rendered_frame += end - first;
  }

  // 6.-8. The teletext staging muxer, writing the reserved file in place.
  ffmpeg::MuxedOutput staging;
  if (staging.create(files.staging, "mpegts") < 0 || staging.context() == nullptr) {
    return failure("Teletext staging context failed");
  }
  AVFormatContext* muxer = staging.context();
  muxer->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  std::vector<int> staging_stream(input->nb_streams, -1);
  for (const std::uint64_t index : teletext_streams) {
    AVStream* copy = avformat_new_stream(muxer, nullptr);
    if (copy == nullptr || ffmpeg::copy_stream_parameters(copy, input->streams[index]) < 0) {
      return failure("Teletext stream copy failed");
    }
    copy->codecpar->codec_tag = 0;
    copy->time_base = kNinetyKilohertz;
    copy->disposition = input->streams[index]->disposition;
    ffmpeg::copy_metadata_without_statistics(&copy->metadata, input->streams[index]->metadata);
    staging_stream[index] = copy->index;
  }
  std::vector<BroadcastPacketAudit> written(teletext_streams.size());
  std::vector<BroadcastPacketAudit> read_back(teletext_streams.size());
  if (staging.open_reserved_file(files.staging) < 0) return failure("Teletext staging open failed");
  AVDictionary* header_options = nullptr;
  av_dict_set(&header_options, "mpegts_copyts", "1", 0);
  const int header = avformat_write_header(muxer, &header_options);
  av_dict_free(&header_options);
  if (header < 0) return failure("Teletext staging header failed");

  // 9. One pass over the source; read_packet reads on where a damaged
  // recording makes the demuxer answer EAGAIN.
  const std::size_t known_streams = staging_stream.size();
  // Only the teletext is read: the demuxer then skips the other streams'
  // payloads (and their parsers) instead of assembling packets to drop.
  for (std::size_t index = 0; index < known_streams; ++index) {
    if (staging_stream[index] < 0) input->streams[index]->discard = AVDISCARD_ALL;
  }
  int status = 0;
  while ((status = ffmpeg::read_packet(input.get(), packet.get())) >= 0) {
    const int index = packet->stream_index;
    const int target = index >= 0 && static_cast<std::size_t>(index) < known_streams ? staging_stream[index] : -1;
    if (target < 0) {
      av_packet_unref(packet.get());
      continue;
    }
    // FFmpeg's transport-stream demuxer hands out the teletext read before
    // the first PCR without timestamps (it does not trust them): such a
    // packet has no place in any range and is left out like one outside them.
    const std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (time == AV_NOPTS_VALUE) {
      av_packet_unref(packet.get());
      continue;
    }
    const std::int64_t t = av_rescale_q(time, input->streams[index]->time_base, kMicroseconds);
    const RetainedInterval* interval = nullptr;
    for (const RetainedInterval& candidate : intervals) {
      if (candidate.source_start <= t && t < candidate.source_end) {
        interval = &candidate;
        break;
      }
    }
    if (interval == nullptr) {
      av_packet_unref(packet.get());
      continue;
    }
    const AVRational target_base = muxer->streams[target]->time_base;
    const std::int64_t moved = av_rescale_q(t - interval->source_start + interval->rendered_start, kMicroseconds,
                                            target_base);
    packet->pts = moved;
    packet->dts = moved;
    packet->stream_index = target;
    packet->duration = 0;
    packet->pos = -1;
    // Staging streams follow teletext_streams, so the stream is its audit's position.
    written[static_cast<std::size_t>(target)].add(packet.get(), target_base);
    if (av_interleaved_write_frame(muxer, packet.get()) < 0) return failure("Teletext retained packet write failed");
  }
  if (status != AVERROR_EOF || (input->pb != nullptr && input->pb->error < 0 && input->pb->error != AVERROR_EOF)) {
    return failure("Teletext source read failed");
  }
  if (!held_source.unchanged()) return failure(held_source.change_reason());

  // 10., 11.
  if (av_write_trailer(muxer) < 0 || staging.close_file() < 0) return failure("Teletext staging flush failed");
  for (const BroadcastPacketAudit& audit : written) {
    if (audit.packets == 0) {
      return failure("No teletext packets in retained scenes; deselect the empty teletext stream");
    }
  }
  staging.discard();
  input.reset();

  // 12. The multiplexer leaves the delivery path as it was unless it passed.
  core::StepOutcome multiplexed = multiplex({rendered, files.staging}, delivery);
  if (!multiplexed.passed()) {
    BroadcastDeliveryReport report;
    report.multiplex = std::move(multiplexed);
    return report;
  }

  // 13.-15. Read the delivery back.
  files.delivery_identity = identity_of(delivery);
  output.reset();
  ffmpeg::FormatInputHandle result;
  if (!open_with_streams(result, delivery)) return failure("Broadcast delivery readback failed");
  const std::size_t delivered_streams = result->nb_streams;
  std::vector<int> audit_of_delivered(delivered_streams, -1);
  std::size_t found = 0;
  for (std::size_t i = 0; i < delivered_streams && found < teletext_streams.size(); ++i) {
    if (result->streams[i]->codecpar->codec_id == AV_CODEC_ID_DVB_TELETEXT) {
      audit_of_delivered[i] = static_cast<int>(found++);
    }
  }
  if (found < teletext_streams.size()) return failure("Broadcast delivery lost a teletext stream");
  const int delivered_video = ffmpeg::best_video_stream(result.get());
  // The read needs the teletext and the video's first timed packet; every
  // other stream, and the video once that packet is found, the demuxer skips.
  for (std::size_t i = 0; i < delivered_streams; ++i) {
    if (audit_of_delivered[i] < 0 && static_cast<int>(i) != delivered_video) {
      result->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  std::optional<std::int64_t> video_shift;
  while ((status = ffmpeg::read_packet(result.get(), packet.get())) >= 0) {
    const int index = packet->stream_index;
    if (index < 0 || static_cast<std::size_t>(index) >= delivered_streams) {  // announced while reading
      av_packet_unref(packet.get());
      continue;
    }
    const AVRational base = result->streams[index]->time_base;
    if (index == delivered_video && !video_shift && packet->pts != AV_NOPTS_VALUE) {
      video_shift = av_rescale_q(packet->pts, base, kNinetyKilohertz) -
                    av_rescale_q(*rendered_origin, kMicroseconds, kNinetyKilohertz);
      if (audit_of_delivered[static_cast<std::size_t>(index)] < 0) result->streams[index]->discard = AVDISCARD_ALL;
    }
    if (audit_of_delivered[static_cast<std::size_t>(index)] >= 0) {
      read_back[static_cast<std::size_t>(audit_of_delivered[index])].add(packet.get(), base);
    }
    av_packet_unref(packet.get());
  }
  if (status != AVERROR_EOF || !video_shift) return failure("Broadcast delivery readback incomplete");

  // 16. Every teletext stream moved by exactly what the video moved.
  std::optional<std::uint64_t> shift = static_cast<std::uint64_t>(*video_shift);
  for (std::size_t i = 0; i < teletext_streams.size(); ++i) {
    if (!compare_broadcast_audits(written[i], read_back[i], shift)) {
      return failure("Teletext payload or retained timing changed");
    }
  }
  files.keep_delivery = true;
  BroadcastDeliveryReport report;
  report.passed = true;
  report.teletext_streams = teletext_streams.size();
  return report;
}

}  // namespace veltrane::media::staging
