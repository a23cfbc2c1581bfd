/*
 * Converts stream parameters and packets into the form Matroska stores, and decides whether an
 * output stream still stands for its source. `matroska_payload_bytes` gives a packet's stored
 * bytes without changing the packet, while the normalize functions rewrite parameters or packets
 * in place. The packet functions choose their conversion by the source codec, so they need
 * parameters not yet passed through `normalize_subtitle_parameters_for_matroska`, which replaces
 * the codec id they look for. Further helpers offset the Opus delay, recognise bitstream audio
 * held as PCM, and turn cover pictures into attachments.
 */
#include "media/foundation/payload/matroska_payload.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "media/foundation/payload/aac_adts.h"
#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/payload/pcm_matroska.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace veltrane::media::payload {

namespace {

// Falls back to the raw depth when the coded depth is unset; 0 means that neither is known, which
// matches none of the depths tested below.
int bits_of(const AVCodecParameters* parameters) {
  return parameters->bits_per_coded_sample > 0 ? parameters->bits_per_coded_sample
                                               : parameters->bits_per_raw_sample;
}

// The text of a 3GPP timed-text sample: a 16-bit big-endian length, the UTF-8
// text, then style boxes. The bytes after the prefix, clipped to the packet.
std::span<const std::uint8_t> timed_text_of(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < 2) return {};
  const std::size_t length = (static_cast<std::size_t>(data[0]) << 8) | data[1];
  // A prefix of 00 05 in a 20-byte sample gives 5 bytes and leaves out the style boxes; 00 FF in a
  // 10-byte sample is cut to the 8 bytes present.
  return {data + 2, std::min(length, size - 2)};
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

std::span<const std::uint8_t> extradata_span(const AVCodecParameters* parameters) {
  if (parameters->extradata == nullptr || parameters->extradata_size <= 0) return {};
  return {parameters->extradata, static_cast<std::size_t>(parameters->extradata_size)};
}

// Configuration bytes that begin with a start code rather than a record version.
bool is_annexb(const AVCodecParameters* parameters) {
  const auto bytes = extradata_span(parameters);
  if (bytes.size() < 3 || bytes[0] != 0 || bytes[1] != 0) return false;
  return bytes[2] == 1 || (bytes.size() >= 4 && bytes[2] == 0 && bytes[3] == 1);
}

}  // namespace

