/*
 * Builds a Matroska file from a video stream of one input and an audio stream of another, and
 * separately checks such a file against its inputs. The mux writes the video stream to its end,
 * then the audio, and publishes the result once the trailer is written and both sources are found
 * unchanged. The check is driven by the output: a video or audio packet read there pulls the next
 * one from its input, so payload digests and times are compared without holding the streams in
 * memory. Both entry points answer with JSON text, errors included.
 */
#include "media/copy/video_audio_mux.h"

#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/source_identity.h"
#include "media/copy/audit_passes.h"
#include "media/copy/copy_audit.h"
#include "media/copy/packet_copy.h"
#include "media/copy/source_guard.h"
#include "core/report_members.h"
#include "media/copy/stream_retiming.h"
#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/payload/matroska_payload.h"
#include "platform/files.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::copy {
namespace {

constexpr const char* kSamePath = "{\"error\":\"source and output paths must differ\"}";
constexpr const char* kInputOpenFailed = "{\"error\":\"video or audio input open failed\"}";
constexpr const char* kStreamNotFound = "{\"error\":\"video or audio stream not found\"}";
constexpr const char* kContextFailed = "{\"error\":\"output context failed\"}";
constexpr const char* kStreamSetupFailed = "{\"error\":\"output stream setup failed\"}";
constexpr const char* kOpenFailed = "{\"error\":\"output open failed\"}";
constexpr const char* kHeaderFailed = "{\"error\":\"output header failed\"}";
constexpr const char* kMuxFailed = "{\"error\":\"video/audio mux failed\"}";

bool is_set(std::int64_t time) { return time != AV_NOPTS_VALUE; }
// AV_NOPTS_VALUE is itself the lowest 64-bit number, so a bare "< 0" would count a missing time as
// negative.
bool is_negative(std::int64_t time) { return is_set(time) && time < 0; }

// The pointers are borrowed from handles in mux_mkv_video_audio that outlive this object. Output
// stream 0 is the video and 1 the audio, fixed by the order in which the streams are added.
struct Mux {
  AVFormatContext* video_input = nullptr;
  AVFormatContext* audio_input = nullptr;
  AVFormatContext* output = nullptr;
  AVPacket* packet = nullptr;
  int video = -1;
  int audio = -1;
  bool hevc = false;
  // One entry, for output stream 0; it is a vector because drain_decode_clocks takes the states of
  // a list of streams.
  std::vector<CopiedStream> video_state = std::vector<CopiedStream>(1);
  std::uint64_t video_packets = 0;
  std::uint64_t audio_packets = 0;

  // Succeeds when the input was read to its end and the drain worked. The status holds the read
  // result first, then that of preparing and writing, so a failure in any of them stops the copy.
  bool copy_video() {
    const AVStream* source = video_input->streams[video];
    const AVStream* target = output->streams[0];
    const std::int64_t duration =
        hevc ? ffmpeg::default_frame_duration(video_input, video_input->streams[video], target->time_base) : 0;
    CopiedStream& state = video_state[0];
    int status = 0;
    while ((status = av_read_frame(video_input, packet)) >= 0) {
      if (packet->stream_index == video) {
        bool changed = false;
        // Runs on the packet as read, before its times are rescaled. The flag !state.seen is true
        // for the first video packet alone, and state.hevc carries over from packet to packet.
        status = bitstream::prepare_hevc_matroska_packet(*packet, *source->codecpar, *target->codecpar, state.hevc,
                                                         !state.seen, changed);
        state.seen = true;
        if (status == 0) {
          av_packet_rescale_ts(packet, source->time_base, target->time_base);
          packet->stream_index = 0;
          status = write_copied_packet(output, *packet, state, hevc, duration);
          ++video_packets;
        }
      }
      // Released before the status is tested, so the shared packet is empty on the failure path
      // too and ready for the audio copy.
      av_packet_unref(packet);
      if (status < 0) return false;
    }
    // A negative status other than end of file is a read error; the drain is then skipped and the
    // copy fails.
    return status == AVERROR_EOF && drain_decode_clocks(output, video_state, hevc) >= 0;
  }

