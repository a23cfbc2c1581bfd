/*
 * Decodes a list of requested frames from one file in a forward pass and returns a list of the
 * same length. decode_pass opens the file and repeats a BatchPass from the positions a SeekLanding
 * gives; run feeds packets, receive compares frame times with the current request, and satisfy
 * fills the slots. The index match_ ties these together: it only moves forward, so requests should
 * be sorted by timestamp. An empty slot after the hardware attempt makes decode_preview_frames
 * start over in software.
 */
#include "media/preview/thumbnail_decode.h"

#include <algorithm>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/hardware_frame_scaler.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/foundation/ffmpeg/seek_landing.h"
#include "media/preview/frame_search.h"
#include "media/preview/preview_picture.h"
#include "media/preview/video_source.h"

namespace veltrane::media::preview {

namespace {

using Pictures = std::vector<std::shared_ptr<core::PreviewFrame>>;

// How a pass ended; done covers both a finished list and an error, so the caller has to look at
// error() to tell them apart.
enum class PassEnd { done, retry, input_ended };

// Holds the requests, decoder and landing by reference, so they must outlive it. Its pictures and
// position in the list survive a repeated pass.
class BatchPass {
 public:
  BatchPass(const std::vector<ThumbnailRequest>& requests, std::int32_t width, ffmpeg::HardwareVideoDecoder& decoder,
            ffmpeg::SeekLanding& landing)
      : requests_(requests), width_(width), decoder_(decoder), landing_(landing), pictures_(requests.size()) {}

  bool ready() const { return decoded_ && scaled_ && transfer_ && packet_; }
  // Also false after an error, which is how a failure inside satisfy stops the loops in receive
  // and run.
  bool open_requests() const { return match_ < requests_.size() && !error_; }
  bool error() const { return error_; }
  // An error gives up the pictures already made too: the caller gets only nulls, in the right
  // number, and so tries software.
  Pictures take() { return error_ ? Pictures(requests_.size()) : std::move(pictures_); }

  // One pass over the input from where it stands; retry when the first key
  // picture after the seek lies past the first request.
  PassEnd run(AVFormatContext* input, int stream) {
    AVCodecContext* context = decoder_.context;
    while (open_requests()) {
      if (ffmpeg::read_packet(input, packet_.get()) < 0) break;
      if (packet_->stream_index != stream) {
        av_packet_unref(packet_.get());
        continue;
      }
      const int sent = avcodec_send_packet(context, packet_.get());
      av_packet_unref(packet_.get());
      // A refused packet is skipped; if that costs a picture, its slot is taken by a later frame
      // or stays null.
      if (sent < 0) continue;
      if (receive(context)) return PassEnd::retry;
    }
    if (open_requests()) {
      // The last requests may be met only by frames the decoder still holds, so it is drained
      // before the input counts as ended.
      avcodec_send_packet(context, nullptr);
      if (receive(context)) return PassEnd::retry;
    }
    return open_requests() ? PassEnd::input_ended : PassEnd::done;
  }

 private:
  // True when the landing asks for another positioning.
  bool receive(AVCodecContext* context) {
    while (open_requests() && avcodec_receive_frame(context, decoded_.get()) >= 0) {
      const std::optional<std::int64_t> t = frame_timestamp(decoded_.get(), FrameTimestamp::best_effort);
      const ffmpeg::SeekLanding::Verdict verdict = landing_.admit(decoded_->key_frame != 0, t);
      if (verdict == ffmpeg::SeekLanding::Verdict::retry) {
        av_frame_unref(decoded_.get());
        return true;
      }
      // With requests at 100 and 200, a frame at 80 is dropped, one at 120 serves the first, and
      // the second waits for a frame at 200 or later.
      if (verdict == ffmpeg::SeekLanding::Verdict::pass && t && *t >= requests_[match_].second) satisfy(*t);
      av_frame_unref(decoded_.get());
    }
    return false;
  }

