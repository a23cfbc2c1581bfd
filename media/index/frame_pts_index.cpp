/*
 * Builds and caches the presentation timestamps of a video stream, from its packets where
 * possible, so that only the first pictures need decoding. The packet pass checks container and
 * codec, decodes a short sample, reads every packet through the same replay, has the presentation
 * order verified, and compares the start of the result with the sample. If packets cannot stand
 * for pictures, the build is flagged, and callers that allow it get the timestamps from the full
 * decoded index. The remaining functions answer range and constant-rate questions from the
 * finished timestamps.
 */
#include "media/index/frame_pts_index.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/index/av1_packet_proof.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_index_queries.h"
#include "media/index/frame_pts_payload.h"
#include "media/index/index_cache.h"
#include "media/index/index_text.h"
#include "media/index/video_frame_index.h"
#include "media/index/video_packet_replay.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::index {
namespace {

constexpr IndexCacheKind kind = IndexCacheKind::frame_pts_index;
// Shared by three refusals: an unsupported container or codec, an AV1 packet that fails its proof,
// and a sample that disagrees with the packets.
constexpr std::string_view mapping_refused = "packetization requires decoded frame mapping";

std::string error_object(std::string_view text) { return index_error_report("video-frame-pts-index-v2", text); }

FramePtsBuild failed(std::string_view text) { return FramePtsBuild{std::nullopt, error_object(text)}; }

// A refusal of the packet order: the decoded form may stand in.
FramePtsBuild order_refused(std::string_view text) {
  // The flag is what lets build_and_store replace this error with the decoded form; an error from
  // failed() alone is final.
  FramePtsBuild build = failed(text);
  build.needs_decoded_order = true;
  return build;
}

// The input with its stream information, or empty.
ffmpeg::FormatInputHandle open_with_stream_info(const std::filesystem::path& source) {
  ffmpeg::FormatInputHandle input;
  ffmpeg::open_local_input_with_streams(input, source);
  // Failure shows in the handle: callers treat an empty one as a failed open.
  return input;
}

// The decoded form from the decoded frame index; empty when that index cannot
// give a strictly increasing timeline.
std::optional<FramePtsPayload> decoded_payload(const std::filesystem::path& source, std::uint64_t ordinal,
                                               const SourceFingerprint& identity) {
  // This can decode the whole stream when no decoded index is cached, and it leaves that index in
  // its own cache file.
  const DecodedIndexBuild index = load_or_build_decoded_frame_index(source, ordinal, identity);
  if (!index.index || index.index->frames.empty()) return std::nullopt;
  // `last_duration` and `video_stream` stay unset here, unlike in the packet pass.
  FramePtsPayload payload;
  payload.source_uuid = identity.source_uuid;
  payload.decoded = true;
  payload.pts.reserve(index.index->frames.size());
  for (const DecodedFrameRecord& record : index.index->frames) payload.pts.push_back(record.pts);
  if (!valid_timeline(payload.pts)) return std::nullopt;
  return payload;
}

// True when the first timestamps of `sample`, a decode of the first pictures
// (up to short_decode_frames), are exactly the first ones of `pts`.
bool sample_agrees(const DecodedIndexBuild& sample, std::span<const std::int64_t> pts) {
  // A stream shorter than the sample limit is compared over all its timestamps. An empty list
  // proves nothing and is refused.
  const std::uint64_t count = std::min<std::uint64_t>(pts.size(), short_decode_frames);
  if (count == 0 || !sample.index) return false;
  // The index may be marked as a sample, which the projection behind this call refuses unless told
  // to accept it.
  const auto decoded = decoded_frame_pts(*sample.index, count, true);
  // The size is compared first because std::equal takes its length from the decoded list alone; a
  // sample with fewer pictures than expected is a disagreement.
  return decoded && decoded->pts.size() == count && std::equal(decoded->pts.begin(), decoded->pts.end(), pts.begin());
}

// The packet pass over an input opened with its stream information, nothing read yet.
FramePtsBuild packet_pass(const std::filesystem::path& source, std::uint64_t ordinal, ffmpeg::FormatInputHandle input,
                          const AVStream* stream, const SourceFingerprint& identity) {
  // This costs no packet reads, so unsupported input is turned away before the sample decode.
  if (!packet_frame_mapping_supported(input.get(), stream)) return order_refused(mapping_refused);
  const bool av1 = stream->codecpar->codec_id == AV_CODEC_ID_AV1;
  std::optional<Av1PacketProofPass> proof;
  if (av1) proof.emplace(*stream);

  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return failed("allocation failed");
  // Pictures the decoder never outputs (leading pictures of a stream cut at an
  // open random-access point) still have packets: only a decode shows them.
  // The decode reads the first packets of this one demux, kept for the pass to
  // read again, and is judged once the pass has its timestamps.
  VideoPacketReplay replay(std::move(input), stream->index);
  const DecodedIndexBuild sample = build_decoded_frame_check(source, ordinal, short_decode_frames, identity, &replay);
  // Without going back, the pass would begin after the packets the decode has taken and miss the
  // first timestamps.
  if (!replay.restart(false)) return failed("allocation failed");
  std::vector<PacketPresentationTimestamp> packets;
  bool dts_seen = false;
  std::int64_t previous_dts = 0;
  int status = 0;
  // `status` outlives the loop because its last value tells the end of the file from a read error.
  while ((status = replay.read(packet.get())) >= 0) {
    const AVPacket& read = *packet;
    // One packet that fails the proof rejects the whole pass, but as an order refusal, so the
    // decoded form can still be used.
    if (proof && !proof->prove(read)) return order_refused(mapping_refused);
    // A discard packet is decoded but not shown, so counting it would add a picture that never
    // appears. These cases are plain failures and do not lead to the decoded form.
    if ((read.flags & (AV_PKT_FLAG_CORRUPT | AV_PKT_FLAG_DISCARD)) != 0 || read.pts == AV_NOPTS_VALUE) {
      return failed("video packet timestamp is unavailable");
    }
    // Packets before the first decode timestamp may lack one; after it each packet needs one,
    // strictly greater than the last. So none, 0, 1, 2 passes, while 0, 1, 1 and 0, none both
    // fail.
    if (read.dts != AV_NOPTS_VALUE) {
      if (dts_seen && read.dts <= previous_dts) return failed("video decode timestamps are not globally increasing");
      dts_seen = true;
      previous_dts = read.dts;
    } else if (dts_seen) {
      return failed("video packet timestamp is unavailable");
    }
    // `packets.size()` is taken before the insertion and so records the decode position:
    // timestamps 0, 3, 1, 2 get positions 0, 1, 2, 3.
    packets.push_back({read.pts, packets.size(), read.duration});
    av_packet_unref(packet.get());
  }
  const AVIOContext* io = replay.input()->pb;
  // The end of the file is not enough by itself, since the I/O layer may hold an error that the
  // demuxer reported as an end. Ignoring it would store a shortened list as complete.
  if (status != AVERROR_EOF || (io != nullptr && io->error != 0)) return failed("packet read failed");
  if (packets.empty() || !dts_seen) return failed("video decode timestamps are unavailable");
  const std::int64_t depth = stream->codecpar->video_delay;
  if (depth < 0) return failed("video reorder depth is unavailable");
  AVRational rate = stream->r_frame_rate;
  // The average rate stands in when the stream gives no usable real frame rate.
  if (rate.num <= 0 || rate.den <= 0) rate = stream->avg_frame_rate;
  const std::string failure = verify_packet_presentation_order(
      packets, depth, {rate.num, rate.den}, {stream->time_base.num, stream->time_base.den});
  // An empty text means success. Irregular timing alone is sent on to the decoded form, because a
  // decode can still place those pictures; other failures are final.
  if (failure == irregular_presentation_timing) return order_refused(failure);
  if (!failure.empty()) return failed(failure);

  FramePtsPayload payload;
  payload.source_uuid = identity.source_uuid;
  payload.video_stream = stream->index;
  if (av1) payload.av1_packet_proof = 1;
  // This relies on the verification having put the packets in presentation order. For packets read
  // as 0, 3, 1, 2 the last one shown is 3, not the last one read.
  payload.last_duration = packets.back().duration;
  payload.pts.reserve(packets.size());
  for (const PacketPresentationTimestamp& sorted : packets) payload.pts.push_back(sorted.pts);
  // The sample can be judged only now, because it lists pictures as they are shown while the
  // packets arrived in decode order.
  if (!sample_agrees(sample, payload.pts)) return order_refused(mapping_refused);
  return FramePtsBuild{std::move(payload), {}};
}

FramePtsBuild build_packet_payload(const std::filesystem::path& source, std::uint64_t ordinal,
                                   const SourceFingerprint& identity) {
  ffmpeg::FormatInputHandle input = open_with_stream_info(source);
  if (!input) return failed("input open failed");
  const AVStream* stream = ffmpeg::video_stream_with_ordinal(input.get(), ordinal);
  if (stream == nullptr) return failed("video stream not found");
  return packet_pass(source, ordinal, std::move(input), stream, identity);
}

// The packet pass (over `input` when given, else over a fresh open), else with
// `decoded_fallback` the decoded form; what it builds is stored in `file`.
FramePtsBuild build_and_store(const std::filesystem::path& source, std::uint64_t ordinal, bool decoded_fallback,
                              const SourceFingerprint& identity, const std::optional<std::filesystem::path>& file,
                              ffmpeg::FormatInputHandle input, const AVStream* stream) {
  // A given `input` must be the one that owns `stream`. With an empty handle the source is opened
  // here and `stream` is not looked at.
  FramePtsBuild built = input ? packet_pass(source, ordinal, std::move(input), stream, identity)
                              : build_packet_payload(source, ordinal, identity);
  // The decoded frame index places every picture by its decode, whatever the
  // cadence; the edits of a recording read it anyway.
  if (!built.payload && decoded_fallback && built.needs_decoded_order) {
    // If the decoded form cannot be made either, the error of the packet pass is kept.
    if (auto decoded = decoded_payload(source, ordinal, identity)) built = FramePtsBuild{std::move(decoded), {}};
  }
  // A failed write only costs the next call a rebuild.
  if (built.payload && file) store_index_cache(kind, *file, identity, to_json(*built.payload));
  return built;
}

}  // namespace

