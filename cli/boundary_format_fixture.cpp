/*
 * Encodes a synthetic clip with libx264 or libx265 and muxes it as Matroska, for trying boundary
 * re-encoding on known formats. A request is checked and the encoder opened before the output file
 * is created, so early failures simply return, while later ones go through a lambda that discards
 * the file. One reused frame is repainted for each picture and sent to the encoder, and the
 * finished packets are written straight away. Sending a null frame then releases what the encoder
 * held back, and the trailer comes last. The report is built separately from the result code and
 * the request.
 */
#include "cli/boundary_format_fixture.h"

#include <cstring>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "cli/fixture_output.h"
#include "core/json_text.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"

namespace veltrane::cli {
namespace {

// libx265 prints its own banner and statistics on standard error unless told
// otherwise; the programs keep library chatter to errors only.
constexpr const char* kX265Quiet = ":log-level=error";

// Matches exact lower-case names only; "H264" or "h265" gives null. Both callers take null as an
// unknown codec, so a new codec has to be added here and also given a branch in profile_for.
const char* encoder_name(const std::string& codec) {
  if (codec == "h264") return "libx264";
  if (codec == "hevc") return "libx265";
  return nullptr;
}

// The three colour tags travel together, because a decoder needs all of them to turn the samples
// back into the intended picture.
struct Colour {
  AVColorPrimaries primaries;
  AVColorTransferCharacteristic transfer;
  AVColorSpace matrix;
};

// HLG and PQ share the BT.2020 primaries and matrix and differ only in the transfer curve. The
// function never fails: a misspelt name yields the BT.709 set.
Colour colour_for(const std::string& transfer) {
  if (transfer == "hlg") return {AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67, AVCOL_SPC_BT2020_NCL};
  if (transfer == "pq") return {AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL};
  return {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709};
}

// Derives the profile from the chroma layout first and the depth second. For example, yuv420p10le
// has depth 10 and both chroma shifts 1, so it is neither 4:4:4 nor 4:2:2 and gets "high10" for
// H.264 or "main10" for HEVC.
const char* profile_for(const std::string& codec, const AVPixFmtDescriptor* format) {
  const int depth = format->comp[0].depth;
  // Shifts of 0 in both directions mean chroma at full resolution. A horizontal shift alone is
  // 4:2:2, and whatever remains is handled as 4:2:0.
  const bool is_444 = format->log2_chroma_w == 0 && format->log2_chroma_h == 0;
  const bool is_422 = format->log2_chroma_w > 0 && format->log2_chroma_h == 0;
  if (codec == "h264") {
    if (is_444) return "high444";
    if (is_422) return "high422";
    return depth <= 8 ? "high" : "high10";
  }
  if (is_444) return depth <= 8 ? "main444-8" : "main444-10";
  // HEVC 4:2:2 takes the 10-bit profile for 8-bit input as well, unlike the other HEVC layouts,
  // which have a separate 8-bit name.
  if (is_422) return "main422-10";
  return depth <= 8 ? "main" : "main10";
}

// Private encoder option; a wrapper that lacks the option (libx265 has no
// "a53cc" in FFmpeg 5.1) simply goes without it.
void set_encoder_option(AVCodecContext* context, const char* name, const std::string& value) {
  av_opt_set(context->priv_data, name, value.c_str(), 0);
}

// Writes every packet the encoder has ready; false on an encoder or muxer error.
bool write_ready_packets(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream, AVPacket* packet) {
  for (;;) {
    const int status = avcodec_receive_packet(encoder, packet);
    // EAGAIN means the encoder wants another frame and EOF that it is fully drained. Both are
    // normal ends of this loop, so the same function serves during encoding and for the final
    // flush.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) return false;
    packet->stream_index = stream->index;
    // The muxer may replace the stream's time base when the header is written, so timestamps are
    // converted here rather than assumed equal. With Matroska's usual 1/1000, picture 1 at 1/25
    // becomes 40.
    av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
    // This call takes over the packet's reference and leaves the packet blank, which is why the
    // loop reuses it without an unref.
    if (av_interleaved_write_frame(output, packet) < 0) return false;
  }
}

// Fills every byte of each row's stride: luma with the picture's level,
// chroma (and alpha) with 0x80. Samples above 8 bits hold the byte twice.
void fill_picture(AVFrame* frame, const AVPixFmtDescriptor* format, int index) {
  // Rounds up so that an odd height keeps its last chroma row. At height 64, 4:2:0 gives 32 rows
  // and 4:2:2 gives 64.
  const int chroma_rows = AV_CEIL_RSHIFT(frame->height, format->log2_chroma_h);
  // Semi-planar formats end after plane 1 and formats with alpha use plane 3; the null check lets
  // one loop cover them.
  for (int plane = 0; plane < 4 && frame->data[plane] != nullptr; ++plane) {
    const bool subsampled = plane == 1 || plane == 2;
    const int rows = subsampled ? chroma_rows : frame->height;
    // Each picture gets its own luma level, so neighbours can be told apart: index 0 gives 32,
    // index 1 gives 39, and index 32 wraps to 0.
    const int value = plane == 0 ? (32 + 7 * index) % 256 : 0x80;
    for (int y = 0; y < rows; ++y) {
      std::memset(frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane], value,
                  static_cast<std::size_t>(frame->linesize[plane]));
    }
  }
}

}  // namespace

