// The hardware self-test: its report readers and writers, its decisions on
// synthetic results, the decode benchmark's GPU branch on stand-in textures,
// the encode and index benchmarks on tiny clips, whole runs with simulated
// hardware decoding, and the sample folder that no way out leaves behind.

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "media/index/frame_index_cache.h"
#include "media/preview/gpu_preview_exporter.h"
#include "media/transcode/hardware_benchmarks.h"
#include "media/transcode/hardware_self_test.h"
#include "platform/gpu_texture.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace veltrane::media;
using veltrane::test::JsonValue;
using veltrane::test::ScratchFolder;

namespace {

// Tests the hardware self-test from its small rules up to whole runs. The rule tests feed made-up
// results from this helper into the functions that compute speedups, recommendations and pass or
// fail. The benchmark tests work on a short clip shared by the Clips fixture, and two seams make
// rare cases repeatable: benchmark_decode accepts a substitute decoder, and
// run_hardware_self_test_with a substitute encode step. Several tests steer the code through
// environment variables, which belong to the whole process, so these tests cannot run side by side
// in one process.
transcode::BenchmarkResult result(bool passed, bool active, double seconds, std::uint64_t frames = 120,
                                  std::int32_t width = 1280, std::int32_t height = 720) {
  transcode::BenchmarkResult r;
  r.passed = passed;
  r.active = active;
  r.seconds = seconds;
  r.frames = frames;
  r.width = width;
  r.height = height;
  r.backend = active ? "d3d11va" : "software";
  return r;
}

// Reads the number from the JSON text. std::stod throws when the text does not start with a
// number, which fails the test.
double number(const JsonValue& value) { return std::stod(value.text); }

// TMPDIR pointed at a scratch folder for the test's lifetime.
class TemporaryFolder {
 public:
  // Members are built before the constructor body runs, so folder already exists here although it
  // is declared below. The final 1 replaces a value that is already set.
  TemporaryFolder() { ::setenv("TMPDIR", folder.path().c_str(), 1); }
  // The variable is removed before folder is destroyed, so it does not name a folder that is gone.
  ~TemporaryFolder() { ::unsetenv("TMPDIR"); }
  ScratchFolder folder;
};

// The clip is made once for the suite, while data_ is new for each test, because GoogleTest builds
// a separate fixture object every time.
class Clips : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new ScratchFolder;
    veltrane::test::ClipOptions options;
    options.width = 96;
    options.height = 64;
    options.frames = 40;
    // Key pictures come at most ten frames apart, so the 40 frames hold several and a start at
    // frame 5 falls inside a group.
    options.gop = 10;
    veltrane::test::make_test_clip(clips_->path() / "src.mp4", options);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  // Gives each test its own LOCALAPPDATA, so files kept there by one test cannot change what
  // another measures.
  void SetUp() override { ::setenv("LOCALAPPDATA", data_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }
  static std::string source() { return (clips_->path() / "src.mp4").string(); }

  ScratchFolder data_;
  static ScratchFolder* clips_;
};

ScratchFolder* Clips::clips_ = nullptr;

}  // namespace

// A default C++ stream writes six significant digits: 12.3456789 becomes 12.3457 and 1234567
// becomes 1.23457e+06. The frame rate is frames over seconds, 120 / 0.5 = 240, and zero seconds
// gives 0 instead of a division by zero, which JSON could not express.
TEST(HardwareReportWriters, NumbersAsADefaultStreamWritesThem) {
  struct Case {
    double seconds;
    std::uint64_t frames;
    const char* expected_tail;
  };
  for (const Case& c : std::vector<Case>{
           {0.5, 120, R"("seconds":0.5,"fps":240})"},
           {12.3456789, 0, R"("seconds":12.3457,"fps":0})"},
           {1234567.0, 1234567, R"("seconds":1.23457e+06,"fps":1})"},
           {0.0, 30, R"("seconds":0,"fps":0})"},
       }) {
    transcode::BenchmarkResult r = result(true, true, c.seconds, c.frames, 1920, 1080);
    EXPECT_EQ(transcode::result_json(r),
              std::string(R"({"status":"PASSED","active":true,"backend":"d3d11va","frames":)") +
                  std::to_string(c.frames) + R"(,"width":1920,"height":1080,)" + c.expected_tail);
  }
  // A result that nothing has filled in reads as a failure in software, so a benchmark that ends
  // early cannot pass by accident.
  EXPECT_EQ(
      transcode::result_json(transcode::BenchmarkResult{}),
      R"({"status":"FAILED","active":false,"backend":"software","frames":0,"width":0,"height":0,"seconds":0,"fps":0})");
}

