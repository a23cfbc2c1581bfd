/*
 * Writes an MPEG transport stream with one generated video stream, a number of LATM audio tracks
 * and, if asked for, a KLV data stream. The video packets are read back from a temporary clip, and
 * the audio and data packets are made here and timed from the earliest video timestamp. All
 * packets are collected first, sorted by decode time and then handed to the muxer. Streams are
 * created in the order video, audio, data, and the packet code relies on those indexes. A failing
 * FFmpeg call ends the job with an exception.
 */
#include "tests/media/foundation/latm_transport_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cli/fixture_output.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/media/foundation/payload_test_support.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace veltrane::media::test {
namespace {

constexpr std::int64_t kAudioTicks = 1920;  // 1024 samples at 48 kHz in 90 kHz ticks

void check(int status, const char* step) {
  if (status < 0) throw std::runtime_error(std::string("LATM transport stream: ") + step + " failed");
}

// The last entry whose first packet has been reached wins, so the changes must be listed in
// ascending order. With 2 channels and the changes {10, 6} and {20, 1}, packet 15 has 6 channels.
int channels_at(const LatmTrack& track, int packet) {
  int channels = track.channels;
  for (const auto& [first, value] : track.channel_changes) {
    if (packet >= first) channels = value;
  }
  return channels;
}

ffmpeg::PacketHandle packet_of(const Bytes& bytes, int stream, std::int64_t pts, std::int64_t duration) {
  ffmpeg::PacketHandle packet(av_packet_alloc());
  check(av_new_packet(packet.get(), static_cast<int>(bytes.size())), "packet");
  std::memcpy(packet->data, bytes.data(), bytes.size());
  packet->stream_index = stream;
  packet->pts = packet->dts = pts;
  packet->duration = duration;
  packet->flags = AV_PKT_FLAG_KEY;
  return packet;
}

}  // namespace

// The bytes depend on nothing but the two arguments, so a test can recompute what a packet should
// hold. Track 1, packet 2 gives 14 bytes starting 45, 48, 51; larger sums wrap to eight bits.
std::vector<std::uint8_t> latm_test_payload(int track, int packet) {
  Bytes payload(12 + (packet % 5));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<std::uint8_t>(track * 31 + packet * 7 + static_cast<int>(i) * 3);
  }
  return payload;
}

