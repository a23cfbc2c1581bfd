/*
 * Reopens a joined file and decides whether it holds what the join meant to write.
 * check_joined_output compares the streams with the plan and, when validating, reads the packets
 * back and sets their counts and audio layout against the figures recorded while writing.
 * misplaced_joined_pictures separately compares the video's presentation times with the expected
 * ones. Its count has to be stored in the check's picture_time_mismatches, which
 * check_joined_output does not fill in, before join_check_passed gives the verdict and
 * joiner_report turns check and counters into the report.
 */
#include "media/convert/joiner_output_check.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/convert/joiner_packets.h"
#include "media/copy/delivered_picture_times.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/payload/audio_run.h"

namespace veltrane::media::convert {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};

// FFmpeg presents cover art as a video stream with the attached-picture disposition, so the type
// alone would mistake it for a planned video.
bool attachment_like(const AVStream* stream) {
  const AVMediaType type = stream->codecpar->codec_type;
  return type == AVMEDIA_TYPE_ATTACHMENT ||
         (type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC));
}

}  // namespace

JoinOutputCheck check_joined_output(const std::filesystem::path& written, const std::vector<PlannedStream>& plan,
                                    bool validate, const std::vector<std::uint64_t>& written_per_stream,
                                    const std::vector<std::uint64_t>& written_audio_breaks,
                                    const std::vector<std::int64_t>& written_audio_drift,
                                    const ffmpeg::PacketWatch& watch) {
  JoinOutputCheck check;
  ffmpeg::FormatInputHandle output;
  if (ffmpeg::open_local_input(output, written) < 0 || avformat_find_stream_info(output.get(), nullptr) < 0 ||
      output->nb_streams != plan.size()) {
    return check;
  }
  check.structural = true;
  check.chapters = output->nb_chapters;
  if (!validate) return check;

  // The planned streams that carry packets, and the file's streams mapped onto them.
  std::vector<std::size_t> expected;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    if (!plan[k].attachment_like) expected.push_back(k);
  }
  // Maps a file stream to its place in `expected`, with -1 for streams left out of the comparison.
  // A plan of video, attachment, audio gives expected {0, 2}; a file with video, cover, audio then
  // gives {0, -1, 1}.
  std::vector<int> position_of(output->nb_streams, -1);
  std::size_t next = 0;
  bool mapped = true;
  for (unsigned i = 0; i < output->nb_streams && mapped; ++i) {
    const AVStream* stream = output->streams[i];
    if (attachment_like(stream)) continue;
    if (next >= expected.size()) {
      mapped = false;
      break;
    }
    const PlannedStream& planned = plan[expected[next]];
    if (stream->codecpar->codec_type != planned.type || stream->codecpar->codec_id != planned.codec) {
      mapped = false;
      break;
    }
    position_of[i] = static_cast<int>(next++);
  }
  // The loop catches surplus and differing streams; this catches planned ones that the file lacks.
  mapped = mapped && next == expected.size();

  std::vector<std::uint64_t> read_counts(expected.size(), 0);
  // The audio read back as it is heard: it must be laid out as the join wrote
  // it, its timestamps off the samples by no more than their own rounding.
  std::vector<payload::AudioRun> audio;
  std::vector<std::int64_t> rounding_us(expected.size(), 0);
  for (std::size_t e = 0; e < expected.size(); ++e) audio.emplace_back(0);
  for (unsigned i = 0; i < output->nb_streams; ++i) {
    if (position_of[i] < 0) continue;
    const AVStream* stream = output->streams[i];
    audio[position_of[i]] = payload::AudioRun(stream->codecpar->sample_rate);
    // One tick of the stream's clock in microseconds, at least 1, plus 1 for the conversion's own
    // rounding: 1/48000 gives 21 + 1 = 22, and 1/1000 gives 1001.
    rounding_us[position_of[i]] = std::max<std::int64_t>(av_rescale_q(1, stream->time_base, kMicroseconds), 1) + 1;
  }
  int read = 0;
  if (mapped) {
    ffmpeg::PacketHandle packet(av_packet_alloc());
    read = packet ? 0 : AVERROR(ENOMEM);
    while (packet && (read = ffmpeg::read_packet(output.get(), packet.get())) >= 0) {
      const int index = packet->stream_index;
      const bool corrupt = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
      // A demuxer may add streams while reading; position_of was sized before that, so such an
      // index must not reach it.
      if (index < 0 || static_cast<std::size_t>(index) >= position_of.size()) {
        av_packet_unref(packet.get());
        read = AVERROR_INVALIDDATA;
        break;
      }
      watch.show(*output, *packet);
      const AVStream* stream = output->streams[index];
      const std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (position_of[index] >= 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && time != AV_NOPTS_VALUE) {
        const std::int64_t duration_us = av_rescale_q(packet->duration, stream->time_base, kMicroseconds);
        audio[position_of[index]].follow(av_rescale_q(time, stream->time_base, kMicroseconds),
                                         payload::audio_packet_played_samples(*packet, *stream->codecpar), duration_us,
                                         payload::audio_half_frame_us(*packet, *stream->codecpar, duration_us));
      }
      // Unreferencing resets the packet's fields, which is why `index` and `corrupt` were copied
      // out above. Corruption counts for unmapped streams too, as it is noted before they are
      // skipped.
      av_packet_unref(packet.get());
      if (corrupt) check.corrupt_packet = true;
      if (position_of[index] < 0) continue;
      ++check.packets_read;
      ++read_counts[position_of[index]];
    }
    watch.close(*output, written, read);
  }
  for (std::size_t e = 0; e < expected.size(); ++e) {
    const std::size_t k = expected[e];
    // The figures from writing are indexed by plan position `k`, those read back by `e`. A stream
    // beyond the end of a vector is taken as 0, so packets read from it count as a mismatch.
    const std::uint64_t wrote = k < written_per_stream.size() ? written_per_stream[k] : 0;
    if (read_counts[e] != wrote) ++check.packet_count_mismatches;
    const std::uint64_t breaks = k < written_audio_breaks.size() ? written_audio_breaks[k] : 0;
    if (audio[e].breaks() != breaks) ++check.audio_break_mismatches;
    if (std::llabs(audio[e].worst_drift_us()) > std::llabs(check.audio_drift_us)) {
      check.audio_drift_us = audio[e].worst_drift_us();
    }
    // Drift already present when writing is allowed again, plus the rounding: with 500 us written
    // and a 1/48000 clock, 522 us passes and 523 us fails.
    const std::int64_t written_drift = k < written_audio_drift.size() ? std::llabs(written_audio_drift[k]) : 0;
    if (std::llabs(audio[e].worst_drift_us()) > written_drift + rounding_us[e]) check.audio_drifted = true;
  }
  // A demuxer can report a failed read as a plain end of file; the I/O context's own error tells
  // the two apart.
  const bool io_clean = output->pb == nullptr || output->pb->error >= 0 || output->pb->error == AVERROR_EOF;
  const bool ended = mapped && read == AVERROR_EOF;
  if (mapped && !ended) check.validation_read_error = read;
  check.readback = ended && io_clean && !check.corrupt_packet && check.packet_count_mismatches == 0 &&
                   check.audio_break_mismatches == 0 && !check.audio_drifted;
  return check;
}

