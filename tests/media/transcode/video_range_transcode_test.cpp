// The video range transcode and its validation on tiny clips: frame
// selection checked against the source pictures, the seek and retry passes,
// backends, bit-rate bases, fades, sizes, and a destination that a failure
// never touches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <sched.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/index/index_cache_envelope.h"
#include "media/index/video_navigation.h"
#include "media/transcode/transcode_pass.h"
#include "media/transcode/video_range_transcode.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;

bool has(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

// Average PSNR of the output's pictures against source frames [first, end)
// scaled to the output's size; 0 when FFmpeg cannot tell.
double psnr_against_scaled_source(const fs::path& output, const fs::path& source, std::uint64_t first,
                                  std::uint64_t end, int width, int height) {
  // Input 0 is the output and input 1 the source. trim leaves end_frame out, matching the
  // half-open range, and setpts starts both streams at zero, because psnr pairs pictures by time.
  // Without it source frame 10 would still sit 10 frames late and be compared with the wrong
  // picture.
  const std::string graph = "[1:v]trim=start_frame=" + std::to_string(first) + ":end_frame=" + std::to_string(end) +
                            ",setpts=PTS-STARTPTS,scale=" + std::to_string(width) + ":" + std::to_string(height) +
                            ":flags=lanczos[r];[0:v]setpts=PTS-STARTPTS[o];[o][r]psnr";
  // The psnr filter logs its summary at info level when the run ends, so this call cannot use the
  // quieter error level that run_ffmpeg uses.
  const test::ProgramRun run = test::run_program({"ffmpeg", "-nostdin", "-v", "info", "-i", output.string(), "-i",
                                                  source.string(), "-lavfi", graph, "-f", "null", "-"});
  const auto at = run.err.find("average:");
  if (run.exit_code != 0 || at == std::string::npos) return 0.0;
  // "average:" is 8 characters long, and the number runs from there to the next space. With
  // "average:41.25 min:" at offset 0 the space is at 13, so 13 - 0 - 8 = 5 characters give
  // "41.25".
  const std::string value = run.err.substr(at + 8, run.err.find(' ', at) - at - 8);
  // Identical pictures have no error and are printed as "inf"; infinity then passes any lower
  // bound a test sets.
  return value == "inf" ? std::numeric_limits<double>::infinity() : std::stod(value);
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper but not the
// test that called it, so the caller goes on to its next check. The -y lets a command replace a
// file that is already there.
void run_ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const test::ProgramRun run = test::run_program(command);
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

// Names the software encoder outright, so a test's result does not depend on the hardware encoders
// a machine offers. Fields other than the codec and the encoder choice keep their defaults for the
// test to change.
transcode::VideoTransformOptions software(transcode::VideoOutputCodec codec = transcode::VideoOutputCodec::h264) {
  transcode::VideoTransformOptions options;
  options.codec = codec;
  options.hardware_encoder = transcode::VideoHardwareEncoder::software;
  return options;
}

// Checks the retry rules as a plain table, without decoding anything. The flags are seek first,
// hardware decode second. A failed seek, or a frame map that came out short or mismatched, turns
// seeking off; a failed or short hardware pass turns hardware decode off. Since a retry clears a
// flag and none sets one again, the passes must come to an end.
TEST(TranscodePassDecision, RetriesAtMostOnceWithoutEachFlag) {
  using End = transcode::TranscodePassEnd;
  const transcode::TranscodePassFlags both{true, true};
  const struct {
    const char* label;
    transcode::TranscodePassFlags flags;
    transcode::TranscodePassFacts facts;
    End end;
    transcode::TranscodePassFlags next;
  } cases[] = {
      // hardware, map, seek failed, loop failed, mismatch, complete
      {"software, complete", both, {false, false, false, false, false, true}, End::finish, both},
      {"software, short", both, {false, false, false, false, false, false}, End::failed, both},
      {"software, mismatch", both, {false, false, false, true, true, false}, End::failed, both},
      {"hardware, complete", both, {true, false, false, false, false, true}, End::finish, both},
      {"hardware, short", both, {true, true, false, false, false, false}, End::next_pass, {true, false}},
      {"hardware, failed", both, {true, false, false, true, false, false}, End::next_pass, {true, false}},
      {"map, mismatch", {true, false}, {false, true, false, true, true, false}, End::next_pass, {false, false}},
      {"map, short", both, {false, true, false, false, false, false}, End::next_pass, {false, true}},
      {"map, complete", both, {false, true, false, false, false, true}, End::finish, both},
      {"map, failed loop", both, {false, true, false, true, false, false}, End::failed, both},
      {"seek failed", both, {true, true, true, false, false, false}, End::next_pass, {false, true}},
      {"from start after both", {false, false}, {false, false, false, false, false, true}, End::finish,
       {false, false}},
  };
  for (const auto& c : cases) {
    const transcode::TranscodePassDecision decision = transcode::decide_transcode_pass(c.flags, c.facts);
    EXPECT_EQ(decision.end, c.end) << c.label;
    // The next flags are compared just for rows that ask for another pass; in the other rows that
    // column is filler and a change to it tests nothing.
    if (c.end == End::next_pass) {
      EXPECT_EQ(decision.next.allow_seek, c.next.allow_seek) << c.label;
      EXPECT_EQ(decision.next.allow_hardware_decode, c.next.allow_hardware_decode) << c.label;
    }
  }
}

// Compares the whole text, so a renamed, moved or added key fails here. Readers that search for
// runs of neighbouring keys, as the tests below do, depend on this order.
TEST(VideoTransformReport, KeysInTheirOrder) {
  transcode::VideoTransformReport report;
  report.passed = true;
  report.encoder = "libx264";
  report.backend = "software";
  report.input_frames = 10;
  report.encoded_frames = 10;
  report.encoded_packets = 11;
  report.decoded_frames = 600;
  report.selected_frames = 10;
  // This one flag yields two keys: decode_start becomes "exact-index", and frame_map becomes
  // "export-index" because nothing here says that the map came from the navigation cache.
  report.frame_map_used = true;
  report.seek_retry = false;
  report.bit_depth = 8;
  report.width = 64;
  report.height = 48;
  report.target_bitrate_kbps = 6000;
  report.explicit_bitrate = true;
  // Set on purpose although the text must not show it: with an explicit bit rate the basis is
  // written as "profile", whatever the source offered.
  report.bitrate_basis = "stream-tag";
  EXPECT_EQ(transcode::video_transform_report_text(report),
            "{\"schema\":\"video-transform-v1\",\"status\":\"PASSED\",\"encoder\":\"libx264\",\"backend\":"
            "\"software\",\"input_frames\":10,\"encoded_frames\":10,\"encoded_packets\":11,\"decoded_frames\":600,"
            "\"selected_frames\":10,\"decode_start\":\"exact-index\",\"frame_map\":\"export-index\",\"seek_retry\":"
            "false,\"decode_backend\":\"software\",\"decode_software_retry\":false,\"bit_depth\":8,\"width\":64,"
            "\"height\":48,\"target_bitrate_kbps\":6000,\"bitrate_policy\":\"explicit\",\"bitrate_basis\":"
            "\"profile\"}");
  // A failure during setup has a short form with no counters, since no pass has run. The quotes
  // inside the reason must come out escaped or the JSON would break.
  EXPECT_EQ(transcode::video_transform_setup_failure("output open failed: a \"b\""),
            "{\"schema\":\"video-transform-v1\",\"status\":\"FAILED\",\"reason\":\"output open failed: a \\\"b\\\"\"}");
}

// Encodes the two source clips once for the suite, while each test gets its own cache and output
// folders because GoogleTest builds a new fixture object per test. A test may therefore rely on an
// empty index cache at its start, but must not change the shared clips.
class VideoRangeTranscode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new ScratchFolder;
    test::ClipOptions options;
    options.width = 320;
    options.height = 240;
    options.frames = 100;
    options.gop = 25;
    options.b_frames = 2;
    test::make_test_clip(clips_->path() / "src.mp4", options);
    // The second clip keeps the key frame distance of 25 and the two B-frames set above. Its 640
    // small pictures are enough for ranges that start beyond frame 512, where the seek tests need
    // them.
    options.width = 64;
    options.height = 48;
    options.frames = 640;
    test::make_test_clip(clips_->path() / "long.mkv", options);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  // The index cache is kept under LOCALAPPDATA, so pointing it at the test's own folder keeps out
  // indexes from other tests and from the user. Hardware decoding is turned off so that the
  // reports name the same backend on any machine.
  void SetUp() override {
    ::setenv("LOCALAPPDATA", cache_.path().c_str(), 1);
    ::setenv("VELTRANE_DISABLE_HARDWARE_DECODE", "1", 1);
  }
  // Environment variables belong to the process, so leaving them set would carry over into tests
  // that do not use this fixture.
  void TearDown() override {
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE");
  }
  static fs::path clip(const std::string& name) { return clips_->path() / name; }

  ScratchFolder cache_;
  ScratchFolder out_;
  static ScratchFolder* clips_;
};

ScratchFolder* VideoRangeTranscode::clips_ = nullptr;

// Runs one scaled and one unscaled range through transcode and validation, then checks report,
// progress and pictures. The report alone could count 50 frames and still have taken the wrong
// ones, which is why the pictures are compared too.
TEST_F(VideoRangeTranscode, RangeArrivesAsTheSourcePicturesInTheAskedCodec) {
  const struct {
    transcode::VideoOutputCodec codec;
    int width;
    int height;
    const char* encoder;
    const char* codec_name;
  } cases[] = {
      {transcode::VideoOutputCodec::hevc, 160, 120, "libx265", "hevc"},
      {transcode::VideoOutputCodec::h264, 0, 0, "libx264", "h264"},
  };
  for (const auto& c : cases) {
    transcode::VideoTransformOptions options = software(c.codec);
    options.width = c.width;
    options.height = c.height;
    options.bitrate_kbps = 2000;
    std::string progress;
    // The callback stays in the options, and the validator below receives the same options, so
    // both steps write into this string.
    options.progress = [&](const char* text, std::uint64_t current, std::uint64_t total) {
      progress += std::string(text) + " " + std::to_string(current) + "/" + std::to_string(total) + ";";
    };
    const fs::path output = out_ / (std::string(c.codec_name) + ".mkv");
    const std::string report = to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 10, 60, options));
    EXPECT_TRUE(has(report, "\"status\":\"PASSED\",\"encoder\":\"" + std::string(c.encoder) +
                                "\",\"backend\":\"software\",\"input_frames\":50,\"encoded_frames\":50,"))
        << report;
    // A range that begins at frame 10 is reached by decoding from the start, so no map is built
    // and the pictures are simply counted.
    EXPECT_TRUE(has(report, "\"selected_frames\":50,\"decode_start\":\"decode-from-start\",\"frame_map\":"
                            "\"sequential\",\"seek_retry\":false,\"decode_backend\":\"software\""))
        << report;
    // Frames 10 to 60 make a total of 50, known before the first picture is decoded. While
    // encoding, the first, the thirtieth and the last picture are reported, not each one.
    EXPECT_EQ(progress,
              "Preparing exact frame map 0/50;Decoding to retained scene 0/50;Encoding retained scene 1/50;"
              "Encoding retained scene 30/50;Encoding retained scene 50/50;");
    // Emptied so that the checks below see the validator's messages without those of the
    // transcode.
    progress.clear();
    const std::string validation = to_json(transcode::validate_transcoded_video(output, options));
    // The total is the duration at the guessed rate until the end.
    EXPECT_TRUE(progress.starts_with("Validating encoded video 0/") &&
                has(progress, ";Validating encoded video 1/") && has(progress, ";Validating encoded video 30/") &&
                progress.ends_with("/49;Validating encoded video 50/50;"))
        << progress;
    EXPECT_TRUE(has(validation, "\"status\":\"PASSED\"")) << validation;
    EXPECT_TRUE(has(validation, "\"decoded_frames\":50,")) << validation;
    EXPECT_EQ(test::run_ffprobe({"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                 output.string()}),
              std::string(c.codec_name) + "\n");
    // A side of 0 asks for the source's own size, so the comparison falls back to the clip's
    // 320x240.
    const int width = c.width > 0 ? c.width : 320;
    const int height = c.height > 0 ? c.height : 240;
    const double right = psnr_against_scaled_source(output, clip("src.mp4"), 10, 60, width, height);
    EXPECT_GE(right, 30.0) << c.encoder;
    // The same output is measured against a range one frame later and must score at least 3 dB
    // worse. An off-by-one in frame selection would otherwise slip through, because neighbouring
    // pictures look much alike.
    EXPECT_LT(psnr_against_scaled_source(output, clip("src.mp4"), 11, 61, width, height), right - 3.0) << c.encoder;
  }
}

TEST_F(VideoRangeTranscode, AskedAspectReachesTheStreamInEveryCodec) {
  // These codecs' pictures carry no aspect of their own: the stream must.
  // 16:9 on 64x48 pictures is a sample aspect of 4:3.
  const struct {
    transcode::VideoOutputCodec codec;
    const char* name;
  } cases[] = {
      {transcode::VideoOutputCodec::vp9, "vp9"},
      {transcode::VideoOutputCodec::av1, "av1"},
      {transcode::VideoOutputCodec::ffv1, "ffv1"},
      {transcode::VideoOutputCodec::prores, "prores"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcode::VideoTransformOptions options = software(c.codec);
    // The sample aspect is the display aspect divided by the picture's sides: 16/9 over 64/48 is
    // 16/9 times 3/4, which gives the 4:3 that ffprobe must report below.
    options.aspect = "16:9";
    const fs::path output = out_ / (std::string(c.name) + ".mkv");
    const std::string report = to_json(transcode::transcode_mkv_video_range(clip("long.mkv"), output, 0, 3, options));
    ASSERT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
    EXPECT_EQ(test::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,sample_aspect_ratio,display_aspect_ratio", "-of", "csv=p=0",
                                 output.string()}),
              std::string(c.name) + ",4:3,16:9\n");
  }
}

