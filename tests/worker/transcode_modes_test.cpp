// Runs the built worker's --video-transform and --audio-transform: their
// option words and checks, printed lines, exit codes, and a destination that
// only a validated file replaces; and --hardware-self-test: its stage lines,
// report, exit codes and the temporary folder it leaves clean.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"
#include "worker/mode_options.h"
#include "worker/transcode_modes.h"

namespace fs = std::filesystem;
using veltrane::test::ProgramRun;
using veltrane::test::read_file;
using veltrane::test::run_worker;
using veltrane::test::ScratchFolder;

namespace {

bool has(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

const std::string empty_range_refusal =
    "veltrane-worker: invalid request: the frame range from 5 to 5 is empty: the end frame must lie after the first "
    "frame\n";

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
  // The source's index caches stay apart from the outputs whose folder the tests list.
  void SetUp() override { ::setenv("LOCALAPPDATA", caches_.path().c_str(), 1); }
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

  ScratchFolder caches_;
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
  // Accepted words pass the option checks; the empty range read after them is refused.
  const std::vector<std::vector<std::string>> accepted = {
      {"--video-codec", "source"}, {"--video-codec", "prores"}, {"--video-hardware", "software"},
      {"--video-width", "0"}, {"--video-bit-depth", "10"}, {"--video-bitrate-kbps", "0"},
      {"--video-max-bitrate-kbps", "8000"}, {"--video-aspect", "16:9"}, {"--video-aspect", "No Change"},
      {"--video-deinterlace", "Motion Adaptive"}, {"--video-frame-rate", "30000/1001"},
      {"--video-frame-rate", "25fps"}, {"--video-fade-in", "60"}, {"--video-fade-out", " 1.5 seconds"},
      {"--fade-audio", "false"}, {"--video-smart-profile", "false"},
      {"--video-bit-depth", "12", "--video-bit-depth", "8"},  // the later value is checked
  };
  for (const auto& pairs : accepted) {
    const ProgramRun run = transform(source(), scratch_ / "x.mkv", "5", "5", pairs);
    EXPECT_EQ(run.exit_code, 2) << pairs[0] << " " << pairs[1];
    EXPECT_EQ(run.out, "") << pairs[0] << " " << pairs[1];
    EXPECT_EQ(run.err, empty_range_refusal) << pairs[0] << " " << pairs[1];
  }
  const std::vector<std::vector<std::string>> refused = {
      {"--audio-codec", "aac"}, {"--mode", "smart"}, {"--ts-service-id", "1"},
      {"--video-codec", "mpeg2video"}, {"--video-hardware", "vaapi"}, {"--fade-audio", "yes"},
      {"--video-smart-profile", "1"}, {"--video-bit-depth", "12"}, {"--video-width", "-2"},
      {"--video-height", "-1"}, {"--video-bitrate-kbps", "-1"}, {"--video-max-bitrate-kbps", "-5"},
      {"--video-width", "12x"}, {"--video-fade-in", "60.5"}, {"--video-fade-out", "-1"},
      {"--video-fade-in", "inf"}, {"--video-fade-out", "nan"}, {"--video-fade-in", "soon"},
      {"--video-bit-depth", "8", "--video-bit-depth", "12"}, {"--video-codec", "mpeg2video", "--video-codec", "h264"},
      {"--video-aspect", "anything"}, {"--video-aspect", "16:0"}, {"--video-deinterlace", "x"},
      {"--video-frame-rate", "nonsense"}, {"--video-frame-rate", "0"}, {"--video-hardware", "vulkan"},
  };
  // Each refusal names the option that holds the bad value or word.
  for (const auto& pairs : refused) {
    const ProgramRun run = transform(source(), scratch_ / "x.mkv", "5", "5", pairs);
    EXPECT_EQ(run.exit_code, 2) << pairs[0] << " " << pairs[1];
    EXPECT_EQ(run.out, "") << pairs[0] << " " << pairs[1];
    const std::string& name = pairs[pairs.size() - 2];
    EXPECT_TRUE(run.err.rfind("veltrane-worker: " + name + " ", 0) == 0 ||
                run.err.rfind("veltrane-worker: invalid request: " + name + " ", 0) == 0)
        << run.err;
  }

  // Frame numbers are read after the options, the end first.
  ProgramRun run = transform(source(), scratch_ / "x.mkv", "x", "1y");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(has(run.err, "veltrane-worker: invalid request: ")) << run.err;
  run = transform(source(), scratch_ / "x.mkv", "1", "2", {"--video-bit-depth", "12"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "veltrane-worker: invalid request: --video-bit-depth 12 is not a value it takes; it takes 0 "
                     "(the source's), 8 or 10\n");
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
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, empty_range_refusal);
  EXPECT_EQ(read_file(output), "the old file");
  EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"copy.mp4", "dest.mkv", "fifo"}));
  // Past the source's 70 frames: refused before any picture is encoded, in the
  // sentence of every range request.
  run = transform(source(), output, "60", "80", software);
  EXPECT_TRUE(has(run.out, "\"reason\":\"the frame range from 60 to 80 ends past the source's 70 frames: the end "
                           "frame must be at most 70\"")) << run.out;
  EXPECT_FALSE(has(run.out, "selected_frames")) << run.out;
  EXPECT_TRUE(has(run.out, "\"validation\":{\"schema\":\"video-transform-validation-v1\",\"status\":\"FAILED\"}}"));
  kept(run, "past the end");
  run = transform(scratch_ / "fifo", output, "0", "5", software);
  EXPECT_TRUE(has(run.out, "\"phase\":\"navigation-frame-map\"")) << run.out;
  kept(run, "fifo");
  run = transform(scratch_ / "missing.mp4", output, "0", "5", software);
  kept(run, "missing source");
  // A hardware encoder that is not on this machine is refused when the request
  // is read, naming it (no Intel media device here).
  const std::pair<std::vector<std::string>, std::string> unavailable[] = {
      {{"--video-hardware", "nvenc", "--video-codec", "ffv1"},
       "veltrane-worker: invalid request: --video-hardware nvenc: the nvenc hardware backend has no ffv1 encoder; "
       "--video-hardware software encodes without it, auto with the first encoder that opens\n"},
      {{"--video-hardware", "qsv", "--video-codec", "h264"},
       "veltrane-worker: invalid request: --video-hardware qsv: the qsv hardware encoder (h264_qsv) is not "
       "available on this machine: its device or encoder did not open; --video-hardware software encodes without "
       "it, auto with the first encoder that opens\n"},
  };
  for (const auto& [pairs, sentence] : unavailable) {
    run = transform(source(), output, "0", "5", pairs);
    EXPECT_EQ(run.exit_code, 2) << pairs[1];
    EXPECT_EQ(run.out, "") << pairs[1];
    EXPECT_EQ(run.err, sentence);
    EXPECT_EQ(read_file(output), "the old file");
    EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"copy.mp4", "dest.mkv", "fifo"}));
  }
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

class AudioTransformMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new ScratchFolder;
    veltrane::test::ClipOptions options;
    options.width = 320;
    options.height = 240;
    options.frames = 50;
    veltrane::test::AudioTrack track;
    options.audio = {track};
    veltrane::test::make_test_clip(clips_->path() / "src.mp4", options);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  static fs::path source() { return clips_->path() / "src.mp4"; }

  // `limit`: a program and its options that run the worker (prlimit).
  static ProgramRun transform(const fs::path& input, const fs::path& output, const std::vector<std::string>& pairs,
                              const std::vector<std::string>& limit = {}) {
    std::vector<std::string> arguments = {"--audio-transform", "--input", input.string(), "--output", output.string()};
    arguments.insert(arguments.end(), pairs.begin(), pairs.end());
    if (limit.empty()) return run_worker(arguments);
    std::vector<std::string> limited = limit;
    limited.push_back(VELTRANE_WORKER_PATH);
    limited.insert(limited.end(), arguments.begin(), arguments.end());
    return veltrane::test::run_program(limited);
  }

  static std::string failed_line(const std::string& reason, const std::string& detail = {}) {
    return "{\"schema\":\"audio-transform-v1\",\"status\":\"FAILED\",\"reason\":\"" + reason + "\"" +
           (detail.empty() ? "" : ",\"detail\":\"" + detail + "\"") + "}\n";
  }

  ScratchFolder scratch_;
  static ScratchFolder* clips_;
};

