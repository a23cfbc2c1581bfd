/*
 * Runs the same short piece of a video through software and hardware decoding, indexing and
 * encoding, and reports which hardware paths work and are worth using. The source is probed first,
 * since its size sets the encode size; decodes and index samples follow, and only then is a
 * temporary folder made for the encoded files. Hardware results are checked against their software
 * counterparts before any recommendation is drawn, because that check can take away their pass. A
 * source without usable video or a missing folder ends the run early with a reason in the report.
 */
#include "media/transcode/hardware_self_test.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/source_identity.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/transcode/hardware_benchmarks.h"
#include "media/transcode/hardware_self_test_report.h"
#include "platform/user_folders.h"


extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::transcode {

// Makes the folder names of several runs in one process differ.
std::atomic<std::uint64_t> sequence{0};

namespace {

constexpr std::uint64_t most_sample_frames = 120;
// Kept as doubles so that dividing them by an integer side gives a fraction.
constexpr double widest_sample = 1280.0;
constexpr double tallest_sample = 720.0;
constexpr std::string_view folder_prefix = "Veltranium-HardwareSelfTest-";

struct EncoderRow {
  const char* name;
  VideoOutputCodec codec;
  std::int32_t bit_depth;
  VideoHardwareEncoder hardware_backend;
};

// A row's position becomes the prefix of its sample file names and its place in the report. An
// automatic row may end up on a software encoder when no hardware one is found; its hardware
// result then names "software" as backend and is not active, so it cannot earn a recommendation.
constexpr std::array<EncoderRow, 5> encoder_rows{{
    {"MPEG-2 (DVD)", VideoOutputCodec::mpeg2, 8, VideoHardwareEncoder::automatic},
    {"H.264", VideoOutputCodec::h264, 8, VideoHardwareEncoder::automatic},
    {"HEVC", VideoOutputCodec::hevc, 10, VideoHardwareEncoder::automatic},
    {"FFV1", VideoOutputCodec::ffv1, 8, VideoHardwareEncoder::vulkan},
    {"ProRes", VideoOutputCodec::prores, 10, VideoHardwareEncoder::vulkan},
}};

HardwareSelfTestReport early_report(std::string_view reason) {
  HardwareSelfTestReport report;
  report.early_reason = reason;
  return report;
}

// The run's own folder and the sample names it handed out. Whichever way the
// run ends, those names and then the folder go (a folder something else still
// holds files in stays); nothing else in it is touched.
class SampleFolder {
 public:
  explicit SampleFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Covers the ways out that skip the explicit removal, such as an exception from the encode step
  // or the progress callback.
  ~SampleFolder() { remove(); }
  // A copy would delete the same folder a second time, possibly while the other object still hands
  // out names in it.
  SampleFolder(const SampleFolder&) = delete;
  SampleFolder& operator=(const SampleFolder&) = delete;

  // The name is recorded before any file exists, so a half-written sample is removed as well. The
  // path is returned by value because a later push_back may move the stored ones.
  std::filesystem::path sample(const std::string& name) {
    samples_.push_back(folder_ / name);
    return samples_.back();
  }

  void remove() {
    // Makes a second call harmless: the run removes the folder itself, and the destructor then
    // finds the path cleared.
    if (folder_.empty()) return;
    std::error_code ignored;
    // The files go first because std::filesystem::remove deletes a directory only when it is
    // empty. A sample that its encode step has already removed is no error.
    for (const std::filesystem::path& sample : samples_) std::filesystem::remove(sample, ignored);
    std::filesystem::remove(folder_, ignored);
    folder_.clear();
  }

 private:
  std::filesystem::path folder_;
  std::vector<std::filesystem::path> samples_;
};

// A new private folder in the system temporary folder; empty when the
// temporary folder cannot be determined or the name could not be made new.
std::filesystem::path make_run_folder() {
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  // fetch_add returns the old value, so the first run gets 1; being atomic, it gives runs on
  // different threads different numbers.
  const std::uint64_t number = sequence.fetch_add(1) + 1;
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) return {};
  const std::filesystem::path folder =
      temporary / (std::string(folder_prefix) + std::to_string(static_cast<std::uint64_t>(count) ^ number));
  if (!platform::create_new_private_folder(folder)) return {};
  return folder;
}

// Rounds down, so a side never exceeds the fitted size, then makes it even, since 4:2:0 pictures
// halve the chroma in both directions. The lift to 2 comes before the odd check, so the decrement
// starts from 3 at the lowest and cannot go below 2.
std::int32_t sample_side(std::int32_t side, double scale) {
  auto fitted = static_cast<std::int32_t>(std::floor(static_cast<double>(side) * scale));
  if (fitted < 2) fitted = 2;
  if (fitted % 2 != 0) --fitted;
  return fitted;
}

}  // namespace

