// Loudness scans of audio made by FFmpeg's lavfi sources, checked against
// known levels and against FFmpeg's own ebur128 meter.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "media/analysis/audio_loudness.h"
#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::media::analysis::audio_loudness_report;
using veltrane::media::analysis::AudioLoudnessOptions;

// What one scan produced: the report as JSON text, and the progress fractions in the order the
// callback received them.
struct Scanned {
  std::string report;
  std::vector<double> progress;
};

// With default arguments this scans the whole file with an empty cancel callback. The report stays
// as text so that tests can compare it byte for byte, and those that need single fields parse it
// themselves.
Scanned scan(const fs::path& path, const AudioLoudnessOptions& options = {},
             const veltrane::media::analysis::LoudnessCancel& cancel = {}) {
  Scanned scanned;
  scanned.report = to_json(audio_loudness_report(
      path.string(), options, [&](double fraction) { scanned.progress.push_back(fraction); }, cancel));
  return scanned;
}

// Builds the complete report, so comparing with it also proves that no detail or other field was
// added.
std::string failed(const std::string& reason) {
  return "{\"schema\":\"audio-loudness-v1\",\"status\":\"FAILED\",\"reason\":\"" + reason + "\"}";
}

// An input that did not open: the words callers match and, beside them, the file and why.
std::string unread(const std::string& path, const std::string& why) {
  return "{\"schema\":\"audio-loudness-v1\",\"status\":\"FAILED\",\"reason\":\"Cannot read audio input\","
         "\"detail\":\"input " + path + " " + why + "\"}";
}

// The smallest 64-bit value is also FFmpeg's AV_NOPTS_VALUE, the mark for a missing timestamp,
// which is why a case below offers it as a timeline origin.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr const char* kCancelled = "{\"schema\":\"audio-loudness-v1\",\"status\":\"CANCELLED\",\"reason\":\"Scan cancelled\"}";

// A successful scan's progress: 0 first, 1 last, the rest within 0..0.99.
void expect_passed_progress(const std::vector<double>& progress) {
  // The assertion leaves this helper before front() and back() could touch an empty vector. It
  // ends only the helper, so the calling test carries on with its other checks.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_EQ(progress.back(), 1.0);
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    EXPECT_GE(progress[i], 0.0);
    EXPECT_LE(progress[i], 0.99);
  }
}

// std::stod throws on text that does not start with a number, so such a field fails the test
// instead of passing as zero.
double number(const JsonValue& value) { return std::stod(value.text); }

std::vector<std::uint8_t> bytes_of(const fs::path& path) { return read_file_bytes(path); }

// The first TS packet of `pid` at or after packet `from` that does (or does
// not) start a PES packet.
std::size_t ts_packet_of(const std::vector<std::uint8_t>& ts, int pid, bool payload_start, std::size_t from) {
  // The search steps from packet to packet and relies on the data starting at a packet boundary. A
  // trailing piece shorter than 188 bytes is ignored. The result is a packet index, so callers
  // multiply it by 188 to get a byte offset.
  for (std::size_t at = from * 188; at + 188 <= ts.size(); at += 188) {
    // The PID is 13 bits: the low five of byte 1, then byte 2. Bytes 0x41 0x00 give 0x100, and the
    // 0x40 bit in the first of them marks the start of a PES packet.
    const int packet_pid = ((ts[at + 1] & 0x1f) << 8) | ts[at + 2];
    if (packet_pid == pid && ((ts[at + 1] & 0x40) != 0) == payload_start) return at / 188;
  }
  throw std::runtime_error("no such TS packet");
}

