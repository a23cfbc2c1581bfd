#include "media/convert/container_carriage.h"

#include <algorithm>
#include <array>

#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/pcm_matroska.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::convert {
namespace {

// FFmpeg's transport-stream muxer writes any codec, but only these get a
// stream type (or registration) by which its reader knows them again; the
// rest come back as private data (DVD subtitles among them). TrueHD and
// Blu-ray LPCM and subtitles have stream types of the Blu-ray form only,
// MPEG-4 Part 2 of the broadcast form only.
bool transport_carries(bool m2ts, AVCodecID codec) {
  static constexpr std::array kBoth = {
      AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_H264,        AV_CODEC_ID_HEVC,
      AV_CODEC_ID_VC1,        AV_CODEC_ID_CAVS,       AV_CODEC_ID_DIRAC,       AV_CODEC_ID_MP2,
      AV_CODEC_ID_MP3,        AV_CODEC_ID_AAC,        AV_CODEC_ID_AAC_LATM,    AV_CODEC_ID_AC3,
      AV_CODEC_ID_EAC3,       AV_CODEC_ID_DTS,        AV_CODEC_ID_OPUS,        AV_CODEC_ID_S302M,
      AV_CODEC_ID_DVB_SUBTITLE, AV_CODEC_ID_DVB_TELETEXT};
  static constexpr std::array kBluRay = {AV_CODEC_ID_TRUEHD, AV_CODEC_ID_PCM_BLURAY, AV_CODEC_ID_HDMV_PGS_SUBTITLE};
  if (std::find(kBoth.begin(), kBoth.end(), codec) != kBoth.end()) return true;
  if (m2ts) return std::find(kBluRay.begin(), kBluRay.end(), codec) != kBluRay.end();
  return codec == AV_CODEC_ID_MPEG4;
}

// The MP4 and MOV muxers list a codec in their tag tables and still refuse
// some at set-up: in MP4, FLAC and TrueHD as experimental; in MOV, those
// FFmpeg writes into MP4 only.
bool apple_refuses_at_setup(OutputContainer container, AVCodecID codec) {
  if (container == OutputContainer::mp4) return codec == AV_CODEC_ID_FLAC || codec == AV_CODEC_ID_TRUEHD;
  return codec == AV_CODEC_ID_FLAC || codec == AV_CODEC_ID_TRUEHD || codec == AV_CODEC_ID_OPUS ||
         codec == AV_CODEC_ID_VP9 || codec == AV_CODEC_ID_AV1;
}

// FFmpeg's program-stream muxer gives audio a stream identifier only for
// these codecs and refuses any other at set-up.
bool program_stream_carries_audio(AVCodecID codec) {
  static constexpr std::array kAudio = {AV_CODEC_ID_MP1, AV_CODEC_ID_MP2,       AV_CODEC_ID_MP3,
                                        AV_CODEC_ID_AC3, AV_CODEC_ID_DTS,       AV_CODEC_ID_PCM_S16BE,
                                        AV_CODEC_ID_PCM_DVD, AV_CODEC_ID_MLP,   AV_CODEC_ID_TRUEHD};
  return std::find(kAudio.begin(), kAudio.end(), codec) != kAudio.end();
}

// FFmpeg's WTV muxer, writing from the Matroska copy an export makes first:
// HEVC it has no identifier for and refuses at its header; H.264 it takes only
// as the start-code stream of a transport stream, and Matroska's
// length-prefixed form fails its first packet; AAC it writes as packets that
// read back as other ones.
bool wtv_carries(AVMediaType type, AVCodecID codec) {
  if (type == AVMEDIA_TYPE_VIDEO) return codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC;
  if (type == AVMEDIA_TYPE_AUDIO) return codec != AV_CODEC_ID_AAC;
  return true;
}

}  // namespace