std::string FramePtsBuild::text() const { return payload ? to_json(*payload) : error; }

FramePtsBuild load_or_build_frame_pts_payload(const std::filesystem::path& source, std::uint64_t ordinal,
                                              bool decoded_fallback, const SourceFingerprint& identity,
                                              ffmpeg::FormatInputHandle input, const AVStream* stream) {
  const auto file = index_cache_path(kind, identity.source_uuid, ordinal);
  if (file) {
    // Text that does not parse counts as a miss, and a successful build then replaces it.
    // `decoded_fallback` steers only the build: a hit is returned whichever form was stored. On a
    // hit `input` is closed unread.
    if (auto cached = read_frame_pts_payload(load_index_cache(kind, *file, identity)))
      return FramePtsBuild{std::move(cached), {}};
  }
  return build_and_store(source, ordinal, decoded_fallback, identity, file, std::move(input), stream);
}

bool frame_pts_agree_with_decode(const std::filesystem::path& source, std::uint64_t ordinal,
                                 std::span<const std::int64_t> pts, const SourceFingerprint& identity) {
  const std::uint64_t count = std::min<std::uint64_t>(pts.size(), short_decode_frames);
  if (count == 0) return false;
  // No replay is passed, so this decode does not share packets with a pass of the caller's.
  return sample_agrees(build_decoded_frame_check(source, ordinal, count, identity), pts);
}