// Counts pictures that are missing, surplus, untimed, sharing a time or off their place. A file
// that cannot be read counts the whole expected list as misplaced.
std::uint64_t misplaced_joined_pictures(const std::filesystem::path& written,
                                        const copy::DeliveredPictureTimes& expected) {
  ffmpeg::FormatInputHandle output;
  std::vector<std::int64_t> shown;
  std::optional<std::int64_t> end;
  const int stream = ffmpeg::open_local_input_with_streams(output, written) < 0
                         ? -1
                         : ffmpeg::primary_video_stream(output.get());
  if (stream < 0 || !copy::read_shown_times(output.get(), stream, shown, end)) return expected.size();
  std::sort(shown.begin(), shown.end());
  const std::size_t common = std::min(shown.size(), expected.size());
  // Pictures without a counterpart are misplaced from the start: 98 shown against 100 expected
  // begins at 2.
  std::uint64_t misplaced = std::max(shown.size(), expected.size()) - common;
  const AVRational clock = output->streams[stream]->time_base;
  for (std::size_t i = 0; i < common; ++i) {
    if (shown[i] == AV_NOPTS_VALUE || (i > 0 && shown[i] <= shown[i - 1])) {
      ++misplaced;
      continue;
    }
    // The copied picture at its input's own time after the inputs before it.
    const std::int64_t placed = shown[i] - shown.front();
    // Both times are taken relative to their first picture, so a shifted start does not matter. An
    // offset of 40 on a 1/1000 clock is 3600 on a 1/90000 clock, and 3599 to 3601 pass, which
    // allows for rounding to the output's ticks.
    const std::int64_t own = av_rescale_q(expected.times[i] - expected.times.front(), expected.clock, clock);
    if (std::llabs(placed - own) > 1) ++misplaced;
  }
  return misplaced;
}

// Without validation `readback` was not worked out, so it must not count against the file.
bool join_check_passed(const JoinOutputCheck& check, bool validate) {
  return check.structural && check.picture_time_mismatches == 0 && (!validate || check.readback);
}

// The output figures are filled in for a failed check as well, so the report shows which
// comparison went wrong.
JoinerReport joiner_report(const JoinOutputCheck& check, bool validate, std::uint64_t inputs, std::uint64_t streams,
                           std::uint64_t chapter_tracks_converted, const JoinCounters& counters) {
  const bool passed = join_check_passed(check, validate);
  JoinerReport report;
  report.status = passed ? core::StepStatus::passed : core::StepStatus::failed_validation;
  JoinedOutput& output = report.output.emplace();
  output.validate = validate;
  output.structural = check.structural;
  output.inputs = inputs;
  output.streams = streams;
  output.packets_written = counters.packets_written;
  output.video_decode_timestamps_repaired = counters.decode_timestamps_repaired;
  output.hevc_parameter_announcements = counters.hevc_parameter_announcements;
  output.chapter_data_tracks_converted = chapter_tracks_converted;
  output.audio_overlap_packets_dropped = counters.audio_overlap_packets_dropped;
  output.chapters = check.chapters;
  output.packets_read = check.packets_read;
  output.packet_count_mismatches = check.packet_count_mismatches;
  output.validation_read_error = check.validation_read_error;
  output.corrupt_packet = check.corrupt_packet;
  output.audio_drift_us = check.audio_drift_us;
  output.audio_break_mismatches = check.audio_break_mismatches;
  if (!passed) report.error = "completed Joiner output failed readback validation";
  return report;
}

}  // namespace veltrane::media::convert
