/*
 * Plays a video forward from a given timestamp and hands every accepted picture to a callback.
 * decode_preview_stream opens the file and its decoder, seeks, and lets a StreamRun do the work:
 * read_pass feeds packets, and receive drains frames, drops those before the start and turns the
 * rest into pictures through make_stream_picture. The two steps talk through the flags
 * keep_going_, error_ and retry_, which both check before going on. The input must be positioned
 * before run is called, because the first pass reads from wherever it stands.
 */
#include "media/preview/preview_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/foundation/ffmpeg/seek_landing.h"
#include "media/preview/frame_search.h"
#include "media/preview/gpu_preview_exporter.h"
#include "media/preview/picture_types.h"
#include "media/preview/preview_picture.h"
#include "media/preview/video_source.h"

namespace veltrane::media::preview {

namespace {

// One decoding run. It holds the sink and the decoder by reference, so both must outlive it;
// frames, packet, counters and flags are its own and carry over from one pass to the next.
class StreamRun {
 public:
  StreamRun(const PreviewStreamSink& sink, ffmpeg::HardwareVideoDecoder& decoder, AVStream* video,
            std::uint64_t start_frame, std::int64_t start_pts, bool gpu)
      : sink_(sink),
        decoder_(decoder),
        time_base_(video->time_base),
        start_pts_(start_pts),
        counter_(start_frame),
        gpu_(gpu),
        landing_(start_pts) {
    picture_types_.reset(video->codecpar);
  }

  // The handles are filled by member initialisers, which cannot report a failed allocation, so
  // this has to be checked before run uses them.
  bool allocated() const { return frame_ && transfer_ && packet_; }

  // Decodes the positioned input; the landing may ask for other positions.
  void run(AVFormatContext* input, int stream) {
    for (;;) {
      const bool input_ended = read_pass(input, stream);
      bool again = false;
      if (retry_) {
        // When the landing has no further position to offer, the run ends with what it has.
        again = landing_.advance();
      } else if (input_ended && !error_ && result_.frames == 0) {
        // Only a pass that handed over nothing may be repeated after the end; otherwise the sink
        // would get the same pictures twice.
        again = landing_.retry_after_end();
      }
      if (!again) return;
      retry_ = false;
      ffmpeg::position_for_landing(input, stream, decoder_.context, landing_);
      // Drops what the demuxer still buffers from the old position.
      avformat_flush(input);
    }
  }

  PreviewStreamResult finish() {
    // A sink that stops early still leaves a success, while an error after some pictures clears it
    // although they stay counted.
    result_.succeeded = !error_ && result_.frames > 0;
    return result_;
  }

 private:
  // One pass of reading; true when it ended at the end of the input.
  bool read_pass(AVFormatContext* input, int stream) {
    AVPacket* packet = packet_.get();
    while (keep_going_ && !error_ && !retry_) {
      if (ffmpeg::read_packet(input, packet) < 0) {
        if (keep_going_ && !error_) {
          // A null packet starts draining, so the frames the decoder held back for reordering come
          // out too.
          avcodec_send_packet(decoder_.context, nullptr);
          receive();
        }
        return true;
      }
      if (packet->stream_index != stream) {
        av_packet_unref(packet);
        continue;
      }
      int sent = avcodec_send_packet(decoder_.context, packet);
      if (sent == AVERROR(EAGAIN)) {
        // The decoder first wants its output taken.
        receive();
        // EAGAIN means the packet was not taken, so the same one is sent again, unless receive has
        // just ended the pass.
        if (keep_going_ && !error_ && !retry_) sent = avcodec_send_packet(decoder_.context, packet);
      }
      // The position is about to change, so the packet is given up, but its reference must still
      // be released.
      if (retry_) {
        av_packet_unref(packet);
        break;
      }
      // If the sink stopped during the receive above, sent still holds EAGAIN, which is no decode
      // error; hence the test of keep_going_.
      if (sent < 0 && keep_going_) {
        error_ = true;
      } else {
        // Noted before its frames are received, since make_stream_picture asks the same
        // picture_types_ for the letter.
        picture_types_.packet(packet);
        receive();
      }
      av_packet_unref(packet);
    }
    return false;
  }

  // Hands over frames until the decoder wants more input (EAGAIN), is fully drained (EOF), or one
  // of the flags ends the pass.
  void receive() {
    if (!keep_going_) return;
    AVFrame* frame = frame_.get();
    while (!error_) {
      const int received = avcodec_receive_frame(decoder_.context, frame);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) {
        error_ = true;
        return;
      }
      const std::optional<std::int64_t> timestamp = frame_timestamp(frame, FrameTimestamp::best_effort);
      // After a seek nothing counts before the first key picture; one past
      // the start means the start was passed, so the landing positions again.
      const ffmpeg::SeekLanding::Verdict verdict = landing_.admit(frame->key_frame != 0, timestamp);
      if (verdict == ffmpeg::SeekLanding::Verdict::retry) {
        av_frame_unref(frame);
        retry_ = true;
        return;
      }
      // With start_pts_ 1000 and a key picture at 900, the frames at 900 and 950 are dropped here
      // and the one at 1000 gets the start number, because counter_ does not move for dropped
      // frames. A frame without a timestamp cannot be placed and is dropped as well.
      if (verdict == ffmpeg::SeekLanding::Verdict::skip || !timestamp || *timestamp < start_pts_) {
        av_frame_unref(frame);
        continue;
      }
      StreamPictureTools tools{decoder_, transfer_.get(), gpu_ ? &exporter_ : nullptr, picture_types_, &spare_};
      std::shared_ptr<core::PreviewFrame> picture = make_stream_picture(frame, *timestamp, counter_, tools);
      ++counter_;
      av_frame_unref(frame);
      av_frame_unref(transfer_.get());
      if (!picture) {
        error_ = true;
        return;
      }
      // Read before the picture is moved into the sink, after which the pointer is empty.
      const bool gpu_picture = picture->gpu.has_value();
      ++result_.frames;
      result_.hardware = result_.hardware || decoder_.hardware_frame_copied || gpu_picture;
      result_.decode_backend = gpu_picture ? "d3d11va" : decoder_.hardware_frame_copied ? decoder_.backend : "software";
      if (sink_) keep_going_ = sink_(std::move(picture), stream_time_us(*timestamp, time_base_.num, time_base_.den));
      if (!keep_going_) return;
    }
  }