class AudioLoudness : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the three clips are encoded
  // a single time. Tests share them and must not change them; the damage test edits a copy of the
  // bytes and writes it to its own folder. The folder has to exist before tone_wav() and its
  // siblings run, because they dereference the pointer.
  static void SetUpTestSuite() {
    veltrane::media::ffmpeg::configure_ffmpeg_logging();  // the meter's summary stays off the test log
    folder_ = new ScratchFolder();
    // An amplitude of 0.1 is 20*log10(0.1) = -20 dBFS. 997 shares no factor with 48000, so the
    // samples of one second fall on 48000 different phases and some land almost exactly on a
    // crest. That keeps the sample peak within the 0.05 dB the first test allows.
    const std::string tone = "0.1*sin(2*PI*997*t)";
    make_lavfi_audio(tone_wav(), "aevalsrc=" + tone + "|" + tone + ":s=48000:d=10", {"-c:a", "pcm_s16le"});
    make_lavfi_audio(silence_wav(), "aevalsrc=0|0:s=48000:d=10", {"-c:a", "pcm_s16le"});
    // Audio in TS: a stereo AAC tone whose level steps up halfway.
    make_lavfi_audio(aac_ts(), "aevalsrc=(0.05+0.2*gt(t\\,2))*sin(2*PI*440*t)|0.1*sin(2*PI*660*t):s=48000:d=4",
                     {"-c:a", "aac", "-b:a", "128k", "-f", "mpegts"});
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static fs::path tone_wav() { return *folder_ / "tone.wav"; }
  static fs::path silence_wav() { return *folder_ / "silence.wav"; }
  static fs::path aac_ts() { return *folder_ / "aac.ts"; }

  // This folder lives for the whole suite, while scratch_ is new for each test because GoogleTest
  // constructs a fresh fixture object every time.
  static ScratchFolder* folder_;
  const ScratchFolder scratch_;
};

ScratchFolder* AudioLoudness::folder_ = nullptr;

TEST_F(AudioLoudness, ToneOfKnownLevelInPlainWav) {
  const Scanned whole = scan(tone_wav());
  expect_passed_progress(whole.progress);
  const JsonValue report = parse_json_or_throw(whole.report);
  // Comparing vectors checks the order of the fields as well as their names, so adding, removing
  // or moving a field in the report needs a change here.
  EXPECT_EQ(report.keys(), (std::vector<std::string>{"schema", "status", "method", "scope", "stream", "sample_rate",
                                                      "channels", "timeline_origin_us", "sample_frames",
                                                      "measured_seconds", "dual_mono", "integrated_lufs",
                                                      "loudness_range_lu", "sample_peak_dbfs", "true_peak_dbtp",
                                                      "reason"}));
  EXPECT_EQ(report["status"].text, "PASSED") << whole.report;
  EXPECT_EQ(report["method"].text, "ITU-R BS.1770 / EBU R128");
  EXPECT_EQ(report["scope"].text, "source_audio");
  EXPECT_EQ(report["stream"].integer(), 0);
  EXPECT_EQ(report["sample_rate"].integer(), 48000);
  EXPECT_EQ(report["channels"].integer(), 2);
  EXPECT_EQ(report["timeline_origin_us"].integer(), 0);
  // Ten seconds at 48000 Hz, counted per channel: 480000 frames for the stereo file, not 960000
  // samples.
  EXPECT_EQ(report["sample_frames"].integer(), 480000);
  // Searching the raw text pins how the number is written, as 10 and not 10.0, which parsing would
  // hide.
  EXPECT_NE(whole.report.find("\"measured_seconds\":10,\"dual_mono\":false,"), std::string::npos);
  EXPECT_NEAR(number(report["integrated_lufs"]), ffmpeg_loudness_summary(tone_wav()).integrated, 0.1);
  EXPECT_NEAR(number(report["sample_peak_dbfs"]), -20.0, 0.05);
  EXPECT_NEAR(number(report["true_peak_dbtp"]), -20.0, 0.05);
  EXPECT_NE(whole.report.find(",\"reason\":\"\"}"), std::string::npos);

  // 300 ms kept: exactly 14400 frames, too short for an integrated value.
  AudioLoudnessOptions kept;
  kept.kept_intervals = {{0, 300000}};
  const Scanned part = scan(tone_wav(), kept);
  expect_passed_progress(part.progress);
  const JsonValue short_report = parse_json_or_throw(part.report);
  EXPECT_EQ(short_report["scope"].text, "kept_audio");
  EXPECT_EQ(short_report["sample_frames"].integer(), 14400);
  EXPECT_NE(part.report.find("\"integrated_lufs\":null,\"loudness_range_lu\":null,"), std::string::npos);
  EXPECT_EQ(short_report["reason"].text, "Too short for a 400 ms integrated loudness block");

  // Kept audio as one gapless signal: two touching intervals measure as one.
  kept.kept_intervals = {{1000000, 2500000}, {2500000, 4000000}};
  const JsonValue touching = parse_json_or_throw(scan(tone_wav(), kept).report);
  kept.kept_intervals = {{1000000, 4000000}};
  const JsonValue single = parse_json_or_throw(scan(tone_wav(), kept).report);
  // Three seconds at 48000 Hz are 144000 frames. The loudness and true peak that follow are
  // compared exactly, because the same samples in the same order must give the same result.
  // Restarting the meter or its filters where the intervals touch could change them.
  EXPECT_EQ(touching["sample_frames"].integer(), 144000);
  EXPECT_EQ(number(touching["integrated_lufs"]), number(single["integrated_lufs"]));
  EXPECT_EQ(number(touching["true_peak_dbtp"]), number(single["true_peak_dbtp"]));
}

