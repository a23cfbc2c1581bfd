/*
 * Copies the audio packets that touch a time window into a Matroska file of their own, retimed to
 * begin at 0, and checks such a copy in a separate call. The copy reads the source to its end,
 * writes to a work file and publishes it once the source is found unchanged. The check reads
 * source and output side by side, selects source packets by the same overlap test, and compares
 * payload digests and the order of the output's times. Start and end are compared with packet
 * times unconverted, so they must be in ticks of the source's audio stream.
 */
#include "media/copy/audio_window_copy.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/source_identity.h"
#include "core/report_members.h"
#include "media/copy/audit_passes.h"
#include "media/copy/packet_copy.h"
#include "media/copy/source_guard.h"
#include "media/copy/stream_retiming.h"
#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/pcm_matroska.h"
#include "platform/files.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::copy {
namespace {

constexpr const char* kEmptyWindow = "{\"error\":\"video end PTS must be greater than video start PTS\"}";
constexpr const char* kSamePath = "{\"error\":\"source and output paths must differ\"}";
constexpr const char* kInputOpenFailed = "{\"error\":\"input open failed\"}";
constexpr const char* kNoAudio = "{\"error\":\"audio stream not found\"}";
constexpr const char* kContextFailed = "{\"error\":\"output context failed\"}";
constexpr const char* kStreamFailed =
    "{\"error\":\"audio stream copy failed or PCM is not losslessly representable\"}";
constexpr const char* kOpenFailed = "{\"error\":\"output open failed\"}";
constexpr const char* kHeaderFailed = "{\"error\":\"output header failed\"}";
constexpr const char* kPacketFailed = "{\"error\":\"audio packet copy failed\"}";

// A packet without a positive duration counts as one tick long, so one that lies exactly on the
// window's start still overlaps it.
std::int64_t tick_duration(const AVPacket& packet) { return packet.duration > 0 ? packet.duration : 1; }

// pts + duration, held at the largest time when it would not fit.
std::int64_t packet_end(const AVPacket& packet) {
  std::int64_t end = 0;
  if (__builtin_add_overflow(packet.pts, tick_duration(packet), &end)) return std::numeric_limits<std::int64_t>::max();
  return end;
}

// The packet times are in source ticks. When nothing was selected, the first time and the last end
// are both written as 0.
std::string copy_report(std::uint64_t selected, std::int64_t first_pts, std::int64_t last_end, std::int64_t start,
                        std::int64_t end) {
  std::string text = "{\"schema\":\"audio-copy-report-v1\",\"audio_stream\":0,\"selected_packets\":";
  core::append_json_unsigned(text, selected);
  text += ",\"source_first_pts\":";
  core::append_json_integer(text, first_pts);
  text += ",\"output_retime_first_pts\":0,\"last_source_packet_end_pts\":";
  core::append_json_integer(text, last_end);
  text += ",\"video_start_pts\":";
  core::append_json_integer(text, start);
  text += ",\"video_end_pts\":";
  core::append_json_integer(text, end);
  text += ",\"policy\":\"complete-audio-frame-overlap-retimed-to-zero\",\"validation\":\"pending-output-audit\"}";
  return text;
}

struct WindowCopy {
  AVFormatContext* input = nullptr;
  AVFormatContext* output = nullptr;
  AVPacket* packet = nullptr;
  int audio = -1;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool has_origin = false;
  std::int64_t origin = 0;
  std::uint64_t selected = 0;
  std::int64_t last_end = 0;

  // False when a packet cannot be normalised, retimed or written, or the source cannot be read.
  bool run() {
    const AVStream* source = input->streams[audio];
    const AVStream* target = output->streams[0];
    ffmpeg::ContinuousAudioReader reader(input);
    for (;;) {
      const int read = reader.read(packet);
      if (read == AVERROR_EOF) return true;
      if (read < 0) return false;
      // The order of the tests leaves copy_packet to wanted packets only; a skipped packet counts
      // as copied. Reading goes on past the window's end, as no packet time ends the loop.
      const bool copied = packet->stream_index != audio || !audio_packet_overlaps_window(*packet, start, end) ||
                          copy_packet(source, target);
      av_packet_unref(packet);
      if (!copied) return false;
    }
  }