// The speedup is software time over hardware time, and 2.2 / 2.0 = 1.1 is already enough for a
// recommendation. Zero stands for "no valid comparison": either side failed, the hardware run was
// not active, or one of the times is zero.
TEST(HardwareRecommendation, SpeedupAndThreshold) {
  struct Case {
    transcode::BenchmarkResult software;
    transcode::BenchmarkResult hardware;
    double speedup;
    bool recommended;
  };
  for (const Case& c : std::vector<Case>{
           {result(true, false, 2.2), result(true, true, 2.0), 1.1, true},
           {result(true, false, 2.0), result(true, true, 2.0), 1.0, false},
           {result(true, false, 2.2), result(false, true, 1.0), 0.0, false},  // hardware failed
           {result(true, false, 2.2), result(true, false, 1.0), 0.0, false},  // ran in software
           {result(false, false, 2.2), result(true, true, 1.0), 0.0, false},  // software failed
           {result(true, false, 0.0), result(true, true, 1.0), 0.0, false},
           {result(true, false, 2.2), result(true, true, 0.0), 0.0, false},
       }) {
    // Compared with a few units of rounding allowed, since 2.2 / 2.0 is not computed from exact
    // decimals.
    EXPECT_DOUBLE_EQ(transcode::hardware_speedup(c.software, c.hardware), c.speedup);
    EXPECT_EQ(transcode::recommend_hardware(c.software, c.hardware), c.recommended);
  }
  const JsonValue comparison = veltrane::test::parse_json_or_throw(
      transcode::comparison_json("H.264", result(true, false, 2.2), result(true, true, 2.0)));
  // The order of the keys is checked along with their names.
  EXPECT_EQ(comparison.keys(), (std::vector<std::string>{"name", "software", "hardware", "speedup", "recommend_hardware"}));
  EXPECT_EQ(comparison["name"].text, "H.264");
  EXPECT_EQ(comparison["speedup"].text, "1.1");
  EXPECT_TRUE(comparison["recommend_hardware"].boolean);
  EXPECT_EQ(comparison["hardware"]["backend"].text, "d3d11va");
}

// The sample length is held between 1 and 120 frames.
TEST(HardwareSelfTestRules, SampleLengthAndSize) {
  EXPECT_EQ(transcode::self_test_sample_frames(0), 1u);
  EXPECT_EQ(transcode::self_test_sample_frames(500), 120u);
  EXPECT_EQ(transcode::self_test_sample_frames(120), 120u);
  EXPECT_EQ(transcode::self_test_sample_frames(30), 30u);
  struct Case {
    // Larger pictures shrink to fit 1280 by 720 with their shape kept: 4096 by 1716 is scaled by
    // 0.3125 to 1280 by 536.25, which ends as 536. Smaller ones are not enlarged. Both sides come
    // out even and at least 2, so 321 by 241 becomes 320 by 240 and 1 by 1 becomes 2 by 2.
    std::int32_t width, height, expected_width, expected_height;
  };
  for (const Case& c : std::vector<Case>{{1920, 1080, 1280, 720},
                                         {3840, 2160, 1280, 720},
                                         {1440, 1080, 960, 720},
                                         {4096, 1716, 1280, 536},
                                         {720, 576, 720, 576},
                                         {720, 480, 720, 480},
                                         {1, 1, 2, 2},
                                         {321, 241, 320, 240}}) {
    const auto [width, height] = transcode::self_test_benchmark_size(c.width, c.height);
    EXPECT_EQ(width, c.expected_width) << c.width << "x" << c.height;
    EXPECT_EQ(height, c.expected_height) << c.width << "x" << c.height;
  }
}