bool normalize_hevc_parameters_for_matroska(AVCodecParameters* parameters) {
  // Parameters that need no conversion count as success, so false means that a needed conversion
  // failed.
  if (parameters == nullptr || parameters->codec_id != AV_CODEC_ID_HEVC || !is_annexb(parameters)) return true;
  const auto record = bitstream::hevc_hvcc_record(extradata_span(parameters));
  if (!record) return false;
  // The new buffer is filled before the old one is freed, so a failed allocation leaves the
  // parameters as they were. FFmpeg expects the zeroed padding behind extradata, and it is not
  // counted in the size.
  auto* bytes = static_cast<std::uint8_t*>(av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (bytes == nullptr) return false;
  std::memcpy(bytes, record->data(), record->size());
  av_free(parameters->extradata);
  parameters->extradata = bytes;
  parameters->extradata_size = static_cast<int>(record->size());
  return true;
}

std::span<const std::uint8_t> matroska_payload_bytes(const AVPacket* packet, const AVCodecParameters* parameters,
                                                     std::vector<std::uint8_t>& storage) {
  // The returned span borrows from the packet or from `storage`, so both must outlive it and stay
  // unchanged while it is used.
  if (packet == nullptr || packet->data == nullptr || packet->size <= 0) return {};
  const std::uint8_t* data = packet->data;
  const auto size = static_cast<std::size_t>(packet->size);
  const std::span<const std::uint8_t> bytes(data, size);
  if (parameters == nullptr) return bytes;
  // Moves a converted payload into the caller's vector, since a span over a local vector would
  // dangle once this function returns.
  auto stored = [&](std::vector<std::uint8_t> normalised) {
    storage = std::move(normalised);
    return std::span<const std::uint8_t>(storage);
  };

  switch (parameters->codec_id) {
    case AV_CODEC_ID_AAC:
      // Missing extradata on AAC-LC hints at ADTS framing but does not prove it; if the packet
      // does not parse as whole ADTS frames, its bytes pass through unchanged.
      if (parameters->extradata_size <= 0 && parameters->profile == FF_PROFILE_AAC_LOW) {
        if (auto parsed = parse_adts_packet(packet)) return stored(std::move(parsed->second));
      }
      return bytes;
    case AV_CODEC_ID_PCM_DVD:
      // DVD PCM packets open with a 3-byte header that is not audio; a packet with nothing behind
      // it has an empty payload.
      if (size <= 3) return {};
      return bytes.subspan(3);
    case AV_CODEC_ID_PCM_BLURAY:
      return stored(normalized_pcm_bluray_payload(packet, parameters));
    case AV_CODEC_ID_MOV_TEXT:
      return timed_text_of(data, size);
    case AV_CODEC_ID_H264:
      // Annex-B extradata means the source packets are Annex-B too; Matroska
      // holds them length-prefixed. avcC sources are copied as they are.
      if (parameters->extradata != nullptr && parameters->extradata_size > 0 && parameters->extradata[0] != 1) {
        return stored(bitstream::h264_matroska_payload(bytes));
      }
      return bytes;
    default:
      return bytes;
  }
}

std::vector<std::uint8_t> matroska_normalized_payload(const AVPacket* packet, const AVCodecParameters* parameters) {
  std::vector<std::uint8_t> storage;
  const std::span<const std::uint8_t> bytes = matroska_payload_bytes(packet, parameters, storage);
  // Empty storage means that the span points into the packet or is itself empty, and copying the
  // span is right in both cases.
  if (!storage.empty()) return storage;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

bool matroska_codec_equivalent(const AVCodecParameters* source, const AVCodecParameters* output) {
  if (source == nullptr || output == nullptr) return false;
  if (source->codec_type != output->codec_type) return false;
  if (source->codec_id == output->codec_id) return true;
  // The depth comes from the source, because the PCM codec ids allowed below each fix one sample
  // size and a mismatch would change samples.
  const int bits = bits_of(source);
  switch (source->codec_id) {
    case AV_CODEC_ID_PCM_DVD:
      return output->codec_id == AV_CODEC_ID_PCM_S16BE && bits == 16;
    case AV_CODEC_ID_PCM_BLURAY:
      return ((bits == 16 && output->codec_id == AV_CODEC_ID_PCM_S16BE) ||
              (bits == 24 && output->codec_id == AV_CODEC_ID_PCM_S24BE)) &&
             pcm_bluray_is_losslessly_normalizable(source);
    // Both are accepted as 24-bit PCM whatever the source depth. The codec id no longer tells them
    // apart; `bitstream_audio_origin` does that from the stream's metadata.
    case AV_CODEC_ID_DOLBY_E:
    case AV_CODEC_ID_S302M:
      return output->codec_id == AV_CODEC_ID_PCM_S24LE;
    case AV_CODEC_ID_MOV_TEXT:
      // Matroska's S_TEXT/UTF8 reads back as SubRip text.
      return output->codec_id == AV_CODEC_ID_SUBRIP || output->codec_id == AV_CODEC_ID_TEXT;
    default:
      return false;
  }
}

bool matroska_extradata_equivalent(const AVCodecParameters* a, const AVCodecParameters* b) {
  if (a == nullptr || b == nullptr) return false;
  // A null pointer counts as size 0, whatever the size field says. Two empty configurations are
  // thus equal, and memcmp is not reached with a null pointer.
  const int size_a = a->extradata != nullptr ? a->extradata_size : 0;
  const int size_b = b->extradata != nullptr ? b->extradata_size : 0;
  if (size_a == size_b && (size_a <= 0 || std::memcmp(a->extradata, b->extradata,
                                                      static_cast<std::size_t>(size_a)) == 0)) {
    return true;
  }
  // Plain text keeps nothing of the timed-text style description.
  if (a->codec_id == AV_CODEC_ID_MOV_TEXT) return matroska_codec_equivalent(a, b);
  // Repeats the conversion of `normalize_hevc_parameters_for_matroska` on `a` and compares the
  // result with `b`. It works in one direction, so the source has to be passed first.
  if (a->codec_id == AV_CODEC_ID_HEVC && b->codec_id == AV_CODEC_ID_HEVC && is_annexb(a) && !is_annexb(b)) {
    const auto record = bitstream::hevc_hvcc_record(extradata_span(a));
    return record && bitstream::hevc_records_equivalent(*record, extradata_span(b));
  }
  // HEVC records of different sizes are never the same configuration.
  if (a->codec_id == AV_CODEC_ID_HEVC && size_a == size_b) return bitstream::hevc_matroska_config_equivalent(*a, *b);
  if (a->codec_id == AV_CODEC_ID_H264) {
    // H.264 configurations of different sizes can still be equivalent, so both go to the
    // comparison as long as neither is empty.
    return b->codec_id == AV_CODEC_ID_H264 && size_a > 0 && size_b > 0 &&
           bitstream::h264_config_equivalent(
               std::span<const std::uint8_t>(a->extradata, static_cast<std::size_t>(size_a)),
               std::span<const std::uint8_t>(b->extradata, static_cast<std::size_t>(size_b)));
  }
  return false;
}

bool matroska_stores_stream(const AVCodecParameters* parameters) {
  if (parameters == nullptr) return false;
  switch (parameters->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
    case AVMEDIA_TYPE_AUDIO:
    case AVMEDIA_TYPE_SUBTITLE:
    case AVMEDIA_TYPE_ATTACHMENT:
      return true;
    // Data streams and streams of unknown type end up here.
    default:
      return false;
  }
}

bool matroska_drops_packet(const AVPacket* packet, const AVCodecParameters* parameters) {
  if (packet == nullptr || parameters == nullptr || parameters->codec_id != AV_CODEC_ID_MOV_TEXT) return false;
  // A timed-text sample with a zero length marks a gap between cues and has no text to store.
  // Samples too short for the length prefix count as empty as well.
  return timed_text_of(packet->data, packet->size > 0 ? static_cast<std::size_t>(packet->size) : 0).empty();
}

void normalize_subtitle_parameters_for_matroska(AVCodecParameters* parameters) {
  if (parameters == nullptr || parameters->codec_id != AV_CODEC_ID_MOV_TEXT) return;
  // The tag belongs to the MP4 codec and the extradata holds its style description, so both go
  // along with the codec id. A second call finds SubRip and does nothing.
  parameters->codec_id = AV_CODEC_ID_SUBRIP;
  parameters->codec_tag = 0;
  av_freep(&parameters->extradata);
  parameters->extradata_size = 0;
}

bool normalize_subtitle_packet_for_matroska(AVPacket* packet, const AVCodecParameters* parameters) {
  if (packet == nullptr || parameters == nullptr || parameters->codec_id != AV_CODEC_ID_MOV_TEXT) return true;
  // The packet's buffer may be shared with other references. This call can also move the data, so
  // the text span has to be taken after it.
  if (av_packet_make_writable(packet) < 0) return false;
  const auto text = timed_text_of(packet->data, packet->size > 0 ? static_cast<std::size_t>(packet->size) : 0);
  const auto length = static_cast<int>(text.size());
  // Source and target overlap, being two bytes apart, hence memmove: 00 02 'H' 'i' becomes 'H' 'i'
  // with size 2. The style boxes are cut off by the shrink.
  if (length > 0) std::memmove(packet->data, text.data(), text.size());
  av_shrink_packet(packet, length);
  return true;
}

std::int64_t matroska_read_delay(const AVCodecParameters* parameters, AVRational time_base) {
  if (parameters == nullptr || parameters->codec_id != AV_CODEC_ID_OPUS || parameters->initial_padding <= 0 ||
      time_base.num <= 0 || time_base.den <= 0) {
    return 0;
  }
  // The muxer stores the pre-skip in nanoseconds at Opus's fixed 48 kHz and the
  // demuxer rescales that to the track time base; both round the same way.
  const std::int64_t delay_ns = av_rescale_q(parameters->initial_padding, AVRational{1, 48000}, AVRational{1, 1000000000});
  // Going through nanoseconds repeats the file's own rounding. A padding of 312 samples is 6500000
  // ns, which becomes 7 in a millisecond time base.
  return av_rescale_q(delay_ns, AVRational{1, 1000000000}, time_base);
}

// The Matroska demuxer takes the codec delay off the timestamps, so adding it beforehand makes
// them read back as intended. The packet must already be in the output stream's time base, and a
// second call would shift it again.
void compensate_matroska_read_delay(AVPacket& packet, const AVStream* output) {
  if (output == nullptr) return;
  const std::int64_t delay = matroska_read_delay(output->codecpar, output->time_base);
  if (delay == 0) return;
  // Both timestamps move by the same amount, which keeps their distance; an unset one stays unset
  // instead of turning into a number.
  if (packet.pts != AV_NOPTS_VALUE) packet.pts += delay;
  if (packet.dts != AV_NOPTS_VALUE) packet.dts += delay;
}

bool bitstream_audio_origin(const AVStream* stream, AVCodecID* codec) {
  if (stream == nullptr || stream->codecpar == nullptr || stream->codecpar->codec_id != AV_CODEC_ID_PCM_S24LE) {
    return false;
  }
  const AVDictionaryEntry* entry = av_dict_get(stream->metadata, kBitstreamAudioOriginKey, nullptr, 0);
  if (entry == nullptr) return false;
  const std::string_view value = entry->value;
  AVCodecID origin = AV_CODEC_ID_NONE;
  if (value == "dolby_e") {
    origin = AV_CODEC_ID_DOLBY_E;
  } else if (value == "s302m") {
    origin = AV_CODEC_ID_S302M;
  } else {
    return false;
  }
  // Written on success alone, so the caller's value survives a false result; a null `codec` asks
  // just for the yes or no.
  if (codec != nullptr) *codec = origin;
  return true;
}

void recover_artwork_dimensions(const AVStream* stream) {
  if (stream == nullptr || stream->codecpar == nullptr) return;
  // `stream` is const but its `codecpar` pointer leads to mutable data, so the dimensions found
  // are written into the input stream's own parameters.
  AVCodecParameters* parameters = stream->codecpar;
  if (parameters->codec_type != AVMEDIA_TYPE_VIDEO || (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 ||
      parameters->codec_id != AV_CODEC_ID_PNG || (parameters->width > 0 && parameters->height > 0)) {
    return;
  }
  // The 8-byte PNG signature, then the IHDR chunk's length (13) and type. With these 16 bytes
  // matched, the width lies at offset 16 and the height at 20.
  static constexpr std::uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                                0x00, 0x00, 0x00, 0x0D, 'I',  'H',  'D',  'R'};
  const AVPacket& picture = stream->attached_pic;
  // More than 32 bytes means that the whole first chunk is present: 8 signature, 4 length, 4 type,
  // 13 data and 4 checksum bytes make 33.
  if (picture.data == nullptr || picture.size <= 32 ||
      std::memcmp(picture.data, kSignature, sizeof kSignature) != 0) {
    return;
  }
  const std::uint32_t width = read_be32(picture.data + 16);
  const std::uint32_t height = read_be32(picture.data + 20);
  // The range is checked while the values are unsigned, so the casts to int below cannot overflow.
  // Bytes 00 00 02 58 give 600.
  if (width < 1 || width > 32768 || height < 1 || height > 32768) return;
  parameters->width = static_cast<int>(width);
  parameters->height = static_cast<int>(height);
}

bool prepare_attached_artwork(AVStream* output, const AVStream* input, bool copy_data) {
  // A stream that is not an attached picture needs no preparation and counts as success.
  if (input == nullptr || input->codecpar == nullptr || input->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
      (input->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
    return true;
  }
  // Has to come before the size check below, which would otherwise refuse a PNG whose dimensions
  // can be read from its own header. A JPEG without dimensions gets no such help and is refused.
  recover_artwork_dimensions(input);
  const AVCodecParameters* source = input->codecpar;
  const bool png = source->codec_id == AV_CODEC_ID_PNG;
  const AVPacket& picture = input->attached_pic;
  if ((!png && source->codec_id != AV_CODEC_ID_MJPEG) || source->width <= 0 || source->height <= 0 ||
      picture.data == nullptr || picture.size < 1 || picture.size > kMaxAttachedPictureBytes) {
    return false;
  }
  if (output == nullptr || output->codecpar == nullptr) return false;
  AVCodecParameters* target = output->codecpar;
  target->width = source->width;
  target->height = source->height;
  // Without `copy_data` the output gets just the dimensions and keeps its codec type, extradata
  // and metadata.
  if (!copy_data) return true;

  // The old extradata is dropped and its size zeroed first, so a failed allocation below leaves an
  // empty configuration rather than a size without a buffer.
  av_freep(&target->extradata);
  target->extradata_size = 0;
  const auto size = static_cast<std::size_t>(picture.size);
  target->extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (target->extradata == nullptr) return false;
  std::memcpy(target->extradata, picture.data, size);
  target->extradata_size = picture.size;
  // FFmpeg's Matroska muxer takes an attachment's file content from extradata, so the picture now
  // lives there and the stream stops being video. With no codec id left, the MIME type tag set
  // below names the format.
  target->codec_type = AVMEDIA_TYPE_ATTACHMENT;
  target->codec_id = AV_CODEC_ID_NONE;

  // A file name already present is kept, while the MIME type is overwritten so that it agrees with
  // the picture's codec.
  if (av_dict_get(output->metadata, "filename", nullptr, 0) == nullptr) {
    av_dict_set(&output->metadata, "filename", png ? "cover.png" : "cover.jpg", 0);
  }
  av_dict_set(&output->metadata, "mimetype", png ? "image/png" : "image/jpeg", 0);
  return true;
}

}  // namespace veltrane::media::payload