  bool copy_audio() {
    const AVStream* source = audio_input->streams[audio];
    const AVStream* target = output->streams[1];
    int status = 0;
    // The audit reads its audio through the same kind of reader, so both see the same sequence of
    // packets.
    ffmpeg::ContinuousAudioReader reader(audio_input);
    while ((status = reader.read(packet)) >= 0) {
      if (packet->stream_index == audio) {
        av_packet_rescale_ts(packet, source->time_base, target->time_base);
        packet->stream_index = 1;
        // Comes after the rescale because the packet's times must already be in the time base of
        // the target stream handed over here.
        payload::compensate_matroska_read_delay(*packet, target);
        // The interleaving call takes over the packet's reference and may queue it until the
        // trailer; the direct call leaves the reference with the caller. The unref below is right
        // for both, as it does nothing to an emptied packet.
        status = hevc ? av_interleaved_write_frame(output, packet) : av_write_frame(output, packet);
        ++audio_packets;
      }
      av_packet_unref(packet);
      if (status < 0) return false;
    }
    return status == AVERROR_EOF;
  }
};

// The validation member says "pending" because the mux does not compare its own output;
// validate_mkv_video_audio does that as a separate call.
std::string mux_report(std::uint64_t video_packets, std::uint64_t audio_packets) {
  std::string text = "{\"schema\":\"mux-report-v1\",\"video_packets\":";
  core::append_json_unsigned(text, video_packets);
  text += ",\"audio_packets\":";
  core::append_json_unsigned(text, audio_packets);
  text += ",\"audio_policy\":\"validated-retimed-audio-window\",\"validation\":\"pending-final-output-audit\"}";
  return text;
}

bool open_both(const std::string& first, const std::string& second, ffmpeg::FormatInputHandle& a,
               ffmpeg::FormatInputHandle& b) {
  return open_source(first, a) && open_source(second, b);
}

// The audit's reading state over the two inputs, pulled one packet at a time
// as the output asks for it, so that no payload is kept.
struct AvAudit {
  AVFormatContext* video_input = nullptr;
  AVFormatContext* audio_input = nullptr;
  AVFormatContext* output = nullptr;
  AVPacket* packet = nullptr;
  std::optional<ffmpeg::ContinuousAudioReader> audio_reader;  // reads audio_input as the copy does
  int video = -1;
  int audio = -1;
  int output_video = -1;
  int output_audio = -1;
  bool hevc_audit = false;
  PayloadDigester digester;
  PayloadMatcher matcher{2};  // 0 video, 1 audio
  // State of the HEVC preparation, kept between packets as the mux keeps its own, so that the
  // audit digests the payload in the form the mux wrote it.
  std::vector<std::uint8_t> hevc_state;
  bool video_payload_kept = false;
  bool hevc_refused = false;
  // Indexed by output stream number and filled for the HEVC audit alone; the two lists are
  // compared after both files have been read.
  std::vector<std::vector<std::int64_t>> expected_pts;
  std::vector<std::vector<std::int64_t>> actual_pts;
  // Holds at most one entry: check_output_audio pulls one input packet and takes its times off
  // again straight away.
  std::deque<std::pair<std::int64_t, std::int64_t>> expected_audio_times;
  // Each status stays 0 while reading may go on. AVERROR_EOF is the one good end; any other value
  // is counted as an unfinished stream in the final report.
  int video_status = 0;
  int audio_status = 0;
  int output_status = 0;
  std::uint64_t video_violations = 0;
  std::int64_t previous_video_dts = AV_NOPTS_VALUE;
  MuxAudioTiming audio_timing;

  // Advances the video input to its next video packet, passing over other streams, and files that
  // packet's digest. Once the status is no longer 0 the call does nothing.
  void pull_video() {
    const AVStream* source = video_input->streams[video];
    const AVStream* target = output->streams[output_video];
    while (video_status == 0 && (video_status = av_read_frame(video_input, packet)) == 0) {
      const bool taken = packet->stream_index == video;
      if (taken) {
        bool changed = false;
        if (bitstream::prepare_hevc_matroska_packet(*packet, *source->codecpar, *target->codecpar, hevc_state,
                                                    !video_payload_kept, changed) != 0) {
          hevc_refused = true;
          // Ends further pulls from this input; run() reports the refusal through hevc_refused,
          // ahead of any count.
          video_status = AVERROR_INVALIDDATA;
        } else {
          video_payload_kept = true;
          if (hevc_audit) {
            // Converted to the output's time base so the lists compare directly. A missing time is
            // passed through as missing, since rescaling the marker would not mean anything.
            expected_pts[output_video].push_back(
                is_set(packet->pts) ? av_rescale_q(packet->pts, source->time_base, target->time_base)
                                    : AV_NOPTS_VALUE);
          }
          file(0, true);
        }
      }
      av_packet_unref(packet);
      if (taken) return;
    }
  }