// Goes through three ways of finding a range's first picture: counting from the start, an export
// index built on the spot, and a cached navigation index. The order matters, since the second step
// needs the cache to be still empty.
TEST_F(VideoRangeTranscode, LateRangesSeekThroughTheFrameMap) {
  const fs::path source = clip("long.mkv");
  const transcode::VideoTransformOptions options = software();
  const fs::path output = out_ / "late.mkv";

  // A start at frame 512 is still decoded from the beginning: 522 pictures are decoded to keep the
  // last 10. The next request starts at 520 and seeks, so the changeover lies between the two.
  std::string report = to_json(transcode::transcode_mkv_video_range(source, output, 512, 522, options));
  EXPECT_TRUE(has(report, "\"decoded_frames\":522,\"selected_frames\":10,\"decode_start\":\"decode-from-start\","
                          "\"frame_map\":\"sequential\""))
      << report;
  // No navigation cache yet: the export index is built and answers.
  report = to_json(transcode::transcode_mkv_video_range(source, output, 520, 530, options));
  EXPECT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
  EXPECT_TRUE(has(report, "\"decode_start\":\"exact-index\",\"frame_map\":\"export-index\",\"seek_retry\":false"))
      << report;
  // The report tells that a seek took place, not that it landed well. Comparing the pictures shows
  // that the map's entry for frame 520 really is the source's frame 520.
  EXPECT_GE(psnr_against_scaled_source(output, source, 520, 530, 64, 48), 30.0);

  // Building the navigation index leaves it in this test's cache folder; the same request as
  // before must now take its map from there.
  ASSERT_TRUE(has(index::load_or_build_video_navigation(source, false, 0, {}), "\"frame_pts\""));
  report = to_json(transcode::transcode_mkv_video_range(source, output, 520, 530, options));
  EXPECT_TRUE(has(report, "\"decode_start\":\"exact-index\",\"frame_map\":\"navigation-cache\"")) << report;
  EXPECT_GE(psnr_against_scaled_source(output, source, 520, 530, 64, 48), 30.0);
}

