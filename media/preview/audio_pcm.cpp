/*
 * Decodes a file's audio once through a shared routine and either collects the samples or reduces
 * them to figures on the way. decode_pcm passes each converted frame to a sink: decode_audio_pcm
 * appends it to a vector, while audio_pcm_report feeds it to add_pcm_samples and writes the result
 * as JSON. The format is handed back only after the read has run, so a channel count of 0 tells
 * both callers that nothing was set up.
 */
#include "media/preview/audio_pcm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <functional>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/json_text.h"
#include "media/index/fnv_hash.h"
#include "media/preview/audio_decode.h"

namespace veltrane::media::preview {

namespace {

using SampleSink = std::function<void(std::span<const std::int16_t>)>;

// The one decode of both forms: fills `format` and hands the kept samples to
// `sink` in order, the limit applied. Nothing set up: `format` stays empty.
void decode_pcm(const std::string& path, std::uint64_t max_frames, DecodedAudioPcm& format, const SampleSink& sink) {
  OpenedAudio opened;
  if (open_audio_decoder(std::filesystem::path(path), -1, opened) != AudioOpenResult::opened) return;
  const AVCodecContext* decoder = opened.decoder.get();
  const int rate = opened.output_rate();
  const int channels = opened.output_channels();
  // This comes out equal to rate in both cases, so the resampler changes sample format and layout
  // but not the rate.
  const int input_rate = decoder->sample_rate > 0 ? decoder->sample_rate : rate;
  const ffmpeg::SwrHandle resampler =
      make_s16_resampler(decoder->ch_layout, decoder->sample_fmt, input_rate, channels, rate);
  if (!resampler) return;
  const AVStream& stream = *opened.audio_stream();

  DecodedAudioPcm found;
  found.sample_rate = rate;
  found.channels = channels;
  found.time_base_num = stream.time_base.num;
  found.time_base_den = stream.time_base.den;
  std::uint64_t frames_kept = 0;
  bool first = true;
  std::vector<std::int16_t> converted;
  const auto below_limit = [&] { return max_frames == 0 || frames_kept < max_frames; };
  const bool allocated = read_audio_frames(
      opened, AudioReadSteps{below_limit, {}, [&](AVFrame& frame) {
                               // The read loop asks the limit before each packet, but one packet,
                               // or the final drain, can yield several frames, so it is asked
                               // again for each frame.
                               if (!below_limit()) return;
                               if (first) {
                                 // Taken before conversion, so it belongs to the first decoded
                                 // frame even if that frame converts to no samples.
                                 found.first_pts = frame.best_effort_timestamp;
                                 first = false;
                               }
                               const int count =
                                   convert_audio_frame(resampler.get(), frame, input_rate, rate, channels, converted);
                               if (count <= 0) return;
                               std::uint64_t keep = static_cast<std::uint64_t>(count);
                               // The check above guarantees frames_kept is below the limit, so the
                               // subtraction cannot wrap. With a limit of 1500 and frames of 1024,
                               // the first keeps 1024 and the second 476.
                               if (max_frames != 0) keep = std::min(keep, max_frames - frames_kept);
                               frames_kept += keep;
                               // The span points into a buffer that the next frame overwrites, so
                               // a sink must use or copy it before returning.
                               sink(std::span<const std::int16_t>(converted.data(),
                                                                  keep * static_cast<std::uint64_t>(channels)));
                             }});
  // A stream that decodes to no samples still gets its format here; only a failed allocation
  // leaves it empty.
  if (allocated) format = std::move(found);
}

}  // namespace

void add_pcm_samples(PcmFigures& figures, const std::int16_t* samples, std::size_t count) {
  // Squares summed as integers, a piece at a time, then added to the 80-bit
  // sum: each (s / 32768)^2 is a multiple of 2^-30, so the 80-bit sum stays
  // exact, the same as adding sample by sample, until it passes 2^34 (some 50
  // hours of full-scale stereo); the integer loop vectorises, 80-bit additions
  // do not.
  constexpr std::size_t piece = std::size_t{1} << 20;  // 2^20 squares of at most 2^30 fit 64 bits
  for (std::size_t from = 0; from < count; from += piece) {
    const std::size_t to = std::min(count, from + piece);
    std::uint64_t squares = 0;
    std::uint32_t largest = figures.largest_magnitude;
    for (std::size_t i = from; i < to; ++i) {
      const std::int32_t value = samples[i];
      // The value is widened to 32 bits first, so negating -32768 gives 32768 without overflow.
      largest = std::max(largest, static_cast<std::uint32_t>(value < 0 ? -value : value));
      squares += static_cast<std::uint64_t>(value * value);
    }
    figures.largest_magnitude = largest;
    // The divisor is 32768 squared, which brings the squares to full scale 1: a sample of 16384
    // adds 0.25.
    figures.sum_of_squares += static_cast<long double>(squares) / 1073741824.0L;
  }
  if constexpr (std::endian::native == std::endian::little) {
    // Each sample's low byte, then its high byte: the memory order here.
    figures.hash = index::fnv1a64(figures.hash, reinterpret_cast<const std::uint8_t*>(samples), count * 2);
  } else {
    // The low byte goes first whatever the machine's order, so the hash matches the one from a
    // little-endian machine.
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(samples[i] & 0xff),
                                     static_cast<std::uint8_t>((samples[i] >> 8) & 0xff)};
      figures.hash = index::fnv1a64(figures.hash, bytes, 2);
    }
  }
  figures.samples += count;
}

