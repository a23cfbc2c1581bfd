/*
 * Remuxes a file packet by packet through libavformat, without decoding, and lets the caller's
 * callbacks alter the result. All output streams are set up first, then the header, the packets
 * and the trailer are written in that order, as the muxer requires. Each packet passes the keep
 * filter, the byte replacement, the time base conversion, the timing callback and the split in
 * turn, so a later step sees what an earlier one changed. FFmpeg failures passed to check become
 * exceptions, and the handles and OutputContext release what was opened.
 */
#include "tests/support/media_copy.h"

#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/support/output_context.h"

namespace veltrane::test {
namespace {

void check(int status, const char* step) {
  // Negative is FFmpeg's failure convention; zero and positive results pass, as
  // avformat_write_header may return either on success.
  if (status < 0) throw std::runtime_error(std::string("copy_media_file: ") + step);
}

// `packet` with its bytes replaced, properties (timing, flags) kept.
media::ffmpeg::PacketHandle with_bytes(const AVPacket& packet, const std::vector<std::uint8_t>& bytes) {
  media::ffmpeg::PacketHandle changed(av_packet_alloc());
  if (!changed) check(AVERROR(ENOMEM), "packet");
  check(av_new_packet(changed.get(), static_cast<int>(bytes.size())), "packet bytes");
  // The data pointer of an empty vector may be null, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(changed->data, bytes.data(), bytes.size());
  check(av_packet_copy_props(changed.get(), &packet), "packet properties");
  return changed;
}

}  // namespace

void add_dolby_vision_record(AVStream& stream, int profile, int level, int compatibility_id) {
  auto* record = reinterpret_cast<AVDOVIDecoderConfigurationRecord*>(
      av_stream_new_side_data(&stream, AV_PKT_DATA_DOVI_CONF, sizeof(AVDOVIDecoderConfigurationRecord)));
  if (record == nullptr) check(AVERROR(ENOMEM), "Dolby Vision record");
  *record = {};
  record->dv_version_major = 1;
  record->dv_profile = static_cast<std::uint8_t>(profile);
  record->dv_level = static_cast<std::uint8_t>(level);
  record->rpu_present_flag = 1;
  record->bl_present_flag = 1;
  record->dv_bl_signal_compatibility_id = static_cast<std::uint8_t>(compatibility_id);
}

void copy_media_file(const std::filesystem::path& source, const std::filesystem::path& output,
                     const MediaCopyChanges& changes) {
  media::ffmpeg::FormatInputHandle input;
  check(media::ffmpeg::open_local_input(input, source), "open");
  check(avformat_find_stream_info(input.get(), nullptr), "stream info");

  OutputContext out;
  check(avformat_alloc_output_context2(&out.context, nullptr, nullptr, output.c_str()), "output context");
  // The MP4 muxer writes a Dolby Vision configuration box only at this level.
  out.context->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(out.context, nullptr);
    if (stream == nullptr) check(AVERROR(ENOMEM), "stream");
    check(avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar), "parameters");
    // A tag from the source container may be refused by the output's muxer; zero lets the muxer
    // pick its own.
    stream->codecpar->codec_tag = 0;
    // This is a hint that avformat_write_header may replace, so the packet loop rescales to the
    // output stream's value as it stands after the header.
    stream->time_base = input->streams[i]->time_base;
    stream->disposition = input->streams[i]->disposition;
    check(av_dict_copy(&stream->metadata, input->streams[i]->metadata, 0), "stream tags");
    if (changes.stream) changes.stream(*stream);
  }
  check(media::ffmpeg::open_local_output(out.context, output), "output file");
  check(avformat_write_header(out.context, nullptr), "header");
  std::vector<std::size_t> packets_seen(input->nb_streams, 0);
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const int index = packet->stream_index;
    // Counted before the keep filter, so a dropped packet still uses its number: when packet 1 is
    // dropped, the next one is still 2.
    const std::size_t packet_index = packets_seen[index]++;
    if (changes.keep && !changes.keep(index, packet_index)) {
      av_packet_unref(packet.get());
      continue;
    }
    if (changes.packet) {
      const std::span<const std::uint8_t> bytes(packet->data, static_cast<std::size_t>(packet->size));
      auto changed = with_bytes(*packet, changes.packet(index, packet_index, bytes));
      // The old reference goes first because av_packet_move_ref overwrites its destination without
      // releasing it. The span given to the callback ends here too.
      av_packet_unref(packet.get());
      av_packet_move_ref(packet.get(), changed.get());
    }
    av_packet_rescale_ts(packet.get(), input->streams[index]->time_base, out.context->streams[index]->time_base);
    if (changes.timing) changes.timing(index, packet_index, *packet);
    if (index == changes.split_stream && packet->size > 1) {
      const int half = packet->size / 2;
      // Copied before av_shrink_packet, which zeroes padding just past the new end and so
      // overwrites the start of the second half.
      std::vector<std::uint8_t> second(packet->data + half, packet->data + packet->size);
      auto later = with_bytes(*packet, second);
      // The halves add up to the original: 7 bytes lasting 5 become 3 bytes lasting 2, then 4
      // bytes lasting 3 that start 2 later.
      const std::int64_t step = packet->duration / 2;
      later->duration = packet->duration - step;
      if (later->pts != AV_NOPTS_VALUE) later->pts += step;
      if (later->dts != AV_NOPTS_VALUE) later->dts += step;
      packet->duration = step;
      av_shrink_packet(packet.get(), half);
      check(av_interleaved_write_frame(out.context, packet.get()), "packet");
      check(av_interleaved_write_frame(out.context, later.get()), "packet");
      continue;
    }
    check(av_interleaved_write_frame(out.context, packet.get()), "packet");
  }
  check(av_write_trailer(out.context), "trailer");
}

}  // namespace veltrane::test