  // With `keep_times` the packet's times wait for the output packet at its position.
  void pull_audio(bool keep_times) {
    const AVStream* source = audio_input->streams[audio];
    const AVStream* target = output->streams[output_audio];
    while (audio_status == 0 && (audio_status = audio_reader->read(packet)) == 0) {
      const bool taken = packet->stream_index == audio;
      if (taken) {
        file(1, true);
        if (keep_times) {
          // For example, 1024 in a 1/48000 time base becomes 21 in 1/1000, rounded from 21.33;
          // MuxAudioTiming::add allows one unit either way for such rounding.
          auto convert = [&](std::int64_t time) {
            return is_set(time) ? av_rescale_q(time, source->time_base, target->time_base) : AV_NOPTS_VALUE;
          };
          expected_audio_times.emplace_back(convert(packet->pts), convert(packet->dts));
        }
      }
      av_packet_unref(packet);
      if (taken) return;
    }
  }

  // Digests the current packet for one side of the comparison. It must run before the packet is
  // unreferenced, and for input video after the HEVC preparation.
  void file(std::size_t stream, bool from_input) {
    const std::size_t size = packet->size > 0 ? static_cast<std::size_t>(packet->size) : 0;
    matcher.add(stream, digester.digest(packet->data, size), from_input);
  }

  // Counts at most one violation per packet. For HEVC in Matroska the display times are also
  // collected for the later comparison, and decode order is not tested here.
  void check_output_video() {
    file(0, false);
    if (hevc_audit) {
      actual_pts[output_video].push_back(packet->pts);
      if (is_negative(packet->pts)) ++video_violations;
    } else if (is_negative(packet->pts) ||
               (is_set(previous_video_dts) && is_set(packet->dts) && packet->dts < previous_video_dts)) {
      // A decode time below zero is how a reordered stream that shows its first
      // picture at 0 begins; only its order counts.
      ++video_violations;
    }
    // Stored even when it is missing, so the packet after one without a decode time has nothing to
    // be compared with.
    previous_video_dts = packet->dts;
  }

  void check_output_audio() {
    file(1, false);
    // The times are saved first because pull_audio reads into the same packet.
    const std::int64_t pts = packet->pts;
    const std::int64_t dts = packet->dts;
    av_packet_unref(packet);
    pull_audio(true);
    std::optional<std::pair<std::int64_t, std::int64_t>> expected;
    // Empty when the input has run out of audio packets; the output packet is then judged without
    // an expected time, which counts as no match.
    if (!expected_audio_times.empty()) {
      expected = expected_audio_times.front();
      expected_audio_times.pop_front();
    }
    audio_timing.add(pts, dts, expected);
  }

  // False when the video file holds a packet the HEVC preparation refuses.
  bool run() {
    // Pulling one input packet per output packet keeps both sides at the same position. After the
    // output ends, the loops below read what is left of the inputs, so surplus source packets are
    // counted and their statuses reach the end of file.
    while (output_status == 0 && !hevc_refused) {
      output_status = av_read_frame(output, packet);
      if (output_status < 0) break;
      if (packet->stream_index == output_video) {
        check_output_video();
        av_packet_unref(packet);
        pull_video();
      } else if (packet->stream_index == output_audio) {
        check_output_audio();
      } else {
        av_packet_unref(packet);
      }
    }
    while (video_status == 0) pull_video();
    while (audio_status == 0) pull_audio(false);
    return !hevc_refused;
  }
};

// The status is PASSED only when both totals are zero. Audio presentation mismatches are listed
// separately but are already part of the timing violations.
std::string av_report(const std::string& output_uuid, const AvAudit& audit, std::uint64_t timing_violations) {
  const PayloadMatcher::StreamCounts video = audit.matcher.counts(0);
  const PayloadMatcher::StreamCounts audio = audit.matcher.counts(1);
  // A difference in packet count adds 1 in total, however many packets are missing and even if
  // both streams differ. With two differing video payloads and one audio payload besides, the
  // result is 4.
  const std::uint64_t payload_mismatches =
      (video.lengths_differ() || audio.lengths_differ() ? 1 : 0) + video.differing + audio.differing;
  std::string text = "{\"schema\":\"av-validation-report-v1\",\"status\":\"";
  text += timing_violations == 0 && payload_mismatches == 0 ? "PASSED" : "FAILED VALIDATION";
  text += "\",\"output_uuid\":\"" + output_uuid + "\"";
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"expected_video_packets", video.source},
      {"actual_video_packets", video.output},
      {"expected_audio_packets", audio.source},
      {"actual_audio_packets", audio.output},
      {"payload_mismatches", payload_mismatches},
      {"timing_violations", timing_violations},
      {"audio_presentation_mismatches", audit.audio_timing.presentation_mismatches},
  };
  for (const auto& [key, value] : counts) {
    core::append_unsigned_member(text, key, value);
  }
  text += "}";
  return text;
}

}  // namespace

