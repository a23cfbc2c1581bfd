/*
 * Decides whether a probed source can go to the range copies as it is or must be refused, and
 * names the staging it would take. Codec checks over the delivered streams come first, then timing
 * checks on the primary video stream; the first match is returned, so a source with several needs
 * reports just the earliest. Nothing is written here, and an empty result means that none of the
 * checks objected.
 */
#include "media/export/staged_input_check.h"

#include <algorithm>
#include <string_view>

#include "media/export/probed_source.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/frame_pts_index.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media {

namespace {

StagedInputRefusal refusal(StagedInputNeed need, const char* what) {
  // The caller's text brings its own verb, so singular and plural subjects both read correctly, as
  // in "LATM audio needs" and "MOV_TEXT subtitles need".
  return {need, std::string(what) + " input staging, which is not built yet"};
}

bool delivered(const std::vector<std::uint64_t>& selected, unsigned index) {
  return selected.empty() || std::find(selected.begin(), selected.end(), index) != selected.end();
}

bool any_delivered_codec(const AVFormatContext* input, const std::vector<std::uint64_t>& selected, AVCodecID codec) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_id == codec && delivered(selected, i)) return true;
  }
  return false;
}

// DivX writes its version into the MPEG-4 user data ("DivX503b1393p"); the
// final 'p' marks B-frames packed two to a packet, which the copies cannot cut.
bool packed_b_frames(const AVCodecParameters* parameters) {
  if (parameters->extradata == nullptr || parameters->extradata_size <= 0) return false;
  const std::string_view data(reinterpret_cast<const char*>(parameters->extradata),
                              static_cast<std::size_t>(parameters->extradata_size));
  for (std::size_t at = data.find("DivX"); at != std::string_view::npos; at = data.find("DivX", at + 4)) {
    std::size_t end = at + 4;
    while (end < data.size() && data[end] != '\0' && static_cast<unsigned char>(data[end]) >= 0x20) ++end;
    // The scan starts past the four matched letters, so end - 1 is a valid position even for a
    // bare "DivX". For "DivX503b1393p" at offset 0, end stops at 13 and data[12] is the 'p'.
    if (data[end - 1] == 'p') return true;
  }
  return false;
}

}  // namespace

std::optional<StagedInputRefusal> staged_input_refusal(const ProbedSource& probed, const std::string& source,
                                                       std::uint64_t frame_count,
                                                       const std::vector<std::uint64_t>& selected) {
  const AVFormatContext* input = probed.streams();
  if (input == nullptr) return std::nullopt;
  if (any_delivered_codec(input, selected, AV_CODEC_ID_DVB_TELETEXT)) {
    return refusal(StagedInputNeed::teletext, "DVB teletext needs");
  }
  // LATM is refused, never passed: FFmpeg's Matroska muxer stores it as an ACM
  // track without complaint, which the audits pass and few players read.
  if (any_delivered_codec(input, selected, AV_CODEC_ID_AAC_LATM)) {
    return refusal(StagedInputNeed::latm, "LATM audio needs");
  }
  if (any_delivered_codec(input, selected, AV_CODEC_ID_MOV_TEXT)) {
    return refusal(StagedInputNeed::subtitle, "MOV_TEXT subtitles need");
  }
  const int video = ffmpeg::primary_video_stream(input);
  // The timing checks below do not consult `selected`: they test the primary video even when it is
  // not among the delivered streams.
  if (video < 0) return std::nullopt;
  const AVCodecParameters* parameters = input->streams[video]->codecpar;
  if (parameters->codec_id == AV_CODEC_ID_MPEG4 && packed_b_frames(parameters)) {
    return refusal(StagedInputNeed::legacy_timing, "legacy video timing needs");
  }
  // With a frame count of 0 there is no range to ask the index for, so H.264 passes without a
  // lookup.
  if (parameters->codec_id == AV_CODEC_ID_H264 && frame_count > 0) {
    const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(input, video);
    if (!indexed_frame_pts_range(source, 0, frame_count, ordinal)) {
      return refusal(StagedInputNeed::legacy_timing, "legacy video timing needs");
    }
  }
  return std::nullopt;
}

}  // namespace veltrane::media