std::string write_audio_pcm_report(const DecodedAudioPcm& format, const PcmFigures& figures) {
  // Samples count each channel separately: 96000 stereo samples are 48000 sample frames. With no
  // channels the division is skipped.
  const std::uint64_t frames = format.channels >= 1 ? figures.samples / static_cast<std::uint64_t>(format.channels) : 0;
  double rms = 0.0;
  double peak = 0.0;
  // Without samples both levels stay 0, which avoids dividing zero by zero.
  if (figures.samples > 0) {
    rms = std::sqrt(static_cast<double>(figures.sum_of_squares / static_cast<long double>(figures.samples)));
    peak = figures.largest_magnitude / 32768.0;
  }
  std::string text = "{\"schema\":\"audio-pcm-v1\",\"status\":\"";
  // A stream that was set up but gave no sample frame is reported as failed too.
  text += frames > 0 ? "PASSED" : "FAILED";
  text += "\",\"sample_rate\":";
  core::append_json_integer(text, format.sample_rate);
  text += ",\"channels\":";
  core::append_json_integer(text, format.channels);
  text += ",\"sample_frames\":";
  core::append_json_unsigned(text, frames);
  text += ",\"first_pts\":";
  core::append_json_integer(text, format.first_pts);
  text += ",\"time_base_num\":";
  core::append_json_integer(text, format.time_base_num);
  text += ",\"time_base_den\":";
  core::append_json_integer(text, format.time_base_den);
  text += ",\"rms\":";
  text += core::stream_number(rms);
  text += ",\"peak\":";
  text += core::stream_number(peak);
  text += ",\"pcm_hash\":\"";
  index::append_hex16(text, figures.hash);
  return text + "\"}";
}

DecodedAudioPcm decode_audio_pcm(const std::string& path, std::uint64_t max_frames) {
  DecodedAudioPcm result;
  // Gathered apart from result, because decode_pcm replaces the whole format at its end and would
  // wipe samples appended there.
  std::vector<std::int16_t> samples;
  decode_pcm(path, max_frames, result, [&](std::span<const std::int16_t> kept) {
    samples.insert(samples.end(), kept.begin(), kept.end());
  });
  if (result.channels != 0) result.samples = std::move(samples);
  return result;
}

std::string audio_pcm_report(const std::string& path, std::uint64_t max_frames) {
  DecodedAudioPcm format;
  PcmFigures figures;
  decode_pcm(path, max_frames, format,
             [&](std::span<const std::int16_t> kept) { add_pcm_samples(figures, kept.data(), kept.size()); });
  // A report without a format carries the starting figures: zero counts and levels, and the hash
  // of no bytes.
  if (format.channels == 0) figures = PcmFigures{};
  return write_audio_pcm_report(format, figures);
}

}  // namespace veltrane::media::preview