// Plants a cached map that is well formed but wrong, and expects the transcode to notice, drop it
// and still deliver the right pictures.
TEST_F(VideoRangeTranscode, AMapThatDisagreesWithTheSourceIsDroppedForADecodeFromTheStart) {
  const fs::path source = clip("long.mkv");
  ASSERT_TRUE(has(index::load_or_build_video_navigation(source, false, 0, {}), "\"frame_pts\""));
  // Every cached timestamp one frame (40 ms) late: the range's last picture
  // is then never found.
  fs::path cache;
  // The cache folder is new for this test and the call above filled it, so the file with
  // "-navigation-" in its name is the one to tamper with.
  for (const auto& entry : fs::directory_iterator(cache_.path() / "Veltranium" / "indexes"))
    if (has(entry.path().filename().string(), "-navigation-")) cache = entry.path();
  ASSERT_FALSE(cache.empty());
  const std::string envelope = test::read_file(cache);
  // Cuts the payload out of its envelope: it begins after the 8 characters of "index": and ends
  // before the last payload_hash key. Searching for that key from the back keeps the same words
  // inside the payload from ending it early.
  const std::size_t start = envelope.find("\"index\":") + 8;
  const std::string payload = envelope.substr(start, envelope.rfind(",\"payload_hash\"") - start);
  const std::size_t list = payload.find("\"frame_pts\":[") + 13;
  const std::size_t list_end = payload.find(']', list);
  std::string shifted = payload.substr(0, list);
  std::size_t at = list;
  while (at < list_end) {
    // The last number has no comma before the closing bracket, so the search finds one beyond the
    // list or none at all; min then stops it at the bracket. The list 0,40,80 becomes 40,80,120,
    // and after the last number the position passes list_end and ends the loop.
    const std::size_t comma = std::min(payload.find(',', at), list_end);
    shifted += std::to_string(std::stoll(payload.substr(at, comma - at)) + 40) + (comma < list_end ? "," : "");
    at = comma + 1;
  }
  shifted += payload.substr(list_end);
  // The envelope carries a hash of its payload, so it is made anew for the changed list. Pasting
  // the new numbers into the old envelope would leave a hash that no longer fits.
  out_.write("shifted", index::make_index_cache_envelope(source, "video-navigation-cache-v1", shifted));
  fs::copy_file(out_ / "shifted", cache, fs::copy_options::overwrite_existing);

  const fs::path output = out_ / "shifted.mkv";
  // The range ends at the clip's last frame, so the shifted map asks for a picture 40 ms after
  // anything the source has. A range further forward would find its neighbour's timestamp instead.
  const std::string report = to_json(transcode::transcode_mkv_video_range(source, output, 630, 640, software()));
  EXPECT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
  // The report describes the pass that finished, hence the sequential map; seek_retry is the trace
  // left by the pass that was given up.
  EXPECT_TRUE(has(report, "\"decode_start\":\"decode-from-start\",\"frame_map\":\"sequential\",\"seek_retry\":true"))
      << report;
  EXPECT_GE(psnr_against_scaled_source(output, source, 630, 640, 64, 48), 30.0);
}

