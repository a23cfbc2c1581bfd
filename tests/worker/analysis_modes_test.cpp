// `--probe`, `--audio-info` and `--audio-loudness` run as the editor runs them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <thread>
#include <vector>

#include "media/analysis/audio_loudness.h"
#include "media/probe/container_probe.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/worker/spawned_worker.h"
#include "tests/worker/worker_test_support.h"
#include "worker/ad_modes.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;

// Inputs shared by the mode tests: a clip without audio, one with it, a FIFO and a file of noise.
// The members are built in the order they are declared, so scratch_ must come before the paths
// made from it. Constructors of derived fixtures run before SetUp, so their own clips are made
// before LOCALAPPDATA is set and before the two clips here exist.
class AnalysisModes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caches live apart, so the folder holds only what a test makes.
    ::setenv("LOCALAPPDATA", data_.path().c_str(), 1);
    ClipOptions options;
    // The modes run on these two clips need their streams and headers, not their length, so five
    // pictures are enough.
    options.frames = 5;
    make_test_clip(video_only_, options);
    // Added to the same options only after the first clip is written, so video.mp4 stays without
    // an audio stream.
    options.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
    make_test_clip(with_audio_, options);
    // A FIFO stands for an input that exists but must not be opened: opening one for reading
    // normally blocks until a writer comes.
    if (mkfifo(fifo_.c_str(), 0600) != 0) FAIL() << "mkfifo";
  }

  const ScratchFolder scratch_;
  const ScratchFolder data_;
  const fs::path video_only_ = scratch_ / "video.mp4";
  const fs::path with_audio_ = scratch_ / "clip.mkv";
  const fs::path fifo_ = scratch_ / "pipe.mkv";
  // Written as the member is initialized. It is a regular file of 3000 equal bytes, so it passes
  // the checks on the file's kind and fails only when FFmpeg looks for a container; the .mkv name
  // does not help it.
  const fs::path noise_ = scratch_.write("noise.mkv", std::string(3000, '\x21'));
};

