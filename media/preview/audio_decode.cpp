/*
 * Turns a file's audio stream into decoded frames and those into 16-bit samples, leaving pace and
 * destination to the caller. open_audio_decoder fills an OpenedAudio, whose rate and channel count
 * then configure make_s16_resampler. read_audio_frames runs the demux and decode loop on it and
 * hands frames to a callback, where convert_audio_frame and frame_time_us can be applied. The
 * accessors of OpenedAudio dereference the stream and the decoder, so they need a successful open
 * first.
 */
#include "media/preview/audio_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"

namespace veltrane::media::preview {

AVStream* OpenedAudio::audio_stream() const { return input->streams[stream]; }

int OpenedAudio::output_rate() const { return decoder->sample_rate > 0 ? decoder->sample_rate : default_audio_rate; }

int OpenedAudio::output_channels() const { return decoder->ch_layout.nb_channels == 1 ? 1 : 2; }

AudioOpenResult open_audio_decoder(const std::filesystem::path& path, int stream_index, OpenedAudio& opened) {
  opened.open_status = ffmpeg::open_local_input(opened.input, path);
  if (opened.open_status < 0) return AudioOpenResult::input_failed;
  opened.open_status = avformat_find_stream_info(opened.input.get(), nullptr);
  if (opened.open_status < 0) return AudioOpenResult::input_failed;
  // avformat_find_stream_info may answer a positive number, so the status is put back to 0 for an
  // input that opened.
  opened.open_status = 0;
  AVFormatContext* input = opened.input.get();
  if (stream_index < 0) {
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        stream_index = static_cast<int>(i);
        break;
      }
    }
  }
  // An explicit index that is out of range or not audio is refused, with no fallback to another
  // stream. The index is still negative here when the search found no audio.
  if (stream_index < 0 || static_cast<unsigned>(stream_index) >= input->nb_streams ||
      input->streams[stream_index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
    return AudioOpenResult::stream_missing;
  }
  opened.stream = stream_index;
  const AVCodecParameters* parameters = input->streams[stream_index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return AudioOpenResult::decoder_failed;
  opened.decoder.reset(avcodec_alloc_context3(codec));
  if (!opened.decoder || avcodec_parameters_to_context(opened.decoder.get(), parameters) < 0 ||
      avcodec_open2(opened.decoder.get(), codec, nullptr) < 0) {
    return AudioOpenResult::decoder_failed;
  }
  // Both output_channels and the resampler's input need a layout with channels. The test waits
  // until after avcodec_open2 because opening a decoder may fill the layout in.
  if (opened.decoder->ch_layout.nb_channels <= 0) {
    av_channel_layout_uninit(&opened.decoder->ch_layout);
    av_channel_layout_default(&opened.decoder->ch_layout,
                              parameters->ch_layout.nb_channels > 0 ? parameters->ch_layout.nb_channels : 2);
  }
  return AudioOpenResult::opened;
}

ffmpeg::SwrHandle make_s16_resampler(const AVChannelLayout& input_layout, AVSampleFormat input_format,
                                     int input_rate, int output_channels, int output_rate) {
  AVChannelLayout output_layout{};
  AVChannelLayout input_copy{};
  av_channel_layout_default(&output_layout, output_channels);
  SwrContext* raw = nullptr;
  int set = av_channel_layout_copy(&input_copy, &input_layout);
  if (set >= 0) {
    set = swr_alloc_set_opts2(&raw, &output_layout, AV_SAMPLE_FMT_S16, output_rate, &input_copy, input_format,
                              input_rate, 0, nullptr);
  }
  // The handle owns the context from here, so a failing swr_init frees it on return.
  ffmpeg::SwrHandle resampler(raw);
  av_channel_layout_uninit(&output_layout);
  av_channel_layout_uninit(&input_copy);
  if (set < 0 || !resampler || swr_init(resampler.get()) < 0) return {};
  return resampler;
}

int convert_audio_frame(SwrContext* resampler, const AVFrame& frame, int input_rate, int output_rate,
                        int output_channels, std::vector<std::int16_t>& samples) {
  // The delay is asked for in input-rate units so that it can be added to nb_samples. With no
  // delay, 1024 samples from 44100 to 48000 need 1114.56, rounded up to 1115.
  const std::int64_t capacity = av_rescale_rnd(swr_get_delay(resampler, input_rate) + frame.nb_samples, output_rate,
                                               input_rate, AV_ROUND_UP);
  // The upper bound keeps the later cast to int in range. A frame with nothing to give answers 0
  // rather than an error.
  if (capacity < 1 || capacity > INT32_MAX / 8) {
    samples.clear();
    return capacity < 1 ? 0 : AVERROR(ERANGE);
  }
  samples.assign(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(output_channels), 0);
  auto* output = reinterpret_cast<std::uint8_t*>(samples.data());
  return swr_convert(resampler, &output, static_cast<int>(capacity),
                     const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
}

bool read_audio_frames(OpenedAudio& opened, const AudioReadSteps& steps) {
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) return false;
  AVCodecContext* decoder = opened.decoder.get();
  // Emptying the decoder after each accepted packet leaves it room for the next one.
  const auto receive_all = [&] {
    while (avcodec_receive_frame(decoder, frame.get()) == 0) {
      steps.on_frame(*frame);
      av_frame_unref(frame.get());
    }
  };
  bool at_end = false;
  while (steps.go_on()) {
    if (ffmpeg::read_packet(opened.input.get(), packet.get()) < 0) {
      at_end = true;
      break;
    }
    // Stopping here drops the packet undecoded and leaves at_end false, so the decoder is not
    // drained.
    if (steps.after_read && !steps.after_read()) {
      av_packet_unref(packet.get());
      break;
    }
    if (packet->stream_index == opened.stream && avcodec_send_packet(decoder, packet.get()) == 0) receive_all();
    av_packet_unref(packet.get());
  }
  // The null packet makes the decoder give out the frames it still holds back.
  if (at_end && steps.go_on() && avcodec_send_packet(decoder, nullptr) == 0) receive_all();
  return true;
}

bool frame_time_us(const AVFrame& frame, const AVStream& stream, std::int64_t& time_us) {
  std::int64_t time = frame.best_effort_timestamp;
  if (time == AV_NOPTS_VALUE) time = frame.pts;
  if (time == AV_NOPTS_VALUE) return false;
  // A time of 96000 in a 1/48000 time base becomes 2000000.
  time_us = av_rescale_q(time, stream.time_base, AVRational{1, 1000000});
  return true;
}

}  // namespace veltrane::media::preview