TEST(HardwareSelfTestRules, VideoEntryOfTheProbe) {
  ScratchFolder scratch;
  veltrane::test::ChannelChangeClip clip;
  // With the audio stream in front, simply taking the first stream would give the wrong codec and
  // a width of 0.
  clip.audio_first = true;
  clip.video_frames = 10;
  veltrane::test::make_channel_change_clip(scratch / "audio_first.ts", clip);
  const auto video = transcode::first_probed_video(scratch / "audio_first.ts");
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(video->width, 64);  // not the audio stream's 0
  EXPECT_EQ(video->height, 64);

  // Opening and closing the stream creates an empty file, so the probe meets a file that exists
  // but holds no video.
  std::ofstream(scratch / "empty.ts").close();
  EXPECT_FALSE(transcode::first_probed_video(scratch / "empty.ts"));
}

// Walks through the decision functions from a single decode to the whole run. Some of them change
// the result they are given, so the order of the steps and the resets between them matter.
TEST(HardwareSelfTestRules, StatusAndRecommendations) {
  // A hardware decode one frame short of software fails, and with it its speedup.
  transcode::BenchmarkResult short_decode = result(true, true, 0.5, 119);
  // The second argument is changed in place: 119 frames against 120 clears its passed flag, and
  // hardware_speedup then returns 0 although the run was measured as faster.
  transcode::require_same_decode(result(true, false, 1.0, 120), short_decode);
  EXPECT_FALSE(short_decode.passed);
  EXPECT_EQ(transcode::hardware_speedup(result(true, false, 1.0), short_decode), 0.0);
  // The frame count matches here; two missing lines in the height are enough to fail it.
  transcode::BenchmarkResult other_size = result(true, true, 0.5, 120, 1280, 718);
  transcode::require_same_decode(result(true, false, 1.0), other_size);
  EXPECT_FALSE(other_size.passed);
  // When software itself failed there is nothing to compare with, so the hardware result stands,
  // even with only 7 frames.
  transcode::BenchmarkResult after_failed_software = result(true, true, 0.5, 7);
  transcode::require_same_decode(result(false, false, 1.0, 0), after_failed_software);
  EXPECT_TRUE(after_failed_software.passed);

  struct PreviewCase {
    // The GPU result can win the recommendation by itself when both the software and the CPU runs
    // failed, as in the fourth row. It does not overrule a measured CPU gain that is too small,
    // 1.09 in the second row.
    transcode::BenchmarkResult software, cpu, gpu;
    bool expected;
  };
  for (const PreviewCase& c : std::vector<PreviewCase>{
           {result(true, false, 2.2), result(true, true, 1.0), result(false, false, 0.0), true},
           {result(true, false, 1.09), result(true, true, 1.0), result(true, true, 1.0), false},
           {result(true, false, 2.2), short_decode, result(true, false, 1.0), false},
           {result(false, false, 0.0), result(false, false, 0.0), result(true, true, 1.0), true},
           {result(true, false, 2.2), result(true, false, 1.0), result(true, false, 1.0), false},
       })
    EXPECT_EQ(transcode::recommend_preview_hardware(c.software, c.cpu, c.gpu), c.expected);

  // Every hardware encode fails at first and the self-test still passes: missing hardware is a
  // finding, not a fault. Only the software side is required.
  std::vector<transcode::EncoderComparison> rows(5);
  for (transcode::EncoderComparison& row : rows) {
    row.software = result(true, false, 2.0);
    row.hardware = result(false, false, 1.0);
  }
  EXPECT_TRUE(transcode::self_test_passed(result(true, false, 1.0), result(true, false, 1.0), rows));
  EXPECT_FALSE(transcode::recommend_transcode_hardware(rows));
  // One comparison with enough speedup, here 2.0 / 1.0, is enough to recommend hardware for
  // transcoding.
  rows[3].hardware = result(true, true, 1.0);
  EXPECT_TRUE(transcode::recommend_transcode_hardware(rows));
  rows[3].software.passed = false;  // a failed software encode fails the test and never recommends
  EXPECT_FALSE(transcode::self_test_passed(result(true, false, 1.0), result(true, false, 1.0), rows));
  EXPECT_FALSE(transcode::recommend_transcode_hardware(rows));
  // Restored so that in the next two checks one of the first two results is the only thing that
  // fails.
  rows[3].software.passed = true;
  EXPECT_FALSE(transcode::self_test_passed(result(false, false, 1.0), result(true, false, 1.0), rows));
  EXPECT_FALSE(transcode::self_test_passed(result(true, false, 1.0), result(false, false, 1.0), rows));

  // A failed software index fails the hardware one whatever it measured.
  transcode::IndexBenchmark software_index;
  transcode::IndexBenchmark hardware_index;
  hardware_index.result = result(true, true, 0.1);
  // The metadata is a piece of report text that is compared as it stands, which is why it ends in
  // a closing brace without an opening one.
  hardware_index.frame_metadata = "\"frames\":[]}";
  EXPECT_FALSE(transcode::match_index_samples(software_index, hardware_index));
  EXPECT_FALSE(hardware_index.result.passed);
  software_index.result = result(true, false, 0.2);
  software_index.frame_metadata = "\"frames\":[]}";
  // The previous call cleared this flag, so it has to be set again before the matching case can
  // succeed.
  hardware_index.result.passed = true;
  EXPECT_TRUE(transcode::match_index_samples(software_index, hardware_index));
  // One extra frame entry makes the texts differ, so the match is refused although both runs
  // passed.
  hardware_index.frame_metadata = "\"frames\":[{}]}";
  EXPECT_FALSE(transcode::match_index_samples(software_index, hardware_index));
}