// Needs no graphics hardware: the simulated device opens, delivers three transfers and then fails.
// This leads to the retry without hardware decode that the decision table lists.
TEST_F(VideoRangeTranscode, FailingHardwareTransfersAreRedoneInSoftware) {
  ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE");
  ffmpeg::HardwareDecodeSimulation simulation;
  simulation.device_opens = true;
  simulation.transfers_before_failure = 3;
  ffmpeg::ScopedHardwareDecodeSimulation installed(simulation);
  transcode::VideoTransformOptions options = software();
  options.hardware_encoder = transcode::VideoHardwareEncoder::automatic;
  const fs::path output = out_ / "retry.mkv";
  const std::string report = to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 10, 30, options));
  EXPECT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
  // The backend named is that of the finishing pass, so "software" alone would look like an
  // ordinary run; the retry key tells the two apart.
  EXPECT_TRUE(has(report, "\"decode_backend\":\"software\",\"decode_software_retry\":true")) << report;
  EXPECT_GE(psnr_against_scaled_source(output, clip("src.mp4"), 10, 30, 320, 240), 30.0);
}

// The encoder expectations hold on a machine where no hardware encoder opens. The automatic choice
// then falls back to libx264, while an encoder asked for by name must fail and say why.
TEST_F(VideoRangeTranscode, BackendsAndBitRateBases) {
  const fs::path output = out_ / "rate.mkv";
  transcode::VideoTransformOptions automatic;
  automatic.codec = transcode::VideoOutputCodec::h264;
  std::string report = to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 0, 5, automatic));
  EXPECT_TRUE(has(report, "\"encoder\":\"libx264\",\"backend\":\"software\"")) << report;
  // The MP4 clip states a bit rate for its video stream, and with no rate asked for the target is
  // based on that.
  EXPECT_TRUE(has(report, "\"bitrate_policy\":\"source-aware\",\"bitrate_basis\":\"stream-metadata\"")) << report;

  transcode::VideoTransformOptions nvenc = automatic;
  nvenc.hardware_encoder = transcode::VideoHardwareEncoder::nvenc;
  EXPECT_EQ(to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 0, 5, nvenc)),
            "{\"schema\":\"video-transform-v1\",\"status\":\"FAILED\",\"reason\":\"encoder open failed: "
            "Operation not permitted\",\"detail\":\"the nvenc hardware encoder (h264_nvenc) is not available on this "
            "machine: its device or encoder did not open (Operation not permitted); --video-hardware software "
            "encodes without it, auto with the first encoder that opens\"}");

  transcode::VideoTransformOptions explicit_rate = software();
  explicit_rate.bitrate_kbps = 6000;
  report = to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 0, 5, explicit_rate));
  EXPECT_TRUE(has(report, "\"target_bitrate_kbps\":6000,\"bitrate_policy\":\"explicit\",\"bitrate_basis\":"
                          "\"profile\"}"))
      << report;

  // Matroska states no stream bit rate; a "BPS" tag is taken when it is one.
  const fs::path plain = out_ / "plain.mkv";
  // Copying the stream changes the container but not the coded pictures, so a different basis can
  // come just from what the container says about the rate.
  run_ffmpeg({"-i", clip("src.mp4").string(), "-c", "copy", plain.string()});
  report = to_json(transcode::transcode_mkv_video_range(plain, output, 0, 5, software()));
  EXPECT_TRUE(has(report, "\"bitrate_basis\":\"pixel-rate-estimate\"}")) << report;
  const fs::path tagged = out_ / "tagged.mkv";
  run_ffmpeg({"-i", clip("src.mp4").string(), "-c", "copy", "-metadata:s:v:0", "BPS=300000", tagged.string()});
  report = to_json(transcode::transcode_mkv_video_range(tagged, output, 0, 5, software()));
  EXPECT_TRUE(has(report, "\"bitrate_basis\":\"stream-tag\"}")) << report;
}