// The expected text comes from calling the probe in this process on the same clip, so the worker
// may add nothing to it but the final newline.
TEST_F(AnalysisModes, ProbePrintsTheReportUnchanged) {
  const ProgramRun run = run_worker({"--probe", "--input", with_audio_.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, veltrane::media::probe::probe_container(with_audio_) + "\n");
  const JsonValue report = parse_json_or_throw(run.out);
  EXPECT_EQ(report["schema"].text, "probe-v1");
  // The video stream and the AAC track.
  EXPECT_EQ(report["stream_count"].integer(), 2);
}

// Two kinds of failure are kept apart. An input FFmpeg refuses gives exit 5 and a JSON line on
// standard output; one refused earlier gives exit 2, nothing on standard output and the reason on
// standard error.
TEST_F(AnalysisModes, ProbeFailures) {
  const ProgramRun unreadable = run_worker({"--probe", "--input", noise_.string()});
  EXPECT_EQ(unreadable.exit_code, 5);
  EXPECT_EQ(unreadable.out, "{\"error\":\"FFmpeg could not open input\",\"detail\":\"input " + noise_.string() +
                                " does not open as media: Invalid data found when processing input\"}\n");

  // The fingerprint refuses these before FFmpeg sees them.
  for (const fs::path& path : {scratch_ / "missing.mkv", scratch_.path(), fifo_}) {
    SCOPED_TRACE(path.string());
    const ProgramRun run = run_worker({"--probe", "--input", path.string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    // Only the shared words are looked for, as the same refusal covers a missing path, a folder
    // and a FIFO.
    EXPECT_NE(run.err.find("source is not a regular file"), std::string::npos) << run.err;
  }
}

// The audio is stream 1 because the video takes index 0, and its time base is 1/1000 because
// Matroska counts in milliseconds here. Unlike --probe, this mode reports a missing file, a folder
// and a FIFO as a FAILED line with exit 5.
TEST_F(AnalysisModes, AudioInfoLines) {
  const ProgramRun found = run_worker({"--audio-info", "--input", with_audio_.string()});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out,
            "{\"schema\":\"worker-audio-info-v1\",\"status\":\"PASSED\",\"stream\":1,\"time_base_num\":1,"
            "\"time_base_den\":1000,\"sample_rate\":48000,\"channels\":2}\n");

  // The failure says which input and why.
  const struct {
    fs::path path;
    // The words that follow the path in the detail. The noise entry ends at the colon, which
    // leaves FFmpeg's own reason out of the comparison.
    std::string cause;
  } failures[] = {
      {video_only_, "has no audio stream"},
      {noise_, "does not open as media: "},
      {scratch_ / "missing.mkv", "does not exist"},
      {scratch_.path(), "is a folder, not a file"},
      {fifo_, "is not a regular file"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.path.string());
    const ProgramRun run = run_worker({"--audio-info", "--input", c.path.string()});
    EXPECT_EQ(run.exit_code, 5);
    // rfind from position 0 can match only at the very start, so this compares a prefix and leaves
    // the end of the line open.
    EXPECT_EQ(run.out.rfind("{\"schema\":\"worker-audio-info-v1\",\"status\":\"FAILED\",\"detail\":\"input " +
                                c.path.string() + " " + c.cause,
                            0),
              0u)
        << run.out;
  }
}

// Printed before the input is opened: a scan of an unreadable file still shows this line ahead of
// its failure.
constexpr const char* kProgressStart = "{\"schema\":\"worker-audio-loudness-progress-v1\",\"fraction\":0}\n";
// Comes directly before the report of a finished scan; a cancelled scan must not print it.
constexpr const char* kProgressEnd = "{\"schema\":\"worker-audio-loudness-progress-v1\",\"fraction\":1}\n";
// The whole output when the cancel file is there before the start, and the last line when it
// appears during a scan.
constexpr const char* kCancelledLine =
    "{\"schema\":\"audio-loudness-v1\",\"status\":\"CANCELLED\",\"reason\":\"Scan cancelled\"}\n";

// Adds one second of a quiet mono tone, which is the input of the commands built by loudness().
class LoudnessMode : public AnalysisModes {
 protected:
  // At 48000 samples a second for one second the file holds 48000 sample frames, the count
  // MeasuresWithProgressLines expects. The tone is stored as plain PCM, so no lossy codec alters
  // its level or length.
  LoudnessMode() {
    make_lavfi_audio(tone_, "aevalsrc=0.1*sin(2*PI*997*t):s=48000:d=1", {"-c:a", "pcm_s16le"});
  }

  // The options go after the mode and its input, as name and value pairs. A test that passes
  // --input here therefore gives it a second time.
  std::vector<std::string> loudness(const std::vector<std::string>& options) const {
    std::vector<std::string> arguments = {"--audio-loudness", "--input", tone_.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
  }

  const fs::path tone_ = scratch_ / "tone.wav";
};

// The reports expected here come from calling the measurement in this process with the same
// options, so the test checks how the worker reads its options and frames its output rather than
// the loudness figures themselves.
TEST_F(LoudnessMode, MeasuresWithProgressLines) {
  const ProgramRun run = run_worker(loudness({}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.starts_with(kProgressStart)) << run.out;
  const std::string report = to_json(veltrane::media::analysis::audio_loudness_report(tone_.string(), {}, {}, {}));
  // Only the start and the end of the output are fixed; how many progress lines come between them
  // is left open.
  EXPECT_TRUE(run.out.ends_with(std::string(kProgressEnd) + report + "\n")) << run.out;
  EXPECT_EQ(parse_json_or_throw(report)["sample_frames"].integer(), 48000);

  // The options as the service gets them: pairs in any order, a repeated
  // option keeps its last value, kept intervals add up.
  const ProgramRun options = run_worker(loudness({"--audio-stream", "3", "--ranges-us", "0:100000,",
                                                  "--dual-mono", "true", "--timeline-origin-us", "-50000",
                                                  "--ranges-us", "200000:400000", "--audio-stream", "0",
                                                  "--cancel-file", (scratch_ / "absent").string()}));
  EXPECT_EQ(options.exit_code, 0) << options.err;
  veltrane::media::analysis::AudioLoudnessOptions expected;
  // Both --ranges-us options count, one interval from each, and the comma that ends the first list
  // is accepted. The audio stream stays at its default here: the command's last value is 0, and 3,
  // which names no stream of this file, must have been dropped.
  expected.kept_intervals = {{0, 100000}, {200000, 400000}};
  expected.dual_mono = true;
  expected.timeline_origin_us = -50000;
  EXPECT_TRUE(options.out.starts_with(kProgressStart)) << options.out;
  EXPECT_TRUE(options.out.ends_with(
      std::string(kProgressEnd) +
      to_json(veltrane::media::analysis::audio_loudness_report(tone_.string(), expected, {}, {})) + "\n"))
      << options.out;

  // A refused measurement prints its report and exits 5.
  const ProgramRun refused = run_worker(loudness({"--audio-stream", "-2"}));
  // The value -2 is a well-formed integer, so it passes the parsing and is refused by the
  // measurement itself: exit 5 with a report, not exit 2. No progress line comes before that
  // report.
  EXPECT_EQ(refused.exit_code, 5);
  EXPECT_EQ(refused.out,
            "{\"schema\":\"audio-loudness-v1\",\"status\":\"FAILED\",\"reason\":\"Invalid audio stream index\"}\n");
}

// Every case here must end with exit 2 and an empty standard output. What differs is standard
// error: nothing at all, the name of an option the mode does not take, or a sentence about a
// malformed number.
TEST_F(LoudnessMode, OptionErrors) {
  struct Case {
    std::vector<std::string> options;
    std::string message;  // empty: exit 2 with nothing printed at all; "--...": the option named, then the usage
  };
  // A list of ranges that is empty, has an entry without a colon or has an empty entry in the
  // middle is refused silently, while a bad number is explained. When both ends are bad, as in
  // x:1y, the message is the one for the end value: x alone would give "signed integer expected".
  // The stream number 4294967296 is 2^32, one more than 32 bits can hold.
  const Case cases[] = {
      {{"--ranges-us", ""}, ""},
      {{"--ranges-us", ","}, ""},
      {{"--ranges-us", "5"}, ""},
      {{"--ranges-us", "0:5,,10:20"}, ""},
      {{"--dual-mono", "TRUE"}, ""},
      {{"--input", "again"}, "--input is no option of --audio-loudness; usage"},
      {{"--verbose", "1"}, "--verbose is no option of --audio-loudness; usage"},
      {{"--ranges-us", "x:10"}, "signed integer expected"},
      {{"--ranges-us", "0:1y"}, "unexpected characters after signed integer"},
      {{"--ranges-us", "x:1y"}, "unexpected characters after signed integer"},
      {{"--audio-stream", "4294967296"}, "integer is out of range"},
      {{"--timeline-origin-us", "12 s"}, "unexpected characters after signed integer"},
  };
  for (const Case& c : cases) {
    // The first and last strings are the option's name and its value, which tell the cases apart
    // in a failure.
    SCOPED_TRACE(c.options.front() + " " + c.options.back());
    const ProgramRun run = run_worker(loudness(c.options));
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    if (c.message.empty()) {
      EXPECT_EQ(run.err, "");
    } else if (c.message.starts_with("--")) {
      // The usage text follows on the same stream, so only the beginning is compared; number
      // errors are compared whole below.
      EXPECT_EQ(run.err.rfind("veltrane-worker: " + c.message, 0), 0u) << run.err;
    } else {
      EXPECT_EQ(run.err, "veltrane-worker: invalid request: " + c.message + "\n");
    }
  }
}

// A FIFO could block the worker and /dev/urandom never ends, so both must be refused by their
// kind, before any reading. A run that tried to read them would hang here rather than fail an
// expectation.
TEST_F(LoudnessMode, UnreadableInputsFailAtOnce) {
  const std::pair<fs::path, std::string> inputs[] = {
      {fifo_, "is not a regular file"},
      {"/dev/urandom", "is not a regular file"},
      {noise_, "does not open as media: Invalid data found when processing input"},
      {scratch_.path(), "is a folder, not a file"},
      {scratch_ / "missing.wav", "does not exist"},
  };
  for (const auto& [path, why] : inputs) {
    SCOPED_TRACE(path.string());
    const ProgramRun run = run_worker({"--audio-loudness", "--input", path.string()});
    EXPECT_EQ(run.exit_code, 5);
    // The whole output is compared, which also shows that no line with fraction 1 is printed for a
    // scan that failed.
    EXPECT_EQ(run.out, std::string(kProgressStart) +
                           "{\"schema\":\"audio-loudness-v1\",\"status\":\"FAILED\",\"reason\":\"Cannot read audio input\","
                           "\"detail\":\"input " + path.string() + " " + why + "\"}\n");
  }
}

// Cancelling counts as a normal end with exit 0, so a caller has to tell it from a finished scan
// by the status in the last line.
TEST_F(LoudnessMode, CancelFile) {
  // Present before the start, as a file or as a FIFO that is only looked at.
  const fs::path present = scratch_.write("cancel", "");
  for (const fs::path& cancel : {present, fifo_}) {
    const ProgramRun run = run_worker(loudness({"--cancel-file", cancel.string()}));
    EXPECT_EQ(run.exit_code, 0);
    // The cancel line stands alone, without even the first progress line, so the file is looked
    // for before the scan reports its start. An empty file is enough: its presence is the signal.
    EXPECT_EQ(run.out, kCancelledLine);
  }

  // Created during a long scan: the scan stops soon after.
  const fs::path long_tone = scratch_ / "long.wav";
  // Twenty minutes at 8000 samples a second make 9.6 million samples, meant to keep the scan busy
  // until the cancel file appears.
  make_lavfi_audio(long_tone, "aevalsrc=0.1*sin(2*PI*997*t):s=8000:d=1200", {"-c:a", "pcm_s16le"});
  const fs::path later = scratch_ / "cancel-later";
  // Runs alongside the test, since run_worker would return only after the scan had ended.
  SpawnedWorker worker({"--audio-loudness", "--input", long_tone.string(), "--cancel-file", later.string()});
  // Waits for the first progress line, at most 6000 times 5 ms or about 30 seconds. Creating the
  // cancel file any earlier could hit the check made before the start, which the loop above
  // already covers.
  for (int wait = 0; wait < 6000 && !worker.standard_output().starts_with(kProgressStart); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  scratch_.write("cancel-later", "");
  EXPECT_EQ(worker.wait(), 0);
  const std::string out = worker.standard_output();
  EXPECT_TRUE(out.starts_with(kProgressStart)) << out;
  EXPECT_TRUE(out.ends_with(kCancelledLine)) << out;
  // Without this line the scan stopped part-way; otherwise a scan that ran to its end and was
  // cancelled afterwards could pass.
  EXPECT_EQ(out.find("\"fraction\":1}"), std::string::npos) << out;
}

}  // namespace

// ---- Commercial-break detection ----

// White pictures 0-49, black 50-74, white 75-124, coded losslessly.
class AdModes : public AnalysisModes {
 protected:
  // The levels 235 and 16 are white and black in limited-range video, which the worker reports as
  // 1 and 0. The runs of 50, 25 and 50 make 125 pictures, with cuts at 50 and 75.
  AdModes() {
    ClipOptions options;
    options.flat_runs = {{235, 50}, {16, 25}, {235, 50}};
    make_test_clip(flat_, options);
  }

  // Builds one whole progress line of --ad-detect; `measures` is kWhite or kBlack, already in JSON
  // form.
  static std::string progress(int frame, const char* measures, const char* type) {
    return "{\"schema\":\"worker-ad-progress-v2\",\"frame\":" + std::to_string(frame) + "," + measures +
           ",\"picture_type\":\"" + type + "\"}\n";
  }

  const fs::path flat_ = scratch_ / "flat.mkv";
  // Nothing creates this file. It is kept as a string because it goes both into command lines and
  // into the expected messages.
  const std::string missing_ = (scratch_ / "missing.mkv").string();
};

// Measures of a flat white picture as progress lines print them, without the five decimals of the
// report. The scene score is 0 because the reported pictures, such as 49 and 74, lie inside a run
// and not on a cut.
constexpr const char* kWhite = "\"average\":1,\"peak\":1,\"contrast\":0,\"scene_score\":0,\"black\":false";
constexpr const char* kBlack = "\"average\":0,\"peak\":0,\"contrast\":0,\"scene_score\":0,\"black\":true";

// Progress comes for picture 0, then for every 25th picture (24, 49 and so on to 124), and once
// more at the end, which is why 124 appears twice. Parameters not given on the command line show
// the mode's defaults.
TEST_F(AdModes, DetectPrintsProgressThenTheReport) {
  const ProgramRun run = run_worker({"--ad-detect", "--input", flat_.string(), "--start-frame", "0",
                                     "--scene-threshold", "0.3", "--black-detection", "1", "--scene-detection", "1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Shared by both markers, as a flat picture has no contrast whether it is black or white.
  const std::string marker_tail = ",\"contrast\":0.00000,\"black\":";
  // The markers fall on the first picture of each new run: 50 is the first black one and 75 the
  // first white one after it. At 25 pictures a second and a time base in milliseconds, picture 50
  // has the timestamp 2000 and picture 75 has 3000.
  EXPECT_EQ(run.out,
            progress(0, kWhite, "I") + progress(24, kWhite, "I") + progress(49, kWhite, "P") +
                progress(74, kBlack, "P") + progress(99, kWhite, "P") + progress(124, kWhite, "P") +
                progress(124, kWhite, "P") +
                "{\"schema\":\"du-virudozid-v2\",\"status\":\"PASSED\",\"start_frame\":0,\"decode_backend\":\"software\","
                "\"scanned_frames\":125,\"analyzed_frames\":125,\"skipped_frames\":0,\"parameters\":{"
                "\"scene_threshold\":0.30000,\"black_detection\":true,\"scene_detection\":true,"
                "\"audio_channel_detection\":false,\"audio_stream\":-1,\"average_black_level\":0.07500,"
                "\"peak_black_level\":0.20000,\"contrast_threshold\":0.15000,\"minimum_frame_spacing\":5,"
                "\"i_and_p_frames_only\":false,\"region\":{\"left\":0.10000,\"top\":0.10000,\"right\":0.10000,"
                "\"bottom\":0.10000}},\"markers\":[{\"frame\":50,\"pts\":2000,\"score\":1.00000,\"average\":0.00000,"
                "\"peak\":0.00000" + marker_tail + "true,\"picture_type\":\"P\",\"audio_channel_change\":false,"
                "\"channels_before\":0,\"channels_after\":0},{\"frame\":75,\"pts\":3000,\"score\":1.00000,"
                "\"average\":1.00000,\"peak\":1.00000" + marker_tail + "false,\"picture_type\":\"P\","
                "\"audio_channel_change\":false,\"channels_before\":0,\"channels_after\":0}],"
                "\"audio_scan_complete\":true,\"audio_scan_end_us\":0,\"audio_decoder_error\":0,\"warning\":\"\"}\n");
}

// Checks the thresholds proposed for a stretch known to be black, then two ways of refusing: a bad
// frame range gives exit 5 with a FAILED line, and a bad region gives exit 2 with no output.
TEST_F(AdModes, CalibrateBlackThresholds) {
  const auto calibrate = [&](const char* first, const char* end, const char* region) {
    return run_worker({"--ad-calibrate", "--input", flat_.string(), "--first-frame", first, "--end-frame", end,
                       "--region", region, "--ip-only", "0"});
  };
  const ProgramRun black = calibrate("50", "75", "0.1,0.1,0.1,0.1");
  // The end frame is exclusive, so 50 to 75 samples exactly the 25 black pictures. They all
  // measure 0, yet the thresholds come out a little above it, at 0.01 and 0.02.
  EXPECT_EQ(black.exit_code, 0) << black.err;
  EXPECT_EQ(black.out,
            "{\"schema\":\"ad-threshold-calibration-v1\",\"status\":\"PASSED\",\"first_frame\":50,"
            "\"end_frame_exclusive\":75,\"sampled_frames\":25,\"average_black_level\":0.01000,"
            "\"peak_black_level\":0.02000,\"contrast_threshold\":0.02000}\n");
  // An empty or reversed range keeps its words and names the range.
  for (const auto& [first, end, form] : {std::tuple{"100", "100", "empty"}, std::tuple{"75", "50", "reversed"}}) {
    // The region is valid in these runs, so only the range can be what is refused.
    const ProgramRun refused = calibrate(first, end, "0.1,0.1,0.1,0.1");
    EXPECT_EQ(refused.exit_code, 5);
    EXPECT_EQ(refused.out, std::string("{\"schema\":\"ad-threshold-calibration-v1\",\"status\":\"FAILED\",\"error\":"
                                       "\"selection is empty\",\"detail\":\"The frame range from ") +
                               first + " to " + end + " is " + form +
                               ": the end frame must lie after the first frame\"}\n");
  }
  const ProgramRun refused = calibrate("50", "75", "1,0,0,0");
  // The region's values are margins given as fractions of the picture, so a margin of 1 leaves
  // nothing to measure.
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
}

// All commands name an input that does not exist, so the cases test the parsing without decoding
// anything. Exit 5 means that the options were accepted and the run got as far as the input; exit
// 2 means that the command line was refused.
TEST_F(AdModes, CommandLines) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string out;  // "input failed": the detection's failure line
    // Empty means that nothing may be printed there; otherwise it is the beginning of what is
    // printed.
    std::string err;
  };
  // Ends the failure line of both modes, which differ in their schema and in the error words
  // before it.
  const std::string missing_detail = ",\"detail\":\"input " + missing_ + " does not exist\"}\n";
  const std::string input_failed =
      "{\"schema\":\"du-virudozid-v2\",\"status\":\"FAILED\",\"error\":\"input failed\"" + missing_detail;
  const std::string analysis_failed =
      "{\"schema\":\"ad-threshold-calibration-v1\",\"status\":\"FAILED\",\"error\":\"analysis failed\"" + missing_detail;
  // The pairs follow the four fixed ones. With none or one added, the worker prints its bootstrap
  // line and exits 0; two or more reach the detection, so the refusals below carry --peak-black as
  // a companion to the option under test.
  const auto detect = [&](std::vector<std::string> pairs) {
    std::vector<std::string> arguments = {"--ad-detect", "--input", missing_, "--start-frame", "0",
                                          "--scene-threshold", "0.3"};
    arguments.insert(arguments.end(), pairs.begin(), pairs.end());
    return arguments;
  };
  // Only the region varies, since the calibration cases are all about how it is read.
  const auto calibrate = [&](const std::string& region) {
    return std::vector<std::string>{"--ad-calibrate", "--input", missing_, "--first-frame", "0", "--end-frame",
                                    "10", "--region", region, "--ip-only", "1"};
  };
  const std::string bootstrap = "Veltranium worker bootstrap (M4)\n";
  // A region takes four numbers with spaces allowed around them, and in calibration one trailing
  // comma, but not a fifth value. Margins of 0.5 and 0.45 on opposite sides leave only 0.05 of the
  // picture and are refused. A repeated --audio-stream is accepted, as is -1 for it, while -2 is
  // not. --minimum-seconds belongs to --ad-detect-project and is unknown here.
  const Case cases[] = {
      {detect({}), 0, bootstrap, ""},
      {detect({"--peak-black", "0.1"}), 0, bootstrap, ""},
      {detect({"--peak-black", "0.1", "--black-level", "0.1"}), 5, input_failed, ""},
      {detect({"--average-black", "0.1", "--minimum-frames", "0", "--contrast", "1", "--priority", "high",
               "--audio-stream", "-1", "--audio-stream", "0", "--region", " 0.1 , 0.1,0.1 ,0.1"}),
       5, input_failed, ""},
      {detect({"--peak-black", "0.1", "--mystery", "1"}), 2, "",
       "veltrane-worker: --mystery is no option of --ad-detect; usage"},
      {detect({"--peak-black", "0.1", "--minimum-seconds", "1"}), 2, "",
       "veltrane-worker: --minimum-seconds is no option of --ad-detect; usage"},
      {detect({"--peak-black", "0.1", "--audio-stream", "-2"}), 2, "", ""},
      {detect({"--peak-black", "0.1", "--region", "0.5,0,0.45,0"}), 2, "", ""},
      {detect({"--peak-black", "0.1", "--region", "0.1,0.1,0.1"}), 2, "", ""},
      {detect({"--peak-black", "0.1", "--region", "0.1,,0.1,0.1"}), 2, "", ""},
      {detect({"--peak-black", "0.1", "--region", "-0.1,0,0,0"}), 2, "", ""},
      {detect({"--peak-black", "0.1", "--region", "0.1x,0,0,0"}), 2, "", ""},
      // A name the mode does not take is named before any value is read.
      {detect({"--peak-black", "abc", "--mystery", "1"}), 2, "",
       "veltrane-worker: --mystery is no option of --ad-detect; usage"},
      {detect({"--peak-black", "0.1", "--minimum-frames", "-1"}), 2, "",
       "veltrane-worker: invalid request: unsigned integer expected\n"},
      {calibrate("0.1,0.1,0.1,0.1,"), 5, analysis_failed, ""},
      {calibrate("0.1,0.1,0.1,0.1,0"), 2, "", ""},
      {calibrate("1,0,0,0"), 2, "", ""},
  };
  for (const Case& c : cases) {
    std::string line;
    // The whole command line names the case in a failure, as many cases differ in a single value.
    for (const std::string& argument : c.arguments) line += argument + " ";
    SCOPED_TRACE(line);
    const ProgramRun run = run_worker(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.out);
    // The sentence, whole; a named option's usage lines follow it.
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    }
  }
}

// Covers which words turn a flag on, a request for audio analysis on a clip without audio, and a
// FIFO as the input.
TEST_F(AdModes, FlagWordsAndRefusals) {
  // The --minimum-frames pair is always there, so together with the pair under test the command
  // has the two extra pairs that detection needs.
  const auto detect = [&](const fs::path& input, const char* start, const char* name, const char* word) {
    return run_worker({"--ad-detect", "--input", input.string(), "--start-frame", start, "--scene-threshold", "0.3",
                       "--minimum-frames", "5", name, word});
  };
  struct Case {
    const char* word;
    bool on;
  };
  // Just 1 and the lower-case true turn this flag on; the other words count as off and the run
  // still passes. --dual-mono of the loudness mode is stricter and refuses TRUE with exit 2.
  for (const Case& c : {Case{"1", true}, Case{"true", true}, Case{"True", false}, Case{"yes", false}}) {
    // Starting at picture 100 leaves 25 pictures to scan, which is enough to see the parameter in
    // the report.
    const ProgramRun run = detect(flat_, "100", "--ip-only", c.word);
    EXPECT_EQ(run.exit_code, 0) << c.word << run.err;
    EXPECT_NE(run.out.find(std::string("\"i_and_p_frames_only\":") + (c.on ? "true" : "false")), std::string::npos)
        << c.word;
  }
  // A clip without audio passes, with the warning.
  const ProgramRun audio = detect(flat_, "0", "--audio-channel-detection", "true");
  EXPECT_EQ(audio.exit_code, 0) << audio.err;
  // The parameter stays true although nothing could be analysed, and the stream stays -1; the
  // warning at the end of the report tells the reader why.
  EXPECT_NE(audio.out.find("\"audio_channel_detection\":true,\"audio_stream\":-1,"), std::string::npos) << audio.out;
  EXPECT_TRUE(audio.out.ends_with(
      "\"warning\":\"No audio track; no channel-change marks were added\"}\n"))
      << audio.out;
  // A FIFO is never opened: no writer would ever come.
  for (const char* start : {"0", "30"}) {
    const ProgramRun fifo = detect(fifo_, start, "--priority", "idle");
    // Both start frames are refused alike, so a start further into the file does not get past the
    // check of the file's kind.
    EXPECT_EQ(fifo.exit_code, 5);
    EXPECT_EQ(fifo.out, "{\"schema\":\"du-virudozid-v2\",\"status\":\"FAILED\",\"error\":\"input failed\",\"detail\":\"input " +
                            fifo_.string() + " is not a regular file\"}\n");
  }
}

// ---- Commercial-break detection saved as a project ----

namespace {

using veltrane::worker::ad_marker_spacing;

// The spacing in frames is the seconds times the frame rate, rounded up, at least 1 and capped at
// the largest 64-bit value. These cases call the function directly, without running the worker.
TEST(AdMarkerSpacing, RateFromTheProbeAndSecondsToFrames) {
  // The first video stream as the inventory gives it: nominal rate, then average rate.
  const auto video = [](std::int32_t num, std::int32_t den, std::int32_t avg_num, std::int32_t avg_den) {
    return std::optional<veltrane::media::probe::FirstVideoStream>({1, num, den, avg_num, avg_den});
  };
  // The two rates differ on purpose: the result must be the average of 25, not the nominal 50.
  const auto pal = video(50, 1, 25, 1);
  // An average of 0/0 is unusable, so the nominal rate is taken instead.
  const auto no_average = video(30000, 1001, 0, 0);
  // Neither rate is usable, so the spacing falls back to 25/1, as it does without any video
  // stream.
  const auto no_rate = video(0, 1, 0, 0);
  const std::optional<veltrane::media::probe::FirstVideoStream> no_video;
  // This is 2^64 - 1, the largest value the frame count can hold.
  constexpr std::uint64_t saturated = 18446744073709551615u;
  struct Case {
    std::optional<veltrane::media::probe::FirstVideoStream> video;
    double seconds;
    std::int64_t num;
    std::int64_t den;
    std::uint64_t frames;
  };
  // Rounding up means the spacing is never shorter than asked: 2.5 s at 25 a second is 62.5 and
  // becomes 63, and 10 s at 30000/1001 is about 299.7 and becomes 300. With 1e300 seconds the
  // product is still a finite double, with 1e308 it is not; neither fits in 64 bits, so both must
  // end at the cap.
  const Case cases[] = {
      {pal, 1.0, 25, 1, 25},
      {pal, 2.5, 25, 1, 63},  // ceil(62.5)
      {pal, -3.0, 25, 1, 1},  // counts as 0, then at least 1
      {pal, 0.0, 25, 1, 1},
      {no_average, 10.0, 30000, 1001, 300},  // ceil(299.7)
      {no_rate, 2.0, 25, 1, 50},
      {no_video, 2.0, 25, 1, 50},  // no video stream, or a file that does not open
      {pal, 1e300, 25, 1, saturated},
      {pal, 1e308, 25, 1, saturated},  // the product overflows to infinity
      {pal, 737869762948382064.0, 25, 1, saturated},  // just 2^64 frames
  };
  for (const Case& c : cases) {
    const veltrane::worker::AdMarkerSpacing spacing = ad_marker_spacing(c.video, c.seconds);
    // Names the case by its average rate and its seconds, or by "none" where there is no stream to
    // read a rate from.
    const std::string label = (c.video ? std::to_string(c.video->avg_frame_rate_num) : "none") + " " +
                              std::to_string(c.seconds);
    EXPECT_EQ(spacing.rate_num, c.num) << label;
    EXPECT_EQ(spacing.rate_den, c.den) << label;
    EXPECT_EQ(spacing.frames, c.frames) << label;
  }
}

// The flat clip of AdModes with an AAC track, and the project runs on it.
class AdProjectMode : public AdModes {
 protected:
  // The same runs as flat.mkv, so the markers are again at 50 and 75, but with audio, so that the
  // project's audio fields can be checked. The base fixtures still make their own files, which is
  // why the folder listings below include them.
  AdProjectMode() {
    ClipOptions options;
    options.flat_runs = {{235, 50}, {16, 25}, {235, 50}};
    options.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
    make_test_clip(source_, options);
  }

  // Without other pairs it looks for black pictures and scene changes and leaves the spacing at
  // its default of one second.
  static ProgramRun detect_project(const fs::path& input, const fs::path& project,
                                   std::vector<std::string> pairs = {"--black-detection", "1", "--scene-detection",
                                                                     "1"}) {
    std::vector<std::string> arguments = {"--ad-detect-project", "--input", input.string(), "--project",
                                          project.string(), "--scene-threshold", "0.3"};
    arguments.insert(arguments.end(), pairs.begin(), pairs.end());
    return run_worker(arguments);
  }

  // The line after the progress lines, which only give frame numbers.
  static std::string result_line(const std::string& out) {
    std::string rest = out;
    const std::string progress = "{\"schema\":\"worker-ad-progress-v2\",\"frame\":";
    // Each pass checks one progress line and drops it, so what remains starts at the first line of
    // another kind.
    while (rest.starts_with(progress)) {
      const std::size_t end = rest.find('\n');
      const std::string line = rest.substr(0, end);
      // The first character after the frame number that is not a digit must be the line's last,
      // its closing brace. A line carrying measures, as --ad-detect prints them, would fail here.
      EXPECT_EQ(line.find_first_not_of("0123456789", progress.size()), line.size() - 1) << line;
      rest = rest.substr(end + 1);
    }
    // All of the remaining text is returned, so comparing it whole also shows that nothing follows
    // the result line.
    return rest;
  }

  const fs::path source_ = scratch_ / "flat-audio.mkv";
};

// The project is checked against the modes that report the same facts separately, so the saved
// file and those modes cannot drift apart unnoticed.
TEST_F(AdProjectMode, SavesTheSourceItsFramesAndTheMarkersAsChapters) {
  const fs::path project = scratch_ / "breaks.vproj";
  const ProgramRun run = detect_project(source_, project);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("{\"schema\":\"worker-ad-progress-v2\",\"frame\":0}\n")) << run.out;
  // No spacing was given, so it is the default 1 second, which at 25/1 is 25 frames. The markers
  // at 50 and 75 are exactly that far apart, so both are kept.
  EXPECT_EQ(result_line(run.out),
            "{\"schema\":\"worker-ad-project-v1\",\"status\":\"PASSED\",\"chapter_markers\":2,\"minimum_seconds\":1,"
            "\"minimum_frames\":25,\"frame_rate_num\":25,\"frame_rate_den\":1}\n");

  // What the project names, each against the mode that reports it alone.
  const JsonValue saved = parse_json_or_throw(read_file(project));
  EXPECT_EQ(saved["schema"].text, "project-v1");
  const JsonValue identity =
      parse_json_or_throw(run_worker({"--source-identity", "--input", source_.string()}).out);
  const JsonValue audio = parse_json_or_throw(run_worker({"--audio-info", "--input", source_.string()}).out);
  ASSERT_EQ(saved["sources"].items.size(), 1u);
  const JsonValue& source = saved["sources"][0];
  EXPECT_EQ(source["source_uuid"].text, identity["source_uuid"].text);
  EXPECT_EQ(source["canonical_path"].text, identity["canonical_path"].text);
  EXPECT_EQ(source["audio_stream"].integer(), audio["stream"].integer());
  EXPECT_EQ(source["audio_time_base_num"].integer(), audio["time_base_num"].integer());
  EXPECT_EQ(source["audio_time_base_den"].integer(), audio["time_base_den"].integer());
  EXPECT_EQ(source["audio_sample_rate"].integer(), audio["sample_rate"].integer());
  EXPECT_EQ(source["audio_channels"].integer(), audio["channels"].integer());
  // No streams are listed as selected in a project made by detection.
  EXPECT_TRUE(source["selected_streams"].items.empty());
  ASSERT_EQ(saved["segments"].items.size(), 1u);
  const JsonValue& segment = saved["segments"][0];
  // The segment refers to its source by this id, so it must equal the id stored in the sources
  // above.
  EXPECT_EQ(segment["source_uuid"].text, identity["source_uuid"].text);
  EXPECT_EQ(segment["video_stream"].integer(), 0);
  EXPECT_EQ(segment["first_display_frame"].integer(), 0);
  // The segment covers the whole source: it starts at 0 and its exclusive end is the number of
  // pictures that decode.
  EXPECT_EQ(segment["end_display_frame_exclusive"].integer(), probe_decoded_frame_count(source_));
  // Only the journal's name is stored; the folder listing at the end shows that no such file is
  // created.
  EXPECT_EQ(saved["journal_path"].text, project.string() + ".journal");

  // The chapters are the markers --ad-detect reports from frame 0 with the same spacing.
  const ProgramRun detect =
      run_worker({"--ad-detect", "--input", source_.string(), "--start-frame", "0", "--scene-threshold", "0.3",
                  "--black-detection", "1", "--scene-detection", "1", "--minimum-frames", "25"});
  // --ad-detect needs its spacing given as 25 frames to match, since its own default is 5.
  std::vector<std::int64_t> detected;
  // The report follows the progress lines in the same output, so the text is cut from the last
  // place where the report's schema begins.
  const JsonValue report = parse_json_or_throw(detect.out.substr(detect.out.rfind("{\"schema\":\"du-virudozid-v2\"")));
  for (const JsonValue& marker : report["markers"].items) detected.push_back(marker["frame"].integer());
  std::vector<std::int64_t> chapters;
  for (const JsonValue& chapter : saved["chapter_markers"].items) chapters.push_back(chapter.integer());
  EXPECT_EQ(chapters, (std::vector<std::int64_t>{50, 75}));
  EXPECT_EQ(chapters, detected);
  // Besides the inputs made by the fixtures only the project itself may be there, so a temporary
  // file left over from the save would show up.
  EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"breaks.vproj", "clip.mkv", "flat-audio.mkv", "flat.mkv",
                                                          "noise.mkv", "pipe.mkv", "video.mp4"}));
}

