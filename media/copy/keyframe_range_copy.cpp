/*
 * Copies a range of video packets, together with the other streams' packets read before the range
 * ends, into a Matroska file without decoding, and audits such a copy by comparing payload digests
 * stream by stream. Copy and audit share RangeReader and the same subtitle normalization, so they
 * agree on which packets belong and which bytes to expect. The copy can record digest chains in a
 * KeyframeRangeExpectation; with a finished record the audit reads only the output, and it falls
 * back to comparing both files when the record does not fit or a chain differs. Results, errors
 * included, are JSON texts.
 */
#include "media/copy/keyframe_range_copy.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/source_identity.h"
#include "core/report_members.h"
#include "media/copy/audit_passes.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/packet_copy.h"
#include "media/copy/source_guard.h"
#include "media/copy/stream_retiming.h"
#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/payload/matroska_payload.h"
#include "platform/files.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::copy {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr const char* kNotKey = "{\"error\":\"first selected video packet is not keyframe-marked\"}";
constexpr const char* kCopyFailed = "{\"error\":\"packet range copy failed\"}";
// Carries the schema and status of a finished audit's report, but none of its counts.
constexpr const char* kAuditOpenFailed =
    "{\"schema\":\"range-validation-report-v1\",\"status\":\"FAILED VALIDATION\","
    "\"reason\":\"input or output open failed\"}";

// Numbers the first video stream's packets in demux order and says which
// source packets the range copy takes.
struct RangeReader {
  int video = -1;
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t counter = 0;
  bool first_is_key = false;

  // Whether `packet` belongs to the copy; counts video packets.
  bool take(const AVPacket& packet) {
    // Other streams pass whatever the counter says, so audio stored ahead of the first selected
    // video packet is copied too.
    if (packet.stream_index != video) return true;
    // The flag stays false when the video has no packet numbered `first`, so a range starting
    // beyond the end is refused as not keyframe-marked.
    if (counter == first) first_is_key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    // With first 100 and end 200, packets 100 to 199 are taken; counting 199 makes the counter
    // 200, and done() stops the reading before any later packet of any stream.
    const bool in_range = counter >= first && counter < end;
    ++counter;
    return in_range;
  }
  // The range end was read: nothing after it is copied.
  bool done() const { return counter >= end; }
};

// The origin of the copy in microseconds: the first written packet's earlier
// timestamp; unset while no written packet had one.
std::optional<std::int64_t> packet_origin_us(const AVPacket& packet, AVRational time_base) {
  std::optional<std::int64_t> origin;
  for (const std::int64_t time : {packet.pts, packet.dts}) {
    if (time == AV_NOPTS_VALUE) continue;
    // In a 1/1000 time base, pts 80 and dts 40 become 80000 and 40000, and the origin is 40000.
    // Microseconds let one origin serve streams with different time bases.
    const std::int64_t us = av_rescale_q(time, time_base, kMicroseconds);
    origin = origin ? std::min(*origin, us) : us;
  }
  return origin;
}

// The pointers are borrowed and must outlive run(). The output header must already be written,
// because the muxer may change the streams' time bases while writing it and write() rescales to
// them.
struct RangeCopy {
  AVFormatContext* input = nullptr;
  AVFormatContext* output = nullptr;
  AVPacket* packet = nullptr;
  RangeReader reader;
  std::vector<int> map;  // output stream per source stream, -1 when left out
  KeyframeRangeExpectation* expected = nullptr;
  PayloadDigester* digester = nullptr;
  std::optional<std::int64_t> origin_us{};
  std::uint64_t copied_video = 0;

  // False when a packet cannot be retimed or written.
  bool run() {
    int status = 0;
    ffmpeg::ContinuousAudioReader source(input);
    // done() is asked before the read, so a range that is reached in full leaves `status`
    // non-negative even if the file ends right there.
    while (!reader.done() && (status = source.read(packet)) >= 0) {
      // take() stands first because it also counts: each video packet read must pass through it,
      // copied or not. A packet that is left out counts as written.
      const bool written = !reader.take(*packet) || !matroska_carries_packet(*packet, input, map) || write();
      av_packet_unref(packet);
      if (!written) return false;
    }
    if (expected != nullptr) {
      // 0 means the range end was reached; a negative value is AVERROR_EOF when the source ran out
      // first, or the read error. The audit tells these apart later.
      expected->source_status = status < 0 ? status : 0;
      expected->first_is_key = reader.first_is_key;
    }
    return true;
  }

