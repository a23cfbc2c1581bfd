#include "media/analysis/ad_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "media/analysis/ad_audio_channels.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/hardware_frame_scaler.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/seek_landing.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/frame_index_cache.h"

namespace veltrane::media::analysis {

namespace {

constexpr std::size_t image_samples = static_cast<std::size_t>(ad_image_width) * ad_image_height;

struct AvFree {
  void operator()(std::uint8_t* data) const { av_free(data); }
};
using ImageBuffer = std::unique_ptr<std::uint8_t, AvFree>;

// Aligned for swscale's vector writes, with a little room behind the last row.
ImageBuffer allocate_image() {
  ImageBuffer image(static_cast<std::uint8_t*>(av_mallocz(image_samples + 64)));
  return image;
}

char picture_letter(AVPictureType type) {
  switch (type) {
    case AV_PICTURE_TYPE_I: return 'I';
    case AV_PICTURE_TYPE_P: return 'P';
    case AV_PICTURE_TYPE_B: return 'B';
    default: return '?';
  }
}

std::optional<std::int64_t> frame_time(const AVFrame* frame) {
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) return frame->best_effort_timestamp;
  if (frame->pts != AV_NOPTS_VALUE) return frame->pts;
  return std::nullopt;
}

// The start frame's timestamp from the decoded frame index; a source the
// index cannot read (or fingerprint) gives no answer, and the scan then counts
// from the first frame.
std::optional<std::int64_t> start_timestamp_of(const std::filesystem::path& path, std::uint64_t start_frame,
                                               std::uint64_t ordinal) {
  try {
    return index::indexed_frame_pts(path, start_frame, ordinal);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double clamp_unit(double value) { return std::clamp(value, 0.0, 1.0); }

// lround(fraction x size); fractions far outside 0..1 give the same rectangle
// as -1 or 2 would, and are held there so the conversion stays in range.
int region_samples(double fraction, int size) {
  if (std::isnan(fraction)) return 0;
  return static_cast<int>(std::lround(std::clamp(fraction, -1.0, 2.0) * size));
}

class StatisticsScan {
 public:
  StatisticsScan(const std::filesystem::path& path, std::uint64_t start_frame, std::uint64_t end_frame,
                 const DuVirudozidParameters& parameters, const AdFrameCallback& on_frame, bool allow_hardware)
      : path_(path),
        start_frame_(start_frame),
        end_frame_(end_frame),
        parameters_(parameters),
        on_frame_(on_frame),
        allow_hardware_(allow_hardware),
        audio_mode_(parameters.audio_channel_detection) {}

  ScanResult run() {
    if (!open()) return std::move(result_);
    // Channel marks need every picture's time from the first one on, so
    // audio mode never seeks: it decodes from the start and counts from 0.
    if (audio_mode_) {
      if (!audio_.open(input_.get(), parameters_.audio_stream, input_->streams[stream_]->time_base)) {
        return std::move(result_);
      }
    } else {
      position_at_start();
    }
    rectangle_ = analysis_rectangle(parameters_.region);
    packet_loop();
    if (audio_mode_) {
      audio_.check_decoded();
      result_.audio_marks = map_channel_changes(audio_.changes(), timeline_, start_frame_);
    }
    finish();
    return std::move(result_);
  }

 private:
  enum class Drain { go_on, stop };

  bool open() {
    int status = ffmpeg::open_local_input(input_, path_);
    if (status >= 0) status = avformat_find_stream_info(input_.get(), nullptr);
    if (status < 0) {
      result_.error = "input failed";
      result_.detail = ffmpeg::local_input_failure(path_, status);
      return false;
    }
    stream_ = ffmpeg::primary_video_stream(input_.get());
    if (stream_ < 0) {
      result_.error = "video stream missing";
      return false;
    }
    const AVCodecParameters* codec = input_->streams[stream_]->codecpar;
    if (!decoder_.open(codec, codec->codec_id, ffmpeg::preferred_video_decoder(codec->codec_id), allow_hardware_)) {
      result_.error = "decoder failed";
      return false;
    }
    result_.hardware_decoder_opened = decoder_.hardware_active;
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    scaled_.reset(av_frame_alloc());
    transferred_.reset(av_frame_alloc());
    image_ = allocate_image();
    previous_ = allocate_image();
    if (!packet_ || !frame_ || !scaled_ || !transferred_ || !image_ || !previous_) {
      result_.error = "decoder failed";
      return false;
    }
    return true;
  }

  void position_at_start() {
    if (start_frame_ == 0) return;
    // The scanned stream's own index (it is ordinal 0 unless a cover picture comes first).
    const std::optional<std::int64_t> start =
        start_timestamp_of(path_, start_frame_, ffmpeg::video_stream_ordinal(input_.get(), stream_));
    if (!start) return;
    start_timestamp_ = *start;
    counter_ = start_frame_;
    landing_.emplace(*start);
    ffmpeg::position_for_landing(input_.get(), stream_, decoder_.context, *landing_);
  }

  // A landing that missed the start (a key picture past it, a first frame
  // at or after it that is not the frame at it, or the input ended first):
  // the next rung of the ladder, and at last the start of the input, counting
  // from frame 0 as without a start timestamp. Nothing has been counted or
  // measured before this.
  void land_again() {
    reposition_ = false;
    landing_->advance();
    if (landing_->rung() == ffmpeg::SeekLanding::Rung::from_start) {
      start_timestamp_.reset();
      counter_ = 0;
    }
    ffmpeg::position_for_landing(input_.get(), stream_, decoder_.context, *landing_);
    if (!start_timestamp_) landing_.reset();
  }

  void packet_loop() {
    AVCodecContext* context = decoder_.context;
    while (result_.error.empty()) {
      const int read = ffmpeg::read_packet(input_.get(), packet_.get());
      if (read == AVERROR_EOF) {
        avcodec_send_packet(context, nullptr);
        drain_video();
        // The input ended before the frame at the start was confirmed: land again.
        if (result_.error.empty() && landing_) {
          land_again();
          continue;
        }
        if (audio_mode_) audio_.finish_input(input_.get());
        break;
      }
      if (read < 0) {
        result_.error = "source read failed during Du-Virudozid scan";
        break;
      }
      if (audio_mode_ && packet_->stream_index == audio_.stream()) {
        audio_.feed(packet_.get());
        av_packet_unref(packet_.get());
        continue;
      }
      if (packet_->stream_index != stream_) {
        av_packet_unref(packet_.get());
        continue;
      }
      int sent = avcodec_send_packet(context, packet_.get());
      if (sent == AVERROR(EAGAIN)) {
        drain_video();
        if (!reposition_) sent = avcodec_send_packet(context, packet_.get());
      }
      av_packet_unref(packet_.get());
      // A packet the decoder still refuses is passed over, unless channel
      // marks depend on every picture being there.
      if (sent < 0 && audio_mode_) video_failed();
      if (sent >= 0 && !reposition_) drain_video();
      if (reposition_) {
        land_again();
        continue;
      }
      if (end_frame_ != scan_to_end && counter_ >= end_frame_) {
        if (audio_mode_) audio_.finish_at_end_frame();
        break;
      }
    }
  }

  void video_failed() {
    if (!result_.error.empty()) return;
    result_.error = "video decoding failed; exact channel marks unavailable";
    result_.hardware_failure = decoder_.hardware_frame_copied;
  }

  void drain_video() {
    if (!result_.error.empty()) return;
    while (true) {
      const int received = avcodec_receive_frame(decoder_.context, frame_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) {
        if (audio_mode_) video_failed();
        return;
      }
      const Drain next = take_frame(frame_.get());
      av_frame_unref(frame_.get());
      av_frame_unref(scaled_.get());
      av_frame_unref(transferred_.get());
      if (next == Drain::stop || !result_.error.empty()) return;
    }
  }

  Drain take_frame(const AVFrame* frame) {
    const std::optional<std::int64_t> time = frame_time(frame);
    if (landing_) {
      switch (landing_->admit(frame->key_frame != 0, time)) {
        case ffmpeg::SeekLanding::Verdict::skip: return Drain::go_on;
        case ffmpeg::SeekLanding::Verdict::retry: reposition_ = true; return Drain::stop;
        case ffmpeg::SeekLanding::Verdict::pass: break;
      }
    }
    if (start_timestamp_ && (!time || *time < *start_timestamp_)) return Drain::go_on;
    if (landing_) {
      // The first frame at or after the start must be the start frame itself
      // (the index holds the same timestamp), else the seek landed badly.
      if (*time != *start_timestamp_) {
        reposition_ = true;
        return Drain::stop;
      }
      landing_.reset();
    }
    if (end_frame_ != scan_to_end && counter_ >= end_frame_) return Drain::stop;
    const char letter = picture_letter(frame->pict_type);
    if (audio_mode_ && !enter_timeline(time, letter)) return Drain::stop;
    if (counter_ < start_frame_) {
      ++counter_;
      return Drain::go_on;
    }
    ++result_.scanned_frames;
    if (!parameters_.black_detection && !parameters_.scene_detection) {
      ++counter_;
      return Drain::go_on;
    }
    if (parameters_.i_and_p_frames_only && letter != 'I' && letter != 'P') {
      ++result_.skipped_frames;
      ++counter_;
      return Drain::go_on;
    }
    const AVFrame* picture = frame;
    if (decoder_.is_hardware_frame(frame)) {
      if (const AVFrame* small = scaler_.scale(frame, scaled_.get(), ad_image_width, ad_image_height)) {
        picture = small;
        gpu_scaled_ = true;
      }
    }
    // A software frame comes back as itself: no copy of the full picture.
    const AVFrame* memory = decoder_.cpu_frame(picture, transferred_.get());
    if (memory == nullptr) {
      result_.error = "hardware frame transfer failed";
      result_.hardware_failure = decoder_.hardware_frame_copied;
      return Drain::stop;
    }
    if (!reduce_to_image(memory)) {
      ++counter_;
      return Drain::go_on;
    }
    AdFrameStatistics record = measure();
    record.frame = counter_;
    record.pts = time.value_or(0);
    record.picture_type = letter;
    result_.frames.push_back(record);
    std::copy(image_.get(), image_.get() + image_samples, previous_.get());
    has_previous_ = true;
    const std::size_t measured = result_.frames.size();
    if (on_frame_ && (measured == 1 || measured % 25 == 0)) on_frame_(record);
    ++counter_;
    return Drain::go_on;
  }

  // Every counted picture's time, for placing the channel changes: times must
  // rise strictly, or a change could not be placed on one picture.
  bool enter_timeline(std::optional<std::int64_t> time, char letter) {
    if (!time || (!timeline_.empty() && timeline_.back().pts >= *time)) {
      result_.error = "video channel-mark timing unavailable or discontinuous";
      result_.hardware_failure = decoder_.hardware_frame_copied;
      return false;
    }
    AdFrameStatistics record;
    record.frame = counter_;
    record.pts = *time;
    record.picture_type = letter;
    timeline_.push_back(record);
    if (on_frame_ && counter_ >= start_frame_ && timeline_.size() % 25 == 0) on_frame_(record);
    return true;
  }

  // The picture stretched to 160 x 90 grey samples through the one cached
  // scaler context; false when no context can be made for it.
  bool reduce_to_image(const AVFrame* frame) {
    // sws_getCachedContext frees the old context itself when it makes a new one.
    SwsContext* context = sws_getCachedContext(
        grey_scaler_.release(), frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
        ad_image_width, ad_image_height, AV_PIX_FMT_GRAY8, SWS_BILINEAR, nullptr, nullptr, nullptr);
    grey_scaler_.reset(context);
    if (context == nullptr) return false;
    std::uint8_t* planes[4] = {image_.get(), nullptr, nullptr, nullptr};
    const int strides[4] = {ad_image_width, 0, 0, 0};
    return sws_scale(context, frame->data, frame->linesize, 0, frame->height, planes, strides) > 0;
  }

  AdFrameStatistics measure() const {
    std::uint64_t sum = 0;
    std::uint64_t difference = 0;
    int darkest = 255;
    int brightest = 0;
    for (int y = rectangle_.top; y < rectangle_.bottom; ++y) {
      const std::uint8_t* row = image_.get() + static_cast<std::ptrdiff_t>(y) * ad_image_width;
      const std::uint8_t* before = previous_.get() + static_cast<std::ptrdiff_t>(y) * ad_image_width;
      for (int x = rectangle_.left; x < rectangle_.right; ++x) {
        const int value = row[x];
        sum += static_cast<std::uint64_t>(value);
        darkest = std::min(darkest, value);
        brightest = std::max(brightest, value);
        difference += static_cast<std::uint64_t>(std::abs(value - before[x]));
      }
    }
    const double full_scale = static_cast<double>(rectangle_.right - rectangle_.left) *
                              static_cast<double>(rectangle_.bottom - rectangle_.top) * 255.0;
    AdFrameStatistics record;
    record.average = static_cast<double>(sum) / full_scale;
    record.peak = brightest / 255.0;
    record.contrast = (brightest - darkest) / 255.0;
    record.score = has_previous_ ? static_cast<double>(difference) / full_scale : 0.0;
    record.black = is_black_picture(record.average, record.peak, record.contrast, parameters_);
    return record;
  }

  void finish() {
    if (!decoder_.hardware_frame_copied) {
      result_.decode_backend = "software";
    } else if (!gpu_scaled_) {
      result_.decode_backend = decoder_.backend;
    } else {
      result_.decode_backend = decoder_.backend + "+" + scaler_.filter_name;
    }
    if (on_frame_ && !result_.frames.empty()) on_frame_(result_.frames.back());
  }

  const std::filesystem::path& path_;
  const std::uint64_t start_frame_;
  const std::uint64_t end_frame_;
  const DuVirudozidParameters& parameters_;
  const AdFrameCallback& on_frame_;
  const bool allow_hardware_;
  const bool audio_mode_;

  ffmpeg::FormatInputHandle input_;
  int stream_ = -1;
  ffmpeg::HardwareVideoDecoder decoder_;
  ffmpeg::HardwareFrameScaler scaler_;
  ffmpeg::PacketHandle packet_;
  ffmpeg::FrameHandle frame_;
  ffmpeg::FrameHandle scaled_;
  ffmpeg::FrameHandle transferred_;
  ffmpeg::SwsHandle grey_scaler_;
  ImageBuffer image_;
  ImageBuffer previous_;
  bool has_previous_ = false;
  AnalysisRectangle rectangle_;

  std::uint64_t counter_ = 0;  // the next display-frame number
  std::optional<std::int64_t> start_timestamp_;
  // Present while the frame at the start timestamp has not yet been confirmed.
  std::optional<ffmpeg::SeekLanding> landing_;
  bool reposition_ = false;
  bool gpu_scaled_ = false;
  ScanResult result_;
  AudioChannelScan audio_{result_};
  std::vector<AdFrameStatistics> timeline_;  // audio mode: every counted picture, measures 0
};

}  // namespace

AnalysisRectangle analysis_rectangle(const AdScanRegion& region) {
  AnalysisRectangle rectangle;
  rectangle.left = std::clamp(region_samples(region.left, ad_image_width), 0, ad_image_width - 1);
  rectangle.right = std::min(
      std::max(ad_image_width - region_samples(region.right, ad_image_width), rectangle.left + 1), ad_image_width);
  rectangle.top = std::clamp(region_samples(region.top, ad_image_height), 0, ad_image_height - 1);
  rectangle.bottom = std::min(
      std::max(ad_image_height - region_samples(region.bottom, ad_image_height), rectangle.top + 1), ad_image_height);
  return rectangle;
}

bool is_black_picture(double average, double peak, double contrast, const DuVirudozidParameters& parameters) {
  if (std::isnan(parameters.average_black_level) || std::isnan(parameters.peak_black_level) ||
      std::isnan(parameters.contrast_threshold)) {
    return false;
  }
  return average <= clamp_unit(parameters.average_black_level) && peak <= clamp_unit(parameters.peak_black_level) &&
         contrast <= clamp_unit(parameters.contrast_threshold);
}

ScanResult scan_statistics(const std::filesystem::path& path, std::uint64_t start_frame, std::uint64_t end_frame,
                           const DuVirudozidParameters& parameters, const AdFrameCallback& on_frame,
                           bool allow_hardware) {
  return StatisticsScan(path, start_frame, end_frame, parameters, on_frame, allow_hardware).run();
}

}  // namespace veltrane::media::analysis
