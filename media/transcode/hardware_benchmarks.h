#pragma once
// What the hardware self-test is made of, visible to it and its tests only:
// one timed result per path (decoding for preview, transcoding with
// validation, the decoded indexing sample), the rule that recommends
// hardware, the writers of a result and of a software-against-hardware
// comparison, the readers that pick single values out of the probe's text,
// and the self-test's own decisions as pure functions.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "media/preview/preview_stream.h"
#include "media/transcode/transform_options.h"

namespace veltrane::media::transcode {

struct BenchmarkResult {
  bool passed = false;  // the path produced what it had to
  bool active = false;  // it really ran with hardware help
  std::uint64_t frames = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double seconds = 0.0;  // steady-clock time
  std::string backend = "software";
};

struct IndexBenchmark {
  BenchmarkResult result;
  // The sample report from its "frames":[ on; empty unless the result passed.
  std::string frame_metadata;
};

// Software seconds over hardware seconds at or above which hardware is worth it.
inline constexpr double minimum_hardware_speedup = 1.1;

// Both passed, the hardware one really on hardware, both times above 0 and
// the speedup at least the minimum.
bool recommend_hardware(const BenchmarkResult& software, const BenchmarkResult& hardware);
// Software seconds over hardware seconds when both passed, the hardware one
// was active and both times are above 0; else 0.
double hardware_speedup(const BenchmarkResult& software, const BenchmarkResult& hardware);

// {"status","active","backend","frames","width","height","seconds","fps"};
// texts unescaped, numbers as a default stream writes them.
std::string result_json(const BenchmarkResult& result);
// {"name","software","hardware","speedup","recommend_hardware"}.
std::string comparison_json(std::string_view name, const BenchmarkResult& software, const BenchmarkResult& hardware);

// Plain text search, never a parse and never a failure: the raw characters of
// a string member up to the next double quote (escapes left as they stand);
// the signed decimal after `"key":` (white space skipped, 0 when unreadable
// or out of range); whether "status" is exactly "PASSED".

// decode_preview_stream's shape, so tests can hand the decode benchmark
// pictures the decoder of this build never makes.
using PreviewStreamDecoder = std::function<preview::PreviewStreamResult(
    const std::string& path, std::uint64_t start_frame, std::int64_t start_pts, const preview::PreviewStreamSink& sink,
    bool hardware, bool gpu)>;

// Decoding for preview through the decode benchmarks' sink, timed from the
// presenter's creation to the decode's end (the open included). Frames and
// size are the sink's; "d3d11-direct" once a GPU picture was presented.
BenchmarkResult benchmark_decode(const std::string& input, std::uint64_t start_frame, std::int64_t start_pts,
                                 std::uint64_t frames, bool hardware, bool gpu,
                                 const PreviewStreamDecoder& decode = preview::decode_preview_stream);

// Display frames [start_frame, start_frame + frames) transcoded into `output`
// at width x height, timed without the validation that follows; the output
// is removed afterwards whatever happened.
BenchmarkResult benchmark_encode(const std::string& input, const std::filesystem::path& output,
                                 std::uint64_t start_frame, std::uint64_t frames, std::int32_t width,
                                 std::int32_t height, VideoOutputCodec codec, VideoHardwareEncoder hardware_encoder,
                                 std::int32_t bit_depth);

// The decoded indexing sample of the source's first `frames` pictures, timed
// by the sample itself after its warm-up.
IndexBenchmark benchmark_index(const std::string& input, std::uint64_t frames, bool hardware);
// The same from a sample report already made.
IndexBenchmark index_benchmark_from_sample(std::string_view sample, std::uint64_t frames);

// The self-test's decisions.

// `frames` clamped to 1..120.
std::uint64_t self_test_sample_frames(std::uint64_t frames);
// The source fitted into 1280x720, never enlarged, each side at least 2 and even.
std::pair<std::int32_t, std::int32_t> self_test_benchmark_size(std::int32_t width, std::int32_t height);

struct ProbedVideo {
  std::string codec;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
// The first video stream of `input` (the one the container probe lists
// first); empty when there is none, the input does not open or the picture
// size is not positive. Throws, as the probe does, for a path that is not a
// regular file.
std::optional<ProbedVideo> first_probed_video(const std::filesystem::path& input);

// A hardware decode that passed alongside a passing software decode must show
// the same frame count and size, or it no longer passes.
void require_same_decode(const BenchmarkResult& software, BenchmarkResult& hardware);
// Whether the two index samples passed and read the same frame records; the
// hardware one passes only then.
bool match_index_samples(const IndexBenchmark& software, IndexBenchmark& hardware);

struct EncoderComparison {
  std::string name;
  VideoOutputCodec codec = VideoOutputCodec::source;
  std::int32_t bit_depth = 0;
  VideoHardwareEncoder hardware_backend = VideoHardwareEncoder::automatic;
  BenchmarkResult software;
  BenchmarkResult hardware;
};

// The software decode, the software index and every software encode passed.
bool self_test_passed(const BenchmarkResult& software_decode, const BenchmarkResult& software_index,
                      std::span<const EncoderComparison> encoders);
// A hardware decode (to CPU or GPU pictures) that passed on hardware and was
// clearly faster, or that worked where software did not.
bool recommend_preview_hardware(const BenchmarkResult& software, const BenchmarkResult& hardware_cpu,
                                const BenchmarkResult& hardware_gpu);
// recommend_hardware holds for at least one row.
bool recommend_transcode_hardware(std::span<const EncoderComparison> encoders);

// The self-test's encode step; tests replace it.
using EncodeStep = std::function<BenchmarkResult(
    const std::string& input, const std::filesystem::path& output, std::uint64_t start_frame, std::uint64_t frames,
    std::int32_t width, std::int32_t height, VideoOutputCodec codec, VideoHardwareEncoder hardware_encoder,
    std::int32_t bit_depth)>;

// run_hardware_self_test with its encode step given.
struct HardwareSelfTestReport;
HardwareSelfTestReport run_hardware_self_test_with(const std::string& input, std::uint64_t start_frame,
                                                   std::int64_t start_pts, std::uint64_t frames,
                                                   const std::function<void(const std::string&)>& progress,
                                                   const EncodeStep& encode);

}  // namespace veltrane::media::transcode
