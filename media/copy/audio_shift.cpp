/*
 * Moves the audio of a Matroska file by a fixed offset in two reads of the source. The first read
 * finds the earliest time after the shift; the second writes the carried packets shifted and then
 * rebased by that minimum, so that the earliest lands on 0. Both passes share one state object,
 * whose minimum and stream map are settled before the second pass and steer it. Times go through
 * microseconds, because streams with different time bases are compared there. The result grows in
 * a work file, which is read back and published only while the source is found unchanged.
 */
#include "media/copy/audio_shift.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/packet_copy.h"
#include "media/copy/source_guard.h"
#include "media/copy/window_times.h"
#include "media/foundation/bitstream/hevc_matroska.h"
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
constexpr const char* kOutOfRange = "audio offset out of range";

std::string failed(const char* reason) {
  return std::string("{\"schema\":\"audio-shift-v1\",\"status\":\"FAILED\",\"reason\":\"") + reason + "\"}";
}

core::StepOutcome failed_shift(const char* reason) { return core::failed_step("", reason, 0, failed(reason)); }

std::string shift_report(bool passed, std::int64_t offset_ms, std::uint64_t audio_streams, std::uint64_t packets) {
  std::string text = "{\"schema\":\"audio-shift-v1\",\"status\":\"";
  text += passed ? "PASSED" : "FAILED VALIDATION";
  text += "\",\"offset_ms\":";
  core::append_json_integer(text, offset_ms);
  text += ",\"audio_streams\":";
  core::append_json_unsigned(text, audio_streams);
  text += ",\"packets\":";
  core::append_json_unsigned(text, packets);
  text += ",\"payload_policy\":\"packet-copy\"}";
  return text;
}

// Overflow needs both operands to have the same sign, so the sign of b tells which limit was
// passed. The lower limit is one above the smallest value because that value is AV_NOPTS_VALUE,
// which would turn a chapter time into a missing one.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b < 0 ? std::numeric_limits<std::int64_t>::min() + 1 : std::numeric_limits<std::int64_t>::max();
}

// A stream time plus its shift, in microseconds; false when it does not fit.
bool shifted_us(std::int64_t time, AVRational time_base, std::int64_t shift_us, std::int64_t& result) {
  // av_rescale_q gives the smallest 64-bit value when the result does not fit, which equals
  // AV_NOPTS_VALUE. The sum is tested against it too, so a real time cannot pass for a missing
  // one.
  const std::int64_t us = av_rescale_q(time, time_base, kMicroseconds);
  return us != AV_NOPTS_VALUE && !__builtin_add_overflow(us, shift_us, &result) && result != AV_NOPTS_VALUE;
}

struct Shift {
  AVFormatContext* input = nullptr;
  AVFormatContext* output = nullptr;
  AVPacket* packet = nullptr;
  std::int64_t offset_us = 0;
  std::vector<int> map;  // output stream per source stream, -1 when left out
  std::int64_t min_us = std::numeric_limits<std::int64_t>::max();
  std::uint64_t packets = 0;
  bool out_of_range = false;

  std::int64_t shift_of(int stream) const {
    return input->streams[stream]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? offset_us : 0;
  }

  // Pass 1: the earliest shifted time; the read status that ended it.
  int scan() {
    int status = 0;
    while ((status = av_read_frame(input, packet)) >= 0) {
      if (!matroska_carries_packet(*packet, input, map)) {
        av_packet_unref(packet);
        continue;
      }
      const AVRational time_base = input->streams[packet->stream_index]->time_base;
      // Both times count, since a decode time may precede its presentation time. With an offset of
      // -500 ms, audio at 0 gives -500000 and video at 0 gives 0, so the minimum is -500000.
      for (const std::int64_t time : {packet->pts, packet->dts}) {
        std::int64_t us = 0;
        if (time == AV_NOPTS_VALUE) continue;
        // After a failure us holds no usable time and the minimum is spoilt; the caller tests the
        // flag before it uses min_us.
        if (!shifted_us(time, time_base, shift_of(packet->stream_index), us)) out_of_range = true;
        min_us = std::min(min_us, us);
      }
      av_packet_unref(packet);
    }
    return status;
  }