ScratchFolder* AudioTransformMode::clips_ = nullptr;

TEST_F(AudioTransformMode, TransformsPrintsTheReportAndCopiesTheVideo) {
  const fs::path output = scratch_ / "a.mkv";
  const ProgramRun run = transform(source(), output, {"--codec", "mp2", "--channels", "2", "--gain-db", "-6"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "{\"schema\":\"audio-transform-v1\",\"status\":\"PASSED\",\"primary_stream\":1,\"codec\":"
                           "\"mp2\",\"gain_db\":-6,\"bitrate\":192000,\"bitrate_policy\":\"default\",\"sample_rate\":"
                           "48000,\"first_audio_pts\":"))
      << run.out;
  EXPECT_TRUE(has(run.out, ",\"audio_time_base_num\":1,\"audio_time_base_den\":48000,\"channels\":2,"
                           "\"encoded_packets\":"))
      << run.out;
  EXPECT_TRUE(has(run.out, ",\"video_policy\":\"packet-copy\",\"other_audio_policy\":\"packet-copy\"}\n")) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  EXPECT_EQ(veltrane::test::probe_packet_hashes(output, 0), veltrane::test::probe_packet_hashes(source(), 0));
  EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"a.mkv"});
}

TEST_F(AudioTransformMode, OptionWordsAndChecks) {
  const fs::path output = scratch_.write("a.mkv", "the old file");
  // Words the mode takes reach the transform, whose own checks refuse them
  // after it starts (exit 5). (Without --codec the source's codec
  // re-encodes: the reference's rows hold that run.)
  const std::vector<std::pair<std::vector<std::string>, std::string>> accepted = {
      {{"--codec", "mp2", "--channels", "3"},
       failed_line("MPEG audio (MP2) supports mono or stereo. Set audio channels to 1 or 2, or choose Match source "
                   "for automatic downmix.")},
  };
  for (const auto& [pairs, line] : accepted) {
    const ProgramRun run = transform(source(), output, pairs);
    EXPECT_EQ(run.exit_code, 5) << pairs[0] << " " << pairs[1];
    EXPECT_EQ(run.out, line) << pairs[0] << " " << pairs[1];
  }
  // Numbers outside the encoders' limits exit 2 when the request is read,
  // naming the option, the value and what it takes, as the exports' options
  // do; of a repeated name the later value is the one checked.
  const std::string gain = " is not a value it takes; it takes decibels, a decimal number from -60 to 24 (-6)";
  const std::string bitrate =
      " is not a value it takes; it takes bits a second: 0 (the encoder's choice) or 16000 to 1536000 (96000)";
  const std::vector<std::pair<std::vector<std::string>, std::string>> limits = {
      {{"--codec", "source", "--gain-db", "24.01"}, "--gain-db 24.01" + gain},
      {{"--codec", "aac", "--bitrate", "15999"}, "--bitrate 15999" + bitrate},
      {{"--codec", "ac3", "--gain-db", " -61"}, "--gain-db -61" + gain},
      {{"--codec", "mp2", "--bitrate", "1536001"}, "--bitrate 1536001" + bitrate},
      {{"--codec", "opus", "--gain-db", "1e3"}, "--gain-db 1000" + gain},
      {{"--codec", "pcm", "--sample-rate", "2147483647", "--bitrate", "-1"}, "--bitrate -1" + bitrate},
      {{"--codec", "pcm_s16le", "--channels", "-7", "--bitrate", "1"}, "--bitrate 1" + bitrate},
      {{"--codec", "pcm", "--channels", "-7"},
       "--channels -7 is not a value it takes; it takes a channel count from 1 to 8 (0 keeps the source's)"},
      {{"--codec", "aac", "--channels", "9"},
       "--channels 9 is not a value it takes; it takes a channel count from 1 to 8 (0 keeps the source's)"},
      {{"--sample-rate", "-44100"},
       "--sample-rate -44100 is not a value it takes; it takes samples a second, a whole number (0 keeps the "
       "source's)"},
      {{"--gain-db", "99"}, "--gain-db 99" + gain},
      {{"--codec", "aac", "--gain-db", "0", "--bitrate", "1"}, "--bitrate 1" + bitrate},
      {{"--gain-db", "99", "--codec", "aac", "--gain-db", "0", "--bitrate", "16000", "--bitrate", "1"},
       "--bitrate 1" + bitrate},
  };
  for (const auto& [pairs, sentence] : limits) {
    const ProgramRun run = transform(source(), output, pairs);
    EXPECT_EQ(run.exit_code, 2) << sentence;
    EXPECT_EQ(run.out, "") << sentence;
    EXPECT_EQ(run.err, "veltrane-worker: invalid request: " + sentence + "\n");
    EXPECT_EQ(read_file(output), "the old file") << sentence;
  }
  const std::vector<std::vector<std::string>> refused = {
      {"--codec", "copy"},       {"--codec", "lpcm"},        {"--codec", "AAC"},
      {"--gain-db", "1e400"},    {"--gain-db", "nan"},       {"--gain-db", "inf"},
      {"--bitrate", "12x"},      {"--channels", "2.5"},      {"--sample-rate", ""},
      {"--bitrate", "3000000000"}, {"--audio-codec", "aac"}, {"--all-tracks", "true"},
      {"--codec", "aac", "--codec", "copy"},
  };
  // Each refusal names the option that holds the bad value or word.
  for (const auto& pairs : refused) {
    const ProgramRun run = transform(source(), output, pairs);
    EXPECT_EQ(run.exit_code, 2) << pairs[0] << " " << pairs[1];
    EXPECT_EQ(run.out, "") << pairs[0] << " " << pairs[1];
    EXPECT_EQ(run.err.rfind("veltrane-worker: " + pairs[pairs.size() - 2] + " ", 0) == 0 ||
                  run.err.rfind("veltrane-worker: invalid request: " + pairs[pairs.size() - 2] + " ", 0) == 0,
              true)
        << run.err;
  }
  // No pair, or an odd count, is no request of this mode.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--audio-transform", "--input", source().string(), "--output", output.string()},
        std::vector<std::string>{"--audio-transform", "--input", source().string(), "--output", output.string(),
                                 "--codec"}}) {
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "Veltranium worker bootstrap (M4)\n");
  }
  EXPECT_EQ(read_file(output), "the old file");
  EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"a.mkv"});
}

