/*
 * Measures the loudness and peaks of one audio stream of a local file, whole or limited to kept
 * intervals. The entry point checks the options, opens the input and the decoder, then sends
 * packets and lets a Scan drain the decoded frames, place them on the file's timeline, pick the
 * wanted samples and hand them to the peaks and the meter. The Scan holds the shared state,
 * including the first error and whether the last interval is passed. Meter and peaks are finished
 * before their values are read, and cancellation takes precedence over an error once the read loop
 * ends.
 */
#include "media/analysis/audio_loudness.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "media/analysis/audio_peaks.h"
#include "media/analysis/loudness_meter.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace veltrane::media::analysis {
namespace {

using Clock = std::chrono::steady_clock;

AudioLoudnessReport failure(std::string_view text, bool cancelled) {
  AudioLoudnessReport report;
  report.status = cancelled ? AudioLoudnessStatus::cancelled : AudioLoudnessStatus::failed;
  report.reason = text;
  return report;
}

// One scan's state from the first decoded frame to the last fed slice.
class Scan {
 public:
  // Options, progress and cancel are kept by reference, stream and decoder as borrowed pointers,
  // so all of them must outlive the Scan.
  Scan(const AudioLoudnessOptions& options, const LoudnessProgress& progress, const LoudnessCancel& cancel,
       const AVStream* stream, AVCodecContext* decoder, std::int64_t origin_us, double progress_total)
      : options_(options), progress_(progress), cancel_(cancel), stream_(stream), decoder_(decoder),
        origin_us_(origin_us), progress_total_(progress_total), last_progress_(Clock::now()) {}
  // The copied layout may own a heap-allocated channel map, which is freed here; a copied Scan
  // would free it twice.
  ~Scan() { av_channel_layout_uninit(&layout_); }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  bool cancelled() const { return cancel_ && cancel_(); }
  void keep_error(std::string_view text) {
    if (error_.empty()) error_ = text;
  }

  // Receives every frame the decoder has; false when the scan must end.
  bool drain(AVFrame* frame) {
    for (;;) {
      const int status = avcodec_receive_frame(decoder_, frame);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
      if (status < 0) {
        keep_error("Audio decoder failed while reading samples");
        return false;
      }
      // Leaves no error behind, so a false return alone does not tell cancellation from failure;
      // the caller asks cancelled() again.
      if (cancelled()) {
        av_frame_unref(frame);
        return false;
      }
      const bool taken = take(frame);
      av_frame_unref(frame);
      if (!taken) return false;
      if (done_) return true;
    }
  }

  bool finish_meter() { return meter_.finish(); }

  const std::string& error() const { return error_; }
  bool done() const { return done_; }
  bool measured() const { return fed_ > 0 && meter_open_; }
  std::int64_t fed() const { return fed_; }
  int rate() const { return rate_; }
  int channels() const { return channels_; }
  const Meter& meter() const { return meter_; }
  AudioPeaks& peaks() { return *peaks_; }

 private:
  // Checks a frame, fixes the stream's format on the first one, then feeds the samples the options
  // keep and moves the expected position and the interval cursor on. False means an error was kept
  // and the scan must end.
  bool take(AVFrame* frame) {
    if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
      keep_error("Corrupt decoded audio prevents a reliable loudness measurement");
      return false;
    }
    if (frame->nb_samples <= 0) return true;
    if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0) {
      keep_error("Decoded audio has no valid sample rate or channel layout");
      return false;
    }
    // The first frame with samples sets the rate, layout and format that later ones must match.
    // The peaks are created last, so their presence shows that the other fields are set.
    if (!peaks_) {
      rate_ = frame->sample_rate;
      channels_ = frame->ch_layout.nb_channels;
      format_ = static_cast<AVSampleFormat>(frame->format);
      if (av_channel_layout_copy(&layout_, &frame->ch_layout) < 0) {
        keep_error("Cannot copy the audio channel layout");
        return false;
      }
      peaks_.emplace(channels_);
    } else if (frame->sample_rate != rate_ || frame->format != format_ ||
               av_channel_layout_compare(&layout_, &frame->ch_layout) != 0) {
      keep_error("Audio format changes within the file; scan separate sections instead");
      return false;
    }

    const std::int64_t samples = frame->nb_samples;
    const __int128 position = frame_position(frame);
    // Set for every frame with samples, also when none of them are kept, since it follows the
    // file's timeline and not what was fed.
    expected_ = position + samples;
    expected_valid_ = true;

