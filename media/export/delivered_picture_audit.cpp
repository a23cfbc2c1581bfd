#include "media/export/delivered_picture_audit.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "media/convert/remux_timing.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/preview/frame_hash.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::exporting {
namespace {

// Called with each decoded picture and its display ordinal; false stops the
// decode. The visitor digests only the pictures it compares.
using PictureVisitor = std::function<bool(std::uint64_t ordinal, const AVFrame* picture)>;

struct DecodedVideo {
  std::string error;
  std::uint64_t pictures = 0;
  std::uint64_t decode_time_regressions = 0;
};

// Decodes video stream `chosen` of `path` (-1: its first that is not cover
// art) from its start, in display order; the decode times of its packets are
// checked as they are read.
DecodedVideo decode_pictures(const std::filesystem::path& path, int chosen, const PictureVisitor& visit) {
  DecodedVideo result;
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, path) < 0) {
    result.error = "file could not be opened";
    return result;
  }
  const int stream = chosen < 0 ? ffmpeg::primary_video_stream(input.get()) : chosen;
  if (stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams ||
      input->streams[stream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
    result.error = "no video stream";
    return result;
  }
  const AVCodecParameters* parameters = input->streams[stream]->codecpar;
  const AVCodec* codec = ffmpeg::preferred_video_decoder(parameters->codec_id);
  ffmpeg::CodecContextHandle decoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0) {
    result.error = "no decoder";
    return result;
  }
  decoder->thread_count = ffmpeg::decoder_thread_count();
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    result.error = "decoder could not be opened";
    return result;
  }
  const bool mpeg12 = parameters->codec_id == AV_CODEC_ID_MPEG1VIDEO || parameters->codec_id == AV_CODEC_ID_MPEG2VIDEO;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) {
    result.error = "out of memory";
    return result;
  }
  bool going = true;
  const auto receive = [&]() {
    while (going && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      going = visit(result.pictures++, frame.get());
      av_frame_unref(frame.get());
    }
  };
  std::optional<std::int64_t> last_dts;
  int read = 0;
  while (going && (read = ffmpeg::read_packet(input.get(), packet.get())) >= 0) {
    if (packet->stream_index == stream) {
      if (packet->dts != AV_NOPTS_VALUE) {
        // MPEG-2's small step back where a transport stream's groups meet is what its muxer writes.
        if (last_dts && packet->dts < *last_dts &&
            !(mpeg12 && convert::tolerated_mpeg12_step_back(*last_dts, packet->dts, packet->duration))) {
          ++result.decode_time_regressions;
        }
        last_dts = packet->dts;
      }
      // A picture the decoder refuses shows as a missing or changed one.
      avcodec_send_packet(decoder.get(), packet.get());
      receive();
    }
    av_packet_unref(packet.get());
  }
  if (going && read != AVERROR_EOF) {
    result.error = "file could not be read to its end";
    return result;
  }
  if (going && avcodec_send_packet(decoder.get(), nullptr) >= 0) receive();
  return result;
}

std::uint64_t frames_in(const std::vector<FrameRange>& ranges) {
  std::uint64_t frames = 0;
  for (const FrameRange& range : ranges) frames += range.second > range.first ? range.second - range.first : 0;
  return frames;
}

bool within(const std::vector<FrameRange>& ranges, std::uint64_t frame) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [frame](const FrameRange& range) { return frame >= range.first && frame < range.second; });
}

}  // namespace

DeliveredPictureAudit audit_delivered_pictures(const std::filesystem::path& source, int source_stream,
                                               const std::filesystem::path& delivered,
                                               const std::vector<FrameRange>& kept,
                                               const std::vector<FrameRange>& copied) {
  DeliveredPictureAudit audit;
  audit.expected_pictures = frames_in(kept);
  std::uint64_t last_end = 0;
  for (const FrameRange& range : kept) last_end = std::max(last_end, range.second);

  // The kept source pictures' hashes, and which kept pictures each hash is.
  std::unordered_map<std::uint64_t, std::uint64_t> source_hash;  // frame -> hash
  std::unordered_multimap<std::uint64_t, std::uint64_t> frames_of;  // hash -> frame
  const DecodedVideo read_source =
      decode_pictures(source, source_stream, [&](std::uint64_t frame, const AVFrame* picture) {
        if (within(kept, frame)) {
          const std::uint64_t hash = preview::picture_digest(picture);
          source_hash.emplace(frame, hash);
          frames_of.emplace(hash, frame);
        }
        return frame + 1 < last_end;
      });
  if (!read_source.error.empty() || source_hash.size() != audit.expected_pictures) {
    audit.error = read_source.error.empty() ? "source pictures missing" : "source " + read_source.error;
  }

  // Output picture o shows the o-th kept source frame.
  std::vector<std::uint64_t> planned;
  planned.reserve(audit.expected_pictures);
  for (const FrameRange& range : kept) {
    for (std::uint64_t frame = range.first; frame < range.second; ++frame) planned.push_back(frame);
  }
  const auto failed_at = [&audit](std::uint64_t picture) {
    if (!audit.first_failed_picture) audit.first_failed_picture = picture;
  };
  DecodedVideo read_output;
  if (audit.error.empty()) {
    read_output = decode_pictures(delivered, -1, [&](std::uint64_t picture, const AVFrame* decoded) {
      if (picture >= planned.size()) return true;  // counted, and failed by the count
      const std::uint64_t frame = planned[picture];
      const auto own = source_hash.find(frame);
      if (own == source_hash.end()) return true;
      const std::uint64_t hash = preview::picture_digest(decoded);
      if (own->second == hash) return true;
      if (within(copied, frame)) {
        ++audit.copied_mismatches;
        failed_at(picture);
      } else if (frames_of.count(hash) != 0) {
        // A re-encoded picture equal to another kept source picture, not its own.
        ++audit.misplaced_pictures;
        failed_at(picture);
      }
      return true;
    });
    if (!read_output.error.empty()) audit.error = "delivered " + read_output.error;
  }
  audit.pictures = read_output.pictures;
  audit.decode_time_regressions = read_output.decode_time_regressions;
  if (audit.error.empty() && audit.pictures != audit.expected_pictures) {
    failed_at(std::min(audit.pictures, audit.expected_pictures));
  }
  audit.passed = audit.error.empty() && audit.pictures == audit.expected_pictures && audit.copied_mismatches == 0 &&
                 audit.misplaced_pictures == 0 && audit.decode_time_regressions == 0;
  return audit;
}

}  // namespace veltrane::media::exporting