  // The payload as the copy writes it, under its output stream, before any retiming.
  void file_expected() {
    // write() has already replaced the index, so this is the output stream. Chains grow on demand,
    // and a stream that carried no packet may have none.
    const auto s = static_cast<std::size_t>(packet->stream_index);
    if (s >= expected->chains.size()) expected->chains.resize(s + 1);
    const std::size_t size = packet->size > 0 ? static_cast<std::size_t>(packet->size) : 0;
    expected->chains[s].add(digester->digest(packet->data, size), *digester);
  }

  bool write() {
    const int s = packet->stream_index;
    const AVStream* source = input->streams[s];
    if (map[s] < 0 || static_cast<unsigned>(map[s]) >= output->nb_streams) return false;  // a stream the header lacks
    const AVStream* target = output->streams[map[s]];
    // This may change the payload, so it has to come before the digest; the full audit normalizes
    // the source packet in the same way before comparing.
    if (!payload::normalize_subtitle_packet_for_matroska(packet, source->codecpar)) return false;
    // From here on the packet names its output stream; the source stream is reachable only through
    // `s` and `source`.
    packet->stream_index = map[s];
    if (expected != nullptr) file_expected();
    // The first written packet with a timestamp sets the origin for all streams, which keeps their
    // offsets to one another. An origin of 2000000 is 2000 ticks in a 1/1000 target base.
    if (!origin_us) origin_us = packet_origin_us(*packet, source->time_base);
    av_packet_rescale_ts(packet, source->time_base, target->time_base);
    if (origin_us) {
      const std::int64_t origin = av_rescale_q(*origin_us, kMicroseconds, target->time_base);
      // av_rescale_q returns the value of AV_NOPTS_VALUE when the result overflows, so this test
      // stops the copy rather than shifting by a meaningless origin.
      if (origin == AV_NOPTS_VALUE || !subtract_timestamp_origin(*packet, origin)) return false;
    }
    // The position was a byte offset in the source file and means nothing in the output; -1 marks
    // it unknown.
    packet->pos = -1;
    payload::compensate_matroska_read_delay(*packet, target);
    // av_write_frame does no interleaving of its own, so packets reach the muxer in source order.
    // It also leaves the packet with the caller, and run() releases it.
    if (av_write_frame(output, packet) < 0) return false;
    if (s == reader.video) ++copied_video;
    return true;
  }
};

// `copied` can be smaller than the range: with first 100, end 200 and a source of 150 video
// packets it is 50, and the copy still succeeds. "validated" is fixed at false because only the
// separate audit can judge the file.
std::string copy_report(std::uint64_t first, std::uint64_t end, std::uint64_t copied) {
  std::string text = "{\"schema\":\"copy-range-report-v1\",\"first_video_packet\":";
  core::append_json_unsigned(text, first);
  text += ",\"end_video_packet\":";
  core::append_json_unsigned(text, end);
  text += ",\"copied_video_packets\":";
  core::append_json_unsigned(text, copied);
  text += ",\"audio_policy\":\"source-packets-interleaved-before-range-end\",\"validated\":false,"
          "\"validation\":\"pending-final-output-audit\"}";
  return text;
}

