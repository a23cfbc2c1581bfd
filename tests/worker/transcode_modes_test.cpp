// Runs the built worker's --video-transform: its option words and checks,
// printed lines, exit codes, and a destination that only a validated file
// replaces.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"

namespace fs = std::filesystem;
using veltrane::test::ProgramRun;
using veltrane::test::read_file;
using veltrane::test::run_worker;
using veltrane::test::ScratchFolder;

namespace {

bool has(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

const std::string empty_range_line =
    "{\"schema\":\"worker-video-transform-v1\",\"status\":\"FAILED\",\"transform\":{\"schema\":\"video-transform-v1\","
    "\"status\":\"FAILED\",\"reason\":\"empty frame range\"},\"validation\":{\"schema\":"
    "\"video-transform-validation-v1\",\"status\":\"FAILED\"}}\n";

class VideoTransformMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new ScratchFolder;
    veltrane::test::ClipOptions options;
    options.width = 320;
    options.height = 240;
    options.frames = 70;
    options.gop = 25;
    options.b_frames = 2;
    veltrane::test::make_test_clip(clips_->path() / "src.mp4", options);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  void SetUp() override { ::setenv("LOCALAPPDATA", scratch_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }

  static fs::path source() { return clips_->path() / "src.mp4"; }

  // `limit`: a program and its options that run the worker (prlimit).
  ProgramRun transform(const fs::path& input, const fs::path& output, const std::string& first, const std::string& end,
                       const std::vector<std::string>& pairs = {}, const std::vector<std::string>& limit = {}) {
    std::vector<std::string> arguments;
    for (const std::string& word : {std::string("--video-transform"), std::string("--input"), input.string(),
                                    std::string("--output"), output.string(), std::string("--first-frame"), first,
                                    std::string("--end-frame"), end})
      arguments.push_back(word);
    arguments.insert(arguments.end(), pairs.begin(), pairs.end());
    if (limit.empty()) return run_worker(arguments);
    std::vector<std::string> limited = limit;
    limited.push_back(VELTRANE_WORKER_PATH);
    limited.insert(limited.end(), arguments.begin(), arguments.end());
    return veltrane::test::run_program(limited);
  }

  ScratchFolder scratch_;
  static ScratchFolder* clips_;
};

ScratchFolder* VideoTransformMode::clips_ = nullptr;

TEST_F(VideoTransformMode, TranscodesValidatesAndPublishes) {
  for (const char* backend : {"software", "auto"}) {
    const fs::path output = scratch_ / (std::string(backend) + ".mkv");
    const ProgramRun run =
        transform(source(), output, "10", "60",
                  {"--video-codec", "hevc", "--video-hardware", backend, "--video-width", "160", "--video-height", "120"});
    EXPECT_EQ(run.exit_code, 0) << backend << ": " << run.err;
    EXPECT_TRUE(has(run.out,
                    "{\"schema\":\"worker-video-transform-v1\",\"status\":\"PASSED\",\"transform\":{\"schema\":"
                    "\"video-transform-v1\",\"status\":\"PASSED\",\"encoder\":\"libx265\",\"backend\":\"software\","
                    "\"input_frames\":50,\"encoded_frames\":50,"))
        << run.out;
    EXPECT_TRUE(has(run.out, "\"selected_frames\":50,\"decode_start\":\"decode-from-start\",\"frame_map\":"
                             "\"sequential\",\"seek_retry\":false,\"decode_backend\":\"software\","
                             "\"decode_software_retry\":false,\"bit_depth\":8,\"width\":160,\"height\":120,"))
        << run.out;
    EXPECT_TRUE(has(run.out, "\"validation\":{\"schema\":\"video-transform-validation-v1\",\"status\":\"PASSED\","))
        << run.out;
    EXPECT_TRUE(has(run.out, "\"decoded_frames\":50,")) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
    EXPECT_EQ(veltrane::test::run_ffprobe({"-v", "error", "-count_frames", "-show_entries",
                                           "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0",
                                           output.string()}),
              "hevc,160,120,50\n");
  }
}

TEST_F(VideoTransformMode, SmartProfileTreatsRequestsAsUpperBounds) {
  // The source is 320x240 and H.264: neither the codec nor the size changes.
  const fs::path output = scratch_ / "smart.mkv";
  const ProgramRun run = transform(source(), output, "0", "10",
                                   {"--video-codec", "h264", "--video-width", "640", "--video-height", "480",
                                    "--video-hardware", "software", "--video-smart-profile", "true"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(has(run.out, "\"width\":320,\"height\":240,")) << run.out;
  EXPECT_TRUE(has(run.out, "\"dimensions_match\":true,")) << run.out;
}

TEST_F(VideoTransformMode, OptionWordsAndChecks) {
  // Accepted words reach the transcode, which refuses the empty range.
  const std::vector<std::vector<std::string>> accepted = {
      {"--video-codec", "source"}, {"--video-codec", "prores"}, {"--video-hardware", "vulkan"},
      {"--video-width", "0"}, {"--video-bit-depth", "10"}, {"--video-bitrate-kbps", "0"},
      {"--video-max-bitrate-kbps", "8000"}, {"--video-aspect", "anything"}, {"--video-deinterlace", "x"},
      {"--video-frame-rate", "nonsense"}, {"--video-fade-in", "60"}, {"--video-fade-out", " 1.5 seconds"},
      {"--fade-audio", "false"}, {"--video-smart-profile", "false"},
      {"--video-bit-depth", "12", "--video-bit-depth", "8"},  // the later value is checked
  };
  for (const auto& pairs : accepted) {
    const ProgramRun run = transform(source(), scratch_ / "x.mkv", "5", "5", pairs);
    EXPECT_EQ(run.exit_code, 5) << pairs[0] << " " << pairs[1];
    EXPECT_EQ(run.out, empty_range_line) << pairs[0] << " " << pairs[1];
  }
  const std::vector<std::vector<std::string>> refused = {
      {"--audio-codec", "aac"}, {"--mode", "smart"}, {"--ts-service-id", "1"},
      {"--video-codec", "mpeg2video"}, {"--video-hardware", "vaapi"}, {"--fade-audio", "yes"},
      {"--video-smart-profile", "1"}, {"--video-bit-depth", "12"}, {"--video-width", "-2"},
      {"--video-height", "-1"}, {"--video-bitrate-kbps", "-1"}, {"--video-max-bitrate-kbps", "-5"},
      {"--video-width", "12x"}, {"--video-fade-in", "60.5"}, {"--video-fade-out", "-1"},
      {"--video-fade-in", "inf"}, {"--video-fade-out", "nan"}, {"--video-fade-in", "soon"},
      {"--video-bit-depth", "8", "--video-bit-depth", "12"}, {"--video-codec", "mpeg2video", "--video-codec", "h264"},
  };
  for (const auto& pairs : refused) {
    const ProgramRun run = transform(source(), scratch_ / "x.mkv", "5", "5", pairs);
    EXPECT_EQ(run.exit_code, 2) << pairs[0] << " " << pairs[1];
    EXPECT_EQ(run.out, "") << pairs[0] << " " << pairs[1];
    EXPECT_EQ(run.err, "") << pairs[0] << " " << pairs[1];
  }

  // Frame numbers are read after the options, the end first.
  ProgramRun run = transform(source(), scratch_ / "x.mkv", "x", "1y");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(has(run.err, "veltrane-worker: invalid request: ")) << run.err;
  run = transform(source(), scratch_ / "x.mkv", "1", "2", {"--video-bit-depth", "12"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "");
  // An odd count is no request of this mode.
  run = run_worker({"--video-transform", "--input", source().string(), "--output", "x.mkv", "--first-frame", "1",
                    "--end-frame", "2", "--video-codec"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Veltranium worker bootstrap (M4)\n");
  EXPECT_EQ(scratch_.entries(), std::vector<std::string>{});
}

TEST_F(VideoTransformMode, FailuresLeaveTheDestinationAsItWas) {
  const fs::path output = scratch_.write("dest.mkv", "the old file");
  ::mkfifo((scratch_ / "fifo").c_str(), 0600);
  const fs::path copy = scratch_.write("copy.mp4", read_file(source()));
  const auto kept = [&](const ProgramRun& run, const std::string& label) {
    EXPECT_EQ(run.exit_code, 5) << label << ": " << run.out;
    EXPECT_TRUE(has(run.out, "{\"schema\":\"worker-video-transform-v1\",\"status\":\"FAILED\"")) << label;
    EXPECT_EQ(read_file(output), "the old file") << label;
    EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"copy.mp4", "dest.mkv", "fifo"})) << label;
  };
  const std::vector<std::string> software = {"--video-hardware", "software"};

  ProgramRun run = transform(source(), output, "5", "5");
  EXPECT_EQ(run.out, empty_range_line);
  kept(run, "empty range");
  run = transform(source(), output, "60", "80", software);
  EXPECT_TRUE(has(run.out, "\"selected_frames\":10,")) << run.out;
  EXPECT_TRUE(has(run.out, "\"validation\":{\"schema\":\"video-transform-validation-v1\",\"status\":\"FAILED\"}}"));
  kept(run, "past the end");
  run = transform(scratch_ / "fifo", output, "0", "5", software);
  EXPECT_TRUE(has(run.out, "\"phase\":\"navigation-frame-map\"")) << run.out;
  kept(run, "fifo");
  run = transform(scratch_ / "missing.mp4", output, "0", "5", software);
  kept(run, "missing source");
  run = transform(source(), output, "0", "5", {"--video-hardware", "nvenc", "--video-codec", "ffv1"});
  EXPECT_TRUE(has(run.out, "\"reason\":\"encoder open failed: Encoder not found\"")) << run.out;
  kept(run, "no encoder");
  // MPEG-2 has no 10-bit pictures: the transcode passes, its validation does not.
  run = transform(source(), output, "0", "10", {"--video-codec", "mpeg2", "--video-bit-depth", "10", "--video-hardware",
                                                "software"});
  EXPECT_TRUE(has(run.out, "\"transform\":{\"schema\":\"video-transform-v1\",\"status\":\"PASSED\"")) << run.out;
  EXPECT_TRUE(has(run.out, "\"status\":\"FAILED VALIDATION\",")) << run.out;
  kept(run, "validation failed");
  // A full disk: the file-size limit stops the writes.
  run = transform(source(), output, "0", "60", {"--video-hardware", "software", "--video-bitrate-kbps", "20000"},
                  {"prlimit", "--fsize=20000"});
  kept(run, "full disk");

  // The source named as the output, by another case of its name.
  const fs::path upper = scratch_ / "COPY.MP4";
  run = transform(copy, upper, "0", "5", software);
  EXPECT_TRUE(has(run.out, "\"reason\":\"input and output paths are identical\"")) << run.out;
  EXPECT_EQ(read_file(copy), read_file(source()));
  kept(run, "same file");
}

}  // namespace