    const std::vector<KeptInterval>& intervals = options_.kept_intervals;
    if (intervals.empty()) {
      if (!feed(frame, 0, samples)) {
        keep_error("Cannot measure decoded audio");
        return false;
      }
    } else {
      const FrameSelection selection =
          select_kept_samples(intervals, cursor_, position, samples, rate_, origin_us_);
      for (const SampleSlice& slice : selection.slices) {
        if (!feed(frame, slice.first, slice.end - slice.first)) {
          keep_error("Cannot measure selected audio");
          return false;
        }
      }
      cursor_ = selection.cursor;
      // A scan without intervals does not come through here, so done_ stays false and it runs to
      // the end of the input.
      done_ = cursor_ >= intervals.size();
    }
    report_progress(position + samples);
    return true;
  }

  // The frame's first sample on the file's timeline: its timestamp, unless that
  // lies within one tick of where the previous frame ended (a timestamp rounded
  // to its time base), then that end.
  __int128 frame_position(const AVFrame* frame) const {
    const AVRational base = stream_->time_base;
    std::int64_t timestamp = frame->best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE) timestamp = frame->pts;
    // Without a timestamp the frame follows the previous one; the very first falls back to the
    // stream's start time, then to the timeline origin.
    if (timestamp == AV_NOPTS_VALUE) {
      if (expected_valid_) return expected_;
      if (stream_->start_time != AV_NOPTS_VALUE) {
        return sample_position(stream_->start_time, base.num, base.den, rate_);
      }
      return sample_position(origin_us_, 1, 1000000, rate_);
    }
    const __int128 stamped = sample_position(timestamp, base.num, base.den, rate_);
    if (expected_valid_) {
      // One tick in samples, rounded up and at least 1. At 44100 Hz with a time base of 1/1000 it
      // is (44100 + 999) / 1000 = 45. If a first frame of 1152 samples starts at 0, the next one,
      // stamped 26 ms, lies at about 1147, within 45 of 1152, so 1152 is used and no false overlap
      // arises.
      const __int128 tick = base.den > 0 ? (static_cast<__int128>(base.num) * rate_ + base.den - 1) / base.den : 1;
      const __int128 tolerance = std::max<__int128>(tick, 1);
      const __int128 distance = stamped > expected_ ? stamped - expected_ : expected_ - stamped;
      if (distance <= tolerance) return expected_;
    }
    return stamped;
  }

  // Samples [first, first + count) of the decoded frame to the peaks and the
  // meter, timed right after what the meter already has.
  bool feed(AVFrame* frame, std::int64_t first, std::int64_t count) {
    if (count < 1) return true;
    peaks_->add(frame->extended_data, format_, static_cast<int>(first), static_cast<int>(count));
    AVFrame* pushed = frame;
    // A partial frame is copied into a frame of its own, because the meter takes whole frames; a
    // complete one is pushed without that copy.
    if (first != 0 || count != frame->nb_samples) {
      if (!slice_) slice_.reset(av_frame_alloc());
      if (!slice_) return false;
      // The reused frame must drop its old buffers before av_frame_get_buffer gives it new ones,
      // or they would leak. Unref also resets the fields, so format, rate, count and layout are
      // set again for each slice.
      av_frame_unref(slice_.get());
      slice_->format = format_;
      slice_->sample_rate = rate_;
      slice_->nb_samples = static_cast<int>(count);
      if (av_channel_layout_copy(&slice_->ch_layout, &layout_) < 0 || av_frame_get_buffer(slice_.get(), 0) < 0 ||
          av_samples_copy(slice_->extended_data, frame->extended_data, 0, static_cast<int>(first),
                          static_cast<int>(count), channels_, format_) < 0) {
        return false;
      }
      pushed = slice_.get();
    }
    // The meter's clock counts fed samples, not file time, so gaps between intervals vanish: after
    // 48000 fed samples the next slice gets 48000 wherever it lay in the file.
    pushed->pts = fed_;
    if (!meter_open_) {
      if (!meter_.open(pushed, options_.dual_mono)) return false;
      meter_open_ = true;
    }
    if (!meter_.push(pushed)) return false;
    fed_ += count;
    return true;
  }

  // Lets a call through only when at least 200 ms have passed since the last. With a total of 120
  // s and an end position 30 s past the origin the fraction is 0.25; it stops at 0.99, as 1.0 is
  // left for the finished measurement. With an unknown total it stays 0.
  void report_progress(__int128 end_position) {
    if (!progress_) return;
    const Clock::time_point now = Clock::now();
    if (now - last_progress_ <= std::chrono::nanoseconds(199999999)) return;
    last_progress_ = now;
    double fraction = 0.0;
    if (progress_total_ > 0) {
      const __int128 end_us = rescale_nearest(end_position, 1000000, rate_) - origin_us_;
      fraction = std::clamp(static_cast<double>(end_us) / progress_total_, 0.0, 0.99);
    }
    progress_(fraction);
  }

  const AudioLoudnessOptions& options_;
  const LoudnessProgress& progress_;
  const LoudnessCancel& cancel_;
  const AVStream* stream_;
  AVCodecContext* decoder_;
  const std::int64_t origin_us_;
  const double progress_total_;
  Clock::time_point last_progress_;

  int rate_ = 0;
  int channels_ = 0;
  AVSampleFormat format_ = AV_SAMPLE_FMT_NONE;
  AVChannelLayout layout_{};
  std::optional<AudioPeaks> peaks_;
  __int128 expected_ = 0;
  bool expected_valid_ = false;
  std::int64_t fed_ = 0;
  std::size_t cursor_ = 0;
  bool done_ = false;
  std::string error_;
  Meter meter_;
  bool meter_open_ = false;
  ffmpeg::FrameHandle slice_;
};

