#include "media/preview/preview_decode_session.h"

#include <array>
#include <limits>
#include <utility>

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
#include "media/preview/picture_types.h"
#include "media/preview/preview_picture.h"
#include "media/preview/video_source.h"

namespace veltrane::media::preview {

namespace {

using Picture = std::shared_ptr<core::PreviewFrame>;

// Seconds of pre-roll of the seeks after a failed attempt, before the last
// resort of decoding from the start.
constexpr std::array<std::int32_t, 2> preroll_ladder = {2, 10};

enum class Positioning { decode_on, reopen, seek };

std::int64_t saturating_minus(std::int64_t value, std::int64_t amount) {
  if (amount > 0 && value < std::numeric_limits<std::int64_t>::min() + amount) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return value - amount;
}

}  // namespace

bool decodes_on(const DecodeOnQuery& query) {
  if (query.preroll_seconds != 0 || query.reopen || !query.target || !query.last_pts) return false;
  if (query.time_base_num <= 0 || query.time_base_den <= 0 || *query.last_pts >= *query.target) return false;
  const long double gap = (static_cast<long double>(*query.target) - static_cast<long double>(*query.last_pts)) *
                          query.time_base_num / query.time_base_den;
  return gap <= 2.0L;
}

struct PreviewDecodeSession::Impl {
  std::string path;
  PreviewPictureTypes picture_types;
  ffmpeg::FormatInputHandle input;
  std::unique_ptr<ffmpeg::HardwareVideoDecoder> decoder;
  ffmpeg::FrameHandle decoded_frame{av_frame_alloc()};
  ffmpeg::FrameHandle transfer_frame{av_frame_alloc()};
  ffmpeg::PacketHandle read_packet{av_packet_alloc()};
  int stream_index = -1;
  bool draining = false;
  bool software_only = false;
  std::optional<std::int64_t> last_pts;
  CancelTest cancel_probe;
  ProvisionalSink provisional_sink;
  bool cancelled = false;
  bool retry_with_preroll = false;
  Picture spare_picture;

  // The input goes before the functions its interrupt callback may call.
  ~Impl() { close(); }

  // Asks the installed probe; no probe answers false.
  bool probe() {
    if (!cancel_probe) return false;
    cancelled = cancel_probe();
    return cancelled;
  }

  static int interrupt(void* opaque) {
    auto* self = static_cast<Impl*>(opaque);
    if (self->cancelled) return 1;
    return self->probe() ? 1 : 0;
  }

  void close() {
    decoder.reset();
    input.reset();
    last_pts.reset();
    draining = false;
  }

  bool open() {
    if (input && decoder) return true;
    close();
    if (cancelled || probe()) return false;
    if (!decoded_frame || !transfer_frame || !read_packet) return false;
    ffmpeg::LocalInputOptions options;
    options.interrupt = &Impl::interrupt;
    options.interrupt_opaque = this;
    VideoSource source = open_video_source(path, options);
    if (source.status != VideoSource::Status::opened) return false;
    picture_types.reset(source.video()->codecpar);
    // A fresh decoder object for every open. One codec thread: every seek
    // flushes the decoder, and frame threads rebuild their per-picture tables
    // and pools after each flush, holding a varying number of pictures at
    // once, so the session's memory crept up with the number of seeks; one
    // thread decodes a seek's few dozen pictures in steady memory.
    decoder = std::make_unique<ffmpeg::HardwareVideoDecoder>();
    decoder->software_threads = 1;
    if (!open_source_decoder(*decoder, source, !software_only)) {
      close();
      return false;
    }
    stream_index = source.stream;
    input = std::move(source.input);
    return true;
  }

  // The attempt failed in the decode loop: a seek with more pre-roll may cure
  // it unless the request was cancelled or has nothing to seek to.
  Picture fail(std::uint64_t frame_index, std::optional<std::int64_t> pts, bool reopen) {
    const bool stopped = cancelled || probe();
    retry_with_preroll = pts && frame_index != 0 && !reopen && !stopped;
    return nullptr;
  }

  Picture copy_current_frame(std::uint64_t frame_index) {
    av_frame_unref(transfer_frame.get());
    const AVFrame* memory = decoder->cpu_frame(decoded_frame.get(), transfer_frame.get());
    // The last record handed out is packed again once no one holds it any
    // more: a walk through many pictures keeps one pixel buffer.
    if (!spare_picture || spare_picture.use_count() != 1) spare_picture = std::make_shared<core::PreviewFrame>();
    Picture picture = spare_picture;
    const bool packed = pack_preview_picture_into(memory, *picture);
    av_frame_unref(transfer_frame.get());
    if (!packed) return nullptr;
    const std::optional<std::int64_t> timestamp = frame_timestamp(decoded_frame.get(), FrameTimestamp::best_effort);
    picture->sequence = frame_index;
    picture->frame_index = frame_index;
    if (timestamp) picture->pts = *timestamp;
    picture->picture_type = picture_types.letter(decoded_frame->pict_type, timestamp);
    picture->decode_backend = decoder->hardware_frame_copied ? decoder->backend : "software";
    return picture;
  }

  // Reads until one packet of the video stream went to the decoder, or the
  // input ended (the decoder is then flushed). False ends the attempt.
  bool feed_decoder() {
    AVPacket* packet = read_packet.get();
    for (;;) {
      if (ffmpeg::read_packet(input.get(), packet) < 0) {
        draining = true;
        return avcodec_send_packet(decoder->context, nullptr) >= 0;
      }
      if (cancelled || probe()) {
        av_packet_unref(packet);
        return false;
      }
      if (packet->stream_index != stream_index) {
        av_packet_unref(packet);
        continue;
      }
      const int sent = avcodec_send_packet(decoder->context, packet);
      if (sent >= 0) picture_types.packet(packet);
      av_packet_unref(packet);
      if (sent >= 0) return true;
      if (sent != AVERROR_INVALIDDATA) return false;
    }
  }

