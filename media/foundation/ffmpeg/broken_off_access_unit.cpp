#include "media/foundation/ffmpeg/broken_off_access_unit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/packet_tag.h"

namespace veltrane::media::ffmpeg {
namespace {

struct MemoryBytes {
  std::string_view bytes;
  std::size_t at = 0;
};

int read_memory(void* opaque, std::uint8_t* buffer, int size) {
  auto* memory = static_cast<MemoryBytes*>(opaque);
  if (memory->at >= memory->bytes.size()) return AVERROR_EOF;
  const std::size_t count = std::min(static_cast<std::size_t>(size), memory->bytes.size() - memory->at);
  std::memcpy(buffer, memory->bytes.data() + memory->at, count);
  memory->at += count;
  return static_cast<int>(count);
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto* memory = static_cast<MemoryBytes*>(opaque);
  const auto size = static_cast<std::int64_t>(memory->bytes.size());
  if (whence & AVSEEK_SIZE) return size;
  whence &= ~AVSEEK_FORCE;
  const std::int64_t base = whence == SEEK_CUR ? static_cast<std::int64_t>(memory->at) : whence == SEEK_END ? size : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
  const std::int64_t target = base + offset;
  if (target < 0 || target > size) return AVERROR(EINVAL);
  memory->at = static_cast<std::size_t>(target);
  return target;
}

// A byte stream over bytes in memory, with the buffer FFmpeg reads through.
class MemoryInput {
 public:
  explicit MemoryInput(std::string_view bytes) : memory_{bytes, 0} {
    constexpr int kBufferBytes = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    if (buffer == nullptr) return;
    io_ = avio_alloc_context(buffer, kBufferBytes, 0, &memory_, read_memory, nullptr, seek_memory);
    if (io_ == nullptr) av_free(buffer);
  }
  ~MemoryInput() {
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  MemoryInput(const MemoryInput&) = delete;
  MemoryInput& operator=(const MemoryInput&) = delete;

  AVIOContext* io() const { return io_; }

 private:
  MemoryBytes memory_;
  AVIOContext* io_ = nullptr;
};

bool marked_broken(const AVFrame& frame) {
  return frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0;
}

// A digest of a decoded picture's samples.
std::uint64_t picture_digest(const AVFrame& frame) {
  std::uint64_t digest = 1469598103934665603ull;
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (format == nullptr) return 0;
  for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame.data[plane] != nullptr; ++plane) {
    const int bytes = av_image_get_linesize(static_cast<AVPixelFormat>(frame.format), frame.width, plane);
    const bool chroma = plane == 1 || plane == 2;
    const int rows = chroma ? AV_CEIL_RSHIFT(frame.height, format->log2_chroma_h) : frame.height;
    for (int row = 0; row < rows && bytes > 0; ++row) {
      const std::uint8_t* line = frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane];
      for (int i = 0; i < bytes; ++i) digest = (digest ^ line[i]) * 1099511628211ull;
    }
  }
  return digest;
}

struct Decoded {
  bool opened = false;
  std::vector<bool> failed;   // per packet: refused, or its picture or frame marked broken
  std::vector<bool> shown;    // per packet: its picture came out of the decoder
  std::vector<bool> leading;  // per packet: its picture came out before the key packet's (shown before it)
  std::optional<std::uint64_t> last_picture;  // the last packet's picture (picture_digest)
};

// Decodes `packets` from `key` to the last one (`last_packet` in place of
// the last when given), one thread, so that an error comes with the packet
// that caused it. Each picture is told to its packet by the packet's tag,
// not by its time: a program stream leaves many pictures without one.
Decoded decode_group(const AVStream& stream, const std::vector<PacketHandle>& packets, std::size_t key,
                     const AVPacket* last_packet, int err_recognition) {
  Decoded decoded;
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr) return decoded;
  const CodecContextHandle decoder(avcodec_alloc_context3(codec));
  if (decoder == nullptr || avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0) return decoded;
  decoder->err_recognition |= err_recognition;
  decoder->thread_count = 1;
  // Deblocking changes no verdict (both decodes skip it alike) and costs a
  // third of the time.
  decoder->skip_loop_filter = AVDISCARD_ALL;
  decoder->pkt_timebase = stream.time_base;
  const FrameHandle frame(av_frame_alloc());
  if (frame == nullptr || avcodec_open2(decoder.get(), codec, nullptr) < 0) return decoded;
  decoded.opened = true;
  const std::size_t last = packets.size() - 1;
  decoded.failed.assign(packets.size(), false);
  decoded.shown.assign(packets.size(), false);
  decoded.leading.assign(packets.size(), false);
  // The decoder gives its pictures in the order they are shown: those that
  // come before the key packet's own picture are shown before it.
  bool key_shown = false;
  const auto receive = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      const std::int64_t tag = frame_packet_tag(frame.get());
      if (tag > static_cast<std::int64_t>(key) && tag <= static_cast<std::int64_t>(last) + 1) {
        const auto i = static_cast<std::size_t>(tag - 1);
        decoded.shown[i] = true;
        decoded.leading[i] = !key_shown && i != key;
        if (i == key) key_shown = true;
        if (marked_broken(*frame)) decoded.failed[i] = true;
        if (i == last && frame->data[0] != nullptr && frame->width > 0) decoded.last_picture = picture_digest(*frame);
      }
      av_frame_unref(frame.get());
    }
  };
  for (std::size_t i = key; i <= last; ++i) {
    const AVPacket* packet = i == last && last_packet != nullptr ? last_packet : packets[i].get();
    // Pictures no other refers to are not needed before the last one.
    decoder->skip_frame = i == last ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
    const int sent = send_tagged_packet(decoder.get(), packet, static_cast<std::int64_t>(i) + 1);
    if (sent < 0 && sent != AVERROR(EAGAIN)) decoded.failed[i] = true;
    receive();
  }
  avcodec_send_packet(decoder.get(), nullptr);
  receive();
  return decoded;
}

