/*
 * Decodes the first few pictures of a file's video and derives from them how the source codes its
 * fields. One decode loop hands each picture to a callback; the field probe uses it to fold up to
 * eight pictures into one order and a uniform flag. That result then labels copies of the source
 * and is compared with other pictures. Open and decode failures surface as a false return or as an
 * unknown order, not as an error code.
 */
#include "media/boundary/first_picture_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/boundary/stream_helpers.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::boundary {

bool probe_first_video_pictures(const std::string& source, int count,
                                const std::function<void(const AVFrame&)>& look) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, source) < 0) return false;
  const int stream_index = ffmpeg::primary_video_stream(input.get());
  if (stream_index < 0) return false;
  const AVStream* stream = input->streams[stream_index];
  const AVCodec* decoder = ffmpeg::preferred_video_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) return false;
  ffmpeg::CodecContextHandle context(avcodec_alloc_context3(decoder));
  if (!context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0 ||
      avcodec_open2(context.get(), decoder, nullptr) < 0)
    return false;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) return false;
  int seen = 0;
  // Empties the decoder until it wants more input or `count` is reached, so the next packet is not
  // refused because of unread output. The picture is released right after `look` returns, so a
  // callback must copy what it wants to keep.
  const auto receive = [&]() {
    while (seen < count && avcodec_receive_frame(context.get(), frame.get()) >= 0) {
      look(*frame);
      ++seen;
      av_frame_unref(frame.get());
    }
  };
  while (seen < count && av_read_frame(input.get(), packet.get()) >= 0) {
    const bool ours = packet->stream_index == stream_index;
    const int sent = ours ? avcodec_send_packet(context.get(), packet.get()) : 0;
    // Released before the result is checked, so the early return and the packets of other streams
    // go through the same cleanup.
    av_packet_unref(packet.get());
    // A refused packet ends the probe, but pictures already handed out still make it a success.
    if (sent < 0) return seen > 0;
    if (ours) receive();
  }
  // The null packet starts draining: decoders hold pictures back for reordering, and a clip
  // shorter than `count` would otherwise lose its last ones.
  if (seen < count && avcodec_send_packet(context.get(), nullptr) >= 0) receive();
  return seen > 0;
}

AVFieldOrder picture_field_order(const AVFrame& picture) {
  if (!picture.interlaced_frame) return AV_FIELD_PROGRESSIVE;
  return picture.top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
}

const char* field_order_name(AVFieldOrder order) {
  switch (order) {
    case AV_FIELD_PROGRESSIVE: return "progressive";
    case AV_FIELD_TT: return "tt";
    case AV_FIELD_BB: return "bb";
    default: return "unknown";
  }
}

SourceFieldCoding probe_source_field_coding(const std::string& source) {
  // Enough pictures to see a broadcast encoder switch coding within a GOP.
  constexpr int kPictures = 8;
  SourceFieldCoding coding;
  AVFieldOrder first = AV_FIELD_UNKNOWN;
  // The result can be ignored: when nothing decodes the callback never runs and `coding` keeps its
  // defaults, unknown and uniform.
  probe_first_video_pictures(source, kPictures, [&](const AVFrame& picture) {
    const AVFieldOrder order = picture_field_order(picture);
    // picture_field_order never returns AV_FIELD_UNKNOWN, so that value can stand for "no picture
    // seen yet".
    if (first == AV_FIELD_UNKNOWN) first = order;
    coding.uniform = coding.uniform && order == first;
    // The first interlaced order sticks, while progressive ones may be replaced. Progressive, tt,
    // tt gives order tt with uniform false; bb, tt gives bb, also not uniform.
    if (!coding.interlaced()) coding.order = order;
  });
  return coding;
}

namespace {

bool codes_fields(AVCodecID codec) {
  return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_MPEG2VIDEO || codec == AV_CODEC_ID_HEVC;
}

}  // namespace

AVFieldOrder coded_field_order(const std::string& source, AVCodecID codec) {
  // The codec is tested first, so the source is not opened at all for codecs outside the list.
  return codes_fields(codec) ? probe_source_field_coding(source).order : AV_FIELD_UNKNOWN;
}

AVFieldOrder coded_field_order(const SourceFieldCoding& coding, AVCodecID codec) {
  return codes_fields(codec) ? coding.order : AV_FIELD_UNKNOWN;
}

bool field_coding_differs(const SourceFieldCoding& source, const AVFrame& picture) {
  if (source.order == AV_FIELD_UNKNOWN) return false;
  const AVFieldOrder order = picture_field_order(picture);
  if (order == source.order) return false;
  const bool interlaced = order != AV_FIELD_PROGRESSIVE;
  // Interlaced with the other field order combs whatever the source mixes.
  if (interlaced && source.interlaced()) return true;
  // What remains is a progressive picture against an interlaced source or the reverse. A mixed
  // source holds both kinds itself, so only a uniform one makes this a difference.
  return source.uniform;
}

}  // namespace veltrane::media::boundary