TEST_F(AudioLoudness, SilencePublishesNoLevels) {
  const Scanned silence = scan(silence_wav());
  expect_passed_progress(silence.progress);
  // The match runs to the closing brace, so it also shows that the reason is the last field and
  // that silence gives null levels, not minus infinity.
  EXPECT_NE(silence.report.find("\"integrated_lufs\":null,\"loudness_range_lu\":null,\"sample_peak_dbfs\":null,"
                                "\"true_peak_dbtp\":null,\"reason\":\"Silence or audio below the -70 LUFS absolute "
                                "gate\"}"),
            std::string::npos)
      << silence.report;
}

TEST_F(AudioLoudness, DualMonoCountsAMonoChannelTwice) {
  const fs::path mono = scratch_ / "mono.wav";
  make_lavfi_audio(mono, "aevalsrc=0.1*sin(2*PI*997*t):s=48000:d=2", {"-c:a", "pcm_s16le"});
  AudioLoudnessOptions dual;
  dual.dual_mono = true;
  const JsonValue single = parse_json_or_throw(scan(mono).report);
  const JsonValue doubled = parse_json_or_throw(scan(mono, dual).report);
  EXPECT_EQ(doubled["dual_mono"].boolean, true);
  // Counting one channel twice doubles the energy, and 10*log10(2) is 3.01 dB. The difference is
  // tested, so the absolute level of the tone does not matter.
  EXPECT_NEAR(number(doubled["integrated_lufs"]) - number(single["integrated_lufs"]), 3.01, 0.05);
}

TEST_F(AudioLoudness, AgreesWithFFmpegOnEncodedSurroundAndStereo) {
  const fs::path surround = scratch_ / "surround.ts";
  // Expressions follow the layout order: front left, right, centre, LFE, then the two side
  // channels. The 60 Hz tone is therefore in the LFE, which BS.1770 leaves out, and the 900 Hz one
  // is in a surround channel, which it weights higher. That tone rises from 0.02 to 0.22 at five
  // seconds, so the loudness range has something to measure. The comma in gt() is escaped because
  // a bare one would end the filter.
  make_lavfi_audio(surround,
                   "aevalsrc=0.2*sin(2*PI*300*t)|0.2*sin(2*PI*500*t)|0.1*sin(2*PI*700*t)|0.3*sin(2*PI*60*t)|"
                   "(0.02+0.2*gt(t\\,5))*sin(2*PI*900*t)|0.05*sin(2*PI*1100*t):s=48000:d=10:c=5.1(side)",
                   {"-c:a", "ac3", "-b:a", "384k", "-f", "mpegts"});
  const fs::path stereo = scratch_ / "stereo.mkv";
  // The second input varies the sample rate, container and codec, and steps from 0.02 to 0.32 at
  // four seconds.
  make_lavfi_audio(stereo, "aevalsrc=(0.02+0.3*gt(t\\,4))*sin(2*PI*1000*t)|0.1*sin(2*PI*2500*t):s=44100:d=9",
                   {"-c:a", "aac", "-b:a", "160k"});
  for (const fs::path& path : {surround, stereo}) {
    SCOPED_TRACE(path.filename().string());
    const Scanned scanned = scan(path);
    const JsonValue report = parse_json_or_throw(scanned.report);
    ASSERT_EQ(report["status"].text, "PASSED") << scanned.report;
    const LoudnessSummary reference = ffmpeg_loudness_summary(path);
    EXPECT_NEAR(number(report["integrated_lufs"]), reference.integrated, 0.1);
    EXPECT_NEAR(number(report["loudness_range_lu"]), reference.range, 0.1);
    EXPECT_NEAR(number(report["true_peak_dbtp"]), reference.true_peak, 0.1);
  }
}