// Judges one output packet against those before it. Without compare_times, only negative times and
// decreasing decode times count, and the expected times serve to recognise priming; with it, the
// packet must also match its source.
void MuxAudioTiming::add(std::int64_t pts, std::int64_t dts,
                         std::optional<std::pair<std::int64_t, std::int64_t>> expected) {
  const bool decreasing = is_set(previous_dts_) && is_set(dts) && dts < previous_dts_;
  const bool negative = is_negative(pts) || is_negative(dts);
  // One unit of tolerance: an expected 21 accepts 20, 21 and 22.
  auto near = [](std::int64_t a, std::int64_t b) { return a >= b - 1 && a <= b + 1; };
  // All four times must be present; a time missing on both sides is no match.
  const bool matches = expected.has_value() && is_set(pts) && is_set(dts) && is_set(expected->first) &&
                       is_set(expected->second) && near(pts, expected->first) && near(dts, expected->second);
  if (!compare_times) {
    // An encoder's priming packets sit before 0 in the audio file itself (AAC
    // in MP4 starts 1024 samples early); the mux keeps them there.
    const bool kept_priming = negative && !started_ && matches;
    // A first packet at -21 whose source is also at -21 passes; the same time after a packet at 0
    // or later is a violation.
    if ((negative && !kept_priming) || decreasing) ++violations;
  } else {
    if (!matches) {
      // A mismatch goes into both counters, and the else keeps the packet from being counted a
      // second time for its order or sign.
      ++presentation_mismatches;
      ++violations;
    } else if (decreasing || (negative && started_)) {
      ++violations;
    }
  }
  // Updated after the tests, so a packet is judged by what came before it. Either time at 0 or
  // above is enough to end the priming phase.
  if ((is_set(pts) && pts >= 0) || (is_set(dts) && dts >= 0)) started_ = true;
  previous_dts_ = dts;
}

std::string mux_mkv_video_audio(const std::string& video_path, const std::string& audio_path,
                                const std::string& output_path) {
  // Publishing replaces the output path, which would destroy an input of the same name.
  if (core::same_file_path(output_path, video_path) || core::same_file_path(output_path, audio_path)) {
    return kSamePath;
  }
  if (!platform::is_replaceable_destination(output_path)) return "{\"error\":\"output is not a regular file\"}";
  // Taken before the inputs are opened, so a change at any point from the open to the last check
  // is noticed.
  const SourceGuard video_guard(video_path);
  const SourceGuard audio_guard(audio_path);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FormatInputHandle video_input;
  ffmpeg::FormatInputHandle audio_input;
  if (!packet || !open_both(video_path, audio_path, video_input, audio_input)) return kInputOpenFailed;
  Mux mux{video_input.get(), audio_input.get(), nullptr, packet.get()};
  mux.video = first_stream_of_type(video_input.get(), AVMEDIA_TYPE_VIDEO);
  mux.audio = first_stream_of_type(audio_input.get(), AVMEDIA_TYPE_AUDIO);
  if (mux.video < 0 || mux.audio < 0) return kStreamNotFound;

  ffmpeg::MuxedOutput muxed;
  if (muxed.create(output_path, "matroska") < 0 || muxed.context() == nullptr) return kContextFailed;
  AVFormatContext* output = muxed.context();
  mux.output = output;
  const AVStream* video = video_input->streams[mux.video];
  const AVStream* audio = audio_input->streams[mux.audio];
  // The order matters: the copy functions address the video as stream 0 and the audio as stream 1.
  if (add_unchanged_stream(output, video) == nullptr || add_unchanged_stream(output, audio) == nullptr) {
    return kStreamSetupFailed;
  }
  // Container metadata comes from the video input; that of the audio input is not carried over.
  ffmpeg::copy_metadata_without_statistics(&output->metadata, video_input->metadata);
  mux.hevc = output->streams[0]->codecpar->codec_id == AV_CODEC_ID_HEVC;
  // HEVC decode times from the clock may precede zero; the muxer must not move them.
  if (mux.hevc) output->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  if (muxed.open_file() < 0) return kOpenFailed;
  // The muxer may change the streams' time bases while writing the header, so the copy functions
  // read them afterwards.
  if (avformat_write_header(output, nullptr) < 0) return kHeaderFailed;

  // The steps run left to right and stop at the first failure. The trailer also flushes packets
  // still queued for interleaving, so it has to precede the close.
  const bool written =
      mux.copy_video() && mux.copy_audio() && av_write_trailer(output) >= 0 && muxed.close_file() >= 0;
  // A source changed under the mux is named as such, also where it made a read fail.
  if (!video_guard.unchanged() || !audio_guard.unchanged()) return core::to_json(source_changed_error());
  if (!written) return kMuxFailed;
  // Reached only with a complete, closed file and unchanged sources.
  if (muxed.publish(ffmpeg::MuxedOutput::Publish::replace) < 0) return kMuxFailed;
  return mux_report(mux.video_packets, mux.audio_packets);
}