// Requesting -1 takes the first audio stream; any other index must exist and be audio. A negative
// result means there is no usable stream.
int chosen_audio_stream(const AVFormatContext* input, std::int32_t requested) {
  if (requested == -1) return ffmpeg::nth_stream_of_type(input, AVMEDIA_TYPE_AUDIO, 0);
  if (requested < 0 || static_cast<unsigned>(requested) >= input->nb_streams) return -1;
  return input->streams[requested]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? requested : -1;
}

AudioLoudnessReport passed_report(const AudioLoudnessOptions& options, int stream, const Scan& scan,
                                  std::int64_t origin_us, double measured_seconds,
                                  const LoudnessPublication& published) {
  AudioLoudnessReport report;
  report.status = AudioLoudnessStatus::passed;
  report.kept_audio = !options.kept_intervals.empty();
  report.stream = stream;
  report.sample_rate = scan.rate();
  report.channels = scan.channels();
  report.timeline_origin_us = origin_us;
  report.sample_frames = scan.fed();
  report.measured_seconds = measured_seconds;
  report.dual_mono = options.dual_mono;
  report.published = published;
  return report;
}

}  // namespace

// FFmpeg polls this during blocking input, and a nonzero return aborts the operation. An unset
// callback counts as not cancelled.
int interrupt_scan(void* opaque) {
  const auto* cancel = static_cast<const LoudnessCancel*>(opaque);
  return cancel != nullptr && *cancel && (*cancel)() ? 1 : 0;
}

