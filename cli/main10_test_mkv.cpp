#include "cli/main10_test_mkv.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
}

#include "cli/fixture_output.h"
#include "media/boundary/hevc_metadata_nal.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/hdr10_plus.h"

namespace veltrane::cli {
namespace {

using Payload = std::vector<std::uint8_t>;

// HDR10 signalling in the bitstream itself (VUI and SEI of every key
// picture); libx265's own banner is kept off standard error.
constexpr const char* kX265Params =
    "colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:range=limited:"
    "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,100):"
    "max-cll=1000,400:hdr10=1:repeat-headers=1:log-level=error";


// A linear RGB level in thousandths, held at 1.0: ST 2094-40 levels go from
// 0 to 1, and from the seventh picture on v would pass that.
AVRational rgb_level(int thousandths) { return AVRational{std::min(thousandths, 1000), 1000}; }

// Values that change from picture to picture, from v = 450 + 100 * i.
void set_picture_hdr10plus(AVDynamicHDRPlus& metadata, int picture) {
  const int v = 450 + 100 * std::min(picture, 1000);
  AVHDRPlusColorTransformParams& window = metadata.params[0];
  window.maxscl[0] = rgb_level(v);
  window.maxscl[1] = rgb_level(v - 50);
  window.maxscl[2] = rgb_level(v - 100);
  window.average_maxrgb = rgb_level(v - 150);
  window.distribution_maxrgb[0].percentile = rgb_level(v - 25);
}

// Puts the next picture's SEI NAL unit in front of the packet. -1 when there
// is none (packet and index unchanged) or the packet cannot grow (the index
// has then moved on).
int inject_hdr10plus(AVPacket* packet, const std::vector<Payload>& payloads, std::uint64_t& index) {
  if (index >= payloads.size() || payloads[index].empty()) return -1;
  const Payload& payload = payloads[index];
  ++index;
  const int old_size = packet->size;
  if (av_grow_packet(packet, static_cast<int>(payload.size())) < 0) return -1;
  std::memmove(packet->data + payload.size(), packet->data, static_cast<std::size_t>(old_size));
  std::memcpy(packet->data, payload.data(), payload.size());
  return 0;
}


void fill_picture(AVFrame* frame, int picture, int frame_count, bool brightness_step) {
  const int chroma_rows = (frame->height + 1) / 2;
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? frame->height : chroma_rows;
    for (int y = 0; y < rows; ++y) {
      std::memset(frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane], 0x80,
                  static_cast<std::size_t>(frame->linesize[plane]));
    }
  }
  if (!brightness_step) return;
  const std::uint16_t level = picture < frame_count / 2 ? 64 : 900;
  for (int y = 0; y < frame->height; ++y) {
    auto* row = reinterpret_cast<std::uint16_t*>(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0]);
    for (int x = 0; x < frame->width; ++x) row[x] = level;
  }
}

}  // namespace