// The GPU branch: a decoder that hands over pictures of stand-in textures.
TEST(HardwareDecodeBenchmark, PresentsGpuPicturesThroughTheSharedSink) {
  const auto& device = veltrane::platform::software_gpu_device();
  const std::vector<std::array<std::uint8_t, 3>> grey{{90, 128, 128}};
  // The two textures differ in size so that the reported size tells which picture was presented
  // last.
  const auto wide = veltrane::platform::make_flat_decoder_texture(
      device, veltrane::platform::DecoderTexture::Format::nv12, 40, 24, grey);
  const auto narrow = veltrane::platform::make_flat_decoder_texture(
      device, veltrane::platform::DecoderTexture::Format::nv12, 16, 8, grey);
  preview::GpuPreviewExporter exporter;
  // This picture has a GPU handle that belongs to no texture, so presenting it has to fail. It is
  // used wherever the list of textures holds null.
  auto unknown = std::make_shared<veltrane::core::PreviewFrame>();
  unknown->width = 40;
  unknown->height = 24;
  unknown->gpu = veltrane::core::GpuPreview{0x77, 1, 0, 40, 24};  // names no texture
  // Hands over a picture of each texture in turn (null: `unknown`), each made
  // as the decoder would just before it goes to the sink.
  using Textures = std::vector<const veltrane::platform::DecoderTexture*>;
  // The returned function refers to exporter and unknown, which therefore have to outlive it, but
  // keeps its own copy of the texture list, because the argument is gone by the time it is called.
  const auto decoder = [&exporter, &unknown](Textures textures) -> transcode::PreviewStreamDecoder {
    return [&exporter, &unknown, textures](const std::string&, std::uint64_t, std::int64_t,
                                           const preview::PreviewStreamSink& sink, bool, bool) {
      preview::PreviewStreamResult stream;
      stream.decode_backend = "d3d11va";
      stream.hardware = true;
      for (const veltrane::platform::DecoderTexture* texture : textures) {
        std::shared_ptr<veltrane::core::PreviewFrame> picture = unknown;
        if (texture != nullptr) {
          ffmpeg::FrameHandle frame(av_frame_alloc());
          // In FFmpeg's D3D11 frames the first data pointer holds the texture itself, not pixels.
          frame->format = AV_PIX_FMT_D3D11;
          frame->width = texture->width;
          frame->height = texture->height;
          // The frame only points at the texture. It has no buffer reference to it, so releasing
          // the frame leaves the texture alone for its next use.
          frame->data[0] = reinterpret_cast<std::uint8_t*>(const_cast<veltrane::platform::DecoderTexture*>(texture));
          picture = exporter.convert(frame.get());
        }
        // Counted before the sink answers, so the stream reports one frame even for a refused
        // picture, while the benchmark below reports none.
        ++stream.frames;
        // A false answer from the sink ends the stream, so in the refused case the wide texture is
        // never handed over.
        if (!sink(picture, 0)) break;
      }
      stream.succeeded = stream.frames > 0;
      return stream;
    };
  };

  // The backend becomes "d3d11-direct" once pictures are really presented, replacing the "d3d11va"
  // that the stream reported.
  const transcode::BenchmarkResult presented =
      transcode::benchmark_decode("unused", 0, 0, 3, true, true, decoder({&narrow, &wide, &narrow}));
  EXPECT_TRUE(presented.passed);
  EXPECT_TRUE(presented.active);
  EXPECT_EQ(presented.backend, "d3d11-direct");
  EXPECT_EQ(presented.frames, 3u);
  EXPECT_EQ(presented.width, 16);  // the last presented picture's size
  EXPECT_EQ(presented.height, 8);
  EXPECT_GT(presented.seconds, 0.0);

  // The first picture is refused, so nothing counts as presented: the run is neither passed nor
  // active, and the stream's own backend name stays.
  const transcode::BenchmarkResult refused =
      transcode::benchmark_decode("unused", 0, 0, 3, true, true, decoder({nullptr, &wide}));
  EXPECT_FALSE(refused.passed);
  EXPECT_EQ(refused.frames, 0u);
  EXPECT_FALSE(refused.active);
  EXPECT_EQ(refused.backend, "d3d11va");
}

