#include "worker/playback_modes.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/json_text.h"
#include "core/shared_preview.h"
#include "core/strict_numbers.h"
#include "media/preview/bgra_conversion.h"
#include "media/preview/decode_benchmark_sink.h"
#include "media/preview/gpu_preview_acknowledgement.h"
#include "media/preview/gpu_preview_presenter.h"
#include "media/preview/preview_stream.h"
#include "platform/process.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

namespace {

constexpr int answer_polls = 1000;
constexpr std::chrono::milliseconds poll_interval{1};
constexpr std::string_view playback_schema = "{\"schema\":\"worker-video-playback-v1\"";

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// GPU preview only when the switch is exactly "1".
bool gpu_preview_switched_on() {
  const char* value = std::getenv("VELTRANE_GPU_DIRECT_PREVIEW");
  return value != nullptr && std::string_view(value) == "1";
}

std::string hex(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return text;
}

int run_benchmark(const ModeOptions& options, bool gpu) {
  const std::uint64_t start_frame = options.count("--start-frame");
  const std::int64_t start_pts = core::checked_stoll(options.text("--start-pts"));
  const std::uint64_t count = options.count("--frames");
  const auto t0 = std::chrono::steady_clock::now();
  media::preview::GpuPreviewPresenter presenter;
  media::preview::DecodeBenchmarkSink sink(presenter, count);
  const media::preview::PreviewStreamResult result = media::preview::decode_preview_stream(
      options.text("--input"), start_frame, start_pts,
      [&sink](std::shared_ptr<core::PreviewFrame> picture, std::uint64_t) { return sink(picture); }, true, gpu);
  const double seconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                              .count()) /
      1e9;
  const double fps = seconds > 0 ? static_cast<double>(sink.frames) / seconds : 0;
  const bool passed = count > 0 && sink.frames == count && result.succeeded && !sink.failed;
  std::string why;
  if (count == 0) {
    why = "no pictures asked";
  } else if (sink.failed) {
    why = gpu ? "a picture was not presented" : "a picture did not convert to BGRA";
  } else if (!result.succeeded) {
    why = "the source did not decode from the start picture";
  } else if (sink.frames != count) {
    why = "the stream ended after " + std::to_string(sink.frames) + " of " + std::to_string(count) + " pictures";
  }

  std::string line = "{\"schema\":\"preview-stream-benchmark-v1\",\"status\":\"";
  line += status_word(passed);
  line += "\",\"frames\":";
  core::append_json_unsigned(line, sink.frames);
  line += ",\"seconds\":" + core::stream_number(seconds);
  line += ",\"fps\":" + core::stream_number(fps);
  line += ",\"gpu_frames\":";
  core::append_json_unsigned(line, sink.gpu_frames);
  line += ",\"decode_backend\":" + core::json_quote(result.decode_backend);
  if (!passed) line += ",\"detail\":" + core::json_quote(why);
  line += '}';
  return print_mode_text(line, passed);
}

}  // namespace

VideoPlaybackSink::VideoPlaybackSink(std::string prefix, std::filesystem::path cancel_file,
                                     PlaybackLineWriter write_line)
    : prefix_(std::move(prefix)), cancel_file_(std::move(cancel_file)), write_line_(std::move(write_line)) {}

bool VideoPlaybackSink::cancelled() const {
  std::error_code error;
  return !cancel_file_.empty() && std::filesystem::exists(cancel_file_, error);
}