TEST_F(VideoRangeTranscode, FadesAndBobDeinterlacing) {
  const fs::path output = out_ / "fade.mkv";
  transcode::VideoTransformOptions fades = software();
  // At 25 pictures a second the 100 frames last 4 s: the fade in covers the first 25 frames and
  // the fade out the last 50. Frame 40 lies between them and must keep its brightness.
  fades.fade_in_seconds = 1.0;
  fades.fade_out_seconds = 2.0;
  std::string report = to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 0, 100, fades));
  ASSERT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
  const std::vector<double> faded = test::probe_luma_averages(output);
  const std::vector<double> plain = test::probe_luma_averages(clip("src.mp4"));
  ASSERT_EQ(faded.size(), 100u);
  EXPECT_LT(faded.front(), 20.0);
  EXPECT_NEAR(faded[40], plain[40], 3.0);
  EXPECT_LT(faded.back(), plain.back() * 0.2);

  // Frame 40 was bright in the run above, so a dark picture here shows that fades are placed by
  // the range and not by the source. The range lasts 0.04 s, far less than either fade, and must
  // still give one picture.
  report = to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 40, 41, fades));
  ASSERT_TRUE(has(report, "\"selected_frames\":1,\"")) << report;
  ASSERT_EQ(test::probe_luma_averages(output).size(), 1u);
  EXPECT_LT(test::probe_luma_averages(output).front(), 20.0);

  // Bob makes a picture from each field, so 20 source frames become 40 pictures and the rate goes
  // from 25 to 50. The duration stays the same.
  transcode::VideoTransformOptions bob = software();
  bob.deinterlace = "Bob";
  report = to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 10, 30, bob));
  ASSERT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
  EXPECT_EQ(test::probe_decoded_frame_count(output), 40);
  EXPECT_EQ(test::run_ffprobe({"-v", "error", "-show_entries", "stream=avg_frame_rate", "-of", "csv=p=0",
                               output.string()}),
            "50/1\n");
  const std::vector<std::int64_t> pts = test::probe_sorted_video_values(output, "packet=pts");
  // The values arrive sorted, so the strict comparison is a test for duplicates: two fields of one
  // frame given the same timestamp would show up as equal neighbours.
  for (std::size_t i = 1; i < pts.size(); ++i) EXPECT_LT(pts[i - 1], pts[i]);
}