TEST_F(Clips, DecodeBenchmarkOnThisMachine) {
  ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE");
  // With no device to use, asking for hardware, with or without GPU pictures, ends in a software
  // decode that still passes and says so in its backend.
  for (const bool gpu : {false, true}) {
    const transcode::BenchmarkResult decoded = transcode::benchmark_decode(source(), 0, 0, 30, true, gpu);
    EXPECT_TRUE(decoded.passed);
    EXPECT_FALSE(decoded.active);  // no hardware device and no GPU picture here
    EXPECT_EQ(decoded.backend, "software");
    EXPECT_EQ(decoded.frames, 30u);
    EXPECT_EQ(decoded.width, 96);
    EXPECT_EQ(decoded.height, 64);
  }
  // Past the end: nothing decoded.
  EXPECT_FALSE(transcode::benchmark_decode(source(), 400, 400 * 512, 30, false, false).passed);
}

// Both encodes use the same folder, so the check at the end covers the sample of a successful run
// and that of a failed set-up together.
TEST_F(Clips, EncodeBenchmarkRemovesItsSample) {
  ScratchFolder out;
  const transcode::BenchmarkResult software =
      transcode::benchmark_encode(source(), out / "0-software.mkv", 5, 10, 48, 32, transcode::VideoOutputCodec::h264,
                                  transcode::VideoHardwareEncoder::software, 8);
  EXPECT_TRUE(software.passed);
  EXPECT_FALSE(software.active);
  EXPECT_EQ(software.backend, "software");
  // The encode starts at frame 5 and takes 10 of the clip's 40 frames, so the count shows that the
  // range was kept.
  EXPECT_EQ(software.frames, 10u);
  EXPECT_EQ(software.width, 48);
  EXPECT_GT(software.seconds, 0.0);
  // No Vulkan encoder is registered: a set-up failure without a backend.
  const transcode::BenchmarkResult vulkan =
      transcode::benchmark_encode(source(), out / "3-hardware.mkv", 5, 10, 48, 32, transcode::VideoOutputCodec::ffv1,
                                  transcode::VideoHardwareEncoder::vulkan, 8);
  EXPECT_FALSE(vulkan.passed);
  EXPECT_FALSE(vulkan.active);
  // "unavailable" tells an encoder that could not be set up apart from a run that really used
  // software.
  EXPECT_EQ(vulkan.backend, "unavailable");
  EXPECT_EQ(vulkan.frames, 0u);
  EXPECT_TRUE(out.entries().empty());
}

TEST_F(Clips, IndexBenchmarkReadsTheSample) {
  const transcode::IndexBenchmark sampled = transcode::benchmark_index(source(), 30, false);
  EXPECT_TRUE(sampled.result.passed);
  EXPECT_FALSE(sampled.result.active);
  // The limit of 30 is an upper bound on the sampled frames, so a range is checked rather than an
  // exact number.
  EXPECT_GE(sampled.result.frames, 1u);
  EXPECT_LE(sampled.result.frames, 30u);
  EXPECT_GT(sampled.result.seconds, 0.0);
  EXPECT_EQ(sampled.result.width, 96);
  EXPECT_EQ(sampled.result.height, 64);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(sampled.frame_metadata.rfind("\"frames\":[", 0), 0u);
  // The same sample read with a smaller limit has too many timed frames.
  const std::string sample = index::sample_video_frame_index(source(), 30, false);
  // The sample is taken with a limit of 30 and read with a limit of 1, so only the reader's own
  // check can fail it.
  EXPECT_FALSE(transcode::index_benchmark_from_sample(sample, 1).result.passed);

  // A report that holds an error in place of a sample gives an empty failure, not an exception: no
  // frames, no time, no size and no metadata.
  const transcode::IndexBenchmark missing =
      transcode::index_benchmark_from_sample(R"({"schema":"video-frame-index-sample-v1","error":"x"})", 30);
  EXPECT_FALSE(missing.result.passed);
  EXPECT_EQ(missing.result.frames, 0u);
  EXPECT_EQ(missing.result.seconds, 0.0);
  EXPECT_TRUE(missing.frame_metadata.empty());
  EXPECT_EQ(missing.result.width, 0);
}