TEST_F(AdProjectMode, SpacingFromSecondsAndTheVideoStreamIndex) {
  struct Case {
    std::vector<std::string> pairs;
    std::string line_tail;
  };
  // The two markers are 25 frames apart. A negative time counts as 0 and gives a spacing of 1
  // frame, which keeps both; 63 frames or the capped value are more than 25, so only one marker is
  // left. The result line shows the seconds as used, so -3 appears as 0.
  const Case cases[] = {
      {{"--minimum-seconds", "-3", "--black-detection", "1"},
       "\"chapter_markers\":2,\"minimum_seconds\":0,\"minimum_frames\":1,\"frame_rate_num\":25,\"frame_rate_den\":1}"},
      {{"--minimum-seconds", "2.5", "--black-detection", "1"},
       "\"chapter_markers\":1,\"minimum_seconds\":2.5,\"minimum_frames\":63,\"frame_rate_num\":25,"
       "\"frame_rate_den\":1}"},
      {{"--minimum-seconds", "1e300", "--black-detection", "1"},
       "\"chapter_markers\":1,\"minimum_seconds\":1e+300,\"minimum_frames\":18446744073709551615,"
       "\"frame_rate_num\":25,\"frame_rate_den\":1}"},
  };
  for (const Case& c : cases) {
    // All cases save to the same path, so from the second one on the run also replaces an existing
    // project.
    const fs::path project = scratch_ / "spaced.vproj";
    const ProgramRun run = detect_project(source_, project, c.pairs);
    // The second string of the pairs is the number of seconds, which identifies the case.
    EXPECT_EQ(run.exit_code, 0) << c.pairs[1] << run.err;
    EXPECT_EQ(result_line(run.out), "{\"schema\":\"worker-ad-project-v1\",\"status\":\"PASSED\"," + c.line_tail + "\n")
        << c.pairs[1];
  }

  // Audio first: the segment names the video's own index; the channel change is a chapter.
  ChannelChangeClip options;
  // With the audio written first, the video is no longer stream 0, so an index simply assumed to
  // be 0 would be found out.
  options.audio_first = true;
  const fs::path swapped = scratch_ / "audio-first.ts";
  make_channel_change_clip(swapped, options);
  const fs::path project = scratch_ / "swapped.vproj";
  // Black and scene detection are off, so the one chapter expected can come only from the change
  // of audio channels.
  const ProgramRun run = detect_project(swapped, project,
                                        {"--black-detection", "0", "--scene-detection", "0",
                                         "--audio-channel-detection", "1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(result_line(run.out),
            "{\"schema\":\"worker-ad-project-v1\",\"status\":\"PASSED\",\"chapter_markers\":1,\"minimum_seconds\":1,"
            "\"minimum_frames\":25,\"frame_rate_num\":25,\"frame_rate_den\":1}\n");
  const JsonValue saved = parse_json_or_throw(read_file(project));
  // The audio holds index 0 here and the video index 1, the reverse of the clips above.
  EXPECT_EQ(saved["segments"][0]["video_stream"].integer(), 1);
  EXPECT_EQ(saved["segments"][0]["end_display_frame_exclusive"].integer(), 100);
  EXPECT_EQ(saved["sources"][0]["audio_stream"].integer(), 0);
  EXPECT_EQ(saved["sources"][0]["audio_channels"].integer(), 2);
}

// Each refusal is checked for its exit code and its words, and then the folder is checked for what
// must not have been left in it.
TEST_F(AdProjectMode, RefusalsLeaveNoProjectAndTheSourceUntouched) {
  // Read before any run, to show afterwards that no refused save has written into the source.
  const std::vector<std::uint8_t> source_bytes = read_file_bytes(source_);
  const std::string matches =
      "{\"schema\":\"worker-ad-project-v1\",\"status\":\"FAILED\",\"error\":\"project path matches source\"}\n";
  // The source itself, a second name of it and a hard link to it.
  const fs::path link = scratch_ / "link.mkv";
  // A hard link has a path of its own but is the same file, so comparing path text cannot find it;
  // saving there could destroy the source.
  fs::create_hard_link(source_, link);
  for (const fs::path& project : {source_, scratch_ / "." / "flat-audio.mkv", link}) {
    const ProgramRun run = detect_project(source_, project);
    EXPECT_EQ(run.exit_code, 5) << project;
    // The output is this one line with no progress before it, so the clash is found before the
    // scan starts.
    EXPECT_EQ(run.out, matches) << project;
  }
  EXPECT_EQ(read_file_bytes(source_), source_bytes);
  // Removed so that the folder listing at the end holds only the fixtures' files and the two
  // folders made below.
  fs::remove(link);

  // The words kept, and the sentence naming the project file and the cause.
  const std::string failed_save =
      "{\"schema\":\"worker-ad-project-v1\",\"status\":\"FAILED\",\"chapter_markers\":2,\"minimum_seconds\":1,"
      "\"minimum_frames\":25,\"frame_rate_num\":25,\"frame_rate_den\":1,\"error\":\"project file ";
  fs::create_directory(scratch_ / "locked");
  // The folder can be entered and listed, but without write permission no file can be created in
  // it.
  fs::permissions(scratch_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directory(scratch_ / "folder.vproj");
  // A parent folder that does not exist, a folder where the file should go, and a FIFO under the
  // project's name.
  std::vector<fs::path> unwritable = {scratch_ / "missing" / "p.vproj", scratch_ / "folder.vproj", fifo_};
  if (::geteuid() != 0) unwritable.push_back(scratch_ / "locked" / "p.vproj");  // root writes anywhere
  for (const fs::path& project : unwritable) {
    const ProgramRun run = detect_project(source_, project);
    EXPECT_EQ(run.exit_code, 5) << project;
    // The scan has finished by then, so the line still gives its 2 markers and its spacing before
    // the error. The cause after the colon is left open, as it differs between these paths.
    EXPECT_EQ(result_line(run.out).rfind(failed_save + project.string() + " could not be written: ", 0), 0u)
        << run.out;
  }
  fs::permissions(scratch_ / "locked", fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(scratch_ / "locked"));
  // The folder in the project's place is neither replaced nor used to hold anything.
  EXPECT_TRUE(fs::is_empty(scratch_ / "folder.vproj"));
  // The FIFO must still be a FIFO, so the save has not put a regular file in its place.
  EXPECT_TRUE(fs::is_fifo(fifo_));

  // A scan that does not pass prints its report and saves nothing.
  const ProgramRun unreadable = detect_project(noise_, scratch_ / "noise.vproj");
  // The failure has the schema of the detection report, not that of the project line, because the
  // scan failed before there was anything to save.
  EXPECT_EQ(unreadable.exit_code, 5);
  EXPECT_EQ(unreadable.out, "{\"schema\":\"du-virudozid-v2\",\"status\":\"FAILED\",\"error\":\"input failed\",\"detail\":\"input " +
                                noise_.string() + " does not open as media: Invalid data found when processing input\"}\n");
  // A missing input is refused by the probe; option names outside the mode's set are named.
  const ProgramRun missing = detect_project(scratch_ / "missing.mkv", scratch_ / "missing.vproj");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  // This refusal is plain text on standard error with exit 2, whereas the noise file, which is a
  // regular file, gets as far as the scan.
  EXPECT_EQ(missing.err, "veltrane-worker: invalid request: source is not a regular file: " +
                             (scratch_ / "missing.mkv").string() + " does not exist\n");
  // --minimum-frames is valid for --ad-detect but not here, where the spacing is given in seconds;
  // --mystery is unknown to both.
  for (const char* name : {"--minimum-frames", "--mystery"}) {
    const ProgramRun refused = detect_project(source_, scratch_ / "refused.vproj", {"--black-level", "0.1", name, "5"});
    EXPECT_EQ(refused.exit_code, 2) << name;
    EXPECT_EQ(refused.out, "") << name;
    EXPECT_EQ(refused.err.rfind("veltrane-worker: " + std::string(name) + " is no option of --ad-detect-project; usage", 0),
              0u)
        << refused.err;
  }
  // None of the refused project names appears, neither noise.vproj, missing.vproj nor
  // refused.vproj, and no temporary file is left either.
  EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"clip.mkv", "flat-audio.mkv", "flat.mkv", "folder.vproj",
                                                          "locked", "noise.mkv", "pipe.mkv", "video.mp4"}));
}

}  // namespace
