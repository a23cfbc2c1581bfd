/*
 * Decodes forward from the input's position and offers matching frames to a callback until one is
 * taken, the callback stops the search, or the input or read limit ends it. search_video_frame
 * runs one or more passes; run_pass feeds packets, receive_all collects the frames they produce,
 * and FramePass judges each of those. With a target, a SeekLanding positions the input before
 * every pass and can ask for another one. One FrameSearchResult is shared by all passes, so its
 * count carries over from one to the next.
 */
#include "media/preview/frame_search.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/seek_landing.h"

namespace veltrane::media::preview {

namespace {

enum class PassEnd { found, stopped, retry, input_ended, limit_reached };

// Holds references to the request, the taker and the result, so it must not outlive them. The
// landing pointer is null exactly when the request has no target.
class FramePass {
 public:
  FramePass(const FrameSearchRequest& request, const FrameTaker& take, ffmpeg::SeekLanding* landing,
            FrameSearchResult& result)
      : request_(request), take_(take), landing_(landing), result_(result) {}

  // The outcome of one delivered frame; none to go on.
  std::optional<PassEnd> examine(AVFrame* frame) {
    const std::optional<PassEnd> end = judge(frame);
    // Runs whatever the verdict, so a taker that wants to keep the picture needs its own reference
    // before it returns.
    av_frame_unref(frame);
    return end;
  }

 private:
  std::optional<PassEnd> judge(AVFrame* frame) {
    if (!request_.target) {
      // passed_over doubles as the number of the current frame. With ordinal 2, the first two
      // frames raise it from 0 to 2 and the third is offered.
      if (result_.passed_over != request_.ordinal) {
        ++result_.passed_over;
        return std::nullopt;
      }
      // No later frame can carry this number.
      if (take_(frame) == FrameChoice::taken) return PassEnd::found;
      // In counting mode next and stop have the same effect: the search ends.
      ++result_.passed_over;
      return PassEnd::stopped;
    }
    const std::optional<std::int64_t> timestamp = frame_timestamp(frame, request_.timestamp);
    // The landing sees each frame before the target comparison, since it may reject the whole pass
    // even when this frame's timestamp would match.
    switch (landing_->admit(frame->key_frame != 0, timestamp)) {
      case ffmpeg::SeekLanding::Verdict::retry: ++result_.passed_over; return PassEnd::retry;
      case ffmpeg::SeekLanding::Verdict::skip: ++result_.passed_over; return std::nullopt;
      case ffmpeg::SeekLanding::Verdict::pass: break;
    }
    // A frame without a timestamp cannot be placed against the target and is passed over. With
    // target 100, frames at 80 and 90 are skipped and one at 120 is offered.
    if (!timestamp || *timestamp < *request_.target) {
      ++result_.passed_over;
      return std::nullopt;
    }
    switch (take_(frame)) {
      case FrameChoice::taken: return PassEnd::found;
      case FrameChoice::stop: ++result_.passed_over; return PassEnd::stopped;
      case FrameChoice::next: ++result_.passed_over; return std::nullopt;
    }
    return std::nullopt;
  }

  const FrameSearchRequest& request_;
  const FrameTaker& take_;
  ffmpeg::SeekLanding* landing_;
  FrameSearchResult& result_;
};

std::optional<PassEnd> receive_all(AVCodecContext* decoder, AVFrame* frame, FramePass& pass) {
  // Any negative code ends the loop, whether the decoder wants more input, is fully drained or
  // failed.
  while (avcodec_receive_frame(decoder, frame) >= 0) {
    if (const std::optional<PassEnd> end = pass.examine(frame)) return end;
  }
  return std::nullopt;
}

PassEnd run_pass(AVFormatContext* input, int stream, AVCodecContext* decoder, AVPacket* packet, AVFrame* frame,
                 const FrameSearchRequest& request, FramePass& pass, const FrameSearchResult& result) {
  bool limit_reached = false;
  for (;;) {
    // result is the object that FramePass counts into, so the limit covers earlier passes too. It
    // is checked between packets, and one packet can deliver several frames, so the count may go
    // past it.
    if (request.read_limit > 0 && result.passed_over >= request.read_limit) {
      limit_reached = true;
      break;
    }
    // A read error is treated like the end of the input.
    if (ffmpeg::read_packet(input, packet) < 0) break;
    if (packet->stream_index != stream) {
      av_packet_unref(packet);
      continue;
    }
    const int sent = avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    // A packet the decoder rejects is dropped and reading goes on, so one damaged packet does not
    // end the search.
    if (sent < 0) continue;
    if (const std::optional<PassEnd> end = receive_all(decoder, frame, pass)) return *end;
  }
  // The null packet starts draining, which brings out frames the decoder held back for reordering;
  // one of them may still be the match. Afterwards the decoder takes no packets until it is
  // flushed.
  avcodec_send_packet(decoder, nullptr);
  if (const std::optional<PassEnd> end = receive_all(decoder, frame, pass)) return *end;
  return limit_reached ? PassEnd::limit_reached : PassEnd::input_ended;
}

}  // namespace

std::optional<std::int64_t> frame_timestamp(const AVFrame* frame, FrameTimestamp rule) {
  if (rule == FrameTimestamp::best_effort && frame->best_effort_timestamp != AV_NOPTS_VALUE) {
    return frame->best_effort_timestamp;
  }
  if (frame->pts != AV_NOPTS_VALUE) return frame->pts;
  return std::nullopt;
}

FrameSearchResult search_video_frame(AVFormatContext* input, int stream, AVCodecContext* decoder,
                                     const FrameSearchRequest& request, const FrameTaker& take) {
  FrameSearchResult result;
  const ffmpeg::PacketHandle packet(av_packet_alloc());
  const ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame || input == nullptr || decoder == nullptr) return result;

  std::optional<ffmpeg::SeekLanding> landing;
  if (request.target) landing.emplace(*request.target);
  FramePass pass(request, take, landing ? &*landing : nullptr, result);
  for (;;) {
    if (landing) ffmpeg::position_for_landing(input, stream, decoder, *landing);
    switch (run_pass(input, stream, decoder, packet.get(), frame.get(), request, pass, result)) {
      case PassEnd::found: result.found = true; return result;
      case PassEnd::stopped:
      case PassEnd::limit_reached: return result;
      case PassEnd::retry:
        // Only the target branch of judge returns retry, so landing is set here.
        if (!landing->advance()) return result;
        break;
      case PassEnd::input_ended:
        // Counting mode makes a single pass; only a landing can ask for another after the input
        // ran out.
        if (!landing || !landing->retry_after_end()) return result;
        break;
    }
  }
}

}  // namespace veltrane::media::preview
