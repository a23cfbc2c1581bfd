/*
 * Times decoding for preview, encoding and indexing of a short stretch of video and turns each run
 * into a BenchmarkResult that can be compared and written as JSON. Decode and encode are timed
 * here on the steady clock, while the index run takes its frame count and seconds out of the
 * sample report's own text. A failed run still comes back as a result with passed false, so
 * callers must look at that flag before trusting the numbers. The speedup rule at the top relies
 * on this and gives 0 whenever a pair cannot be compared.
 */
#include "media/transcode/hardware_benchmarks.h"

#include <chrono>
#include <system_error>

#include "core/json_text.h"
#include "media/index/decoded_frame_index.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_index_queries.h"
#include "media/preview/decode_benchmark_sink.h"
#include "media/preview/gpu_preview_presenter.h"
#include "media/transcode/video_range_transcode.h"

namespace veltrane::media::transcode {

namespace {

// The cut made from here on leaves out what precedes the array in the report, so two runs can be
// compared by their frame records alone.
constexpr std::string_view frames_array = "\"frames\":[";

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1000000000.0;
}



}  // namespace

double hardware_speedup(const BenchmarkResult& software, const BenchmarkResult& hardware) {
  // Only the hardware side needs to be active; a run that fell back to software would otherwise be
  // measured against itself.
  if (!software.passed || !hardware.passed || !hardware.active) return 0.0;
  // Written as a negated "greater than" so that a NaN time is turned away together with zero and
  // negative ones. With 3.0 s in software and 2.0 s in hardware the result is 1.5.
  if (!(software.seconds > 0.0) || !(hardware.seconds > 0.0)) return 0.0;
  return software.seconds / hardware.seconds;
}

bool recommend_hardware(const BenchmarkResult& software, const BenchmarkResult& hardware) {
  // The 0 that stands for "not comparable" lies below the minimum, so such pairs are refused
  // without a check of their own.
  return hardware_speedup(software, hardware) >= minimum_hardware_speedup;
}

std::string result_json(const BenchmarkResult& result) {
  // A run without a measured time reports 0 instead of dividing by zero; 60 frames in 1.5 s give
  // 40.
  const double fps = result.seconds > 0.0 ? static_cast<double>(result.frames) / result.seconds : 0.0;
  std::string json = "{\"status\":\"";
  json += result.passed ? "PASSED" : "FAILED";
  json += "\",\"active\":";
  core::append_json_bool(json, result.active);
  json += ",\"backend\":\"" + result.backend + "\",\"frames\":";
  core::append_json_unsigned(json, result.frames);
  json += ",\"width\":";
  core::append_json_integer(json, result.width);
  json += ",\"height\":";
  core::append_json_integer(json, result.height);
  json += ",\"seconds\":" + core::stream_number(result.seconds);
  json += ",\"fps\":" + core::stream_number(fps);
  json += '}';
  return json;
}

std::string comparison_json(std::string_view name, const BenchmarkResult& software, const BenchmarkResult& hardware) {
  std::string json = "{\"name\":\"";
  json += name;
  json += "\",\"software\":" + result_json(software);
  json += ",\"hardware\":" + result_json(hardware);
  json += ",\"speedup\":" + core::stream_number(hardware_speedup(software, hardware));
  json += ",\"recommend_hardware\":";
  core::append_json_bool(json, recommend_hardware(software, hardware));
  json += '}';
  return json;
}

