/*
 * Opens the recording and its decoders, watches for a cancel request and judges what a decoder
 * returns. For pictures and sound, send gives the decoder one packet and then lets receive empty
 * it, so the verdict covers whatever came out during that call, which may belong to earlier
 * packets. A null packet brings out what is still held back. Counts and timestamps add up in the
 * Decoder itself.
 */
#include "media/staging/recovery_decoders.h"

#include <sys/stat.h>

#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/packet_tag.h"

namespace veltrane::media::staging::recovery {
namespace {

struct DictionaryOwner {
  AVDictionary* dictionary = nullptr;
  ~DictionaryOwner() { av_dict_free(&dictionary); }
};

bool picture_clean(const AVFrame* frame) {
  return frame->decode_error_flags == 0 && (frame->flags & AV_FRAME_FLAG_CORRUPT) == 0;
}

}  // namespace

ffmpeg::FormatInputHandle open_recording(const std::filesystem::path& path, bool keep_teletext_timestamps) {
  // Broadcast recordings may announce streams late and far apart.
  DictionaryOwner options;
  // Probing may read up to 64000000 bytes and cover 30000000 microseconds, which is 30 seconds of
  // recording, before the stream table is settled.
  av_dict_set(&options.dictionary, "probesize", "64000000", 0);
  av_dict_set(&options.dictionary, "analyzeduration", "30000000", 0);
  if (keep_teletext_timestamps) av_dict_set(&options.dictionary, "fix_teletext_pts", "0", 0);
  ffmpeg::FormatInputHandle input;
  ffmpeg::LocalInputOptions open_options;
  open_options.options = &options.dictionary;
  open_options.broken_off_packets = true;  // a recording broken off is what the repair is for
  if (ffmpeg::open_local_input(input, path, open_options) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0) {
    throw std::runtime_error("Could not inspect the recording");
  }
  return input;
}

void check_cancel(const std::filesystem::path& cancel_file) {
  if (cancel_file.empty()) return;
  struct stat status {};
  if (::lstat(cancel_file.c_str(), &status) == 0) throw std::runtime_error("Recovery cancelled");
}

Decoder decoder_for(const AVStream* stream) {
  Decoder decoder;
  decoder.frame.reset(av_frame_alloc());
  const AVCodec* codec = ffmpeg::preferred_video_decoder(stream->codecpar->codec_id);
  if (codec != nullptr) decoder.context.reset(avcodec_alloc_context3(codec));
  if (codec == nullptr || !decoder.context || !decoder.frame ||
      avcodec_parameters_to_context(decoder.context.get(), stream->codecpar) < 0) {
    throw std::runtime_error("A retained stream has no available decoder");
  }
  AVCodecContext* context = decoder.context.get();
  context->pkt_timebase = stream->time_base;
  // The H.264 decoder flags concealed pictures reliably only on one thread:
  // with frame or slice threads damaged pictures may come out clean.
  context->thread_count = codec->id == AV_CODEC_ID_H264 ? 1 : 4;
  context->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CAREFUL;
  if (avcodec_open2(context, codec, nullptr) < 0) throw std::runtime_error("Could not open a retained stream decoder");
  return decoder;
}

DecodeResult Decoder::receive() {
  DecodeResult result;
  int code = 0;
  while ((code = avcodec_receive_frame(context.get(), frame.get())) >= 0) {
    ++frames;
    const std::int64_t t = frame->best_effort_timestamp;
    if (collect_video_pts && context->codec_type == AVMEDIA_TYPE_VIDEO) video_pts.push_back(t);
    // The default threshold, the lowest 64-bit value, equals AV_NOPTS_VALUE, so without a
    // threshold every picture is judged, as is a picture without a time. With a threshold of 9000,
    // a picture at 5400 is only counted, one at 9000 is judged and, if intra, sets
    // threshold_key_seen, and one at 12600 is judged.
    if (threshold_pts == AV_NOPTS_VALUE || t == AV_NOPTS_VALUE) {
      if (!picture_clean(frame.get())) result.pictures_clean = false;
    } else if (t >= threshold_pts) {
      if (!picture_clean(frame.get())) result.pictures_clean = false;
      if (t == threshold_pts && frame->pict_type == AV_PICTURE_TYPE_I) threshold_key_seen = true;
    } else {
      ++frames_before_threshold;
    }
    if (on_frame) on_frame(frame.get());
    av_frame_unref(frame.get());
  }
  // Needing more input and being fully drained are the normal ends of the loop; another code is a
  // failure.
  if (code != AVERROR(EAGAIN) && code != AVERROR_EOF) result.accepted = false;
  return result;
}

DecodeResult Decoder::send(const AVPacket* packet, std::int64_t tag) {
  if (context->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    DecodeResult result;
    if (packet == nullptr) return result;
    AVSubtitle subtitle{};
    int got = 0;
    // The decoder does not change the packet; FFmpeg 5.1 takes it non-const.
    const int code = avcodec_decode_subtitle2(context.get(), &subtitle, &got, const_cast<AVPacket*>(packet));
    if (got != 0) {
      ++frames;
      avsubtitle_free(&subtitle);
    }
    result.accepted = code >= 0;
    return result;
  }
  const std::int64_t sent_tag = packet == nullptr ? -1 : tag;
  int code = ffmpeg::send_tagged_packet(context.get(), packet, sent_tag);
  DecodeResult before;
  // A full decoder takes no packet until its output is fetched, so it is emptied and the same
  // packet is offered once more; the verdict on that output is merged below.
  if (code == AVERROR(EAGAIN)) {
    before = receive();
    code = ffmpeg::send_tagged_packet(context.get(), packet, sent_tag);
  }
  if (code < 0) {
    // AVERROR_EOF comes from a decoder that was already drained and does not count as a refusal.
    before.accepted = before.accepted && code == AVERROR_EOF;
    return before;
  }
  DecodeResult after = receive();
  after.accepted = after.accepted && before.accepted;
  after.pictures_clean = after.pictures_clean && before.pictures_clean;
  return after;
}

bool valid_teletext(const AVPacket* packet, int& data_identifier) {
  if (packet == nullptr || packet->data == nullptr || packet->size < 3) return false;
  const std::uint8_t* bytes = packet->data;
  const int size = packet->size;
  const int identifier = bytes[0];
  if (identifier < 0x10 || identifier > 0x1F) return false;
  if (data_identifier >= 0 && data_identifier != identifier) return false;
  for (int offset = 1; offset < size;) {
    // A unit is an identifier, a length and that many bytes, so a teletext unit takes 46: a packet
    // with four of them ends at 1 + 4 * 46 = 185.
    if (size - offset < 2) return false;
    const int unit = bytes[offset];
    const int length = bytes[offset + 1];
    if (length > size - offset - 2) return false;
    if (unit == 0x02 || unit == 0x03) {
      // The length test comes first: with 44 bytes known to fit, the reads at offset + 2 and
      // offset + 3 stay inside the packet.
      if (length != 0x2C || bytes[offset + 3] != 0xE4) return false;
      // The low five bits are the line: 0xE7 gives 7 and passes, 0xF7 gives 23 and is refused.
      const int line = bytes[offset + 2] & 0x1F;
      if (line != 0 && (line < 7 || line > 22)) return false;
    } else if (unit != 0xFF) {
      return false;
    }
    offset += 2 + length;
  }
  // Stored only after the whole packet has passed, so a damaged first packet cannot fix the
  // identifier for later ones.
  data_identifier = identifier;
  return true;
}

}  // namespace veltrane::media::staging::recovery