// Codecs whose decoder gives a picture for every packet that holds a whole
// one, once the pictures it refers to are decoded (MPEG-4 Part 2 drops its
// uncoded pictures, H.264 its pictures before a recovery point).
bool shows_every_picture(AVCodecID codec) {
  return codec == AV_CODEC_ID_MPEG1VIDEO || codec == AV_CODEC_ID_MPEG2VIDEO;
}

// Codecs whose slices end by their own syntax (H.264, HEVC), so that a whole
// picture decodes the same whatever bytes follow its last slice.
bool reads_on_after_its_end(AVCodecID codec) { return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC; }

// The length an MPEG audio frame's header at `header` declares (Layer I, II,
// III; MPEG-1, 2, 2.5), 0 where the bytes are no such header or name a free
// bit rate.
std::size_t mpeg_audio_frame_bytes(const std::uint8_t* header) {
  if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0) return 0;
  const int version = (header[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const int layer = 4 - ((header[1] >> 1) & 3);
  const int rate_index = header[2] >> 4;
  const int sample_index = (header[2] >> 2) & 3;
  if (version == 1 || layer == 4 || rate_index == 0 || rate_index == 15 || sample_index == 3) return 0;
  static constexpr int kRates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 Layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 Layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 Layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 Layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 Layers II, III
  };
  static constexpr int kSampleRates[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const long bits = kRates[table][rate_index] * 1000L;
  const long samples = kSampleRates[sample_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const long padding = (header[2] >> 1) & 1;
  if (layer == 1) return static_cast<std::size_t>((12 * bits / samples + padding) * 4);
  const long factor = layer == 3 && !mpeg1 ? 72 : 144;
  return static_cast<std::size_t>(factor * bits / samples + padding);
}

// Whether an MPEG audio packet's frames, each as long as its header
// declares, end exactly where it does (nullopt: its bytes do not tell).
std::optional<bool> mpeg_audio_frames_whole(const AVPacket& packet) {
  const auto size = static_cast<std::size_t>(packet.size);
  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::size_t frame = mpeg_audio_frame_bytes(packet.data + at);
    if (frame == 0) return std::nullopt;
    at += frame;
  }
  if (at < size) return std::nullopt;
  return at == size;
}

// `packet` with bytes after its end that no start code can begin.
PacketHandle with_bytes_after(const AVPacket& packet) {
  constexpr int kAfter = 32;
  PacketHandle extended(av_packet_alloc());
  if (extended == nullptr || av_new_packet(extended.get(), packet.size + kAfter) < 0 ||
      av_packet_copy_props(extended.get(), &packet) < 0) {
    return nullptr;
  }
  std::memcpy(extended->data, packet.data, static_cast<std::size_t>(packet.size));
  std::memset(extended->data + packet.size, 0xFF, kAfter);
  return extended;
}

// The verdicts given, by the bytes they were read from: a request opens its
// source more than once (its reading, its audit), each open asking again.
struct Asked {
  std::uint64_t tail_digest = 0;
  std::size_t tail_bytes = 0;
  const AVInputFormat* format = nullptr;
  int stream_id = 0;
  bool operator==(const Asked&) const = default;
};

std::mutex verdicts_mutex;
std::vector<std::pair<Asked, bool>> verdicts;  // the latest last

std::uint64_t bytes_digest(std::string_view bytes) {
  std::uint64_t digest = 1469598103934665603ull;
  for (const char byte : bytes) digest = (digest ^ static_cast<unsigned char>(byte)) * 1099511628211ull;
  return digest;
}

bool decode_last_access_unit(std::string_view tail, const AVInputFormat* format, int stream_id) {
  MemoryInput memory(tail);
  if (memory.io() == nullptr || format == nullptr) return false;
  AVFormatContext* opened = avformat_alloc_context();
  if (opened == nullptr) return false;
  opened->pb = memory.io();
  opened->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_open_input(&opened, nullptr, format, nullptr) < 0) return false;  // frees `opened`
  const FormatInputHandle input(opened);

  // The stream's packets in the tail, in file order.
  std::vector<PacketHandle> packets;
  const AVStream* stream = nullptr;
  for (PacketHandle packet(av_packet_alloc()); packet != nullptr && av_read_frame(input.get(), packet.get()) >= 0;) {
    const AVStream* read = input->streams[packet->stream_index];
    if (read->id != stream_id) {
      av_packet_unref(packet.get());
      continue;
    }
    stream = read;
    packets.push_back(std::move(packet));
    packet.reset(av_packet_alloc());
  }
  if (stream == nullptr || packets.size() < 2) return false;
  const std::size_t last = packets.size() - 1;
  // MPEG audio decodes a frame cut short without a word: its header's length
  // tells, where the packet before it matches its own headers.
  const AVCodecID codec = stream->codecpar->codec_id;
  if (codec == AV_CODEC_ID_MP1 || codec == AV_CODEC_ID_MP2 || codec == AV_CODEC_ID_MP3) {
    return mpeg_audio_frames_whole(*packets[last - 1]) == true && mpeg_audio_frames_whole(*packets[last]) == false;
  }
  // Decoding begins at the last key packet before the last packet. A last
  // picture shown before that key packet (an open group's leading picture)
  // refers to the group before, which is then decoded from its own key
  // packet: told by the times where both have one, else by the decoder, which
  // gives its pictures in the order they are shown (a program stream leaves
  // many key pictures without a time).
  const auto key_before = [&packets](std::size_t at) -> std::optional<std::size_t> {
    while (at > 0 && !(packets[at - 1]->flags & AV_PKT_FLAG_KEY)) --at;
    if (at == 0) return std::nullopt;
    return at - 1;
  };
  const auto shown_after = [&packets](std::size_t key, std::size_t i) {
    const std::int64_t key_pts = packets[key]->pts;
    return key_pts == AV_NOPTS_VALUE || packets[i]->pts == AV_NOPTS_VALUE || packets[i]->pts >= key_pts;
  };
  std::optional<std::size_t> key = key_before(last);
  while (key && !shown_after(*key, last)) key = key_before(*key);
  if (!key) return false;
  Decoded strict = decode_group(*stream, packets, *key, nullptr, AV_EF_EXPLODE);
  // An open group's leading picture comes out of a decode from its own key
  // packet before that key's picture, or not at all (MPEG-2 skips it): then
  // the group before is decoded too, which gives it its references.
  bool references_decoded = strict.opened && strict.shown[last] && !strict.leading[last];
  if (const std::optional<std::size_t> earlier = key_before(*key); strict.opened && !references_decoded && earlier) {
    key = earlier;
    strict = decode_group(*stream, packets, *key, nullptr, AV_EF_EXPLODE);
    references_decoded = true;
  }
  if (!strict.opened || strict.leading[last]) return false;
  // A picture shown before the key packet decoding begins at refers to the
  // group before it, which is not decoded: its failure says nothing.
  for (std::size_t i = *key; i < last; ++i) {
    const bool leading = strict.leading[i] || !shown_after(*key, i);
    if (strict.failed[i] && !leading) return false;
  }
  // A last packet whose picture never comes out, its references decoded and
  // its key picture shown: no whole picture (a picture header whose slices
  // the file lacks).
  if (!strict.shown[last] && strict.shown[*key] && references_decoded &&
      shows_every_picture(stream->codecpar->codec_id)) {
    return true;
  }
  if (strict.failed[last]) return true;
  if (!reads_on_after_its_end(stream->codecpar->codec_id)) return false;
  // The same with other bytes after the last packet's end: a whole picture
  // never reads them, one broken off reads on into them.
  const PacketHandle extended = with_bytes_after(*packets[last]);
  if (extended == nullptr) return false;
  const Decoded other = decode_group(*stream, packets, *key, extended.get(), 0);
  return other.opened && other.last_picture != strict.last_picture;
}

}  // namespace

bool last_access_unit_breaks_off(std::string_view tail, const AVInputFormat* format, int stream_id) {
  const Asked asked{bytes_digest(tail), tail.size(), format, stream_id};
  {
    const std::lock_guard lock(verdicts_mutex);
    for (const auto& [earlier, verdict] : verdicts) {
      if (earlier == asked) return verdict;
    }
  }
  const bool verdict = decode_last_access_unit(tail, format, stream_id);
  const std::lock_guard lock(verdicts_mutex);
  constexpr std::size_t kKept = 16;
  if (verdicts.size() >= kKept) verdicts.erase(verdicts.begin());
  verdicts.emplace_back(asked, verdict);
  return verdict;
}

}  // namespace veltrane::media::ffmpeg