std::uint64_t self_test_sample_frames(std::uint64_t frames) { return std::clamp<std::uint64_t>(frames, 1, most_sample_frames); }

// Both sides must be above 0, which first_probed_video ensures. One scale serves both and keeps
// the shape apart from rounding: 3840x1600 gives min(0.333, 0.45, 1.0), so 1280x533, and the odd
// height becomes 532. A source of 853x480 keeps scale 1.0 and becomes 852x480.
std::pair<std::int32_t, std::int32_t> self_test_benchmark_size(std::int32_t width, std::int32_t height) {
  const double scale = std::min({widest_sample / width, tallest_sample / height, 1.0});
  return {sample_side(width, scale), sample_side(height, scale)};
}

std::optional<ProbedVideo> first_probed_video(const std::filesystem::path& input) {
  // A path that is not a regular file is refused before anything opens it.
  static_cast<void>(core::SourceIdentity::from_file(input));
  // Owns the open input until the function returns, so the result takes copies of the sizes and
  // the codec name.
  ffmpeg::FormatInputHandle opened;
  if (ffmpeg::open_local_input_with_streams(opened, input) < 0) return std::nullopt;
  const int index = ffmpeg::nth_stream_of_type(opened.get(), AVMEDIA_TYPE_VIDEO, 0);
  if (index < 0) return std::nullopt;
  const AVCodecParameters& parameters = *opened->streams[index]->codecpar;
  // Keeps zero and negative sizes away from the division in self_test_benchmark_size.
  if (parameters.width <= 0 || parameters.height <= 0) return std::nullopt;
  const char* name = avcodec_get_name(parameters.codec_id);
  return ProbedVideo{name ? name : "", parameters.width, parameters.height};
}

void require_same_decode(const BenchmarkResult& software, BenchmarkResult& hardware) {
  // Without a passing software decode there is nothing to compare with, so the hardware result
  // keeps its pass; recommend_preview_hardware relies on that to favour hardware where software
  // failed.
  if (!software.passed || !hardware.passed) return;
  if (hardware.frames != software.frames || hardware.width != software.width || hardware.height != software.height)
    hardware.passed = false;
}

// The records are compared as text, so a single differing character is a mismatch. Two empty texts
// cannot count as equal, since a sample that passed has at least the array's opening in it. Unlike
// the decode check, a failed software sample also takes the hardware one's pass.
bool match_index_samples(const IndexBenchmark& software, IndexBenchmark& hardware) {
  const bool match =
      software.result.passed && hardware.result.passed && software.frame_metadata == hardware.frame_metadata;
  hardware.result.passed = match;
  return match;
}

// Hardware results play no part, so a machine without any hardware support can still pass.
bool self_test_passed(const BenchmarkResult& software_decode, const BenchmarkResult& software_index,
                      std::span<const EncoderComparison> encoders) {
  return software_decode.passed && software_index.passed &&
         std::all_of(encoders.begin(), encoders.end(), [](const EncoderComparison& row) { return row.software.passed; });
}

bool recommend_preview_hardware(const BenchmarkResult& software, const BenchmarkResult& hardware_cpu,
                                const BenchmarkResult& hardware_gpu) {
  const auto worth_it = [&software](const BenchmarkResult& hardware) {
    if (!hardware.passed || !hardware.active) return false;
    // This is where the rule parts from recommend_hardware, which wants both sides to have passed:
    // hardware that works is worth having when software does not, whatever its time.
    if (!software.passed) return true;
    // Software at 1.0 s against hardware at 0.8 s gives 1.25 and is enough; against 0.95 s it
    // gives about 1.05 and is not.
    return software.seconds > 0.0 && hardware.seconds > 0.0 &&
           software.seconds / hardware.seconds >= minimum_hardware_speedup;
  };
  return worth_it(hardware_cpu) || worth_it(hardware_gpu);
}

bool recommend_transcode_hardware(std::span<const EncoderComparison> encoders) {
  return std::any_of(encoders.begin(), encoders.end(),
                     [](const EncoderComparison& row) { return recommend_hardware(row.software, row.hardware); });
}

