/*
 * Decodes one picture with no state kept between calls. An attempt opens the source and a decoder,
 * settles which timestamp to look for, and lets the frame search hand candidates to a callback
 * that copies the chosen one out of the decoder's memory.
 */
#include "media/preview/preview_decode.h"

#include <exception>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/index/frame_index_cache.h"
#include "media/preview/frame_search.h"
#include "media/preview/preview_picture.h"
#include "media/preview/video_source.h"

namespace veltrane::media::preview {

namespace {

// The recorded timestamp of a display frame; none when the index has no
// answer, also when it cannot be built for this path (the file was replaced
// or removed after the open): the frame is then counted.
std::optional<std::int64_t> recorded_frame_pts(const std::string& path, std::uint64_t frame_index) {
  try {
    return index::indexed_frame_pts(path, frame_index, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<core::PreviewFrame> decode_attempt(const std::string& path, std::uint64_t frame_index,
                                                   std::optional<std::int64_t> pts, bool hardware) {
  const VideoSource source = open_video_source(path);
  if (source.status != VideoSource::Status::opened) return nullptr;
  ffmpeg::HardwareVideoDecoder decoder;
  if (!open_source_decoder(decoder, source, hardware)) return nullptr;
  const ffmpeg::FrameHandle transfer(av_frame_alloc());
  if (!transfer) return nullptr;

  FrameSearchRequest request;
  request.ordinal = frame_index;
  request.target = pts;
  // Frame 0 skips the index lookup, since counting from the start reaches it at once.
  if (!request.target && frame_index > 0) request.target = recorded_frame_pts(path, frame_index);

  std::shared_ptr<core::PreviewFrame> picture;
  const bool counting = !request.target;
  search_video_frame(source.input.get(), source.stream, decoder.context, request, [&](AVFrame* frame) {
    const AVFrame* memory = decoder.cpu_frame(frame, transfer.get());
    if (memory == nullptr) return FrameChoice::stop;
    // The pixels are copied into the picture's own buffer, so transfer can be released right
    // after. A failed pack also resets picture to null, so a search ending there returns nothing.
    picture = pack_preview_picture(memory);
    av_frame_unref(transfer.get());
    // When counting, the next frame would be a different ordinal, so an unpackable frame ends the
    // search; with a target timestamp, a later frame may still serve.
    if (!picture) return counting ? FrameChoice::stop : FrameChoice::next;
    picture->sequence = frame_index;
    picture->frame_index = frame_index;
    // The label follows what actually happened to this frame, so an attempt that asked for
    // hardware can still report "software".
    picture->decode_backend = decoder.hardware_frame_copied ? decoder.backend : "software";
    return FrameChoice::taken;
  });
  return picture;
}

}  // namespace

std::shared_ptr<core::PreviewFrame> decode_preview_frame(const std::string& path, std::uint64_t frame_index,
                                                         std::optional<std::int64_t> pts) {
  // Null for whatever cause leads to the second attempt, which reopens the file and repeats the
  // timestamp lookup.
  if (auto picture = decode_attempt(path, frame_index, pts, true)) return picture;
  return decode_attempt(path, frame_index, pts, false);
}

}  // namespace veltrane::media::preview