std::string copy_range(const std::string& source, const std::string& output_path, std::uint64_t first,
                       std::uint64_t end, KeyframeRangeExpectation* expected) {
  // Taken before the source is opened, so that the later questions cover the whole time it is
  // read.
  const SourceGuard guard(source);
  ffmpeg::FormatInputHandle input;
  if (!open_source(source, input)) return "{\"error\":\"input open failed\"}";
  const int video = first_stream_of_type(input.get(), AVMEDIA_TYPE_VIDEO);
  if (video < 0) return "{\"error\":\"video stream not found\"}";
  ffmpeg::MuxedOutput muxed;
  if (muxed.create(output_path, "matroska") < 0 || muxed.context() == nullptr) {
    return "{\"error\":\"output context failed\"}";
  }
  AVFormatContext* output = muxed.context();
  ffmpeg::copy_metadata_without_statistics(&output->metadata, input->metadata);
  std::vector<int> map = matroska_stream_map(input.get(), nullptr);
  // Streams are added in source order, and the index each one gets must equal its number in `map`,
  // since write() finds the output stream by that number.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (map[i] < 0) continue;
    AVStream* stream = add_unchanged_stream(output, input->streams[i]);
    if (stream == nullptr) return "{\"error\":\"stream copy failed\"}";
    // The parameters must change along with the packets that write() normalizes, and before the
    // header records them.
    payload::normalize_subtitle_parameters_for_matroska(stream->codecpar);
  }
  copy_chapters(output, input.get());
  if (muxed.open_file() < 0) return "{\"error\":\"output open failed\"}";
  if (avformat_write_header(output, nullptr) < 0) return "{\"error\":\"header write failed\"}";

  ffmpeg::PacketHandle packet(av_packet_alloc());
  PayloadDigester digester;
  if (!packet || !digester.ready()) return kCopyFailed;
  // Starting from a fresh record keeps the chains of an earlier copy from mixing with this one's.
  if (expected != nullptr) *expected = KeyframeRangeExpectation{first, end, {}, video};
  RangeCopy copy{input.get(), output, packet.get(), RangeReader{video, first, end}, std::move(map), expected,
                 &digester};
  const bool written = copy.run();
  // Asked ahead of the other outcomes, so a source that changed is named as the reason instead of
  // a key or write failure it may have caused.
  if (!guard.unchanged()) return "{\"error\":" + core::json_quote(guard.change_reason()) + "}";
  // This is known only after the reading, but still before the trailer and the publish, so a range
  // with a wrong start is not published.
  if (!copy.reader.first_is_key) return kNotKey;
  // The trailer completes the file and has to precede the close. Buffered data may be written only
  // now, so both steps can still fail.
  if (!written || av_write_trailer(output) < 0 || muxed.close_file() < 0) return kCopyFailed;
  // Asked once more right before the publish: the source may have grown since its last packet was read.
  if (!guard.unchanged()) return "{\"error\":" + core::json_quote(guard.change_reason()) + "}";
  if (muxed.publish(ffmpeg::MuxedOutput::Publish::replace) < 0) return kCopyFailed;
  // Set last, so the audit ignores the record of a copy that failed at any step before.
  if (expected != nullptr) expected->complete = true;
  return copy_report(first, end, copy.copied_video);
}

// Decode order of one audio stream: every time set and not negative, decode
// times never falling.
struct AudioOrder {
  std::int64_t previous_dts = AV_NOPTS_VALUE;
  std::uint64_t packets = 0;
  std::uint64_t violations = 0;
  void add(const AVPacket& packet) {
    ++packets;
    const bool unset = packet.pts == AV_NOPTS_VALUE || packet.dts == AV_NOPTS_VALUE;
    // Equal decode times are allowed; a packet with several faults counts once.
    if (unset || packet.pts < 0 || packet.dts < 0 ||
        (previous_dts != AV_NOPTS_VALUE && packet.dts < previous_dts)) {
      ++violations;
    }
    // The comparison moves on even after a violation: decode times 10, 30, 20, 25 count one, at
    // 20. After an unset time the next packet has nothing to be compared with.
    previous_dts = packet.dts;
  }
};

// Filled by both audits. The expected and actual packet numbers are totals over all compared
// streams, not video alone, although `first` and `end` number video packets.
struct KeyframeRangeVerdict {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t expected_packets = 0;
  std::uint64_t actual_packets = 0;
  std::uint64_t payload_mismatches = 0;
  std::uint64_t audio_packets = 0;
  std::uint64_t timing_violations = 0;
  bool first_is_key = false;
  bool output_has_video = false;
};

std::string keyframe_range_report(const KeyframeRangeVerdict& v, const std::string& output_path) {
  // The packet totals are only reported; a difference between them fails the audit only through
  // payload_mismatches.
  const bool passed = v.payload_mismatches == 0 && v.first_is_key && v.output_has_video && v.timing_violations == 0;
  const std::string output_uuid = core::SourceIdentity::from_file(output_path).source_uuid;
  std::string text = "{\"schema\":\"range-validation-report-v1\",\"status\":\"";
  text += passed ? "PASSED" : "FAILED VALIDATION";
  text += "\",\"output_uuid\":\"" + output_uuid + "\"";
  const std::pair<const char*, std::uint64_t> values[] = {
      {"first_frame", v.first},
      {"end_frame", v.end},
      {"expected_packets", v.expected_packets},
      {"actual_packets", v.actual_packets},
      {"payload_mismatches", v.payload_mismatches},
      {"audio_packets", v.audio_packets},
      {"audio_timing_violations", v.timing_violations},
  };
  for (const auto& [key, value] : values) {
    core::append_unsigned_member(text, key, value);
  }
  text += ",\"first_packet_keyframe\":";
  core::append_json_bool(text, v.first_is_key);
  text += "}";
  return text;
}

}  // namespace