int write_main10_test_mkv(const std::string& output_path, int width, int height, int frame_count,
                          bool brightness_step) {
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx265");
  if (encoder == nullptr) return -2;
  media::ffmpeg::CodecContextHandle context(avcodec_alloc_context3(encoder));
  if (!context) return -3;
  if (width < 16 || height < 16 || frame_count < 1) return -16;

  context->width = width;
  context->height = height;
  context->time_base = AVRational{1, 25};
  context->framerate = AVRational{25, 1};
  context->pix_fmt = AV_PIX_FMT_YUV420P10LE;
  context->bit_rate = 1000000;
  context->gop_size = 25;
  context->max_b_frames = 0;
  context->chroma_sample_location = AVCHROMA_LOC_LEFT;
  context->color_primaries = AVCOL_PRI_BT2020;
  context->color_trc = AVCOL_TRC_SMPTE2084;
  context->colorspace = AVCOL_SPC_BT2020_NCL;
  context->color_range = AVCOL_RANGE_MPEG;
  av_opt_set(context->priv_data, "x265-params", kX265Params, 0);

  FixtureOutput output;
  if (avformat_alloc_output_context2(&output.context, nullptr, "matroska", nullptr) < 0 || output.context == nullptr) {
    return -4;
  }
  if (output.context->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  {
    // Pictures of 4K and more would take long at the default preset.
    AVDictionary* options = nullptr;
    if (width >= 3840 || height >= 2160) av_dict_set(&options, "preset", "ultrafast", 0);
    const int opened = avcodec_open2(context.get(), encoder, &options);
    av_dict_free(&options);
    if (opened < 0) return -5;
  }
  AVStream* stream = avformat_new_stream(output.context, nullptr);
  if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, context.get()) < 0) return -6;
  stream->time_base = context->time_base;

  // From here on a failure removes the file this run created.
  auto failed = [&](int code) {
    output.discard();
    return code;
  };
  if (!output.open_file(output_path)) return failed(-7);
  if (avformat_write_header(output.context, nullptr) < 0) return failed(-8);

  media::ffmpeg::FrameHandle frame(av_frame_alloc());
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  AVDynamicHDRPlus* hdr10plus = frame ? av_dynamic_hdr_plus_create_side_data(frame.get()) : nullptr;
  if (!frame || !packet || hdr10plus == nullptr) return failed(-9);
  set_fixed_hdr10plus(*hdr10plus, width, height);
  std::vector<Payload> payloads;
  payloads.reserve(static_cast<std::size_t>(frame_count));
  for (int i = 0; i < frame_count; ++i) {
    set_picture_hdr10plus(*hdr10plus, i);
    const auto serialized = media::ffmpeg::hdr_plus_to_t35(*hdr10plus);
    payloads.push_back(serialized ? media::boundary::make_hevc_prefix_sei_t35(*serialized) : Payload{});
  }
  if (payloads.size() != static_cast<std::size_t>(frame_count)) return failed(-9);

  frame->format = context->pix_fmt;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 32) < 0) return failed(-10);
  int status = 0;
  if (!attach_test_hdr10(frame.get())) status = -10;
  if (status != 0) return failed(status);

  std::uint64_t injected = 0;
  // Writes (or, after a failure, only drains) the packets the encoder has ready.
  auto write_ready = [&](int write_failure) {
    for (;;) {
      if (avcodec_receive_packet(context.get(), packet.get()) < 0) return;
      if (status == 0) {
        if (inject_hdr10plus(packet.get(), payloads, injected) < 0) {
          status = -15;
        } else {
          packet->stream_index = stream->index;
          av_packet_rescale_ts(packet.get(), context->time_base, stream->time_base);
          if (av_interleaved_write_frame(output.context, packet.get()) < 0) status = write_failure;
        }
      }
      av_packet_unref(packet.get());
    }
  };
  for (int i = 0; i < frame_count && status == 0; ++i) {
    if (av_frame_make_writable(frame.get()) < 0) {
      status = -10;
      break;
    }
    fill_picture(frame.get(), i, frame_count, brightness_step);
    frame->pts = i;
    if (avcodec_send_frame(context.get(), frame.get()) < 0) {
      status = -11;
      break;
    }
    write_ready(-12);
  }
  avcodec_send_frame(context.get(), nullptr);
  if (status == 0) {
    write_ready(-13);
    if (status == 0 && injected != static_cast<std::uint64_t>(frame_count)) status = -15;
    if (status == 0 && av_write_trailer(output.context) < 0) status = -14;
  }
  if (status != 0) return failed(status);
  return 0;
}

bool attach_test_hdr10(AVFrame* frame) {
  AVMasteringDisplayMetadata* display = av_mastering_display_metadata_create_side_data(frame);
  AVContentLightMetadata* light = av_content_light_metadata_create_side_data(frame);
  if (display == nullptr || light == nullptr) return false;
  display->display_primaries[0][0] = AVRational{68, 100};  // red
  display->display_primaries[0][1] = AVRational{32, 100};
  display->display_primaries[1][0] = AVRational{265, 1000};  // green
  display->display_primaries[1][1] = AVRational{69, 100};
  display->display_primaries[2][0] = AVRational{15, 100};  // blue
  display->display_primaries[2][1] = AVRational{6, 100};
  display->white_point[0] = AVRational{3127, 10000};
  display->white_point[1] = AVRational{3290, 10000};
  display->min_luminance = AVRational{1, 100};
  display->max_luminance = AVRational{1000, 1};
  display->has_primaries = 1;
  display->has_luminance = 1;
  light->MaxCLL = 1000;
  light->MaxFALL = 400;
  return true;
}

void set_fixed_hdr10plus(AVDynamicHDRPlus& metadata, int width, int height) {
  metadata.itu_t_t35_country_code = 0xB5;
  metadata.application_version = 0;
  metadata.num_windows = 1;
  AVHDRPlusColorTransformParams& window = metadata.params[0];
  window.window_upper_left_corner_x = AVRational{0, 1};
  window.window_upper_left_corner_y = AVRational{0, 1};
  window.window_lower_right_corner_x = AVRational{1, 1};
  window.window_lower_right_corner_y = AVRational{1, 1};
  window.center_of_ellipse_x = static_cast<std::uint16_t>(width / 2);
  window.center_of_ellipse_y = static_cast<std::uint16_t>(height / 2);
  window.semimajor_axis_internal_ellipse = 1;
  window.semimajor_axis_external_ellipse = 1;
  window.semiminor_axis_external_ellipse = 1;
  window.num_distribution_maxrgb_percentiles = 1;
  window.distribution_maxrgb[0].percentage = 50;
  window.fraction_bright_pixels = AVRational{1, 100};
  window.tone_mapping_flag = 1;
  window.knee_point_x = AVRational{1, 2};
  window.knee_point_y = AVRational{1, 2};
  window.color_saturation_mapping_flag = 1;
  window.color_saturation_weight = AVRational{1, 1};
  metadata.targeted_system_display_maximum_luminance = AVRational{1000, 1};
}

}  // namespace veltrane::cli