  // A shifted, rebased time in the output stream's time base.
  bool place(std::int64_t& time, AVRational from, AVRational to, std::int64_t shift_us) const {
    if (time == AV_NOPTS_VALUE) return true;
    std::int64_t us = 0;
    std::int64_t rebased = 0;
    // With an offset of -500 ms and a minimum of -500000, video at 1000 in ticks of 1 ms gives
    // 1000000, rebased 1500000, and lands on 1500; audio at 1000 stays at 1000.
    if (!shifted_us(time, from, shift_us, us) || __builtin_sub_overflow(us, min_us, &rebased)) return false;
    time = av_rescale_q(rebased, kMicroseconds, to);
    return time != AV_NOPTS_VALUE;
  }

  // Pass 2; 0 or the error that ended it.
  int copy() {
    std::vector<CopiedStream> streams(input->nb_streams);
    int status = 0;
    while ((status = av_read_frame(input, packet)) >= 0) {
      const auto s = static_cast<std::size_t>(packet->stream_index);
      // A stream that appeared after the header has no output stream.
      if (s >= streams.size() || s >= map.size()) status = AVERROR_INVALIDDATA;
      // The status test comes first, so a stream index beyond the map is not looked up; the packet
      // is still released before the error returns.
      const bool carry = status >= 0 && matroska_carries_packet(*packet, input, map);
      if (carry) status = copy_packet(streams[s]);
      av_packet_unref(packet);
      if (status < 0) return status;
      if (carry) ++packets;
    }
    if (status != AVERROR_EOF) return status;
    if (const int drained = drain_decode_clocks(output, streams, true); drained < 0) return drained;
    return av_write_trailer(output);
  }

  int copy_packet(CopiedStream& state) {
    // Kept before the packet is renumbered: the source index is still needed for the shift and the
    // default duration.
    const int s = packet->stream_index;
    const AVStream* source = input->streams[s];
    const AVStream* target = output->streams[map[s]];
    packet->stream_index = map[s];
    if (!payload::normalize_subtitle_packet_for_matroska(packet, source->codecpar)) return AVERROR(ENOMEM);
    bool changed = false;
    const int prepared = bitstream::prepare_hevc_matroska_packet(*packet, *source->codecpar, *target->codecpar,
                                                                 state.hevc, !state.seen, changed);
    state.seen = true;
    if (prepared != 0) return prepared;
    if (!place(packet->pts, source->time_base, target->time_base, shift_of(s)) ||
        !place(packet->dts, source->time_base, target->time_base, shift_of(s))) {
      out_of_range = true;
      return AVERROR(ERANGE);
    }
    packet->duration = av_rescale_q(packet->duration, source->time_base, target->time_base);
    packet->pos = -1;
    const bool hevc = source->codecpar->codec_id == AV_CODEC_ID_HEVC;
    const std::int64_t duration =
        hevc ? ffmpeg::default_frame_duration(input, input->streams[s], target->time_base) : 0;
    return write_copied_packet(output, *packet, state, true, duration);
  }
};

// Output streams mirror the input's stored streams (`map`); false when one
// cannot be made.
bool add_streams(AVFormatContext* output, const AVFormatContext* input, const std::vector<int>& map) {
  ffmpeg::copy_metadata_without_statistics(&output->metadata, input->metadata);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    // Left-out streams create nothing, so the map must number the kept streams in input order
    // without gaps; copy_packet uses its values as output indexes.
    if (map[i] < 0) continue;
    const AVStream* source = input->streams[i];
    AVStream* stream = add_unchanged_stream(output, source);
    if (stream == nullptr) return false;
    payload::normalize_subtitle_parameters_for_matroska(stream->codecpar);
    // Decode times from the HEVC clock may precede zero; the muxer must not move them.
    if (source->codecpar->codec_id == AV_CODEC_ID_HEVC) output->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  }
  return true;
}