// Runs the whole self-test twice with a simulated device, once with working transfers and once
// with transfers that break off part way through. The report has to pass both times, because a
// failing hardware path only takes away the recommendation.
TEST_F(Clips, SimulatedHardwareDecodingIsMeasuredAndCompared) {
  ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE");
  const TemporaryFolder temporary;
  // The encodes are measured elsewhere; here they only have to pass.
  const transcode::EncodeStep quick_encode = [](const std::string&, const fs::path&, std::uint64_t, std::uint64_t,
                                                std::int32_t, std::int32_t, transcode::VideoOutputCodec,
                                                transcode::VideoHardwareEncoder,
                                                std::int32_t) { return result(true, false, 1.0); };
  struct Case {
    // With -1 all 30 frames get through. With 10 the transfers stop before the 30 frames are
    // complete, so the hardware decode is reported as failed.
    int transfers_before_failure;
    bool hardware_cpu_passes;
  };
  for (const Case& c : std::vector<Case>{{-1, true}, {10, false}}) {
    ffmpeg::HardwareDecodeSimulation simulation;
    simulation.device_opens = true;
    simulation.transfers_before_failure = c.transfers_before_failure;
    // The simulation is installed for one turn of the loop only, so the second case starts with
    // its own count.
    ffmpeg::ScopedHardwareDecodeSimulation installed(simulation);
    const JsonValue report = veltrane::test::parse_json_or_throw(
        to_json(transcode::run_hardware_self_test_with(source(), 0, 0, 30, {}, quick_encode)));
    EXPECT_EQ(report["status"].text, "PASSED");
    const JsonValue& decode = report["decode"];
    EXPECT_EQ(decode["hardware"]["status"].text, c.hardware_cpu_passes ? "PASSED" : "FAILED");
    EXPECT_EQ(decode["software"]["frames"].integer(), 30);
    if (c.hardware_cpu_passes) {
      EXPECT_TRUE(decode["hardware"]["active"].boolean);
      EXPECT_EQ(decode["hardware"]["backend"].text, "d3d11va");
      EXPECT_EQ(decode["hardware"]["frames"].integer(), 30);
      // The speedup is the two measured times' ratio, as written.
      const double ratio = number(decode["software"]["seconds"]) / number(decode["hardware"]["seconds"]);
      // The report rounds each time to six digits, so the ratio worked out from the written values
      // can differ slightly from the written speedup; the tolerance grows with the ratio.
      EXPECT_NEAR(number(decode["speedup"]), ratio, ratio * 1e-4);
      // No GPU picture here, so the CPU decode alone decides.
      EXPECT_EQ(report["recommendations"]["preview_hardware"].boolean, decode["recommend_hardware"].boolean);
      const JsonValue& indexing = report["indexing"];
      EXPECT_EQ(indexing["hardware"]["status"].text, "PASSED");
      EXPECT_TRUE(indexing["hardware"]["active"].boolean);
      EXPECT_EQ(indexing["hardware"]["backend"].text, "d3d11va");
      const double index_ratio = number(indexing["software"]["seconds"]) / number(indexing["hardware"]["seconds"]);
      EXPECT_NEAR(number(indexing["speedup"]), index_ratio, index_ratio * 1e-4);
      // Hardware and software indexing have to describe the same frames, not merely both succeed.
      EXPECT_TRUE(report["index_metadata_match"].boolean);
    } else {
      // The software decode is sound here, so a speedup of zero comes from the failed hardware
      // side.
      EXPECT_EQ(number(decode["speedup"]), 0.0);
      EXPECT_FALSE(report["recommendations"]["preview_hardware"].boolean);
    }
  }
  // Checked after both runs, so the folder has to be cleaned up after a failed hardware decode as
  // well.
  EXPECT_TRUE(temporary.folder.entries().empty());
}