bool packet_frame_mapping_supported(const AVFormatContext* input, const AVStream* stream) {
  if (input == nullptr || stream == nullptr || input->iformat == nullptr || input->iformat->name == nullptr) {
    return false;
  }
  // libavformat names a demuxer by its whole comma-separated list, so the full string is compared;
  // a demuxer with any other list is refused.
  const std::string_view container = input->iformat->name;
  const bool matroska = container == "matroska,webm";
  const bool mp4 = container == "mov,mp4,m4a,3gp,3g2,mj2";
  if (!matroska && !mp4) return false;
  const AVCodecParameters* parameters = stream->codecpar;
  const AVFieldOrder order = parameters->field_order;
  const bool progressive = order == AV_FIELD_PROGRESSIVE;
  // An undeclared field order is enough for AV1 and HEVC below, but not for H.264 and MPEG video,
  // which must state that they are progressive.
  const bool progressive_or_undeclared = progressive || order == AV_FIELD_UNKNOWN;
  switch (parameters->codec_id) {
    case AV_CODEC_ID_AV1:
      // AV1 is accepted only from the MP4 family and only where the packet proof is available,
      // since packet_pass then checks each packet with it.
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
                                        const SourceFingerprint& identity) {
  // The cache is neither read nor written, and there is no decoded form to fall back on, so an
  // order refusal comes out as error text.
  return build_packet_payload(source, ordinal, identity).text();
}

std::string build_video_frame_pts_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                        const SourceFingerprinter& fingerprint) {
  // A failed fingerprint turns into an error object here, whereas the cached form below calls the
  // fingerprinter directly.
  const auto identity = try_fingerprint(fingerprint, source);
  // A source that cannot be fingerprinted cannot be opened by the demuxer either.
  if (!identity) return error_object("input open failed");
  return build_video_frame_pts_index(source, ordinal, *identity);
}