std::string copy_mkv_keyframe_range(const std::string& source, const std::string& output, std::uint64_t first,
                                    std::uint64_t end, KeyframeRangeExpectation* expected) {
  // Cleared before the refusals below, so a record reused from an earlier copy cannot vouch for
  // one that never ran.
  if (expected != nullptr) expected->complete = false;
  if (end <= first) return "{\"error\":\"end video packet must be greater than first video packet\"}";
  // Publishing replaces the file at the output path, which would destroy the source if both were
  // the same.
  if (core::same_file_path(source, output)) return "{\"error\":\"source and output paths must differ\"}";
  if (!platform::is_replaceable_destination(output)) return "{\"error\":\"output is not a regular file\"}";
  return copy_range(source, output, first, end, expected);
}

std::string copy_mkv_keyframe_range(const std::string& source, const std::string& output, std::uint64_t first,
                                    std::uint64_t end) {
  return copy_mkv_keyframe_range(source, output, first, end, nullptr);
}

std::string validate_mkv_keyframe_range(const std::string& source_path, const std::string& output_path,
                                        std::uint64_t first, std::uint64_t end) {
  ffmpeg::FormatInputHandle source;
  ffmpeg::FormatInputHandle output;
  if (end <= first || !open_source(source_path, source) || !open_source(output_path, output)) {
    return kAuditOpenFailed;
  }
  RangeReader reader{first_stream_of_type(source.get(), AVMEDIA_TYPE_VIDEO), first, end};
  const int output_video = last_stream_of_type(output.get(), AVMEDIA_TYPE_VIDEO);
  // Only this stream's timestamps are judged, while payloads are compared for all streams.
  const int output_audio = last_stream_of_type(output.get(), AVMEDIA_TYPE_AUDIO);

  // The copy keeps the streams Matroska stores, in order, and the muxer
  // interleaves them its own way: each stream's packets are compared in their
  // own order, timed text as the text the copy writes.
  const std::vector<int> map = matroska_stream_map(source.get(), nullptr);
  const auto kept = static_cast<std::size_t>(std::count_if(map.begin(), map.end(), [](int o) { return o >= 0; }));
  // The larger number gives a place to streams that only one side has: with three kept and two in
  // the output, the third collects source packets alone.
  const std::size_t streams = std::max<std::size_t>(kept, output->nb_streams);
  PayloadMatcher matcher(streams);
  PayloadDigester digester;
  AudioOrder audio;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  int source_status = 0;
  int output_status = 0;
  // Setting both statuses skips both readings, and as neither is AVERROR_EOF, each adds a timing
  // violation and the report fails.
  if (!packet || !digester.ready()) source_status = output_status = AVERROR(ENOMEM);
  ffmpeg::ContinuousAudioReader source_reader(source.get());
  auto digest = [&] {
    const std::size_t size = packet->size > 0 ? static_cast<std::size_t>(packet->size) : 0;
    return digester.digest(packet->data, size);
  };
  // The source is read as the copy reads it, one expected packet per call.
  auto pull_expected = [&] {
    // Packets outside the copy are passed over until one is taken, the range ends or a read fails.
    while (source_status == 0) {
      if (reader.done()) {
        // Reaching the range end is recorded like the end of the file, so both count as a complete
        // reading below.
        source_status = AVERROR_EOF;
        return;
      }
      if ((source_status = source_reader.read(packet.get())) < 0) return;
      const bool taken = reader.take(*packet) && matroska_carries_packet(*packet, source.get(), map);
      if (taken) {
        const AVCodecParameters* parameters = source->streams[packet->stream_index]->codecpar;
        // A failure here ends the source side through its status, which later counts as a
        // violation.
        if (!payload::normalize_subtitle_packet_for_matroska(packet.get(), parameters)) source_status = AVERROR(ENOMEM);
        matcher.add(static_cast<std::size_t>(map[packet->stream_index]), digest(), true);
      }
      av_packet_unref(packet.get());
      if (taken) return;
    }
  };
  while (output_status == 0 && (output_status = av_read_frame(output.get(), packet.get())) == 0) {
    matcher.add(static_cast<std::size_t>(packet->stream_index), digest(), false);
    if (packet->stream_index == output_audio) audio.add(*packet);
    av_packet_unref(packet.get());
    // Both sides share `packet`, so the output's one must be digested and released before this
    // call. Pulling one expected packet for each output packet keeps the two readings roughly in
    // step.
    pull_expected();
  }
  while (source_status == 0) pull_expected();

  PayloadMatcher::StreamCounts counts;
  std::uint64_t payload_mismatches = 0;
  for (std::size_t s = 0; s < streams; ++s) {
    const PayloadMatcher::StreamCounts stream = matcher.counts(s);
    counts.source += stream.source;
    counts.output += stream.output;
    // Summed per stream, so a surplus in one stream cannot make up for a loss in another.
    payload_mismatches += stream.list_mismatches();
  }
  // A pass that stopped short of its end leaves the order unproven.
  const std::uint64_t timing_violations =
      audio.violations + (source_status != AVERROR_EOF ? 1 : 0) + (output_status != AVERROR_EOF ? 1 : 0);
  return keyframe_range_report(KeyframeRangeVerdict{first, end, counts.source, counts.output, payload_mismatches,
                                                     audio.packets, timing_violations, reader.first_is_key,
                                                     output_video >= 0},
                               output_path);
}

