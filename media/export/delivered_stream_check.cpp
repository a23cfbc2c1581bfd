#include "media/export/delivered_stream_check.h"

#include <optional>
#include <string>
#include <vector>

#include "media/convert/container_carriage.h"
#include "media/convert/elementary_demultiplex.h"
#include "media/convert/output_container.h"
#include "media/copy/range_stream_selection.h"
#include "media/export/probed_source.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/transcode/audio_encoder_choice.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::exporting {
namespace {

// Whether the export writes this stream anew rather than copying it.
bool reencoded(const EditExportRequest& edit, const AVStream& stream, bool first_audio) {
  const AVMediaType type = stream.codecpar->codec_type;
  if (type == AVMEDIA_TYPE_VIDEO) {
    return edit.mode == EditExportMode::full_transcode || edit.video.smart_profile ||
           transcode::video_full_transcode_requested(edit.video);
  }
  if (type != AVMEDIA_TYPE_AUDIO || !transcode::audio_transform_requested(edit.audio)) return false;
  const transcode::AudioOutputCodec codec = edit.audio.codec;
  if (codec == transcode::AudioOutputCodec::copy || codec == transcode::AudioOutputCodec::source) return false;
  return first_audio || edit.audio.all_tracks;
}

// The refusal of a name the delivery's demultiplex derives from the output
// that is taken, where the names are known before the render: every stream
// beside the output's own copied, or audio converted (its file named by the
// codec it is converted to); no video encoded anew beside it, no video the
// selection did not list.
std::optional<std::string> taken_delivery_sibling(const std::string& read_path, const EditExportRequest& edit) {
  const ProbedSource probed = probe_source(read_path);
  const AVFormatContext* input = probed.streams();
  if (input == nullptr) return std::nullopt;
  const copy::RangeStreamSelection selection(input, edit.selected);
  if (!selection.valid || selection.primary_video_added) return std::nullopt;
  bool first_audio = true;
  bool first_written = true;
  std::vector<AVCodecID> written(input->nb_streams, AV_CODEC_ID_NONE);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream& stream = *input->streams[i];
    written[i] = stream.codecpar->codec_id;
    if (i >= selection.output_index.size() || selection.output_index[i] < 0) continue;
    const AVMediaType type = stream.codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
    const bool counted_first_audio = type == AVMEDIA_TYPE_AUDIO && first_audio;
    if (type == AVMEDIA_TYPE_AUDIO) first_audio = false;
    const bool written_first = first_written;
    first_written = false;
    if (!reencoded(edit, stream, counted_first_audio)) continue;
    if (type == AVMEDIA_TYPE_VIDEO) {
      // The output's own name takes the first stream whatever it is coded as.
      if (written_first) continue;
      return std::nullopt;
    }
    const AVCodec* encoder = transcode::find_audio_encoder(edit.audio.codec, stream.codecpar->codec_id);
    if (encoder == nullptr) return std::nullopt;
    written[i] = encoder->id;
  }
  const convert::WrittenCodec written_codec = [&written](unsigned index) {
    return written[index];
  };
  std::string taken = convert::taken_elementary_sibling(input, edit.output, edit.selected, written_codec);
  if (taken.empty()) return std::nullopt;
  return taken;
}

}  // namespace

std::optional<std::string> uncarried_delivery_stream(const std::string& read_path, const EditExportRequest& edit) {
  const convert::OutputContainer container = convert::output_container_for_path(edit.output);
  if (container == convert::OutputContainer::elementary) return taken_delivery_sibling(read_path, edit);
  // The Matroska working file holds whatever the source gave it.
  if (container == convert::OutputContainer::matroska || container >= convert::OutputContainer::elementary) {
    return std::nullopt;
  }
  const bool m2ts = container == convert::OutputContainer::mpegts && convert::m2ts_output(edit.output, edit.ts_options);
  const ProbedSource probed = probe_source(read_path);
  const AVFormatContext* input = probed.streams();
  if (input == nullptr) return std::nullopt;
  const copy::RangeStreamSelection selection(input, edit.selected);
  if (!selection.valid) return std::nullopt;
  bool first_audio = true;
  // The first video, delivered whatever --streams lists, is named only where
  // no other stream is refused: leaving it out is no way out.
  std::optional<std::string> primary_video_refusal;
  const int primary_video = ffmpeg::primary_video_stream(input);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (i >= selection.output_index.size() || selection.output_index[i] < 0) continue;
    const AVStream& stream = *input->streams[i];
    const AVMediaType type = stream.codecpar->codec_type;
    // The audio profile takes the working file's first audio stream.
    const bool counted_first_audio = type == AVMEDIA_TYPE_AUDIO && first_audio;
    if (type == AVMEDIA_TYPE_AUDIO) first_audio = false;
    // Artwork and teletext have deliveries of their own.
    if (ffmpeg::is_attached_picture(&stream) || stream.codecpar->codec_id == AV_CODEC_ID_DVB_TELETEXT) continue;
    if (reencoded(edit, stream, counted_first_audio)) {
      // Converted audio is judged by the codec it is converted to.
      if (type != AVMEDIA_TYPE_AUDIO) continue;
      const AVCodec* encoder = transcode::find_audio_encoder(edit.audio.codec, stream.codecpar->codec_id);
      if (encoder == nullptr || convert::container_carries(container, m2ts, type, encoder->id)) continue;
      return "Stream " + std::to_string(i) + " (audio, " + convert::codec_name(stream.codecpar->codec_id) +
             ") converted to " + convert::codec_name(encoder->id) + " (--audio-codec) cannot be carried in the " +
             convert::output_container_name(container) +
             " container; choose another --audio-codec or another container (.mkv carries every one)";
    }
    if (convert::container_carries(container, m2ts, type, convert::working_copy_codec(container, m2ts, stream))) continue;
    if (static_cast<int>(i) != primary_video) {
      return convert::uncarried_stream_sentence(container, m2ts, i, type, stream.codecpar->codec_id);
    }
    primary_video_refusal = convert::uncarried_stream_sentence(container, m2ts, i, type, stream.codecpar->codec_id,
                                                               convert::UncarriedWayOut::container);
  }
  return primary_video_refusal;
}

}  // namespace veltrane::media::exporting