// A component that throws mid-run: the samples it and the run made go, the
// folder goes, and the exception still reaches the caller.
TEST_F(Clips, AThrowingStepLeavesNoSampleBehind) {
  const TemporaryFolder temporary;
  std::vector<fs::path> outputs;
  const transcode::EncodeStep throwing = [&outputs](const std::string&, const fs::path& output, std::uint64_t,
                                                    std::uint64_t, std::int32_t, std::int32_t,
                                                    transcode::VideoOutputCodec, transcode::VideoHardwareEncoder,
                                                    std::int32_t) -> transcode::BenchmarkResult {
    // Recorded before the step can throw, so the list also holds the path of the failing call.
    outputs.push_back(output);
    veltrane::test::write_file_bytes(output, {1, 2, 3});  // a sample the step did not remove
    // Each comparison encodes in software first and then in hardware, so the fifth call is the
    // software half of the third comparison, named "2-software.mkv" because numbering starts at 0.
    if (outputs.size() == 5) throw std::runtime_error("disk gone");
    return result(true, false, 1.0);
  };
  std::vector<std::string> stages;
  EXPECT_THROW(transcode::run_hardware_self_test_with(
                   source(), 0, 0, 5, [&stages](const std::string& s) { stages.push_back(s); }, throwing),
               std::runtime_error);
  // Exactly five calls show that the run stopped at the exception and tried no further encoder.
  ASSERT_EQ(outputs.size(), 5u);
  EXPECT_EQ(outputs[4].filename(), "2-software.mkv");
  // The samples sit in a folder of their own directly under TMPDIR, so removing that one folder
  // clears everything.
  EXPECT_EQ(outputs[4].parent_path().parent_path(), temporary.folder.path());
  EXPECT_EQ(outputs[4].parent_path().filename().string().rfind("Veltranium-HardwareSelfTest-", 0), 0u);
  // Each stage is announced before its work starts, so the last entry names the step that threw.
  EXPECT_EQ(stages.back(), "HEVC software encode and validation");
  EXPECT_TRUE(temporary.folder.entries().empty());
}

// Two runs end early with a complete JSON report in place of an exception, and the recorded stages
// show how far each one came.
TEST_F(Clips, EarlyEnds) {
  std::vector<std::string> stages;
  const auto record = [&stages](const std::string& s) { stages.push_back(s); };
  {
    // The temporary folder is a regular file.
    ScratchFolder scratch;
    // No folder can be created below a regular file, so making the sample folder is certain to
    // fail, whatever rights the user has.
    const fs::path file = scratch.write("not-a-folder", "x");
    ::setenv("TMPDIR", file.c_str(), 1);
    const std::string report = to_json(transcode::run_hardware_self_test(source(), 0, 0, 3, record));
    ::unsetenv("TMPDIR");
    EXPECT_EQ(report, R"({"schema":"hardware-self-test-v1","status":"FAILED","reason":"temporary directory unavailable"})");
    // Six stages are announced before the folder is needed, so decoding and indexing have already
    // run when the run gives up.
    EXPECT_EQ(stages.size(), 6u);
    EXPECT_EQ(stages.back(), "Hardware indexing");
    // The file that stood in for the folder must still be there and nothing may have been added
    // next to it.
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"not-a-folder"});
  }
  // The same list records the second run, so the first run's entries have to go.
  stages.clear();
  ScratchFolder scratch;
  veltrane::test::ClipOptions audio_only;
  // Without a video stream the probe finds no picture size, although the file itself is valid and
  // opens.
  audio_only.video = veltrane::test::VideoCodec::none;
  audio_only.audio.push_back(veltrane::test::AudioTrack{});
  audio_only.audio_only_ms = 200;
  veltrane::test::make_test_clip(scratch / "audio.m4a", audio_only);
  EXPECT_EQ(to_json(transcode::run_hardware_self_test((scratch / "audio.m4a").string(), 0, 0, 30, record)),
            R"({"schema":"hardware-self-test-v1","status":"FAILED","reason":"video dimensions unavailable"})");
  // The missing size ends the run right after the probe, before any benchmark is announced.
  EXPECT_EQ(stages, std::vector<std::string>{"Probe source"});
}