bool container_carries(OutputContainer container, bool m2ts, AVMediaType type, AVCodecID codec) {
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) return true;
  if (is_transport_container(container)) return transport_carries(m2ts, codec);
  if (is_apple_container(container)) {
    // Subtitles go as timed text alone: the remux turns text into it and has
    // nothing to turn pictures into.
    if (type == AVMEDIA_TYPE_SUBTITLE) return codec == AV_CODEC_ID_MOV_TEXT;
    // The muxer's own tag table: a codec without a tag fails its header.
    const AVOutputFormat* muxer = av_guess_format(muxer_name(container, false), nullptr, nullptr);
    if (muxer == nullptr || avformat_query_codec(muxer, codec, FF_COMPLIANCE_NORMAL) == 0) return false;
    return !apple_refuses_at_setup(container, codec);
  }
  if (container == OutputContainer::mpeg_ps) {
    if (type == AVMEDIA_TYPE_AUDIO) return program_stream_carries_audio(codec);
    // Its muxer writes H.264 and HEVC in the length-prefixed form of the
    // Matroska copy it is written from, which its reader cannot find again.
    if (type == AVMEDIA_TYPE_VIDEO) return codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC;
    // Its muxer writes any subtitle as a private subpicture stream, which its
    // reader gives back as DVD subtitles.
    if (type == AVMEDIA_TYPE_SUBTITLE) return codec == AV_CODEC_ID_DVD_SUBTITLE;
  }
  if (container == OutputContainer::wtv) return wtv_carries(type, codec);
  // Other containers answer at their own header and read-back.
  return true;
}

AVCodecID remux_written_codec(OutputContainer container, bool m2ts, const AVStream& stream) {
  const AVCodecParameters* parameters = stream.codecpar;
  const AVCodecID codec = parameters->codec_id;
  if (parameters->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    if (is_apple_container(container) && is_text_subtitle_for_apple(codec)) return AV_CODEC_ID_MOV_TEXT;
    if (container == OutputContainer::matroska && codec == AV_CODEC_ID_MOV_TEXT) return AV_CODEC_ID_ASS;
    return codec;
  }
  if (m2ts && payload::pcm_bluray_origin(&stream, nullptr, nullptr)) return AV_CODEC_ID_PCM_BLURAY;
  AVCodecID origin = AV_CODEC_ID_NONE;
  if (payload::bitstream_audio_origin(&stream, &origin) && origin == AV_CODEC_ID_S302M) return AV_CODEC_ID_S302M;
  return codec;
}

AVCodecID working_copy_codec(OutputContainer container, bool m2ts, const AVStream& stream) {
  const AVCodecID codec = stream.codecpar->codec_id;
  if (codec == AV_CODEC_ID_AAC_LATM) return AV_CODEC_ID_AAC;
  if (codec == AV_CODEC_ID_PCM_BLURAY) return m2ts ? AV_CODEC_ID_PCM_BLURAY : AV_CODEC_ID_PCM_S16BE;
  return remux_written_codec(container, m2ts, stream);
}

bool remux_carries(OutputContainer container, bool m2ts, const AVStream& stream) {
  if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (stream.disposition & AV_DISPOSITION_ATTACHED_PIC)) {
    return true;
  }
  return container_carries(container, m2ts, stream.codecpar->codec_type, remux_written_codec(container, m2ts, stream));
}

std::string uncarried_stream_sentence(OutputContainer container, bool m2ts, unsigned index, AVMediaType type,
                                      AVCodecID codec, UncarriedWayOut way_out) {
  const char* kind = av_get_media_type_string(type);
  std::string sentence = "Stream " + std::to_string(index) + " (" + (kind != nullptr ? kind : "data") + ", " +
                         codec_name(codec) + ")";
  if (way_out == UncarriedWayOut::container) sentence += ", which is delivered whatever --streams lists,";
  sentence += std::string(" cannot be carried in the ") + output_container_name(container) + (m2ts ? " (m2ts)" : "") +
              " container; ";
  switch (way_out) {
    case UncarriedWayOut::streams:
      return sentence + "leave it out of the selected streams (--streams) or choose another container";
    case UncarriedWayOut::export_selected:
      return sentence + "export the other streams without it (--export-selected) or choose another container";
    case UncarriedWayOut::container: break;
  }
  return sentence + "choose another container";
}

}  // namespace veltrane::media::convert
