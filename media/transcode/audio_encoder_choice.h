#pragma once
// The choices the audio transform makes before it opens its encoder, as pure
// functions over the request, the decoder's properties and the encoder's
// published lists: which encoder, channel layout, sample rate, sample format,
// bit rate and compliance level, and whether the request is refused outright.

#include <cstdint>
#include <optional>
#include <span>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "media/transcode/transform_options.h"

struct AVCodec;

namespace veltrane::media::transcode {

// The refusal text of a request the transform does not start: a copy codec,
// a bit rate outside 0 or 16000..1536000, a gain that is not finite or lies
// outside -60..24 dB, MP2 with a channel count other than 0, 1 or 2.
std::optional<const char*> audio_request_refusal(const AudioTransformOptions& options);

// The encoder for `codec` over a source stream of `source_codec`: FFmpeg's
// default encoder of the codec, except that Opus prefers "libopus" (the
// native Opus encoder is experimental). Null when there is none.
const AVCodec* find_audio_encoder(AudioOutputCodec codec, AVCodecID source_codec);

// The channel count a decoder that states none is given: the stream
// parameters' count, or 2 when that is not positive.
int fallback_decoder_channels(int parameter_channels);

// The encoder's layout: either the decoder's own (`copy_decoder`), or FFmpeg's
// default layout for `default_channels` (1..8).
struct AudioLayoutChoice {
  bool copy_decoder = false;
  int default_channels = 2;
};

// A positive request is clamped to 1..8. Otherwise the decoder's count, MP2
// taking at most stereo; the decoder's layout itself is kept when nothing was
// asked (0), the count is unchanged, at most 8, and the layout has a
// specified, valid channel order.
AudioLayoutChoice choose_audio_layout(int requested_channels, const AVChannelLayout& decoder, bool mp2);

// The requested rate when positive, else the decoder's, else 48000; with a
// list, the listed rate nearest to it (the earlier one on a tie).
int choose_audio_sample_rate(int requested, int decoder_rate, std::span<const int> listed);

// Planar float, packed float, planar s16, packed s16 in this order of
// preference among the listed formats; else the first listed; planar float
// when nothing is listed.
AVSampleFormat choose_audio_sample_format(std::span<const AVSampleFormat> listed);

struct AudioBitRateChoice {
  std::int64_t bit_rate = 192000;
  const char* policy = "default";  // "explicit", "source" or "default"
};

// An explicit positive rate; else the source's for a re-encode in the source
// codec when it is known; else 192000.
AudioBitRateChoice choose_audio_bit_rate(std::int32_t requested, AudioOutputCodec codec,
                                         std::int64_t source_bit_rate);

// Opus encoders (the native one is experimental) are opened with
// strict_std_compliance -2.
bool audio_encoder_needs_experimental(AVCodecID encoder_codec);

}  // namespace veltrane::media::transcode