void write_latm_transport_stream(const std::filesystem::path& path, const LatmTransportOptions& options) {
  // The video: a generated clip's packets, timestamps as its muxer set them.
  veltrane::test::ScratchFolder folder;
  const std::filesystem::path video_path = folder.path() / "video.ts";
  veltrane::test::ClipOptions clip;
  clip.frames = options.frames;
  clip.gop = 10;
  veltrane::test::make_test_clip(video_path, clip);
  ffmpeg::FormatInputHandle video;
  check(ffmpeg::open_local_input(video, video_path), "video open");
  check(avformat_find_stream_info(video.get(), nullptr), "video streams");

  cli::FixtureOutput output;
  check(avformat_alloc_output_context2(&output.context, nullptr, "mpegts", nullptr), "muxer");
  AVStream* out_video = avformat_new_stream(output.context, nullptr);
  // avformat_new_stream reports failure with a null pointer, so a negative code is passed to
  // check() to make it throw.
  if (out_video == nullptr) check(AVERROR(ENOMEM), "video stream");
  check(avcodec_parameters_copy(out_video->codecpar, video->streams[0]->codecpar), "video parameters");
  out_video->time_base = video->streams[0]->time_base;
  for (std::size_t t = 0; t < options.tracks.size(); ++t) {
    AVStream* audio = avformat_new_stream(output.context, nullptr);
    if (audio == nullptr) check(AVERROR(ENOMEM), "audio stream");
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_AAC_LATM;
    audio->codecpar->sample_rate = 48000;
    // Declares the starting channel count only; later changes appear solely in the LATM frames.
    av_channel_layout_default(&audio->codecpar->ch_layout, options.tracks[t].channels);
    audio->time_base = {1, 90000};
  }
  if (options.klv_data) {
    AVStream* data = avformat_new_stream(output.context, nullptr);
    if (data == nullptr) check(AVERROR(ENOMEM), "data stream");
    data->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    data->codecpar->codec_id = AV_CODEC_ID_SMPTE_KLV;
    data->time_base = {1, 90000};
  }
  if (!output.open_file(path)) check(AVERROR(EIO), "file");
  AVDictionary* muxer_options = nullptr;
  av_dict_set(&muxer_options, "pes_payload_size", "0", 0);  // one audio frame per PES packet
  // The result is kept until the dictionary has been freed, because check() may throw.
  const int header = avformat_write_header(output.context, &muxer_options);
  av_dict_free(&muxer_options);
  check(header, "header");

  std::vector<ffmpeg::PacketHandle> packets;
  std::int64_t first_pts = AV_NOPTS_VALUE;
  for (;;) {
    ffmpeg::PacketHandle packet(av_packet_alloc());
    if (av_read_frame(video.get(), packet.get()) < 0) break;
    if (packet->stream_index != 0) continue;
    // This has to come after the header is written, since the muxer may replace the stream's time
    // base there.
    av_packet_rescale_ts(packet.get(), video->streams[0]->time_base, out_video->time_base);
    // Packets arrive in decode order, so with reordered pictures the first one need not have the
    // lowest presentation time.
    if (packet->pts != AV_NOPTS_VALUE && (first_pts == AV_NOPTS_VALUE || packet->pts < first_pts)) {
      first_pts = packet->pts;
    }
    packet->pos = -1;
    packets.push_back(std::move(packet));
  }
  // Without an explicit count the audio covers the video at 3600 ticks a frame, rounded down: 30
  // frames give 108000 / 1920 = 56 packets.
  const int audio_packets =
      options.audio_packets > 0 ? options.audio_packets
                                : static_cast<int>(options.frames * 3600LL / kAudioTicks);
  for (std::size_t t = 0; t < options.tracks.size(); ++t) {
    const LatmTrack& track = options.tracks[t];
    const int stream = static_cast<int>(t) + 1;
    for (int k = 0; k < audio_packets; ++k) {
      LatmFields fields;
      fields.channels = channels_at(track, k);
      // A listed packet keeps its normal payload and timing and differs only in length_delta.
      if (std::find(track.broken_packets.begin(), track.broken_packets.end(), k) != track.broken_packets.end()) {
        fields.length_delta = 1;
      }
      const Bytes frame = latm_frame(fields, latm_test_payload(static_cast<int>(t), k));
      packets.push_back(packet_of(frame, stream, first_pts + k * kAudioTicks, kAudioTicks));
    }
  }
  if (options.klv_data) {
    const int stream = static_cast<int>(options.tracks.size()) + 1;
    const Bytes klv{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00};
    // Four packets a quarter of a second apart, at 0, 22500, 45000 and 67500 ticks after the first
    // video timestamp.
    for (int k = 0; k < 4; ++k) packets.push_back(packet_of(klv, stream, first_pts + k * 90000 / 4, 0));
  }
  // The decode times compare directly because the MPEG-TS muxer runs its streams at 90 kHz. A
  // stable sort keeps packets with equal times in the order video, audio tracks, data.
  std::stable_sort(packets.begin(), packets.end(),
                   [](const ffmpeg::PacketHandle& a, const ffmpeg::PacketHandle& b) { return a->dts < b->dts; });
  // The muxer takes over each packet's data and leaves an empty packet for the handle to free. It
  // may hold packets back for interleaving, and the trailer flushes those.
  for (ffmpeg::PacketHandle& packet : packets) check(av_interleaved_write_frame(output.context, packet.get()), "packet");
  check(av_write_trailer(output.context), "trailer");
}

}  // namespace veltrane::media::test
