/*
 * Builds a one-line JSON report by walking a fixed table of codec, encoder, pixel format and
 * profile combinations. Each row looks up a decoder and an encoder, opens the encoder for real and
 * writes the raw open result beside the verdict. One flag starts true and is passed by reference
 * through the rows, so a single unavailable row turns the final status to FAILED while the
 * remaining rows are still probed and written.
 */
#include "media/boundary/codec_capabilities.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"

namespace veltrane::media::boundary {

namespace {

struct CapabilityProbe {
  const char* name;
  AVCodecID codec;
  const char* encoder;
  AVPixelFormat pixel_format;
  int profile;
};

// AV1 Main covers both 8 and 10 bits, so its two rows share a profile and differ only in pixel
// format; HEVC and VP9 need another profile for 10 bits. Row order is report order.
constexpr CapabilityProbe probes[] = {
    {"hevc-main-8", AV_CODEC_ID_HEVC, "libx265", AV_PIX_FMT_YUV420P, FF_PROFILE_HEVC_MAIN},
    {"hevc-main10", AV_CODEC_ID_HEVC, "libx265", AV_PIX_FMT_YUV420P10LE, FF_PROFILE_HEVC_MAIN_10},
    {"av1-main-8", AV_CODEC_ID_AV1, "libaom-av1", AV_PIX_FMT_YUV420P, FF_PROFILE_AV1_MAIN},
    {"av1-main10", AV_CODEC_ID_AV1, "libaom-av1", AV_PIX_FMT_YUV420P10LE, FF_PROFILE_AV1_MAIN},
    {"vp9-profile0", AV_CODEC_ID_VP9, "libvpx-vp9", AV_PIX_FMT_YUV420P, FF_PROFILE_VP9_0},
    {"vp9-profile2", AV_CODEC_ID_VP9, "libvpx-vp9", AV_PIX_FMT_YUV420P10LE, FF_PROFILE_VP9_2},
};

// A listed encoder may still refuse the pixel format or profile, so it is
// opened for real on a tiny picture with the boundary encoder's basic settings.
int open_encoder(const AVCodec* encoder, const CapabilityProbe& probe) {
  // A missing encoder becomes an ordinary negative result, so its row is still written and counts
  // as unavailable.
  if (encoder == nullptr) return AVERROR_ENCODER_NOT_FOUND;
  ffmpeg::CodecContextHandle context(avcodec_alloc_context3(encoder));
  if (!context) return AVERROR_ENCODER_NOT_FOUND;
  context->width = 64;
  context->height = 64;
  context->pix_fmt = probe.pixel_format;
  // libavcodec wants a time base before an encoder is opened. One tick is one picture here, and
  // the GOP of 25 below spans one second.
  context->time_base = AVRational{1, 25};
  context->framerate = AVRational{25, 1};
  context->sample_aspect_ratio = AVRational{1, 1};
  context->bit_rate = 1000000;
  context->gop_size = 25;
  context->max_b_frames = 0;
  context->thread_count = 1;
  context->profile = probe.profile;
  return avcodec_open2(context.get(), encoder, nullptr);
}

void append_row(std::string& out, const CapabilityProbe& probe, const EncoderByName& find_encoder, bool& all_available) {
  const AVCodec* decoder = ffmpeg::preferred_video_decoder(probe.codec);
  const AVCodec* encoder = find_encoder(probe.encoder);
  const int opened = open_encoder(encoder, probe);
  // avcodec_open2 gives 0 or a negative error. An encoder that opens with 0 still leaves the row
  // unavailable when no decoder was found.
  const bool available = decoder != nullptr && opened >= 0;
  all_available = all_available && available;
  const char* pixel_format = av_get_pix_fmt_name(probe.pixel_format);

  out += "{\"name\":" + core::json_quote(probe.name);
  // An empty name means the lookup found nothing; an encoder name beside a negative open result
  // means it exists but could not be opened.
  out += ",\"decoder\":" + core::json_quote(decoder != nullptr ? decoder->name : "");
  out += ",\"encoder\":" + core::json_quote(encoder != nullptr ? encoder->name : "");
  out += ",\"pixel_format\":" + core::json_quote(pixel_format != nullptr ? pixel_format : "unknown");
  out += ",\"encoder_open_result\":";
  core::append_json_integer(out, opened);
  out += ",\"available\":";
  core::append_json_bool(out, available);
  out += '}';
}

}  // namespace

std::string codec_capabilities_report() {
  return codec_capabilities_report([](const char* name) { return avcodec_find_encoder_by_name(name); });
}

std::string codec_capabilities_report(const EncoderByName& find_encoder) {
  std::string out = "{\"schema\":\"codec-capabilities-v1\",\"capabilities\":[";
  bool all_available = true;
  for (const CapabilityProbe& probe : probes) {
    // The loop variable must stay a reference: its address equals the start of the array only for
    // the first row, which is how the leading comma is avoided.
    if (&probe != probes) out += ',';
    append_row(out, probe, find_encoder, all_available);
  }
  out += "],\"status\":";
  out += all_available ? "\"PASSED\"" : "\"FAILED\"";
  out += '}';
  return out;
}

}  // namespace veltrane::media::boundary