void VideoPlaybackSink::wait_until(std::chrono::steady_clock::time_point deadline) const {
  while (!cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(poll_interval);
}

bool VideoPlaybackSink::operator()(std::shared_ptr<core::PreviewFrame> picture, std::uint64_t source_us) {
  if (!picture || cancelled()) return false;
  // The clock starts with the first picture shown, not with the mode: opening
  // and seeking take their time, and every later picture keeps its own
  // distance from the first.
  if (!first_source_us_) {
    first_source_us_ = source_us;
    start_ = std::chrono::steady_clock::now();
  }
  const auto deadline = source_us < *first_source_us_
                            ? start_
                            : start_ + std::chrono::microseconds(source_us - *first_source_us_);
  wait_until(deadline);
  if (cancelled()) return false;
  const std::string name = prefix_ + "-" + std::to_string(picture->frame_index);
  if (picture->gpu) return present_on_gpu(*picture, name, source_us);
  return present_in_memory(picture, name, source_us);
}

bool VideoPlaybackSink::present_on_gpu(const core::PreviewFrame& picture, const std::string& name,
                                       std::uint64_t source_us) {
  const media::preview::GpuPreviewAcknowledgement acknowledgement(name);
  if (acknowledgement.valid()) {
    const core::GpuPreview& gpu = *picture.gpu;
    std::string line(playback_schema);
    line += ",\"event\":\"ready\",\"mapping\":" + core::json_quote(name) + ",\"gpu_handle\":\"" + hex(gpu.handle) +
            "\",\"adapter_low\":";
    core::append_json_unsigned(line, gpu.adapter_low);
    line += ",\"adapter_high\":";
    core::append_json_integer(line, gpu.adapter_high);
    line += ",\"width\":";
    core::append_json_integer(line, gpu.width);
    line += ",\"height\":";
    core::append_json_integer(line, gpu.height);
    line += ",\"frame_type\":" + core::json_quote(std::string(1, picture.picture_type)) + ",\"frame_index\":";
    core::append_json_unsigned(line, picture.frame_index);
    line += ",\"source_us\":";
    core::append_json_unsigned(line, source_us);
    line += ",\"decode_backend\":\"d3d11va\",\"display_backend\":\"d3d11-direct\"}";
    write_line_(line);
    for (int poll = 0; poll < answer_polls && !cancelled() && acknowledgement.poll() == 0; ++poll) {
      std::this_thread::sleep_for(poll_interval);
    }
    if (cancelled()) return false;
    if (acknowledgement.poll() == 1) {
      ++frames;
      return true;
    }
  }
  if (cancelled()) return false;
  // Not confirmed: the rest plays on shared memory from this very picture.
  fallback = {picture.frame_index, picture.pts, true};
  return false;
}

bool VideoPlaybackSink::present_in_memory(const std::shared_ptr<core::PreviewFrame>& picture,
                                          const std::string& name, std::uint64_t source_us) {
  const std::shared_ptr<core::PreviewFrame> converted = media::preview::convert_preview_to_bgra(picture, 0, 0);
  if (!converted) {
    sink_failed = true;
    return false;
  }
  converted->sequence = (platform::current_process_id() << 32) ^ (converted->frame_index + 1);
  const std::optional<core::SharedPreviewPublisher> publisher =
      core::SharedPreviewPublisher::publish(name, *converted);
  if (!publisher) {
    sink_failed = true;
    return false;
  }
  std::string line(playback_schema);
  line += ",\"event\":\"ready\",\"mapping\":" + core::json_quote(name) + ",\"sequence\":";
  core::append_json_unsigned(line, converted->sequence);
  line += ",\"frame_index\":";
  core::append_json_unsigned(line, converted->frame_index);
  line += ",\"source_us\":";
  core::append_json_unsigned(line, source_us);
  line += ",\"decode_backend\":" + core::json_quote(picture->decode_backend) + ",\"display_backend\":\"cpu-image\"}";
  write_line_(line);
  for (int poll = 0; poll < answer_polls && !cancelled() && !publisher->acknowledged(); ++poll) {
    std::this_thread::sleep_for(poll_interval);
  }
  if (cancelled()) {
    sink_failed = false;
    return false;
  }
  sink_failed = !publisher->acknowledged();
  if (sink_failed) return false;
  ++frames;
  return true;
}

int run_play_video_shared(const ModeOptions& options) {
  const std::uint64_t start_frame = options.count("--start-frame");
  const std::int64_t start_pts = core::checked_stoll(options.text("--start-pts"));
  const bool gpu = gpu_preview_switched_on();
  const std::string& input = options.text("--input");

  VideoPlaybackSink sink(options.text("--mapping-prefix"), options.path("--cancel-file"), print_line);
  const auto play = [&sink](std::shared_ptr<core::PreviewFrame> picture, std::uint64_t source_us) {
    return sink(std::move(picture), source_us);
  };
  media::preview::PreviewStreamResult result =
      media::preview::decode_preview_stream(input, start_frame, start_pts, play, true, gpu);
  const bool gpu_display_fallback = sink.fallback.requested;
  if (sink.fallback.requested && !sink.cancelled()) {
    sink.fallback.requested = false;
    result =
        media::preview::decode_preview_stream(input, sink.fallback.frame_index, sink.fallback.pts, play, true, false);
  }
  const bool cancelled = sink.cancelled();
  const bool passed = result.succeeded && sink.frames > 0 && !sink.sink_failed;

  std::string line(playback_schema);
  line += ",\"event\":\"completed\",\"status\":\"";
  line += cancelled ? "CANCELLED" : status_word(passed);
  line += "\",\"frames\":";
  core::append_json_unsigned(line, sink.frames);
  line += ",\"gpu_display_fallback\":";
  core::append_json_bool(line, gpu_display_fallback);
  line += ",\"decode_backend\":" + core::json_quote(result.decode_backend) + "}";
  return print_mode_text(line, cancelled || passed);
}

int run_preview_stream_benchmark(const ModeOptions& options) { return run_benchmark(options, false); }

int run_gpu_preview_benchmark(const ModeOptions& options) { return run_benchmark(options, true); }

}  // namespace veltrane::worker