TEST_F(VideoRangeTranscode, PicturesWithoutTimestampsArePlacedAtTheStreamsRate) {
  // A raw H.264 stream gives its pictures no timestamps at all, in a time
  // base of 1/1200000.
  const fs::path source = out_ / "raw.h264";
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "30", "-c:v", "libx264", "-bf", "2",
              source.string()});
  transcode::VideoTransformOptions options = software();
  options.fade_out_seconds = 0.4;
  const fs::path output = out_ / "raw.mkv";
  const std::string report = to_json(transcode::transcode_mkv_video_range(source, output, 5, 25, options));
  ASSERT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
  const std::vector<double> times = test::probe_packet_times(output, 0);
  ASSERT_EQ(times.size(), 20u);
  // Frame 5 of the source lands at time 0 and the twentieth picture at 19 x 0.04 = 0.76 s. The
  // tolerance leaves room for Matroska's millisecond ticks but is far below one frame.
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 0.04 * static_cast<double>(i), 0.0015) << i;
  // The fade covers the last 0.4 s: ten pictures.
  const std::vector<double> luma = test::probe_luma_averages(output);
  ASSERT_EQ(luma.size(), 20u);
  // Picture 9 is the last before the fade, which starts at 0.4 s with picture 10. Picture 15, at
  // 0.6 s, is halfway through it, and picture 19 is one step from its end.
  EXPECT_NEAR(luma[9], luma[0], 3.0);
  EXPECT_LT(luma[15], luma[0] * 0.7);
  EXPECT_LT(luma[19], luma[0] * 0.2);
}

// A missing side follows the source's 4:3 shape and sides come out even. Width 160 gives 240 x 160
// / 320 = 120; height 100 gives 133.33, which becomes 134; the odd pair 161x99 is lowered to
// 160x98.
TEST_F(VideoRangeTranscode, RequestedSidesReachEncoderAndPicturesAlike) {
  const struct {
    int width;
    int height;
    const char* size;
  } cases[] = {{160, 0, "160,120"}, {0, 100, "134,100"}, {161, 99, "160,98"}};
  const fs::path output = out_ / "size.mkv";
  for (const auto& c : cases) {
    transcode::VideoTransformOptions options = software();
    options.width = c.width;
    options.height = c.height;
    const std::string report = to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 0, 10, options));
    EXPECT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
    // The validator is given the sides as asked, not as written, so it has to apply the same
    // rounding as the transcode or 161x99 would be called a mismatch.
    EXPECT_TRUE(has(to_json(transcode::validate_transcoded_video(output, options)), "\"status\":\"PASSED\"")) << c.size;
    EXPECT_EQ(test::run_ffprobe({"-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                 output.string()}),
              std::string(c.size) + "\n");
  }
}

TEST_F(VideoRangeTranscode, PicturesChangingSizeMidStreamFailThePass) {
  // Two raw H.264 streams joined byte for byte: the decoder follows the new
  // sequence parameters, so the second half's pictures are smaller.
  for (const char* size : {"64x48", "32x32"})
    run_ffmpeg({"-f", "lavfi", "-i", std::string("testsrc=rate=25:size=") + size, "-frames:v", "20", "-c:v",
                "libx264", "-bf", "2", (out_ / (std::string(size) + ".h264")).string()});
  const fs::path joined =
      out_.write("joined.h264", test::read_file(out_ / "64x48.h264") + test::read_file(out_ / "32x32.h264"));
  // The destination exists beforehand with known text. Twenty pictures are encoded before the pass
  // fails, so this also shows that encoding does not write straight into the destination.
  const fs::path output = out_.write("kept.mkv", "keep me");
  const std::string report = to_json(transcode::transcode_mkv_video_range(joined, output, 0, 40, software()));
  EXPECT_TRUE(has(report, "\"status\":\"FAILED\",\"encoder\":\"libx264\"")) << report;
  // The first smaller picture never reaches the encoder.
  EXPECT_TRUE(has(report, "\"input_frames\":40,\"encoded_frames\":20,")) << report;
  EXPECT_EQ(test::read_file(output), "keep me");
}