  bool copy_packet(const AVStream* source, const AVStream* target) {
    // The first written packet fixes the origin; until then each candidate is its own.
    const std::int64_t candidate = has_origin ? origin : packet->pts;
    // Taken before the packet is normalised and rescaled, because the report gives the end in
    // source ticks.
    const std::int64_t source_end = packet_end(*packet);
    if (!payload::normalize_pcm_packet_for_matroska(packet, source->codecpar)) return false;
    av_packet_rescale_ts(packet, source->time_base, target->time_base);
    // The origin is rescaled by itself, with the rounding the packet's time got, so the first
    // packet comes to exactly 0 before the read delay is compensated. With source ticks of 1/48000
    // and target ticks of 1/1000, an origin of 4800 becomes 100, and a packet at 5760 becomes 120
    // and then 20.
    const std::int64_t shift = av_rescale_q(candidate, source->time_base, target->time_base);
    if (shift == AV_NOPTS_VALUE || !subtract_timestamp_origin(*packet, shift)) return false;
    packet->stream_index = 0;
    packet->pos = -1;
    payload::compensate_matroska_read_delay(*packet, target);
    if (av_write_frame(output, packet) < 0) return false;
    // The state changes only after a successful write, so the origin and the count describe
    // written packets alone.
    ++selected;
    origin = candidate;
    has_origin = true;
    last_end = source_end;
    return true;
  }
};

std::string copy_window(const std::string& source, const std::string& output_path, std::int64_t start,
                        std::int64_t end) {
  const SourceGuard guard(source);
  ffmpeg::FormatInputHandle input;
  if (!open_source(source, input)) return kInputOpenFailed;
  // Only the first audio stream is copied; the check picks its stream the same way.
  const int audio = first_stream_of_type(input.get(), AVMEDIA_TYPE_AUDIO);
  if (audio < 0) return kNoAudio;
  ffmpeg::MuxedOutput muxed;
  if (muxed.create(output_path, "matroska") < 0 || muxed.context() == nullptr) return kContextFailed;
  AVFormatContext* output = muxed.context();
  ffmpeg::copy_metadata_without_statistics(&output->metadata, input->metadata);
  if (add_copied_stream(output, input->streams[audio], nullptr) < 0) return kStreamFailed;
  if (muxed.open_file() < 0) return kOpenFailed;
  if (avformat_write_header(output, nullptr) < 0) return kHeaderFailed;

  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return kPacketFailed;
  WindowCopy copy{input.get(), output, packet.get(), audio, start, end};
  // Each step runs only if the one before succeeded: the trailer needs a full read, and the file
  // must be closed before it is published.
  const bool copied = copy.run() && av_write_trailer(output) >= 0 && muxed.close_file() >= 0;
  // A read cut short by a source changed under it is that change, not a copy fault.
  if (!guard.unchanged()) return "{\"error\":" + core::json_quote(guard.change_reason()) + "}";
  if (!copied) return kPacketFailed;
  if (muxed.publish(ffmpeg::MuxedOutput::Publish::replace) < 0) return kPacketFailed;
  // A window without audio is not a failure: the file is published with 0 selected packets.
  return copy_report(copy.selected, copy.origin, copy.last_end, start, end);
}

// The output's presentation times must not step backwards; a negative or
// missing time counts as a step back from 0.
struct PresentationOrder {
  // Starts below 0, so the first time is held against 0. The times 0, 21, 20, 25 give one
  // violation, as 20 becomes the new reference; a missing time is stored as -1, and the next one
  // is again compared with 0.
  std::int64_t previous = -1;
  std::uint64_t violations = 0;
  void add(std::int64_t pts) {
    const std::int64_t value = pts == AV_NOPTS_VALUE ? -1 : pts;
    if (value < std::max<std::int64_t>(previous, 0)) ++violations;
    previous = value;
  }
};

std::string validation_report(const std::string& source_uuid, const std::string& output_uuid,
                              const PayloadMatcher::StreamCounts& counts, std::uint64_t timing_violations) {
  const std::uint64_t mismatches = counts.list_mismatches();
  std::string text = "{\"schema\":\"audio-copy-validation-report-v1\",\"status\":\"";
  text += mismatches == 0 && timing_violations == 0 ? "PASSED" : "FAILED VALIDATION";
  text += "\",\"source_uuid\":\"" + source_uuid + "\",\"output_uuid\":\"" + output_uuid;
  text += "\"";
  core::append_unsigned_member(text, "expected_packets", counts.source);
  core::append_unsigned_member(text, "actual_packets", counts.output);
  core::append_unsigned_member(text, "payload_mismatches", mismatches);
  core::append_unsigned_member(text, "timing_violations", timing_violations);
  text += "}";
  return text;
}

}  // namespace