// Asks the encoder's option table instead of opening an encoder, so the answer costs no encode. An
// unknown codec or an encoder absent from the build gives false.
bool boundary_fixture_carries_captions(const std::string& codec) {
  const char* name = encoder_name(codec);
  const AVCodec* encoder = name != nullptr ? avcodec_find_encoder_by_name(name) : nullptr;
  if (encoder == nullptr || encoder->priv_class == nullptr) return false;
  const AVClass* priv_class = encoder->priv_class;
  // The fake-object flag lets the search run on the class alone, without an encoder context; it
  // expects a pointer to the class pointer.
  return av_opt_find(&priv_class, "a53cc", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// Each step depends on the one before: options before the encoder opens, stream parameters after
// it, the header before the first packet. Keep that order when adding a step.
int write_boundary_format_fixture(const std::string& output_path, const std::string& codec,
                                  const std::string& pixel_format, const std::string& transfer, bool captions,
                                  int frame_count) {
  const char* name = encoder_name(codec);
  const AVPixelFormat format = av_get_pix_fmt(pixel_format.c_str());
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  // Everything about the request is refused here, before any allocation or file exists, so -2
  // never touches the output path.
  if (name == nullptr || format == AV_PIX_FMT_NONE || descriptor == nullptr || frame_count < 3) return -2;

  const AVCodec* encoder = avcodec_find_encoder_by_name(name);
  if (encoder == nullptr) return -3;
  media::ffmpeg::CodecContextHandle context(avcodec_alloc_context3(encoder));
  media::ffmpeg::FrameHandle frame(av_frame_alloc());
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!context || !frame || !packet) return -3;

  const Colour colour = colour_for(transfer);
  context->width = 96;
  context->height = 64;
  context->time_base = AVRational{1, 25};
  context->framerate = AVRational{25, 1};
  context->pix_fmt = format;
  context->bit_rate = 1000000;
  // With a key picture at least every 8 pictures and no B-frames, packets leave in display order
  // and decode times need no reordering.
  context->gop_size = 8;
  context->max_b_frames = 0;
  context->sample_aspect_ratio = AVRational{1, 1};
  context->color_range = AVCOL_RANGE_MPEG;
  context->chroma_sample_location = AVCHROMA_LOC_LEFT;
  context->color_primaries = colour.primaries;
  context->color_trc = colour.transfer;
  context->colorspace = colour.matrix;

  set_encoder_option(context.get(), "profile", profile_for(codec, descriptor));
  set_encoder_option(context.get(), "preset", codec == "h264" ? "veryfast" : "ultrafast");
  set_encoder_option(context.get(), "a53cc", captions ? "1" : "0");
  if (codec == "hevc") {
    // x265 gets the colour tags in its own parameter string as numbers; "hlg" gives colorprim=9,
    // transfer=18 and colormatrix=9. The quiet suffix starts with a colon, so it has to follow
    // another parameter.
    set_encoder_option(context.get(), "x265-params",
                       "repeat-headers=1:colorprim=" + std::to_string(colour.primaries) +
                           ":transfer=" + std::to_string(colour.transfer) +
                           ":colormatrix=" + std::to_string(colour.matrix) + ":range=limited" + kX265Quiet);
  }

  FixtureOutput output;
  if (avformat_alloc_output_context2(&output.context, nullptr, "matroska", nullptr) < 0 || output.context == nullptr) {
    return -4;
  }
  // Must precede avcodec_open2: with this flag the encoder puts its parameter sets into the
  // context's extradata on opening, and avcodec_parameters_from_context below copies them to the
  // stream for the header.
  if (output.context->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(context.get(), encoder, nullptr) < 0) return -5;
  AVStream* stream = avformat_new_stream(output.context, nullptr);
  if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, context.get()) < 0) return -6;
  stream->time_base = context->time_base;

  // From here on a failure removes the file this run created.
  auto failed = [&](int code) {
    output.discard();
    return code;
  };
  if (!output.open_file(output_path)) return failed(-7);
  if (avformat_write_header(output.context, nullptr) < 0) return failed(-7);

  // Format and size have to be set before av_frame_get_buffer, which computes the plane sizes from
  // them. The colour fields repeat the context's, so frame and encoder agree.
  frame->format = format;
  frame->width = context->width;
  frame->height = context->height;
  frame->sample_aspect_ratio = context->sample_aspect_ratio;
  frame->color_range = context->color_range;
  frame->color_primaries = context->color_primaries;
  frame->color_trc = context->color_trc;
  frame->colorspace = context->colorspace;
  frame->chroma_location = context->chroma_sample_location;
  if (av_frame_get_buffer(frame.get(), 32) < 0) return failed(-8);
  if (captions && av_frame_new_side_data(frame.get(), AV_FRAME_DATA_A53_CC, 3) == nullptr) return failed(-9);

  for (int i = 0; i < frame_count; ++i) {
    // The encoder may still refer to the previous picture's buffers. This gives the frame buffers
    // of its own when they are shared, so repainting can't alter a picture not yet encoded.
    if (av_frame_make_writable(frame.get()) < 0) return failed(-11);
    fill_picture(frame.get(), descriptor, i);
    // Looked up again each time: making the frame writable may move its side data.
    if (AVFrameSideData* caption_data = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_A53_CC)) {
      caption_data->data[0] = 0xFC;
      // Caption bytes change with the picture, which lets a reader match captions to pictures:
      // picture 0 carries 0x10 and 0x20, picture 1 carries 0x11 and 0x21. The remainder wraps them
      // after 0xFF.
      caption_data->data[1] = static_cast<std::uint8_t>((0x10 + i) % 256);
      caption_data->data[2] = static_cast<std::uint8_t>((0x20 + i) % 256);
    }
    // Counts in units of the 1/25 second time base, so picture 25 is shown at one second.
    frame->pts = i;
    if (avcodec_send_frame(context.get(), frame.get()) < 0) return failed(-11);
    if (!write_ready_packets(context.get(), output.context, stream, packet.get())) return failed(-11);
  }
  // The null frame starts the flush. The short-circuit order matters: the trailer may only be
  // written once the last packets are in.
  if (avcodec_send_frame(context.get(), nullptr) < 0 ||
      !write_ready_packets(context.get(), output.context, stream, packet.get()) ||
      av_write_trailer(output.context) < 0) {
    return failed(-11);
  }
  return 0;
}

std::string boundary_format_fixture_report(int result, const std::string& codec, const std::string& pixel_format,
                                           const std::string& transfer, bool captions) {
  // Assembled by hand in a fixed member order. Quoted values come from json_quote, while the note
  // uses json_escape because it is already inside a string.
  std::string line = "{\"schema\":\"boundary-format-fixture-v1\",\"status\":\"";
  line += result == 0 ? "PASSED" : "FAILED";
  line += "\",\"result\":" + std::to_string(result);
  line += ",\"codec\":" + core::json_quote(codec);
  line += ",\"pixel_format\":" + core::json_quote(pixel_format);
  line += ",\"transfer\":" + core::json_quote(transfer);
  line += captions ? ",\"captions\":true" : ",\"captions\":false";
  if (captions && !boundary_fixture_carries_captions(codec)) {
    line += ",\"captions_note\":\"the " + core::json_escape(codec) +
            " encoder of this FFmpeg build cannot embed CEA-708 captions; the file has none\"";
  }
  return line + "}";
}

}  // namespace veltrane::cli