TEST_F(AudioLoudness, TimelineOriginIsTheContainerStart) {
  // A transport stream starts at 1.4 s; kept intervals count from there.
  AudioLoudnessOptions kept;
  kept.kept_intervals = {{0, 1000000}};
  const JsonValue report = parse_json_or_throw(scan(aac_ts(), kept).report);
  // ffprobe prints seconds, so 1.4 becomes 1400000 microseconds. Rounding is needed because a
  // decimal fraction times 1e6 may fall just short of the whole number.
  EXPECT_EQ(report["timeline_origin_us"].integer(),
            std::llround(std::stod(run_ffprobe({"-show_entries", "format=start_time", "-of", "csv=p=0",
                                                aac_ts().string()})) * 1e6));
  // One kept second gives 48000 frames only if the interval counts from the container start.
  // Counted from timestamp zero, it would end at 1.0 s, before the audio begins.
  EXPECT_EQ(report["sample_frames"].integer(), 48000);
}

TEST_F(AudioLoudness, DamageEndsTheScanUnlessReadingStopsBeforeIt) {
  std::vector<std::uint8_t> ts = bytes_of(aac_ts());
  // FFmpeg's TS muxer gives its first elementary stream PID 0x100 by default, and this file holds
  // just the audio stream.
  const int audio_pid = 0x100;
  // One audio TS packet lost at three quarters of the file.
  std::vector<std::uint8_t> dropped = ts;
  // Asking for a packet that does not start a PES packet puts the loss inside one, so audio data
  // goes missing from its middle.
  const std::size_t lost = ts_packet_of(ts, audio_pid, false, ts.size() / 188 * 3 / 4);
  // Removing exactly 188 bytes keeps the later packets aligned, so the fault is a missing packet
  // and not a lost sync.
  dropped.erase(dropped.begin() + lost * 188, dropped.begin() + (lost + 1) * 188);
  const fs::path damaged = scratch_ / "dropped.ts";
  write_file_bytes(damaged, dropped);
  const Scanned whole = scan(damaged);
  EXPECT_EQ(whole.report, failed("Corrupt audio packets prevent a reliable loudness measurement"));
  EXPECT_EQ(std::count(whole.progress.begin(), whole.progress.end(), 1.0), 0);

  AudioLoudnessOptions before_damage;
  // The loss lies about three seconds into a four-second file, and this interval ends after one.
  // The scan passes only because it stops reading once the last interval is complete.
  before_damage.kept_intervals = {{0, 1000000}};
  const Scanned kept = scan(damaged, before_damage);
  EXPECT_NE(kept.report.find("\"status\":\"PASSED\""), std::string::npos) << kept.report;

  // A long run of zeros between two audio PES packets: the demuxer gives up
  // one read while it resynchronises, and the audio itself is whole.
  std::vector<std::uint8_t> padded = ts;
  const std::size_t pes_start = ts_packet_of(ts, audio_pid, true, ts.size() / 188 / 2);
  // 300000 is 1595 packets of 188 bytes plus 140, so everything after the zeros is shifted off the
  // old packet grid and the demuxer has to find it again. Inserting in front of a PES start leaves
  // each PES packet in one piece.
  padded.insert(padded.begin() + pes_start * 188, 300000, 0);
  const fs::path zeros = scratch_ / "zeros.ts";
  write_file_bytes(zeros, padded);
  const JsonValue intact = parse_json_or_throw(scan(aac_ts()).report);
  const Scanned resynchronised = scan(zeros);
  const JsonValue report = parse_json_or_throw(resynchronised.report);
  EXPECT_EQ(report["status"].text, "PASSED") << resynchronised.report;
  // Equal frame counts and an exactly equal loudness show that no audio was dropped or added
  // around the gap.
  EXPECT_EQ(report["sample_frames"].integer(), intact["sample_frames"].integer());
  EXPECT_EQ(number(report["integrated_lufs"]), number(intact["integrated_lufs"]));
}