TEST_F(AudioTransformMode, FailuresLeaveSourceAndDestinationAsTheyWere) {
  const fs::path output = scratch_.write("a.mkv", "the old file");
  const fs::path copy = scratch_.write("copy.mp4", read_file(source()));
  ASSERT_EQ(::link(copy.c_str(), (scratch_ / "linked.mkv").c_str()), 0);
  const std::vector<std::string> entries = scratch_.entries();

  // The output naming the input, by its own name and through a hard link.
  for (const fs::path& same : {copy, scratch_ / "linked.mkv"}) {
    const ProgramRun run = transform(copy, same, {"--codec", "aac"});
    EXPECT_EQ(run.exit_code, 5) << same;
    EXPECT_EQ(run.out, failed_line("input and output paths are identical")) << same;
    EXPECT_EQ(read_file(copy), read_file(source())) << same;
  }
  // A full disk: the file-size limit stops the writes, the output and the
  // file system's cause named.
  const ProgramRun run =
      transform(source(), output, {"--codec", "pcm", "--sample-rate", "96000"}, {"prlimit", "--fsize=60000"});
  EXPECT_EQ(run.exit_code, 5) << run.err;
  EXPECT_EQ(run.out, failed_line("audio decode, encode, or mux failed", "output " + output.string() +
                                                                            " could not be written: File too large"));
  EXPECT_EQ(read_file(output), "the old file");
  EXPECT_EQ(scratch_.entries(), entries);
  // A read-only file system: the way out is another folder.
  fs::create_directory(scratch_ / "ro");
  const fs::path unwritable = scratch_ / "ro" / "a.mkv";
  const ProgramRun read_only = veltrane::test::run_worker_on_read_only(
      scratch_ / "ro", {"--audio-transform", "--input", source().string(), "--output", unwritable.string(), "--codec",
                        "aac"});
  if (read_only.exit_code != veltrane::test::kCannotMount) {
    EXPECT_EQ(read_only.exit_code, 5) << read_only.err;
    EXPECT_EQ(read_only.out, failed_line("output open failed",
                                         "output " + unwritable.string() +
                                             " could not be written: Read-only file system; its folder is on a "
                                             "read-only file system: write the output elsewhere"));
  }
  fs::remove(scratch_ / "ro");

  // A picture shown rotated: the Matroska file would show it upright.
  const ScratchFolder sources;
  const fs::path rotated = sources / "rotated.mp4";
  ASSERT_EQ(veltrane::test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", source().string(), "-c", "copy",
                                         "-metadata:s:v:0", "rotate=270", rotated.string()})
                .exit_code,
            0);
  const ProgramRun turned = transform(rotated, output, {"--codec", "aac"});
  EXPECT_EQ(turned.exit_code, 5) << turned.err;
  EXPECT_EQ(turned.out, failed_line("video stream 0 is shown rotated by -90 degrees (its display matrix), which a "
                                    "matroska file written here cannot record; --export-edits with the audio options "
                                    "into an .mp4 or .mov output keeps the rotation"));
  EXPECT_EQ(read_file(output), "the old file");
  EXPECT_EQ(scratch_.entries(), entries);
}

class HardwareSelfTestMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new ScratchFolder;
    veltrane::test::ClipOptions options;
    options.width = 320;
    options.height = 240;
    options.frames = 50;
    options.gop = 25;
    options.audio.push_back(veltrane::test::AudioTrack{});
    veltrane::test::make_test_clip(clips_->path() / "src.mp4", options);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  void SetUp() override {
    ::setenv("LOCALAPPDATA", data_.path().c_str(), 1);
    ::setenv("TMPDIR", temporary_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("TMPDIR");
  }

  static fs::path source() { return clips_->path() / "src.mp4"; }

  static ProgramRun self_test(const fs::path& input, const std::string& start_frame, const std::string& start_pts,
                              const std::string& frames) {
    return run_worker({"--hardware-self-test", "--input", input.string(), "--start-frame", start_frame, "--start-pts",
                       start_pts, "--frames", frames});
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }

  ScratchFolder data_;
  ScratchFolder temporary_;
  static ScratchFolder* clips_;
};

ScratchFolder* HardwareSelfTestMode::clips_ = nullptr;

TEST_F(HardwareSelfTestMode, TimesEveryPathAndLeavesNothingBehind) {
  const ProgramRun run = self_test(source(), "0", "0", "30");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  std::vector<std::string> stages;
  for (const std::string& line : lines(run.err))
    if (line.rfind("VELTRANE_HW_STAGE:", 0) == 0) stages.push_back(line.substr(18));
  std::vector<std::string> expected{"Probe source",
                                    "Software decode (h264)",
                                    "Hardware decode to CPU image (h264)",
                                    "Hardware decode to GPU image (h264)",
                                    "Software indexing",
                                    "Hardware indexing"};
  for (const char* name : {"MPEG-2 (DVD)", "H.264", "HEVC", "FFV1", "ProRes"}) {
    expected.push_back(std::string(name) + " software encode and validation");
    expected.push_back(std::string(name) + " hardware encode and validation");
  }
  expected.push_back("Finish report and remove temporary samples");
  EXPECT_EQ(stages, expected) << run.err;

  ASSERT_EQ(lines(run.out).size(), 1u) << run.out;
  const veltrane::test::JsonValue report = veltrane::test::parse_json_or_throw(run.out);
  EXPECT_EQ(report.keys(), (std::vector<std::string>{"schema", "status", "sample_frames", "benchmark_width",
                                                     "benchmark_height", "source_codec", "decode", "gpu_preview",
                                                     "indexing", "index_metadata_match", "index_timing", "encoders",
                                                     "recommendations"}));
  EXPECT_EQ(report["schema"].text, "hardware-self-test-v1");
  EXPECT_EQ(report["status"].text, "PASSED");
  EXPECT_EQ(report["sample_frames"].integer(), 30);
  EXPECT_EQ(report["benchmark_width"].integer(), 320);
  EXPECT_EQ(report["benchmark_height"].integer(), 240);
  EXPECT_EQ(report["source_codec"].text, "h264");
  EXPECT_TRUE(report["index_metadata_match"].boolean);
  EXPECT_EQ(report["index_timing"].text, "after-warmup");
  // No hardware here: every hardware path ran in software or failed, and says so.
  for (const char* key : {"decode", "gpu_preview", "indexing"}) {
    const veltrane::test::JsonValue& comparison = report[key];
    EXPECT_EQ(comparison["software"]["status"].text, "PASSED") << key;
    EXPECT_FALSE(comparison["hardware"]["active"].boolean) << key;
    EXPECT_EQ(comparison["speedup"].text, "0") << key;
  }
  EXPECT_EQ(report["decode"]["software"]["frames"].integer(), 30);
  EXPECT_EQ(report["decode"]["software"]["width"].integer(), 320);
  EXPECT_EQ(report["gpu_preview"]["name"].text, "GPU-resident preview");
  const veltrane::test::JsonValue& encoders = report["encoders"];
  ASSERT_EQ(encoders.items.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const veltrane::test::JsonValue& row = encoders[i];
    EXPECT_EQ(row["software"]["status"].text, "PASSED") << i;
    EXPECT_EQ(row["software"]["frames"].integer(), 30) << i;
    EXPECT_EQ(row["speedup"].text, "0") << i;
    EXPECT_FALSE(row["hardware"]["active"].boolean) << i;
    // Automatic rows end in the software encoder; the Vulkan ones find no encoder.
    EXPECT_EQ(row["hardware"]["status"].text, i < 3 ? "PASSED" : "FAILED") << i;
    EXPECT_EQ(row["hardware"]["backend"].text, i < 3 ? "software" : "unavailable") << i;
  }
  EXPECT_EQ(encoders[2]["name"].text, "HEVC");
  EXPECT_FALSE(report["recommendations"]["preview_hardware"].boolean);
  EXPECT_FALSE(report["recommendations"]["full_transcode_hardware"].boolean);
  EXPECT_EQ(report["recommendations"]["minimum_speedup"].text, "1.1");
  EXPECT_TRUE(temporary_.entries().empty());
}

