/*
 * Opens a source for copying with timestamp generation switched on. A carrier is normally opened
 * twice: once to prove that a packet can be read, then again from the start with its stream made
 * by hand. The helpers return FFmpeg status codes, and the public function turns a failure into an
 * empty handle and an error code.
 */
#include "media/copy/copy_input.h"

#include <filesystem>

#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/payload/s337m_carrier.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::copy {
namespace {

int open_generating_pts(ffmpeg::FormatInputHandle& input, const std::string& path, const AVInputFormat* format) {
  AVDictionary* options = nullptr;
  if (av_dict_set(&options, "fflags", "+genpts", 0) < 0) {
    av_dict_free(&options);
    return AVERROR(ENOMEM);
  }
  ffmpeg::LocalInputOptions settings;
  settings.format = format;
  settings.options = &options;
  const int status = ffmpeg::open_local_input(input, std::filesystem::path(path), settings);
  // The settings hold only the address of this local dictionary, so it is released here whether or
  // not the open succeeded.
  av_dict_free(&options);
  return status;
}

// The s337m demuxer makes its stream on the first packet; a carrier whose first
// read yields none is not one.
int open_carrier(ffmpeg::FormatInputHandle& input, const std::string& path, const AVInputFormat* format) {
  if (const int status = open_generating_pts(input, path, format); status < 0) return status;
  if (input->pb == nullptr) return 0;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return AVERROR(ENOMEM);
  if (const int status = av_read_frame(input.get(), packet.get()); status < 0) return status;
  if (input->nb_streams == 0) return AVERROR_INVALIDDATA;
  // The test read used up the first packet; going on with this handle would lose it from the copy.
  input.reset();
  if (const int status = open_generating_pts(input, path, format); status < 0) return status;
  // The reopened demuxer has no stream before its first read, so it is described here. In the
  // 1/48000 time base set below, 1920 ticks last 40 ms.
  AVStream* stream = avformat_new_stream(input.get(), nullptr);
  if (stream == nullptr) return AVERROR(ENOMEM);
  stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  stream->codecpar->codec_id = AV_CODEC_ID_DOLBY_E;
  stream->time_base = AVRational{1, 48000};
  return 0;
}

}  // namespace

bool open_input_with_generated_pts(const std::string& path, ffmpeg::FormatInputHandle& input, int* error_code) {
  if (error_code != nullptr) *error_code = 0;
  input.reset();
  int status = 0;
  if (payload::is_s337m_path(path)) {
    const AVInputFormat* format = av_find_input_format("s337m");
    status = format == nullptr ? AVERROR_DEMUXER_NOT_FOUND : open_carrier(input, path, format);
  } else {
    status = open_generating_pts(input, path, nullptr);
    if (status >= 0) status = avformat_find_stream_info(input.get(), nullptr);
  }
  if (status < 0) {
    // The open may have succeeded before a later step failed, so the handle is emptied rather than
    // left half prepared.
    input.reset();
    if (error_code != nullptr) *error_code = status;
    return false;
  }
  return true;
}

}  // namespace veltrane::media::copy