  const PreviewStreamSink& sink_;
  ffmpeg::HardwareVideoDecoder& decoder_;
  AVRational time_base_;
  std::int64_t start_pts_;
  std::uint64_t counter_;
  bool gpu_;
  ffmpeg::SeekLanding landing_;
  PreviewPictureTypes picture_types_;
  GpuPreviewExporter exporter_;
  ffmpeg::FrameHandle frame_{av_frame_alloc()};
  ffmpeg::FrameHandle transfer_{av_frame_alloc()};
  ffmpeg::PacketHandle packet_{av_packet_alloc()};
  // The last packed memory picture, held beside the sink's reference so that its buffer can be
  // used again.
  std::shared_ptr<core::PreviewFrame> spare_;
  bool keep_going_ = true;
  bool error_ = false;
  // Set by receive to leave read_pass; run clears it before the next pass, which would otherwise
  // end at once.
  bool retry_ = false;
  PreviewStreamResult result_;
};

}  // namespace

std::uint64_t stream_time_us(std::int64_t timestamp, int time_base_num, int time_base_den) {
  // Timestamp 3003 at 1/90000 is 33366.67 microseconds and gives 33367.
  const std::int64_t time_us = av_rescale_q(timestamp, AVRational{time_base_num, time_base_den}, AVRational{1, 1000000});
  return time_us > 0 ? static_cast<std::uint64_t>(time_us) : 0;
}

std::shared_ptr<core::PreviewFrame> make_stream_picture(const AVFrame* frame, std::int64_t timestamp,
                                                        std::uint64_t frame_index, StreamPictureTools& tools) {
  std::shared_ptr<core::PreviewFrame> picture;
  // A null from the exporter is no failure: the same frame then takes the memory path below.
  if (tools.exporter != nullptr) picture = tools.exporter->convert(frame);
  if (!picture) {
    const AVFrame* memory = tools.decoder.cpu_frame(frame, tools.transfer);
    if (memory == nullptr) return nullptr;
    // The record of the last picture is packed again once its receiver let
    // go of it: a run keeps one pixel buffer instead of one per picture.
    if (tools.spare != nullptr && *tools.spare && tools.spare->use_count() == 1) {
      picture = std::move(*tools.spare);
    } else {
      picture = std::make_shared<core::PreviewFrame>();
    }
    // Packing resets the other fields of a reused record, so the backend, letter, timestamp and
    // numbers must be set after it. On failure a spare taken above is gone, and the next call
    // allocates a new one.
    if (!pack_preview_picture_into(memory, *picture)) return nullptr;
    picture->decode_backend = tools.decoder.hardware_frame_copied ? tools.decoder.backend : "software";
    // This second reference lets the next call find a count of 1 once the receiver has dropped its
    // own. If the receiver still holds the older record, replacing it here only ends our share in
    // it.
    if (tools.spare != nullptr) *tools.spare = picture;
  }
  picture->picture_type = tools.picture_types.letter(frame->pict_type, timestamp);
  picture->pts = timestamp;
  picture->frame_index = frame_index;
  picture->sequence = frame_index + 1;
  return picture;
}

PreviewStreamResult decode_preview_stream(const std::string& path, std::uint64_t start_frame, std::int64_t start_pts,
                                          const PreviewStreamSink& sink, bool hardware, bool gpu) {
  PreviewStreamResult result;
  // The repeat waits until the block has closed the input and the decoder, so the file is not open
  // twice.
  bool rerun_in_software = false;
  {
    VideoSource source = open_video_source(path);
    if (source.status != VideoSource::Status::opened) return result;
    ffmpeg::HardwareVideoDecoder decoder;
    if (!open_source_decoder(decoder, source, hardware)) return result;
    AVFormatContext* input = source.input.get();
    StreamRun run(sink, decoder, source.video(), start_frame, start_pts, gpu);
    if (!run.allocated()) return result;
    // Lands on a key picture at or before the start where the index allows it; receive drops the
    // frames in between.
    if (av_seek_frame(input, source.stream, start_pts, AVSEEK_FLAG_BACKWARD) < 0) return result;
    avformat_flush(input);
    avcodec_flush_buffers(decoder.context);
    run.run(input, source.stream);
    result = run.finish();
    // Repeating is allowed only while the sink has received nothing. The second call passes
    // hardware as false, so it cannot repeat again.
    rerun_in_software = hardware && decoder.hardware_active && result.frames == 0;
  }
  if (rerun_in_software) return decode_preview_stream(path, start_frame, start_pts, sink, false, false);
  return result;
}

}  // namespace veltrane::media::preview