std::string validate_mkv_video_audio(const std::string& video_path, const std::string& audio_path,
                                     const std::string& output_path) {
  ffmpeg::FormatInputHandle video_input;
  ffmpeg::FormatInputHandle audio_input;
  ffmpeg::FormatInputHandle output;
  if (!open_both(video_path, audio_path, video_input, audio_input) || !open_source(output_path, output)) {
    return "{\"error\":\"combined output validation open failed\"}";
  }
  AvAudit audit;
  audit.video_input = video_input.get();
  audit.audio_input = audio_input.get();
  audit.audio_reader.emplace(audio_input.get());
  audit.output = output.get();
  audit.video = first_stream_of_type(video_input.get(), AVMEDIA_TYPE_VIDEO);
  audit.audio = first_stream_of_type(audio_input.get(), AVMEDIA_TYPE_AUDIO);
  audit.output_video = last_stream_of_type(output.get(), AVMEDIA_TYPE_VIDEO);
  audit.output_audio = last_stream_of_type(output.get(), AVMEDIA_TYPE_AUDIO);
  if (audit.video < 0 || audit.audio < 0 || audit.output_video < 0 || audit.output_audio < 0) {
    return "{\"error\":\"combined output stream missing\"}";
  }
  // The demuxer's name is a comma-separated list, so it is searched for "matroska" rather than
  // compared whole. HEVC in another container gets the plain order checks.
  audit.hevc_audit = output->streams[audit.output_video]->codecpar->codec_id == AV_CODEC_ID_HEVC &&
                     output->iformat != nullptr && std::strstr(output->iformat->name, "matroska") != nullptr;
  audit.audio_timing.compare_times = audit.hevc_audit;
  // Sized by the output's stream count because the lists are indexed with its stream numbers.
  audit.expected_pts.resize(output->nb_streams);
  audit.actual_pts.resize(output->nb_streams);

  ffmpeg::PacketHandle packet(av_packet_alloc());
  audit.packet = packet.get();
  if (!packet || !audit.digester.ready()) {
    // Nothing has been read, so all three streams count as unfinished and add 3 timing violations;
    // the answer is a failed report instead of an error text.
    audit.video_status = audit.audio_status = audit.output_status = AVERROR(ENOMEM);
  } else if (!audit.run()) {
    return "{\"error\":\"HEVC video/audio payload audit failed\"}";
  }
  // A read that broke off midway must not pass on the packets compared so far; an audio read error
  // alone adds 1.
  const std::uint64_t unfinished = (audit.video_status != AVERROR_EOF ? 1 : 0) +
                                   (audit.audio_status != AVERROR_EOF ? 1 : 0) +
                                   (audit.output_status != AVERROR_EOF ? 1 : 0);
  // For anything but the HEVC audit the two lists of display times hold no entries.
  const std::uint64_t timing_violations =
      audit.video_violations + audit.audio_timing.violations +
      hevc_copy_pts_mismatches(audit.expected_pts, audit.actual_pts, output.get(), 0) + unfinished;
  const std::string output_uuid = core::SourceIdentity::from_file(output_path).source_uuid;
  return av_report(output_uuid, audit, timing_violations);
}

}  // namespace veltrane::media::copy