HardwareSelfTestReport run_hardware_self_test_with(const std::string& input, std::uint64_t start_frame,
                                                   std::int64_t start_pts, std::uint64_t frames,
                                                   const std::function<void(const std::string&)>& progress,
                                                   const EncodeStep& encode) {
  const auto stage = [&progress](const std::string& text) {
    // Calling an empty std::function throws, so a caller that wants no progress may pass one.
    if (progress) progress(text);
  };

  stage("Probe source");
  const std::optional<ProbedVideo> video = first_probed_video(std::filesystem::path(input));
  if (!video) return early_report("video dimensions unavailable");
  // This one clamped count goes to the decodes, index samples and encodes alike, so that their
  // times and frame counts can be compared.
  const std::uint64_t sample_frames = self_test_sample_frames(frames);

  stage("Software decode (" + video->codec + ")");
  const BenchmarkResult software_decode =
      benchmark_decode(input, start_frame, start_pts, sample_frames, false, false);
  stage("Hardware decode to CPU image (" + video->codec + ")");
  BenchmarkResult hardware_cpu = benchmark_decode(input, start_frame, start_pts, sample_frames, true, false);
  require_same_decode(software_decode, hardware_cpu);
  stage("Hardware decode to GPU image (" + video->codec + ")");
  BenchmarkResult hardware_gpu = benchmark_decode(input, start_frame, start_pts, sample_frames, true, true);
  require_same_decode(software_decode, hardware_gpu);

  stage("Software indexing");
  const IndexBenchmark software_index = benchmark_index(input, sample_frames, false);
  stage("Hardware indexing");
  IndexBenchmark hardware_index = benchmark_index(input, sample_frames, true);
  // Has to run before the report is filled, as it may clear the pass of the hardware sample copied
  // there.
  const bool index_metadata_match = match_index_samples(software_index, hardware_index);

  const std::filesystem::path run_folder = make_run_folder();
  if (run_folder.empty()) return early_report("temporary directory unavailable");
  // From here on the folder is cleaned up on any return or exception.
  SampleFolder folder(run_folder);

  const auto [benchmark_width, benchmark_height] = self_test_benchmark_size(video->width, video->height);
  std::vector<EncoderComparison> encoders;
  for (std::size_t i = 0; i < encoder_rows.size(); ++i) {
    const EncoderRow& row = encoder_rows[i];
    // The two empty results are placeholders that the encodes below fill in.
    EncoderComparison comparison{row.name, row.codec, row.bit_depth, row.hardware_backend, {}, {}};
    stage(comparison.name + " software encode and validation");
    comparison.software = encode(input, folder.sample(std::to_string(i) + "-software.mkv"), start_frame, sample_frames,
                                 benchmark_width, benchmark_height, row.codec, VideoHardwareEncoder::software,
                                 row.bit_depth);
    stage(comparison.name + " hardware encode and validation");
    // Frames, size, codec and depth match the software run; just the requested backend and the
    // file name differ, so the two times measure the encoder choice.
    comparison.hardware = encode(input, folder.sample(std::to_string(i) + "-hardware.mkv"), start_frame, sample_frames,
                                 benchmark_width, benchmark_height, row.codec, row.hardware_backend, row.bit_depth);
    encoders.push_back(std::move(comparison));
  }

  stage("Finish report and remove temporary samples");
  // Done explicitly so that the removal falls under the stage just announced; the destructor then
  // has nothing left to do.
  folder.remove();
  HardwareSelfTestReport report;
  report.passed = self_test_passed(software_decode, software_index.result, encoders);
  report.sample_frames = sample_frames;
  report.benchmark_width = benchmark_width;
  report.benchmark_height = benchmark_height;
  report.source_codec = video->codec;
  report.software_decode = software_decode;
  report.hardware_cpu_decode = hardware_cpu;
  report.hardware_gpu_decode = hardware_gpu;
  report.software_index = software_index.result;
  report.hardware_index = hardware_index.result;
  report.index_metadata_match = index_metadata_match;
  report.recommend_preview_hardware = recommend_preview_hardware(software_decode, hardware_cpu, hardware_gpu);
  report.recommend_full_transcode_hardware = recommend_transcode_hardware(encoders);
  // Moved last, because the pass and the transcode recommendation above still read the rows.
  report.encoders = std::move(encoders);
  return report;
}

HardwareSelfTestReport run_hardware_self_test(const std::string& input, std::uint64_t start_frame,
                                              std::int64_t start_pts, std::uint64_t frames,
                                              const std::function<void(const std::string&)>& progress) {
  return run_hardware_self_test_with(input, start_frame, start_pts, frames, progress, benchmark_encode);
}

}  // namespace veltrane::media::transcode