TEST_F(VideoRangeTranscode, FailuresLeaveTheDestinationAlone) {
  const fs::path output = out_.write("dest.mkv", "old content");
  // Checks the folder's listing besides the content, so a temporary file left behind by a failure
  // is caught. Steps that put other files in the folder have to remove them before calling this.
  const auto unchanged = [&](const std::string& label) {
    EXPECT_EQ(test::read_file(output), "old content") << label;
    EXPECT_EQ(out_.entries(), std::vector<std::string>{"dest.mkv"}) << label;
  };
  // Past the source's last frame: refused before any picture is encoded.
  std::string report = to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 90, 120, software()));
  EXPECT_EQ(report, "{\"schema\":\"video-transform-v1\",\"status\":\"FAILED\",\"reason\":\"the frame range from 90 "
                    "to 120 ends past the source's 100 frames: the end frame must be at most 100\"}");
  unchanged("past the end");

  EXPECT_EQ(to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 5, 5, software())),
            "{\"schema\":\"video-transform-v1\",\"status\":\"FAILED\",\"reason\":\"empty frame range\"}");
  unchanged("empty");

  // FFV1 has no nvenc encoder, so the lookup itself fails. This differs from H.264 with nvenc
  // above, where the encoder is known but does not open.
  transcode::VideoTransformOptions ffv1 = software(transcode::VideoOutputCodec::ffv1);
  ffv1.hardware_encoder = transcode::VideoHardwareEncoder::nvenc;
  EXPECT_TRUE(has(to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), output, 0, 5, ffv1)),
                  "\"reason\":\"encoder open failed: Encoder not found\""));
  unchanged("no encoder");

  report = to_json(transcode::transcode_mkv_video_range((out_ / "missing.mp4").string(), output, 0, 5, software()));
  EXPECT_TRUE(has(report, "\"phase\":\"navigation-frame-map\"")) << report;
  unchanged("missing source");

  // The source named again (other letter case, a hard link) is never written over.
  const fs::path source = out_.write("src.mkv", test::read_file(clip("src.mp4")));
  // A hard link is a second name for the same file, which comparing path text cannot reveal.
  // SRC.MKV is never created here, yet it is refused because it differs from the source's name in
  // letter case alone.
  fs::create_hard_link(source, out_ / "link.mkv");
  for (const fs::path& same : {out_ / "SRC.MKV", out_ / "link.mkv"}) {
    EXPECT_EQ(to_json(transcode::transcode_mkv_video_range(source, same, 0, 5, software())),
              "{\"schema\":\"video-transform-v1\",\"status\":\"FAILED\",\"reason\":\"input and output paths are "
              "identical\"}");
    // Comparing with the untouched clip shows that the refusal came before anything was written to
    // the source.
    EXPECT_EQ(test::read_file(source), test::read_file(clip("src.mp4")));
  }
  fs::remove(source);
  fs::remove(out_ / "link.mkv");

  EXPECT_TRUE(has(
      to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), out_ / "no-folder" / "x.mkv", 0, 5, software())),
      "\"reason\":\"output open failed: No such file or directory\""));
  // An existing folder cannot be replaced by a file and is reported as an invalid argument, in
  // contrast to the missing parent folder just above.
  fs::create_directory(out_ / "folder");
  EXPECT_TRUE(has(to_json(transcode::transcode_mkv_video_range(clip("src.mp4"), out_ / "folder", 0, 5, software())),
                  "\"reason\":\"output open failed: Invalid argument\""));
  fs::remove(out_ / "folder");
  unchanged("outputs that cannot be written");
}