std::string validate_mkv_keyframe_range_with(const std::string& source_path, const std::string& output_path,
                                             std::uint64_t first, std::uint64_t end,
                                             const KeyframeRangeExpectation* expected) {
  // Only the range and the completion are compared, not the paths, so the caller must pass the
  // record made by the copy of this same source to this same output.
  if (expected == nullptr || !expected->complete || expected->first != first || expected->end != end) {
    return validate_mkv_keyframe_range(source_path, output_path, first, end);
  }
  ffmpeg::FormatInputHandle output;
  if (!open_source(output_path, output)) return kAuditOpenFailed;
  const int output_audio = last_stream_of_type(output.get(), AVMEDIA_TYPE_AUDIO);
  std::vector<PayloadChain> chains(output->nb_streams);
  PayloadDigester digester;
  AudioOrder audio;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  int output_status = !packet || !digester.ready() ? AVERROR(ENOMEM) : 0;
  while (output_status == 0 && (output_status = av_read_frame(output.get(), packet.get())) == 0) {
    const std::size_t size = packet->size > 0 ? static_cast<std::size_t>(packet->size) : 0;
    chains[static_cast<std::size_t>(packet->stream_index)].add(digester.digest(packet->data, size), digester);
    if (packet->stream_index == output_audio) audio.add(*packet);
    av_packet_unref(packet.get());
  }
  // A stream whose packets differ: the source is read again to count where.
  std::uint64_t packets = 0;
  // A stream known to one side only is compared with an empty chain, so one that carried no
  // packets causes no difference.
  for (std::size_t s = 0; s < std::max(chains.size(), expected->chains.size()); ++s) {
    const PayloadChain none;
    const PayloadChain& copied = s < expected->chains.size() ? expected->chains[s] : none;
    // An output reading that stopped early usually shows up here as well, because its chains lack
    // the remaining packets.
    if ((s < chains.size() ? chains[s] : none) != copied) {
      return validate_mkv_keyframe_range(source_path, output_path, first, end);
    }
    // The chains agree at this point, so one count serves as both the expected and the actual
    // number in the verdict.
    packets += copied.count;
  }
  // 0 is a range reached in full and AVERROR_EOF a source that ended before it; other values are
  // read errors, which leave unknown what the copy missed and add a violation.
  const bool source_complete = expected->source_status == 0 || expected->source_status == AVERROR_EOF;
  const std::uint64_t timing_violations =
      audio.violations + (source_complete ? 0 : 1) + (output_status != AVERROR_EOF ? 1 : 0);
  return keyframe_range_report(KeyframeRangeVerdict{first, end, packets, packets, 0, audio.packets, timing_violations,
                                                     expected->first_is_key,
                                                     last_stream_of_type(output.get(), AVMEDIA_TYPE_VIDEO) >= 0},
                               output_path);
}

}  // namespace veltrane::media::copy