TEST_F(AudioLoudness, SampleRateChangeWithinTheStream) {
  const fs::path low = scratch_ / "low.aac";
  const fs::path high = scratch_ / "high.aac";
  make_lavfi_audio(low, "aevalsrc=0.1*sin(2*PI*440*t):s=44100:d=1", {"-c:a", "aac"});
  make_lavfi_audio(high, "aevalsrc=0.1*sin(2*PI*440*t):s=48000:d=1", {"-c:a", "aac"});
  std::vector<std::uint8_t> joined = bytes_of(low);
  const std::vector<std::uint8_t> second = bytes_of(high);
  // Each ADTS frame carries its sample rate in its own header, so two files joined end to end form
  // one stream that changes from 44100 to 48000 Hz.
  joined.insert(joined.end(), second.begin(), second.end());
  const fs::path adts = scratch_ / "joined.aac";
  write_file_bytes(adts, joined);
  const fs::path ts = scratch_ / "joined.ts";
  // Copying without encoding keeps both rates in the transport stream; an encoder would have
  // brought them to one.
  const ProgramRun remux = run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", adts.string(), "-c", "copy",
                                        "-f", "mpegts", ts.string()});
  ASSERT_EQ(remux.exit_code, 0) << remux.err;
  EXPECT_EQ(scan(ts).report, failed("Audio format changes within the file; scan separate sections instead"));
}