// The window is half open. For 100 to 200, a packet at 90 lasting 10 ends on the start and is out,
// one lasting 11 is in, and a packet at 200 is out. A packet without a time is not selected, so
// copy_packet can rely on pts.
bool audio_packet_overlaps_window(const AVPacket& packet, std::int64_t start, std::int64_t end) {
  if (packet.pts == AV_NOPTS_VALUE || packet.pts >= end) return false;
  return static_cast<__int128>(packet.pts) + tick_duration(packet) > start;
}

std::string copy_mkv_audio_window(const std::string& source, const std::string& output, std::int64_t start,
                                  std::int64_t end) {
  if (end <= start) return kEmptyWindow;
  if (core::same_file_path(source, output)) return kSamePath;
  if (!platform::is_replaceable_destination(output)) return "{\"error\":\"output is not a regular file\"}";
  return copy_window(source, output, start, end);
}

std::string validate_mkv_audio_copy(const std::string& source_path, const std::string& output_path,
                                    std::int64_t start, std::int64_t end) {
  ffmpeg::FormatInputHandle source;
  ffmpeg::FormatInputHandle output;
  if (!open_source(source_path, source) || !open_source(output_path, output)) {
    return "{\"error\":\"audio validation input open failed\"}";
  }
  const int source_audio = first_stream_of_type(source.get(), AVMEDIA_TYPE_AUDIO);
  const int output_audio = first_stream_of_type(output.get(), AVMEDIA_TYPE_AUDIO);
  if (source_audio < 0 || output_audio < 0) return "{\"error\":\"audio validation stream not found\"}";

  PayloadMatcher matcher(1);
  PayloadDigester digester;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  PresentationOrder order;
  int source_status = 0;
  int output_status = 0;
  // Without a packet or a digester neither loop runs. Both sides then count as unfinished, so the
  // report is a failed validation with 2 timing violations.
  if (!packet || !digester.ready()) source_status = output_status = AVERROR(ENOMEM);
  const AVCodecParameters* parameters = source->streams[source_audio]->codecpar;
  ffmpeg::ContinuousAudioReader source_reader(source.get());
  // Reads the source up to its next packet in the window, so that each side
  // waits for the other by one packet at most.
  auto pull_expected = [&] {
    while (source_status == 0) {
      source_status = source_reader.read(packet.get());
      if (source_status < 0) return;
      const bool expected =
          packet->stream_index == source_audio && audio_packet_overlaps_window(*packet, start, end);
      if (expected) {
        // The copy wrote its packets normalised for Matroska, so the source's payload must be
        // converted before the digests can agree.
        const std::vector<std::uint8_t> payload = payload::matroska_normalized_payload(packet.get(), parameters);
        matcher.add(0, digester.digest(payload.data(), payload.size()), true);
      }
      av_packet_unref(packet.get());
      if (expected) return;
    }
  };
  // The output sets the pace: each of its audio packets pulls one expected source packet, and the
  // loop after this one collects the source packets left over.
  while (output_status == 0) {
    output_status = av_read_frame(output.get(), packet.get());
    if (output_status < 0) break;
    if (packet->stream_index == output_audio) {
      const std::size_t size = packet->size > 0 ? static_cast<std::size_t>(packet->size) : 0;
      matcher.add(0, digester.digest(packet->data, size), false);
      order.add(packet->pts);
      // Both readers share this packet, so it must be released before the source is read into it.
      av_packet_unref(packet.get());
      pull_expected();
    } else {
      av_packet_unref(packet.get());
    }
  }
  while (source_status == 0) pull_expected();
  // A pass that stopped short of the end of its file cannot vouch for the order.
  const std::uint64_t unfinished = (source_status != AVERROR_EOF ? 1 : 0) + (output_status != AVERROR_EOF ? 1 : 0);
  const std::string source_uuid = core::SourceIdentity::from_file(source_path).source_uuid;
  const std::string output_uuid = core::SourceIdentity::from_file(output_path).source_uuid;
  // A read that ended on an error adds 1 to the timing violations, so the status cannot be PASSED
  // even when all payloads match.
  return validation_report(source_uuid, output_uuid, matcher.counts(0), order.violations + unfinished);
}

}  // namespace veltrane::media::copy
