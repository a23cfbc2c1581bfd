/*
 * Turns a time range of a file's audio into a JSON list of peak levels. The report function checks
 * its arguments, sizes a WaveformScan with one slot per bucket and passes it to scan, which opens
 * the decoder, seeks when the start is above zero and feeds decoded frames through a mono
 * resampler. A sample's time picks its bucket, where the largest magnitude and source channel
 * count are kept. Failures travel as text in the same record, so success and failure share one
 * path to the JSON.
 */
#include "media/preview/audio_waveform.h"
#include "media/foundation/ffmpeg/local_file.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/preview/audio_decode.h"

namespace veltrane::media::preview {

namespace {

using i128 = __int128;

struct WaveformScan {
  std::vector<double> peaks;
  std::vector<std::int32_t> channels;
  bool converted_any = false;
  std::string failure;  // why nothing was converted
  std::string cause;    // which file and why, when the input is at fault
};

const char* open_failure(AudioOpenResult result) {
  switch (result) {
    case AudioOpenResult::input_failed:
      return "audio input failed";
    case AudioOpenResult::stream_missing:
      return "no audio stream";
    case AudioOpenResult::decoder_failed:
      return "audio decoder failed";
    case AudioOpenResult::opened:
      break;
  }
  return "";
}

std::int64_t clamp_to_int64(i128 value) {
  return static_cast<std::int64_t>(std::clamp<i128>(value, std::numeric_limits<std::int64_t>::min(),
                                                      std::numeric_limits<std::int64_t>::max()));
}

// Needs start_us below end_us and peaks and channels already sized alike, since the bucket count
// is taken from peaks; the caller sees to both. A return before converted_any is set leaves
// failure as the explanation.
void scan(const std::string& path, std::uint64_t start_us, std::uint64_t end_us, WaveformScan& result) {
  OpenedAudio opened;
  if (const AudioOpenResult open = open_audio_decoder(std::filesystem::path(path), -1, opened);
      open != AudioOpenResult::opened) {
    result.failure = open_failure(open);
    if (open == AudioOpenResult::input_failed)
      result.cause = ffmpeg::local_input_failure(path, opened.open_status);
    return;
  }
  // The text is set ahead of the steps it describes, so the bare returns below need not set it; it
  // is replaced once the resampler exists.
  result.failure = "audio resampler failed";
  const AVCodecContext* decoder = opened.decoder.get();
  const int rate = opened.output_rate();
  AVChannelLayout layout{};
  if (av_channel_layout_copy(&layout, &decoder->ch_layout) < 0) return;
  int input_channels = decoder->ch_layout.nb_channels;
  int input_rate = decoder->sample_rate;
  int input_format = decoder->sample_fmt;
  ffmpeg::SwrHandle resampler = make_s16_resampler(layout, decoder->sample_fmt,
                                                   input_rate > 0 ? input_rate : rate, 1, rate);
  av_channel_layout_uninit(&layout);
  if (!resampler) return;
  result.failure = "no audio decoded in the range";
  result.cause = "input " + path + " holds no audio that decodes there";

  const std::int64_t start = static_cast<std::int64_t>(std::min<std::uint64_t>(start_us, INT64_MAX));
  const std::int64_t end = static_cast<std::int64_t>(std::min<std::uint64_t>(end_us, INT64_MAX));
  AVFormatContext* input = opened.input.get();
  if (start != 0) {
    // The start is also the latest allowed landing point, so decoding begins at or before it and
    // the surplus samples are dropped by their time later. Stream -1 makes the unit microseconds.
    bool sought = avformat_seek_file(input, -1, std::numeric_limits<std::int64_t>::min(), start, start, 0) >= 0;
    const int video = ffmpeg::nth_stream_of_type(input, AVMEDIA_TYPE_VIDEO, 0);
    if (!sought && video >= 0) {
      // With a stream index the unit is that stream's time base: a start of 2000000 us at 1/90000
      // becomes 180000.
      sought = av_seek_frame(input, video, av_rescale_q(start, AVRational{1, 1000000}, input->streams[video]->time_base),
                             AVSEEK_FLAG_BACKWARD) >= 0;
    }
    // No avformat_flush after the seek: it would make a WAV restart its timestamps at 0.
    if (sought) avcodec_flush_buffers(opened.decoder.get());
  }

  const AVStream& stream = *opened.audio_stream();
  const auto bucket_count = static_cast<i128>(result.peaks.size());
  const i128 span = static_cast<i128>(end) - start;
  // With at most 2^24 buckets, an offset below 2^39 gives a product below 2^63.
  const bool narrow = span > 0 && span <= (i128{1} << 39);
  const auto buckets64 = static_cast<std::uint64_t>(bucket_count);
  const auto span64 = static_cast<std::uint64_t>(narrow ? span : 1);
  std::int64_t position = start;
  bool done = false;
  std::vector<std::int16_t> mono;
  const auto process = [&](AVFrame& frame) {
    if (done) return;
    if (frame.ch_layout.nb_channels != input_channels || frame.sample_rate != input_rate ||
        frame.format != input_format) {
      ffmpeg::SwrHandle rebuilt = make_s16_resampler(frame.ch_layout, static_cast<AVSampleFormat>(frame.format),
                                                     frame.sample_rate, 1, rate);
      // The old resampler and its recorded format stay in place, so the next frame of the new
      // format tries the rebuild again.
      if (!rebuilt) return;
      resampler = std::move(rebuilt);
      input_channels = frame.ch_layout.nb_channels;
      input_rate = frame.sample_rate;
      input_format = frame.format;
    }
    // Starts as the running position, the value that stands if frame_time_us does not replace it.
    std::int64_t time = position;
    frame_time_us(frame, stream, time);
    const int converted =
        convert_audio_frame(resampler.get(), frame, input_rate > 0 ? input_rate : rate, rate, 1, mono);
    if (converted < 0) return;
    if (converted == 0) {
      position = time;
      return;
    }
    result.converted_any = true;
    for (int i = 0; i < converted; ++i) {
      // Computed from the index rather than by adding a step, so rounding does not build up: at
      // 44100 Hz sample 441 falls on 10000 us, while 441 steps of 22 us would give 9702.
      const i128 at = static_cast<i128>(time) + static_cast<std::int64_t>(i) * 1000000 / rate;
      if (at < start) continue;
      // The end is exclusive, and done also reaches the reader through the first step given to
      // read_audio_frames.
      if (at >= end) {
        done = true;
        return;
      }
      // Within a range of 2^39 us (six days) the product fits 64 bits, and a
      // 64-bit division is many times cheaper than a 128-bit one.
      const i128 product_bucket =
          narrow ? static_cast<i128>(static_cast<std::uint64_t>(at - start) * buckets64 / span64)
                 : (at - start) * bucket_count / span;
      // For a range of 1000000 us in 4 buckets, offset 250000 gives bucket 1 and 999999 gives
      // bucket 3.
      const auto bucket = static_cast<std::size_t>(std::min<i128>(product_bucket, bucket_count - 1));
      const int sample = mono[static_cast<std::size_t>(i)];
      // The sample is held as an int, so -32768 can be negated and gives exactly 1.0; 16384 gives
      // 0.5.
      result.peaks[bucket] = std::max(result.peaks[bucket], (sample < 0 ? -sample : sample) / 32768.0);
      result.channels[bucket] = std::max(result.channels[bucket], frame.ch_layout.nb_channels);
    }
    position = clamp_to_int64(static_cast<i128>(time) + static_cast<i128>(converted) * 1000000 / rate);
  };
  read_audio_frames(opened, AudioReadSteps{[&] { return !done; }, {}, process});
}

}  // namespace

std::string audio_waveform_report(const std::string& path, std::uint64_t start_us, std::uint64_t end_us,
                                  std::uint64_t buckets) {
  if (buckets > max_waveform_buckets) throw std::length_error("waveform bucket count above 16777216");
  WaveformScan result;
  result.peaks.assign(buckets, 0.0);
  result.channels.assign(buckets, 0);
  // Both argument errors are settled without opening the file, and they keep scan from running
  // with no buckets or no span to divide by.
  if (buckets == 0) {
    result.failure = "no buckets asked";
  } else if (start_us >= end_us) {
    result.failure = "the range is empty";
  } else {
    scan(path, start_us, end_us, result);
  }

  std::string text = "{\"schema\":\"audio-waveform-v1\",\"status\":\"";
  text += result.converted_any ? "PASSED" : "FAILED";
  text += "\",\"start_us\":";
  core::append_json_unsigned(text, start_us);
  text += ",\"end_us\":";
  core::append_json_unsigned(text, end_us);
  text += ",\"peaks\":[";
  for (std::size_t i = 0; i < result.peaks.size(); ++i) {
    if (i != 0) text += ',';
    text += core::fixed_number(result.peaks[i], 5);
  }
  text += "],\"channels\":[";
  for (std::size_t i = 0; i < result.channels.size(); ++i) {
    if (i != 0) text += ',';
    core::append_json_integer(text, result.channels[i]);
  }
  text += ']';
  if (!result.converted_any) text += ",\"detail\":" + core::json_quote(result.failure);
  if (!result.converted_any && !result.cause.empty()) text += ",\"cause\":" + core::json_quote(result.cause);
  return text + '}';
}

}  // namespace veltrane::media::preview