// Chapters follow the rebasing, none before 0 and none shorter than one tick.
void move_chapters(AVFormatContext* output, const AVFormatContext* input, std::int64_t min_us) {
  copy_chapters(output, input);
  for (unsigned i = 0; i < output->nb_chapters; ++i) {
    AVChapter* chapter = output->chapters[i];
    // Chapters get the rebasing but not the audio offset: a minimum of -500000 moves a chapter in
    // ticks of 1 ms by +500.
    const std::int64_t delta = av_rescale_q(-min_us, kMicroseconds, chapter->time_base);
    chapter->start = std::max<std::int64_t>(saturating_add(chapter->start, delta), 0);
    // Uses the start already held at 0. With a minimum of 200000, a chapter from 0 to 100 in ticks
    // of 1 ms becomes start 0 and end 1, not end -100.
    chapter->end = std::max(saturating_add(chapter->end, delta), saturating_add(chapter->start, 1));
  }
}

bool reads_back_with_several_streams(const std::filesystem::path& path) {
  // A file with a single stream fails here even when its packets were all written, so a source
  // with one storable stream is not published.
  ffmpeg::FormatInputHandle written;
  return open_source(path.string(), written) && written->nb_streams > 1;
}

}  // namespace

core::StepOutcome shift_mkv_audio_timestamps_outcome(const std::string& source, const std::string& output_path,
                                                    std::int64_t offset_ms) {
  if (core::same_file_path(source, output_path)) return failed_shift("source and output paths must differ");
  if (!platform::is_replaceable_destination(output_path)) return failed_shift("output is not a regular file");
  // The bound also keeps the multiplication by 1000 below from overflowing, so it has to be tested
  // before the offset is converted.
  if (offset_ms > kMaxAudioShiftMs || offset_ms < -kMaxAudioShiftMs) return failed_shift(kOutOfRange);

  ffmpeg::PacketHandle packet(av_packet_alloc());
  const SourceGuard guard(source);
  ffmpeg::FormatInputHandle input;
  if (!packet || !open_source(source, input)) return failed_shift("input open failed");
  Shift shift{input.get(), nullptr, packet.get(), offset_ms * 1000, matroska_stream_map(input.get(), nullptr)};
  std::uint64_t audio_streams = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++audio_streams;
  }
  const int scanned = shift.scan();
  if (shift.out_of_range) return failed_shift(kOutOfRange);
  if (audio_streams == 0 || scanned != AVERROR_EOF || shift.min_us == std::numeric_limits<std::int64_t>::max()) {
    return failed_shift("audio timestamps unavailable");
  }

  // The second pass starts from a fresh open instead of a seek. shift.input points to a closed
  // context from here until it is set again below, so no method of shift may run in between.
  input.reset();
  ffmpeg::MuxedOutput muxed;
  if (!open_source(source, input) || muxed.create(output_path, "matroska") < 0 || muxed.context() == nullptr) {
    return failed_shift("output setup failed");
  }
  AVFormatContext* output = muxed.context();
  if (!add_streams(output, input.get(), shift.map)) return failed_shift("stream setup failed");
  move_chapters(output, input.get(), shift.min_us);
  if (muxed.open_file() < 0 || avformat_write_header(output, nullptr) < 0) return failed_shift("header write failed");

  shift.input = input.get();
  shift.output = output;
  const int copied = shift.copy();
  // A changed source is tested first, since it may itself be the cause of the range or write
  // failures tested next.
  if (!guard.unchanged()) return failed_shift(guard.change_reason().c_str());
  if (shift.out_of_range) return failed_shift(kOutOfRange);
  if (copied < 0 || muxed.close_file() < 0) return failed_shift("packet write failed");
  const bool passed = reads_back_with_several_streams(muxed.work_path());
  // Asked once more after the read-back, right before the publish.
  if (!guard.unchanged()) return failed_shift(guard.change_reason().c_str());
  if (passed && muxed.publish(ffmpeg::MuxedOutput::Publish::replace) < 0) return failed_shift("packet write failed");
  return core::finished_step(passed, shift_report(passed, offset_ms, audio_streams, shift.packets));
}

std::string shift_mkv_audio_timestamps(const std::string& source, const std::string& output_path,
                                       std::int64_t offset_ms) {
  return core::to_json(shift_mkv_audio_timestamps_outcome(source, output_path, offset_ms));
}

}  // namespace veltrane::media::copy