BenchmarkResult benchmark_decode(const std::string& input, std::uint64_t start_frame, std::int64_t start_pts,
                                 std::uint64_t frames, bool hardware, bool gpu, const PreviewStreamDecoder& decode) {
  BenchmarkResult result;
  const auto start = std::chrono::steady_clock::now();
  preview::GpuPreviewPresenter presenter;
  // The sink is built on the presenter and so is declared after it, which also destroys it first.
  preview::DecodeBenchmarkSink sink(presenter, frames);
  preview::PreviewStreamResult stream;
  {
    const preview::PreviewStreamSink take = [&sink](std::shared_ptr<core::PreviewFrame> picture, std::uint64_t) {
      return sink(picture);
    };
    stream = decode(input, start_frame, start_pts, take, hardware, gpu);
  }
  result.seconds = seconds_since(start);
  // A decode that ends well but delivers no picture does not pass.
  result.passed = stream.succeeded && !sink.failed && sink.frames > 0;
  // For GPU pictures a hardware decoder is not enough: one of them must really have been
  // presented. For CPU pictures the stream's own flag decides.
  result.active = gpu ? sink.presented : stream.hardware;
  result.backend = sink.presented ? "d3d11-direct" : stream.decode_backend;
  result.frames = sink.frames;
  result.width = sink.width;
  result.height = sink.height;
  return result;
}

BenchmarkResult benchmark_encode(const std::string& input, const std::filesystem::path& output,
                                 std::uint64_t start_frame, std::uint64_t frames, std::int32_t width,
                                 std::int32_t height, VideoOutputCodec codec, VideoHardwareEncoder hardware_encoder,
                                 std::int32_t bit_depth) {
  BenchmarkResult result;
  // These are the requested sizes, set at once so that a failed run reports them too.
  result.width = width;
  result.height = height;
  VideoTransformOptions options;
  options.codec = codec;
  options.hardware_encoder = hardware_encoder;
  options.width = width;
  options.height = height;
  options.bit_depth = bit_depth;

  const std::string output_text = output.string();
  const auto start = std::chrono::steady_clock::now();
  const VideoTransformResult transcode =
      transcode_mkv_video_range(input, output_text, start_frame, start_frame + frames, options);
  result.seconds = seconds_since(start);
  // A failed transcode leaves nothing worth opening.
  result.passed = transcode.passed() && validate_transcoded_video(output_text, options).passed();
  result.backend = transcode.values ? transcode.values->backend : std::string();
  // An empty name replaces the default "software" here, so a run that never got an encoder does
  // not look like a software one.
  if (result.backend.empty()) result.backend = "unavailable";
  result.active = result.passed && result.backend != "software";
  result.frames = transcode.values ? transcode.values->encoded_frames : 0;
  std::error_code ignored;
  // The error code overload does not throw when the file is missing or still held, so the cleanup
  // cannot cost the caller the result.
  std::filesystem::remove(output, ignored);
  return result;
}

IndexBenchmark index_benchmark_from_sample(std::string_view sample, std::uint64_t frames) {
  IndexBenchmark benchmark;
  BenchmarkResult& result = benchmark.result;
  // Without a readable timing the frame count stays 0, and the range check below then fails the
  // sample.
  if (const auto timing = index::index_sample_timing(sample)) {
    result.frames = timing->first;
    result.seconds = timing->second;
  }
  // The index's own reader: an error object, another schema or a malformed
  // record reads as nothing.
  const std::optional<index::DecodedFrameIndex> index = index::read_decoded_frame_index(sample);
  result.backend = index ? index->header.index_backend.value_or("") : "";
  result.active = index && index->header.hardware_active.value_or(false);
  const std::size_t records = sample.find(frames_array);
  // Fewer frames than asked are accepted, as from a short source, but none or too many are not:
  // with 120 asked, 48 pass while 0 and 121 fail.
  result.passed = index && index->header.sample && result.frames >= 1 && result.frames <= frames &&
                  records != std::string_view::npos;
  if (result.passed) {
    // The text is copied because the view belongs to the caller and the benchmark may outlive it.
    benchmark.frame_metadata = std::string(sample.substr(records));
    // A sample with an empty frame list keeps width and height at 0.
    if (!index->frames.empty()) {
      const index::DecodedFrameRecord first = index->frames[0];
      result.width = static_cast<std::int32_t>(first.width);
      result.height = static_cast<std::int32_t>(first.height);
    }
  }
  return benchmark;
}

IndexBenchmark benchmark_index(const std::string& input, std::uint64_t frames, bool hardware) {
  return index_benchmark_from_sample(index::sample_video_frame_index(std::filesystem::path(input), frames, hardware),
                                     frames);
}

}  // namespace veltrane::media::transcode