TEST_F(HardwareSelfTestMode, BadInput) {
  // Without pictures: one stage, the short report.
  veltrane::test::ClipOptions audio_only;
  audio_only.video = veltrane::test::VideoCodec::none;
  audio_only.audio.push_back(veltrane::test::AudioTrack{});
  audio_only.audio_only_ms = 200;
  veltrane::test::make_test_clip(data_ / "audio.m4a", audio_only);
  ProgramRun run = self_test(data_ / "audio.m4a", "0", "0", "30");
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out,
            "{\"schema\":\"hardware-self-test-v1\",\"status\":\"FAILED\",\"reason\":\"video dimensions unavailable\"}\n");
  EXPECT_EQ(run.err, "VELTRANE_HW_STAGE:Probe source\n");

  // No file, a folder, a FIFO: refused before anything is read.
  ASSERT_EQ(::mkfifo((data_ / "fifo").c_str(), 0600), 0);
  for (const fs::path& input : {data_ / "missing.mp4", data_.path(), data_ / "fifo"}) {
    run = self_test(input, "0", "0", "30");
    EXPECT_EQ(run.exit_code, 2) << input;
    EXPECT_EQ(run.out, "") << input;
    EXPECT_NE(run.err.find("veltrane-worker: invalid request"), std::string::npos) << input;
  }

  // Malformed numbers: nothing printed at all.
  for (const auto& [frame, pts, frames] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"-1", "0", "30"}, {"x", "0", "30"}, {"0", "1.5", "30"}, {"0", "0", "3O"}, {"0", "", "30"}}) {
    run = self_test(source(), frame, pts, frames);
    EXPECT_EQ(run.exit_code, 2) << frame << " " << pts << " " << frames;
    EXPECT_EQ(run.out + run.err, "") << frame << " " << pts << " " << frames;
  }

  // The temporary folder is a file.
  const fs::path file = data_.write("tmp-file", "x");
  run = veltrane::test::run_program({"env", "TMPDIR=" + file.string(), VELTRANE_WORKER_PATH, "--hardware-self-test",
                                     "--input", source().string(), "--start-frame", "0", "--start-pts", "0",
                                     "--frames", "2"});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out,
            "{\"schema\":\"hardware-self-test-v1\",\"status\":\"FAILED\",\"reason\":\"temporary directory "
            "unavailable\"}\n");

  // Past the end: the software paths fail and the report says so.
  run = self_test(source(), "5000", "5000000", "2");
  EXPECT_EQ(run.exit_code, 5) << run.out;
  const veltrane::test::JsonValue report = veltrane::test::parse_json_or_throw(run.out);
  EXPECT_EQ(report["status"].text, "FAILED");
  EXPECT_EQ(report["decode"]["software"]["status"].text, "FAILED");
  EXPECT_EQ(report["encoders"][0]["software"]["status"].text, "FAILED");
  EXPECT_TRUE(temporary_.entries().empty());
}

