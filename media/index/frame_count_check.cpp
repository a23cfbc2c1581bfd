#include "media/index/frame_count_check.h"

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_pts_index.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::index {

std::string frame_count_mismatch(std::uint64_t given, std::uint64_t counted) {
  return "The frame count given (" + std::to_string(given) + ") differs from the source's " + std::to_string(counted) +
         " frames";
}

std::string range_past_end_sentence(std::uint64_t first_frame, std::uint64_t end_frame, std::uint64_t counted) {
  return "the frame range from " + std::to_string(first_frame) + " to " + std::to_string(end_frame) +
         " ends past the source's " + std::to_string(counted) + " frames: the end frame must be at most " +
         std::to_string(counted);
}

namespace {

// The count of a whole (not sampled) decoded index.
std::optional<std::uint64_t> whole_index_count(const DecodedFrameIndex* index) {
  if (index == nullptr || index->header.sample || !index->header.frame_count) return std::nullopt;
  return index->header.frame_count;
}

}  // namespace

std::optional<std::uint64_t> session_frame_count(const SourceSession& session) {
  if (!session.fingerprint) return std::nullopt;
  if (const auto held = whole_index_count(held_decoded_index(session, 0).get())) return held;
  const SourceFingerprint& identity = *session.fingerprint;
  if (const auto cached = cached_decoded_frame_count(identity, 0)) return cached;
  // Where the container's packets stand for the pictures (an MP4 sample table
  // or Matroska blocks in an order a decode of the first pictures confirms),
  // their timeline counts the pictures without a decode of the whole stream.
  if (const FramePtsBuild packets = load_or_build_frame_pts_payload(session.read_path, 0, false, identity);
      packets.payload && !packets.payload->pts.empty())
    return packets.payload->pts.size();
  return decoded_frame_count(session.read_path, 0, identity);
}

std::optional<std::string> pictureless_source_refusal(const SourceSession& session) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, session.read_path) < 0) return std::nullopt;
  const int video = ffmpeg::primary_video_stream(input.get());
  if (video < 0) return std::nullopt;
  const ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  // The first picture comes within the first packets of any file that has one.
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const bool picture = packet->stream_index == video;
    av_packet_unref(packet.get());
    if (picture) return std::nullopt;
  }
  return "input " + session.path.string() +
         " has no pictures: its video stream holds no coded picture before the file ends or breaks off";
}

std::optional<std::string> cut_source_refusal(const SourceSession& session) {
  ffmpeg::FormatInputHandle input;
  if (const int status = ffmpeg::open_local_input(input, session.read_path); status == ffmpeg::kInputCutShort) {
    return ffmpeg::local_input_failure(session.read_path, status);
  }
  return pictureless_source_refusal(session);
}

std::optional<std::string> frame_count_refusal(const SourceSession& session, std::uint64_t given) {
  // An edit's later steps read the whole cached index (its damaged frames, its
  // cut analysis): read whole once here, the count comes from it too.
  std::optional<std::uint64_t> counted = whole_index_count(session_cached_decoded_index(session, 0).get());
  if (!counted) counted = session_frame_count(session);
  if (!counted) return pictureless_source_refusal(session);
  if (*counted == given) return std::nullopt;
  return frame_count_mismatch(given, *counted);
}

}  // namespace veltrane::media::index