std::string load_or_build_video_frame_pts_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                                bool decoded_fallback, const SourceFingerprint& identity) {
  const auto file = index_cache_path(kind, identity.source_uuid, ordinal);
  if (file) {
    std::string cached = load_index_cache(kind, *file, identity);
    // An empty text stands for a miss. Any other is handed out as stored, without the parse that
    // load_or_build_frame_pts_payload makes.
    if (!cached.empty()) return cached;
  }
  // The empty handle makes build_and_store open the source itself, so the null stream is never
  // read.
  return build_and_store(source, ordinal, decoded_fallback, identity, file, {}, nullptr).text();
}

std::string load_or_build_video_frame_pts_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                                bool decoded_fallback, const SourceFingerprinter& fingerprint) {
  return load_or_build_video_frame_pts_index(source, ordinal, decoded_fallback, fingerprint(source));
}

std::optional<IndexedFramePtsRange> indexed_frame_pts_range(const std::filesystem::path& source,
                                                            std::uint64_t first_frame, std::uint64_t end_frame,
                                                            std::uint64_t ordinal,
                                                            const SourceFingerprinter& fingerprint) {
  // The decoded form is allowed, so a source whose packets do not map to pictures can still give a
  // range, at the price of a full decode.
  const FramePtsBuild index = load_or_build_frame_pts_payload(source, ordinal, true, fingerprint(source));
  if (!index.payload) return std::nullopt;
  return frame_pts_range(index.payload->pts, first_frame, end_frame);
}

bool video_has_verified_constant_frame_timing(const std::filesystem::path& source, std::uint64_t ordinal,
                                              const SourceFingerprinter& fingerprint) {
  ffmpeg::FormatInputHandle input = open_with_stream_info(source);
  if (!input) return false;
  const AVStream* stream = ffmpeg::video_stream_with_ordinal(input.get(), ordinal);
  if (stream == nullptr) return false;
  const AVRational real = stream->r_frame_rate;
  const AVRational average = stream->avg_frame_rate;
  if (real.num <= 0 || real.den <= 0 || average.num <= 0 || average.den <= 0) return false;
  // Cross-multiplying compares the two rates exactly, without division: 30000/1001 and 60000/2002
  // both give 60060000. The products are 64-bit because two int factors can overflow an int.
  if (static_cast<std::int64_t>(real.num) * average.den != static_cast<std::int64_t>(average.num) * real.den) {
    return false;
  }
  // The start time is the origin of the grid tested at the end, so a stream without one cannot be
  // proved constant.
  if (stream->time_base.num <= 0 || stream->time_base.den <= 0 || stream->start_time == AV_NOPTS_VALUE) return false;
  // Checking this first matters for cost: the load below allows the decoded form, so on a cache
  // miss an unsupported stream would be decoded in full for an answer that is false anyway.
  if (!packet_frame_mapping_supported(input.get(), stream)) return false;
  // Rate, time base and start time are copied before the load, because `stream` belongs to
  // `input`, which is moved away and may be closed by the time the load returns.
  const Rational64 rate{average.num, average.den};
  const Rational64 time_base{stream->time_base.num, stream->time_base.den};
  const std::int64_t start_time = stream->start_time;
  // The pass, when one is needed, reads the input already open.
  const FramePtsBuild index =
      load_or_build_frame_pts_payload(source, ordinal, true, fingerprint(source), std::move(input), stream);
  // The decoded form has no last duration and so never proves a grid.
  if (!index.payload || !index.payload->last_duration || index.payload->pts.empty() ||
      index.payload->pts.size() > 100000000)
    return false;
  return frame_pts_on_constant_grid(index.payload->pts, start_time, rate, time_base, *index.payload->last_duration);
}

std::optional<IndexedFramePtsRange> decoded_frame_pts(const DecodedFrameIndex& index, std::uint64_t end_frame,
                                                      bool accept_sample) {
  // Going through the projection applies its refusals here too: an index without frames, uuid or
  // time base gives none, as does a sample that was not accepted.
  const auto projection = navigation_projection(index, accept_sample);
  if (!projection) return std::nullopt;
  return frame_pts_range(projection->frame_pts, 0, end_frame);
}

std::optional<IndexedFramePtsRange> decoded_projection_frame_pts(const std::string& decoded_index,
                                                                 std::uint64_t end_frame, bool accept_sample) {
  const auto index = read_decoded_frame_index(decoded_index);
  if (!index) return std::nullopt;
  return decoded_frame_pts(*index, end_frame, accept_sample);
}

}  // namespace veltrane::media::index