TEST_F(AudioLoudness, Refusals) {
  ClipOptions video;
  video.frames = 3;
  const fs::path video_only = scratch_ / "video.mp4";
  make_test_clip(video_only, video);
  const fs::path fifo = scratch_ / "pipe.wav";
  // Nothing writes to this pipe, so an ordinary blocking open for reading would wait for good. The
  // case finishes only if the scan refuses the file by its type first.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // An AAC frame whose payload is overwritten: the decoder must not conceal it.
  const fs::path damaged_aac = scratch_ / "damaged.aac";
  make_lavfi_audio(damaged_aac, "aevalsrc=0.1*sin(2*PI*440*t):s=48000:d=2", {"-c:a", "aac"});
  std::vector<std::uint8_t> adts = bytes_of(damaged_aac);
  std::size_t frame_start = 0;
  // Walks 40 frames by their own lengths. An ADTS length has 13 bits, two in byte 3, eight in byte
  // 4 and three in byte 5, and includes the header: 0, 46 and 2 give 46*8 + 2 = 370 bytes. Two
  // seconds hold about 94 frames of 1024 samples, so frame 40 exists and has good audio on both
  // sides.
  for (int frame = 0; frame < 40; ++frame) {
    frame_start += ((adts[frame_start + 3] & 3) << 11) | (adts[frame_start + 4] << 3) | (adts[frame_start + 5] >> 5);
  }
  const std::size_t frame_size =
      ((adts[frame_start + 3] & 3) << 11) | (adts[frame_start + 4] << 3) | (adts[frame_start + 5] >> 5);
  // An ADTS header takes seven bytes, or nine with a checksum. Starting at nine leaves it whole,
  // so the frame is still found at its proper length and the damage reaches the decoder.
  std::fill(adts.begin() + frame_start + 9, adts.begin() + frame_start + frame_size, 0xff);
  write_file_bytes(damaged_aac, adts);
  const fs::path empty = scratch_.write("empty.wav", "");
  const fs::path noise = scratch_.write("noise.wav", std::string(4000, '\x5a'));

  // One refused scan. progress_started is false where the options alone are enough to refuse, in
  // which case the callback must stay silent.
  struct Case {
    const char* name;
    std::string path;
    AudioLoudnessOptions options;
    std::string report;
    bool progress_started;
  };
  // Starts from default options and applies one change, so each row shows just what makes it fail.
  const auto with = [](auto change) {
    AudioLoudnessOptions options;
    change(options);
    return options;
  };
  const std::string tone = tone_wav().string();
  const std::string missing = (scratch_ / "missing.wav").string();
  // FFmpeg's concat protocol would read this as the tone played twice and succeed. The expected
  // refusal shows that the string is taken as a file name.
  const std::string concat = "concat:" + tone + "|" + tone;
  const std::string url = "http://127.0.0.1:9/tone.wav";
  const std::string not_media = "does not open as media: Invalid data found when processing input";
  const Case cases[] = {
      {"missing", missing, {}, unread(missing, "does not exist"), true},
      {"folder", scratch_.path().string(), {}, unread(scratch_.path().string(), "is a folder, not a file"), true},
      {"FIFO", fifo.string(), {}, unread(fifo.string(), "is not a regular file"), true},
      {"device", "/dev/urandom", {}, unread("/dev/urandom", "is not a regular file"), true},
      {"empty", empty.string(), {}, unread(empty.string(), not_media + " (the file is empty)"), true},
      {"not media", noise.string(), {}, unread(noise.string(), not_media), true},
      {"a protocol name is a local name", concat, {}, unread(concat, "does not exist"), true},
      {"so is a URL", url, {}, unread(url, "does not exist"), true},
      {"damaged AAC frame", damaged_aac.string(), {}, failed("Audio decoder rejected a packet"), true},
      {"video only", video_only.string(), {}, failed("The selected audio stream is unavailable"), true},
      {"no such stream", tone, with([](auto& o) { o.audio_stream = 1; }),
       failed("The selected audio stream is unavailable"), true},
      {"stream index", tone, with([](auto& o) { o.audio_stream = -2; }), failed("Invalid audio stream index"), false},
      {"overlapping", tone, with([](auto& o) { o.kept_intervals = {{0, 1000000}, {500000, 2000000}}; }),
       failed("Kept intervals must be sorted, non-overlapping and non-empty"), false},
      {"negative start", tone, with([](auto& o) { o.kept_intervals = {{-1, 1000}}; }),
       failed("Kept intervals must be sorted, non-overlapping and non-empty"), false},
      {"no-timestamp origin", tone, with([](auto& o) { o.timeline_origin_us = kMin; }),
       failed("Audio timeline is outside supported timestamp limits"), true},
      {"end beyond 64 bits", tone, with([](auto& o) {
         // The end plus the origin is kMax - 5 + 10, five more than 64 bits can hold. The interval
         // itself is valid, so this is found only after progress has started.
         o.timeline_origin_us = 10;
         o.kept_intervals = {{0, kMax - 5}};
       }),
       failed("Audio timeline is outside supported timestamp limits"), true},
      {"beyond the end", tone, with([](auto& o) { o.kept_intervals = {{20000000, 21000000}}; }),
       failed("No audio samples in the selected intervals"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned scanned = scan(c.path, c.options);
    EXPECT_EQ(scanned.report, c.report);
    // 0 once after validation (a slow scan may add fractions below 1), never 1.
    if (c.progress_started) {
      // Stops the test on an empty list, since front() and begin() + 1 below need at least one
      // entry.
      ASSERT_FALSE(scanned.progress.empty());
      EXPECT_EQ(scanned.progress.front(), 0.0);
      EXPECT_EQ(std::count(scanned.progress.begin() + 1, scanned.progress.end(), 0.0), 0);
      for (const double fraction : scanned.progress) EXPECT_LE(fraction, 0.99);
    } else {
      EXPECT_TRUE(scanned.progress.empty());
    }
  }
}

TEST_F(AudioLoudness, Cancellation) {
  // Before the start, while opening, and in the middle of reading.
  for (const int answers_false : {0, 1, 40}) {
    SCOPED_TRACE(answers_false);
    // The count sits behind a shared pointer so that copies of the callback would go on counting
    // together.
    auto calls = std::make_shared<int>(0);
    const Scanned scanned = scan(tone_wav(), {}, [calls, answers_false] { return (*calls)++ >= answers_false; });
    EXPECT_EQ(scanned.report, kCancelled);
    // Cancelling at the first question must leave progress empty. The later two stop after the
    // initial 0 and before another fraction is reported.
    EXPECT_EQ(scanned.progress, answers_false == 0 ? std::vector<double>{} : std::vector<double>{0.0});
  }
}

}  // namespace