AudioLoudnessReport audio_loudness_report(const std::string& path, const AudioLoudnessOptions& options,
                                          const LoudnessProgress& progress, const LoudnessCancel& cancel) {
  const auto cancelled = [&cancel] { return cancel && cancel(); };
  if (cancelled()) return failure("Scan cancelled", true);
  if (options.audio_stream < -1) return failure("Invalid audio stream index", false);
  if (!kept_intervals_valid(options.kept_intervals)) {
    return failure("Kept intervals must be sorted, non-overlapping and non-empty", false);
  }
  if (progress) progress(0.0);

  // Only a regular file reaches FFmpeg, so neither a FIFO nor a device can
  // hold the scan where the interrupt callback does not reach.
  ffmpeg::FormatInputHandle input;
  ffmpeg::LocalInputOptions open_options;
  open_options.interrupt = interrupt_scan;
  open_options.interrupt_opaque = const_cast<LoudnessCancel*>(&cancel);
  int status = ffmpeg::open_local_input(input, std::filesystem::path(path), open_options);
  if (status == AVERROR(ENOMEM)) return failure("Cannot allocate audio input", false);
  if (status >= 0) status = avformat_find_stream_info(input.get(), nullptr);
  if (status < 0) {
    // An interrupted open or probe also comes back as a negative status, so cancellation is asked
    // about before a read failure is reported.
    if (cancelled()) return failure("Scan cancelled", true);
    AudioLoudnessReport unread = failure("Cannot read audio input", false);
    unread.detail = ffmpeg::local_input_failure(std::filesystem::path(path), status);
    return unread;
  }

  const int stream_index = chosen_audio_stream(input.get(), options.audio_stream);
  if (stream_index < 0) return failure("The selected audio stream is unavailable", false);
  const AVStream* stream = input->streams[stream_index];
  // The scan reads forward once and never seeks: the demuxer need not hand
  // over the other streams' packets, nor keep an index of what it passed
  // (Matroska adds every key packet it reads to the stream's index, which for
  // audio is every packet).
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index) input->streams[i]->discard = AVDISCARD_ALL;
  }
  input->max_index_size = 0;

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return failure("No decoder is available for the selected audio stream", false);
  ffmpeg::CodecContextHandle decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) {
    return failure("Cannot create the audio decoder", false);
  }
  // Any bitstream error the decoder detects ends the scan instead of being concealed.
  decoder->err_recognition |= AV_EF_EXPLODE;
  // The decoder needs the packets' time base to shift timestamps when it trims samples, such as an
  // encoder's priming.
  decoder->pkt_timebase = stream->time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return failure("Cannot open the audio decoder", false);

  std::int64_t origin_us = 0;
  if (options.timeline_origin_us) {
    origin_us = *options.timeline_origin_us;
  } else if (input->start_time != AV_NOPTS_VALUE) {
    origin_us = input->start_time;
  }
  const bool origin_unrepresentable = options.timeline_origin_us && origin_us == AV_NOPTS_VALUE;
  // The latest kept end plus the origin must fit 64 bits. The intervals are sorted, so the last
  // one decides, and subtracting a positive origin from INT64_MAX cannot itself overflow.
  const bool end_unrepresentable = origin_us > 0 && !options.kept_intervals.empty() &&
                                   options.kept_intervals.back().second > INT64_MAX - origin_us;
  if (origin_unrepresentable || end_unrepresentable) {
    return failure("Audio timeline is outside supported timestamp limits", false);
  }

  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) return failure("Cannot allocate audio scan buffers", false);

  const double progress_total = options.kept_intervals.empty()
                                    ? static_cast<double>(std::max<std::int64_t>(input->duration, 0))
                                    : static_cast<double>(options.kept_intervals.back().second);
  Scan scan(options, progress, cancel, stream, decoder.get(), origin_us, progress_total);

  int read_status = 0;
  while (!scan.done()) {
    read_status = ffmpeg::read_packet(input.get(), packet.get());
    if (read_status < 0) break;
    if (cancelled()) return failure("Scan cancelled", true);
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
      av_packet_unref(packet.get());
      scan.keep_error("Corrupt audio packets prevent a reliable loudness measurement");
      break;
    }
    int sent = avcodec_send_packet(decoder.get(), packet.get());
    // The decoder takes no packet until its output is fetched. The same packet is then sent again,
    // which is why it is unreferenced only after the second attempt.
    if (sent == AVERROR(EAGAIN)) {
      if (!scan.drain(frame.get())) {
        av_packet_unref(packet.get());
        break;
      }
      sent = avcodec_send_packet(decoder.get(), packet.get());
    }
    av_packet_unref(packet.get());
    if (sent < 0) {
      scan.keep_error("Audio decoder rejected a packet");
      break;
    }
    if (!scan.drain(frame.get())) break;
  }

  // Order matters: a cancelled drain leaves no error, and a kept error also leaves the scan
  // undone, so both are settled before read_status is judged.
  if (cancelled()) return failure("Scan cancelled", true);
  if (!scan.error().empty()) return failure(scan.error(), false);
  if (!scan.done()) {
    if (read_status != AVERROR_EOF) return failure("Input read error during audio scan", false);
    // A null packet makes the decoder release the frames it still holds back; without it the end
    // of the audio could be missing from the measurement.
    const bool flushed = avcodec_send_packet(decoder.get(), nullptr) >= 0 && scan.drain(frame.get());
    if (!flushed) {
      if (cancelled()) return failure("Scan cancelled", true);
      return failure(scan.error().empty() ? std::string_view("Cannot finish audio decoding") : scan.error(), false);
    }
  }
  // Also guards the code below, which uses the peaks and divides by the rate, both set only by a
  // frame with samples.
  if (!scan.measured()) return failure("No audio samples in the selected intervals", false);
  if (!scan.finish_meter()) return failure("Cannot finish loudness measurement", false);

  scan.peaks().finish();
  // Only fed samples count: 441000 of them at 44100 Hz are 10 seconds, however far apart the
  // intervals lay.
  const double measured_seconds = static_cast<double>(scan.fed()) / scan.rate();
  const LoudnessPublication published =
      publish_loudness(measured_seconds, scan.meter().value("integrated"), scan.meter().value("range"),
                       scan.peaks().sample_peak(), scan.peaks().true_peak());
  if (progress) progress(1.0);
  return passed_report(options, stream_index, scan, origin_us, measured_seconds, published);
}

}  // namespace veltrane::media::analysis
