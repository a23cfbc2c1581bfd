/*
 * Explains why an AVI with reordered H.264 or HEVC video cannot be cut or copied, or returns an
 * empty string when it finds no such stream. The overload taking an open input judges by codec
 * parameters and relies on stream information having been read. The one taking a path opens the
 * file, reads that information if a stream calls for it, and passes the input on.
 */
#include "media/foundation/ffmpeg/reordered_avi.h"

#include <algorithm>
#include <string_view>

#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::ffmpeg {
namespace {

bool is_avi(const AVFormatContext* input) {
  return input != nullptr && input->iformat != nullptr && input->iformat->name != nullptr &&
         std::string_view(input->iformat->name) == "avi";
}

// H.264 or HEVC pictures, the codecs whose display order only their slices carry.
bool may_reorder(const AVStream* stream) {
  const AVCodecParameters* parameters = stream->codecpar;
  return parameters->codec_type == AVMEDIA_TYPE_VIDEO && !is_attached_picture(stream) &&
         (parameters->codec_id == AV_CODEC_ID_H264 || parameters->codec_id == AV_CODEC_ID_HEVC);
}

}  // namespace

std::string reordered_avi_refusal(const AVFormatContext* input, const std::filesystem::path& name,
                                  const std::vector<std::uint64_t>* listed) {
  if (!is_avi(input)) return {};
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    // A null or empty list selects every stream; with {1} listed, stream 0 is passed over even if
    // it has B pictures.
    if (listed != nullptr && !listed->empty() && std::find(listed->begin(), listed->end(), i) == listed->end()) {
      continue;
    }
    // The reorder depth the stream's own headers declare, as FFmpeg read it.
    if (!may_reorder(stream) || stream->codecpar->video_delay <= 0) continue;
    // The first such stream settles the matter, so the message names that one alone.
    const char* codec = stream->codecpar->codec_id == AV_CODEC_ID_H264 ? "H.264" : "HEVC";
    return "input " + name.string() + " cannot be cut or copied into another container: its " + codec + " video stream " + std::to_string(i) +
           " has B pictures, shown in another order than they are decoded, and AVI keeps only their decode times, "
           "so which picture is shown when cannot be told from its packets: re-encode the video first "
           "(--video-transform over every frame, then --multiplex it with the audio --demultiplex writes out) and "
           "use that file";
  }
  return {};
}

std::string reordered_avi_refusal(const std::filesystem::path& path, const std::filesystem::path& name) {
  FormatInputHandle input;
  // A file that does not open gives no refusal here, so an empty result does not prove it
  // readable.
  if (open_local_input(input, path) < 0 || !is_avi(input.get())) return {};
  // Only an AVI holding H.264 or HEVC pays for reading its stream information.
  bool candidate = false;
  // The codec ids known right after opening are enough for this choice; video_delay is not
  // consulted until the stream information has been read.
  for (unsigned i = 0; i < input->nb_streams; ++i) candidate = candidate || may_reorder(input->streams[i]);
  if (!candidate || avformat_find_stream_info(input.get(), nullptr) < 0) return {};
  // No list is passed, so every stream of the file is judged.
  return reordered_avi_refusal(input.get(), name);
}

}  // namespace veltrane::media::ffmpeg