  Positioning choose_positioning(std::uint64_t frame_index, std::optional<std::int64_t> pts,
                                 std::int32_t preroll_seconds, bool reopen, AVRational time_base) const {
    if (decodes_on({preroll_seconds, reopen, pts, last_pts, time_base.num, time_base.den})) {
      return Positioning::decode_on;
    }
    if (!pts || frame_index == 0 || reopen) return Positioning::reopen;
    return Positioning::seek;
  }

  Picture attempt(std::uint64_t frame_index, std::optional<std::int64_t> pts, std::int32_t preroll_seconds,
                  bool reopen) {
    retry_with_preroll = false;
    if (cancelled || probe()) return nullptr;
    if (!open()) return nullptr;
    const AVRational time_base = input->streams[stream_index]->time_base;

    // After a seek a transport stream may hand over damaged pictures before
    // the first key picture, some of them at the very target: none of them
    // counts, and a first key picture past the target means the target was
    // passed, so the ladder seeks again further back.
    std::optional<ffmpeg::SeekLanding> gate;
    const Positioning positioning = choose_positioning(frame_index, pts, preroll_seconds, reopen, time_base);
    if (positioning == Positioning::reopen) {
      close();
      if (!open()) return nullptr;
    } else if (positioning == Positioning::seek) {
      const std::int64_t preroll = av_rescale_q(preroll_seconds, AVRational{1, 1}, time_base);
      if (av_seek_frame(input.get(), stream_index, saturating_minus(*pts, preroll), AVSEEK_FLAG_BACKWARD) < 0) {
        retry_with_preroll = true;
        return nullptr;
      }
      avcodec_flush_buffers(decoder->context);
      picture_types.reset(input->streams[stream_index]->codecpar);
      draining = false;
      last_pts.reset();
      gate.emplace(*pts);
    }

    AVFrame* frame = decoded_frame.get();
    bool offered = false;
    std::uint64_t counted = 0;
    for (;;) {
      av_frame_unref(frame);
      if (cancelled || probe()) return fail(frame_index, pts, reopen);
      const int received = avcodec_receive_frame(decoder->context, frame);
      if (received == AVERROR_INVALIDDATA) continue;
      if (received == AVERROR(EAGAIN) && !draining) {
        if (!feed_decoder()) return fail(frame_index, pts, reopen);
        continue;
      }
      if (received < 0) return fail(frame_index, pts, reopen);

      const std::optional<std::int64_t> timestamp = frame_timestamp(frame, FrameTimestamp::best_effort);
      if (!pts) {
        if (counted++ != frame_index) continue;
        last_pts = timestamp;
        return copy_current_frame(frame_index);
      }
      if (!timestamp) continue;
      if (gate && gate->admit(frame->key_frame != 0, timestamp) == ffmpeg::SeekLanding::Verdict::skip) continue;
      last_pts = timestamp;
      if (*timestamp == *pts) return copy_current_frame(frame_index);
      if (*timestamp > *pts) {
        retry_with_preroll = frame_index != 0 && !reopen;
        return nullptr;
      }
      if (positioning != Positioning::decode_on && !offered && provisional_sink) {
        offered = true;
        if (Picture provisional = copy_current_frame(frame_index)) provisional_sink(std::move(provisional));
      }
    }
  }

  Picture recoverable_attempt(std::uint64_t frame_index, std::optional<std::int64_t> pts) {
    Picture picture = attempt(frame_index, pts, 0, false);
    if (picture || !pts || !retry_with_preroll || cancelled) return picture;
    if (probe()) return nullptr;
    for (const std::int32_t preroll : preroll_ladder) {
      picture = attempt(frame_index, pts, preroll, false);
      if (picture || cancelled) return picture;
      if (probe()) return picture;
    }
    close();
    return attempt(frame_index, pts, 0, true);
  }
};

PreviewDecodeSession::PreviewDecodeSession(std::string path, bool hardware) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  impl_->software_only = !hardware;
}

PreviewDecodeSession::~PreviewDecodeSession() = default;

std::shared_ptr<core::PreviewFrame> PreviewDecodeSession::decode(std::uint64_t frame_index,
                                                                 std::optional<std::int64_t> pts,
                                                                 const CancelTest& cancel_test,
                                                                 const ProvisionalSink& provisional) {
  Impl& session = *impl_;
  session.cancel_probe = cancel_test;
  session.provisional_sink = provisional;
  session.cancelled = false;
  struct Uninstall {
    Impl& session;
    ~Uninstall() {
      session.cancel_probe = nullptr;
      session.provisional_sink = nullptr;
    }
  } uninstall{session};

  const auto cancelled = [&] { return session.cancelled || session.probe(); };
  Picture picture = session.recoverable_attempt(frame_index, pts);
  if (cancelled()) {
    session.close();
    return nullptr;
  }
  if (picture) return picture;
  // Whichever decoder failed, the rest of the session decodes in software.
  session.close();
  session.software_only = true;
  picture = session.recoverable_attempt(frame_index, pts);
  if (cancelled() || !picture) {
    session.close();
    return nullptr;
  }
  return picture;
}

}  // namespace veltrane::media::preview