  // The current request and every following one at or below `t` take this
  // frame: scaled and brought to memory once, packed once per request.
  void satisfy(std::int64_t t) {
    const AVFrame* frame = decoded_.get();
    if (width_ >= 1 && decoder_.is_hardware_frame(frame)) {
      const std::int64_t height = thumbnail_scaled_height(width_, frame->width, frame->height);
      // Scaling on the device before the copy means fewer pixels to bring to memory. If it fails,
      // frame still points at the decoded picture, which is then used at full size.
      if (height <= INT32_MAX && scaler_.scale(frame, scaled_.get(), width_, static_cast<int>(height)) != nullptr) {
        frame = scaled_.get();
        scaled_flag_ = true;
      }
    }
    const AVFrame* memory = decoder_.cpu_frame(frame, transfer_.get());
    // One failed copy ends the whole pass, not just this request.
    if (memory == nullptr) {
      error_ = true;
      return;
    }
    const std::string backend =
        batch_decode_backend(decoder_.backend, decoder_.hardware_frame_copied, scaled_flag_, scaler_.filter_name);
    // The caller has already checked the current request, so the first round needs no test. With
    // requests at 100, 105 and 200, a frame at 110 fills the first two and leaves match_ on the
    // third.
    do {
      const std::uint64_t number = requests_[match_].first;
      // Each request gets its own record, since the numbers differ. A failed packing leaves the
      // slot null but still moves on, so later requests keep their places.
      if (auto picture = pack_preview_picture(memory)) {
        picture->sequence = number;
        picture->frame_index = number;
        picture->decode_backend = backend;
        pictures_[match_] = std::move(picture);
      }
      ++match_;
    } while (match_ < requests_.size() && requests_[match_].second <= t);
    // Released only after the last packing, because memory may refer to either frame.
    av_frame_unref(transfer_.get());
    av_frame_unref(scaled_.get());
  }

  const std::vector<ThumbnailRequest>& requests_;
  const std::int32_t width_;
  ffmpeg::HardwareVideoDecoder& decoder_;
  ffmpeg::SeekLanding& landing_;
  ffmpeg::HardwareFrameScaler scaler_;
  ffmpeg::FrameHandle decoded_{av_frame_alloc()};
  ffmpeg::FrameHandle scaled_{av_frame_alloc()};
  ffmpeg::FrameHandle transfer_{av_frame_alloc()};
  ffmpeg::PacketHandle packet_{av_packet_alloc()};
  Pictures pictures_;
  // Index of the first request not yet served; equal to the size of the list when all are.
  std::size_t match_ = 0;
  bool scaled_flag_ = false;
  bool error_ = false;
};

Pictures decode_pass(const std::string& path, const std::vector<ThumbnailRequest>& requests, std::int32_t width,
                     bool hardware) {
  const VideoSource source = open_video_source(path);
  if (source.status != VideoSource::Status::opened) return Pictures(requests.size());
  ffmpeg::HardwareVideoDecoder decoder;
  if (!open_source_decoder(decoder, source, hardware)) return Pictures(requests.size());
  // Needs at least one request; decode_preview_frames returns early for an empty list.
  ffmpeg::SeekLanding landing(requests.front().second);
  BatchPass pass(requests, width, decoder, landing);
  if (!pass.ready()) return Pictures(requests.size());
  for (;;) {
    ffmpeg::position_for_landing(source.input.get(), source.stream, decoder.context, landing);
    const PassEnd end = pass.run(source.input.get(), source.stream);
    // Both retries depend on the landing having another position to try. When it has none, the
    // pictures found so far are returned with nulls in the open slots.
    if (end == PassEnd::retry && landing.advance()) continue;
    if (end == PassEnd::input_ended && !pass.error() && landing.retry_after_end()) continue;
    return pass.take();
  }
}

bool any_missing(const Pictures& pictures) {
  return std::any_of(pictures.begin(), pictures.end(), [](const auto& picture) { return !picture; });
}

}  // namespace

std::int64_t thumbnail_scaled_height(std::int64_t width, std::int64_t frame_width, std::int64_t frame_height) {
  // Width 180 from 1920 x 1080 gives 101 after truncation and 100 after the last step. Width 16
  // from 4000 x 100 gives 0, which is raised to 2, as is the result for a frame width of 0.
  std::int64_t height = frame_width > 0 ? width * frame_height / frame_width : 0;
  if (height < 2) height = 2;
  return height & ~std::int64_t{1};
}

std::string batch_decode_backend(std::string_view backend, bool hardware_frame_met, bool scaled,
                                 std::string_view filter_name) {
  if (!hardware_frame_met) return "software";
  std::string name(backend);
  // Backend d3d11va with a filter named f gives d3d11va+f.
  if (scaled) name.append("+").append(filter_name);
  return name;
}

std::vector<std::shared_ptr<core::PreviewFrame>> decode_preview_frames(const std::string& path,
                                                                       const std::vector<ThumbnailRequest>& requests,
                                                                       std::int32_t width) {
  if (requests.empty()) return {};
  Pictures pictures = decode_pass(path, requests, width, true);
  // The software list replaces the first one entirely, pictures included. A single request past
  // the last frame is enough to cause this second decode, and its slot is null again.
  if (any_missing(pictures)) pictures = decode_pass(path, requests, width, false);
  return pictures;
}

}  // namespace veltrane::media::preview