// The encoder keeps the pictures as stored, so a source shown rotated stays so:
// the working transcode an export muxes on carries the display matrix in its
// stream tag, while the user's own Matroska file, which players would show
// upright, is refused before any work and leaves the destination alone.
TEST_F(VideoRangeTranscode, RotatedPicturesAreCarriedOrRefused) {
  const fs::path rotated = out_ / "rotated.mp4";
  // The stream is copied, so the coded pictures stay 320x240 as they were and the rotation exists
  // just as information in the container.
  run_ffmpeg({"-i", clip("src.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated.string()});
  const fs::path working = out_ / "working.mkv";
  const transcode::VideoTransformResult carried =
      transcode::transcode_mkv_video_range(rotated.string(), working.string(), 10, 30, software());
  ASSERT_TRUE(carried.passed()) << to_json(carried);
  // The tag holds the matrix's nine numbers row by row. In the fixed-point form of display
  // matrices 65536 stands for 1 and, in the last column, 1073741824 does; the -1 and 1 off the
  // diagonal make the quarter turn.
  EXPECT_TRUE(has(test::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream_tags=VELTRANE_DISPLAY_MATRIX", "-of", "csv=p=0", working.string()}),
                  "0 -65536 0 65536 0 0 0 0 1073741824"));

  const fs::path output = out_.write("keep.mkv", "the user's file");
  ffmpeg::MuxedOutput muxed;
  // Of the two entry points used here, this one, which hands its result over in a MuxedOutput,
  // refuses the rotated source; the one above accepts it and records the matrix.
  const transcode::VideoTransformResult refused =
      transcode::transcode_mkv_video_range_to_work(rotated.string(), output.string(), muxed, 10, 30, software());
  EXPECT_EQ(to_json(refused),
            "{\"schema\":\"video-transform-v1\",\"status\":\"FAILED\",\"reason\":\"video stream 0 is shown rotated "
            "by 90 degrees (its display matrix), which a matroska file written here cannot record; --export-edits "
            "--mode full into an .mp4 or .mov output keeps the rotation\"}");
  // Discarded before the checks, so that the content and the folder listing are read after the
  // output object has let go of whatever it held.
  muxed.discard();
  EXPECT_EQ(test::read_file(output), "the user's file");
  EXPECT_EQ(out_.entries(), (std::vector<std::string>{"keep.mkv", "rotated.mp4", "working.mkv"}));
}

// Calls the validator on files made for the purpose, without a transcode before it, so each check
// meets a file the transcode would not normally produce.
TEST(TranscodeValidation, EdgeCases) {
  ScratchFolder folder;
  EXPECT_EQ(to_json(transcode::validate_transcoded_video((folder / "missing.mkv").string(), {})),
            "{\"schema\":\"video-transform-validation-v1\",\"status\":\"FAILED\",\"reason\":\"open failed\"}");

  test::ClipOptions options;
  options.width = 1278;
  options.height = 64;
  options.frames = 3;
  test::make_test_clip(folder / "wide.mkv", options);
  transcode::VideoTransformOptions asked;
  asked.codec = transcode::VideoOutputCodec::h264;
  // The odd width is lowered to the 1278 the clip has, so the dimensions count as matching. No
  // height is asked for.
  asked.width = 1279;
  const std::string wide = to_json(transcode::validate_transcoded_video((folder / "wide.mkv").string(), asked));
  EXPECT_TRUE(has(wide, "\"status\":\"PASSED\",\"codec_match\":true,\"dimensions_match\":true")) << wide;
  // The decoder spreads over the cores this process may use, at most 8.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(sched_getaffinity(0, sizeof(usable), &usable), 0);
  // The affinity mask counts the cores this process is allowed, which may be fewer than the
  // machine has: 3 usable cores give 3 threads, 16 give 8.
  EXPECT_TRUE(has(wide, "\"decoder_threads\":" + std::to_string(std::clamp(CPU_COUNT(&usable), 1, 8))))
      << wide;
  // The width asked for stays as it was, so the size still matches while codec and bit depth do
  // not. "FAILED VALIDATION" means the file was read and found wanting; plain "FAILED" above means
  // it could not be opened.
  asked.codec = transcode::VideoOutputCodec::hevc;
  asked.bit_depth = 10;
  EXPECT_TRUE(has(to_json(transcode::validate_transcoded_video((folder / "wide.mkv").string(), asked)),
                  "\"status\":\"FAILED VALIDATION\",\"codec_match\":false,\"dimensions_match\":true,"
                  "\"bit_depth_match\":false"));

  // A video stream without packets (FFmpeg's Matroska muxer cannot write one).
  {
    AVFormatContext* context = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&context, nullptr, "avi", (folder / "empty.avi").c_str()), 0);
    AVStream* stream = avformat_new_stream(context, nullptr);
    // No encoder is opened, so the fields the muxer needs for its header are filled in by hand.
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_MPEG2VIDEO;
    stream->codecpar->width = 64;
    stream->codecpar->height = 64;
    stream->codecpar->format = AV_PIX_FMT_YUV420P;
    ASSERT_GE(avio_open(&context->pb, (folder / "empty.avi").c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(context, nullptr), 0);
    // The trailer is written while the file is still open. The file is closed before the context
    // is freed, because freeing the context does not close it.
    av_write_trailer(context);
    avio_closep(&context->pb);
    avformat_free_context(context);
  }
  const std::string empty = to_json(transcode::validate_transcoded_video((folder / "empty.avi").string(), {}));
  EXPECT_TRUE(has(empty, "\"status\":\"FAILED VALIDATION\"")) << empty;
  EXPECT_TRUE(has(empty, "\"first_packet_keyframe\":false,\"packets\":0,")) << empty;

  // Two transport streams joined byte for byte: the second's decode
  // timestamps start again below the first's end.
  options.width = 64;
  options.frames = 10;
  test::make_test_clip(folder / "a.ts", options);
  // The same file twice gives one backward step, at the join, so exactly one violation is
  // expected. The closing brace in the searched text keeps 1 from matching a longer number.
  const fs::path joined = folder.write("joined.ts", test::read_file(folder / "a.ts") + test::read_file(folder / "a.ts"));
  const std::string back = to_json(transcode::validate_transcoded_video(joined.string(), {}));
  EXPECT_TRUE(has(back, "\"status\":\"FAILED VALIDATION\"")) << back;
  EXPECT_TRUE(has(back, "\"timing_violations\":1}")) << back;

  // Equal decode timestamps are no violation: 2000 pictures a second in
  // Matroska's millisecond ticks give pairs of equal times.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=2000", "-frames:v", "6", "-c:v", "libx264", "-bf", "0",
              (folder / "equal.mkv").string()});
  const std::vector<std::int64_t> dts = test::probe_sorted_video_values(folder / "equal.mkv", "packet=dts");
  ASSERT_EQ(dts.size(), 6u);
  // Pictures half a millisecond apart round to 0, 1, 1, 2, 2, 3, so entries 1 and 2 are equal.
  // Checking this first makes sure that the zero violations below were reached with equal times
  // present.
  EXPECT_EQ(dts[1], dts[2]);
  const std::string equal = to_json(transcode::validate_transcoded_video((folder / "equal.mkv").string(), {}));
  EXPECT_TRUE(has(equal, "\"timing_violations\":0}")) << equal;
}

}  // namespace
}  // namespace veltrane::media