// The mode drops the caller's switch against hardware decoding: with a device
// that opens, the hardware paths run on it.
TEST_F(HardwareSelfTestMode, HandlerAllowsHardwareDecoding) {
  veltrane::test::ClipOptions small;
  small.width = 64;
  small.height = 48;
  small.frames = 12;
  veltrane::test::make_test_clip(data_ / "small.mp4", small);
  ::setenv("VELTRANE_DISABLE_HARDWARE_DECODE", "1", 1);
  veltrane::media::ffmpeg::HardwareDecodeSimulation simulation;
  simulation.device_opens = true;
  veltrane::media::ffmpeg::ScopedHardwareDecodeSimulation installed(simulation);
  const veltrane::worker::ModeOptions options(
      {{"--input", (data_ / "small.mp4").string()}, {"--start-frame", "0"}, {"--start-pts", "0"}, {"--frames", "5"}},
      {});
  int exit_code = -1;
  const veltrane::test::CapturedOutput output =
      veltrane::test::capture_output([&] { exit_code = veltrane::worker::run_hardware_self_test(options); });
  EXPECT_EQ(::getenv("VELTRANE_DISABLE_HARDWARE_DECODE"), nullptr);
  EXPECT_EQ(exit_code, 0) << output.out;
  const veltrane::test::JsonValue report = veltrane::test::parse_json_or_throw(output.out);
  EXPECT_TRUE(report["decode"]["hardware"]["active"].boolean);
  EXPECT_EQ(report["decode"]["hardware"]["backend"].text, "d3d11va");
  EXPECT_TRUE(report["indexing"]["hardware"]["active"].boolean);
  EXPECT_TRUE(report["index_metadata_match"].boolean);
  EXPECT_EQ(output.err.rfind("VELTRANE_HW_STAGE:Probe source\n", 0), 0u);
}

}  // namespace
