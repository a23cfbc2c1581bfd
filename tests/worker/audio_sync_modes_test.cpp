// `--play-audio`, `--audio-waveform`, the preview clock's modes and the
// transport step, run as the editor runs them; playback goes to the null sink.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"
#include "worker/audio_modes.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;

// Media files are built once for the whole suite and shared through the static folder_, while the
// audio device variable is set afresh for each test. The path helpers just join names onto
// folder_, so they work for a file whether or not it has been made yet.
class AudioModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder has to exist first, because every path helper below dereferences folder_.
    folder_ = new ScratchFolder;
    // Two seconds of stereo at 48 kHz, 440 Hz left and 660 Hz right. The playback reports expect
    // exactly this rate and channel count.
    make_lavfi_audio(tone(), "aevalsrc=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=48000:d=2", {"-c:a", "pcm_s16le"});
    // Four seconds of mono that sits at +0.5 or -0.5 apart from the zero crossings, so a peak
    // taken over any whole second is 0.5. The waveform test relies on that.
    make_lavfi_audio(square(), "aevalsrc=0.5*sgn(sin(2*PI*100*t)):s=48000:d=4", {"-c:a", "pcm_s16le"});
    ClipOptions options;
    options.frames = 10;
    // Made before options.audio is filled in, which is what leaves this clip without an audio
    // stream. Moving it below the next line would break the cases that expect missing audio.
    make_test_clip(video_only(), options);
    options.audio = {AudioTrack{}};
    make_test_clip(matroska(), options);
    make_test_clip(mp4(), options);
    // The same streams with the audio first.
    const ProgramRun swapped = run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mp4().string(), "-map",
                                            "0:a", "-map", "0:v", "-c", "copy", audio_first().string()});
    // A fatal assertion returns from this function at once, so if ffmpeg fails the FIFO below is
    // not created either.
    ASSERT_EQ(swapped.exit_code, 0) << swapped.err;
    // No test opens the FIFO for writing. A plain blocking open for reading would therefore wait
    // forever, so each case that passes this path also shows that the reader does not hang on it.
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
  }
  static void TearDownTestSuite() { delete folder_; }
  // Set again before each test because two of them replace the value, and the worker reads it from
  // the environment it inherits.
  void SetUp() override { ::setenv("VELTRANE_AUDIO_DEVICE", "null", 1); }
  void TearDown() override { ::unsetenv("VELTRANE_AUDIO_DEVICE"); }

  static fs::path tone() { return *folder_ / "tone.wav"; }
  static fs::path square() { return *folder_ / "square.wav"; }
  static fs::path video_only() { return *folder_ / "video.mkv"; }
  static fs::path matroska() { return *folder_ / "clip.mkv"; }
  static fs::path mp4() { return *folder_ / "clip.mp4"; }
  static fs::path audio_first() { return *folder_ / "audio-first.mp4"; }
  static fs::path fifo() { return *folder_ / "fifo"; }
  // A pointer, so that the folder is created in SetUpTestSuite and not during static
  // initialisation.
  static ScratchFolder* folder_;
};

ScratchFolder* AudioModes::folder_ = nullptr;

// The newline that ends the text adds no empty last entry: "a\nb\n" gives two lines, and empty
// text gives an empty vector. Callers that use back() must know there is at least one line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The text is pasted in without escaping, and callers use that: passing audio input
// failed","detail":"... closes the error string early and opens a second member, which the final
// quote here then closes.
std::string playback_failure(const std::string& error) {
  return "{\"schema\":\"audio-playback-v1\",\"status\":\"FAILED\",\"error\":\"" + error + "\"}\n";
}

TEST_F(AudioModes, PlayAudioReportsRisingPositionsThenTheReport) {
  const ProgramRun run = run_worker({"--play-audio", "--input", tone().string(), "--start-us", "1000000", "--end-us",
                                     "1500000", "--gain-db", "-6"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = lines_of(run.out);
  // At least two progress lines and the report, since one progress line could not show that
  // positions rise.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(),
            "{\"schema\":\"audio-playback-v1\",\"status\":\"PASSED\",\"start_us\":1000000,\"end_us\":1500000,"
            "\"sample_rate\":48000,\"channels\":2,\"stream\":0,\"output_gain_db\":-6}");
  const std::string head = "{\"schema\":\"worker-audio-progress-v1\",\"played_us\":";
  std::uint64_t last = 0;
  // Stops before the last line, which is the report. Writing i + 1 < size instead of i < size - 1
  // also keeps the unsigned arithmetic from wrapping on an empty vector.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
    // stoull stops at the first character that is not a digit, so whatever follows the number in
    // the JSON line does not matter.
    const std::uint64_t played = std::stoull(lines[i].substr(head.size()));
    // The position is counted in source time, not from the start of playback: half a second of
    // sound from 1000000 runs up to 1500000, not from 0 to 500000.
    EXPECT_GE(played, 1000000u);
    EXPECT_LE(played, 1500000u);
    // The first line has no predecessor and may equal the start itself; each later one must be
    // strictly greater, so a repeated position fails.
    if (i > 0) {
      EXPECT_GT(played, last);
    }
    last = played;
  }
}

TEST_F(AudioModes, PlayAudioOptionsAndBadInput) {
  struct Case {
    std::vector<std::string> options;  // after --input PATH --start-us 0
    int exit_code;
    std::string out;  // the last line
    std::string err;
  };
  // Two kinds of refusal are told apart below. A request that parses but cannot be played gives
  // exit code 5 and a JSON report on stdout; a command line that does not parse gives exit code 2,
  // nothing on stdout and a message on stderr.
  const std::string gain_refused = playback_failure("invalid audio stream or gain");
  const std::string cancelled = "{\"schema\":\"audio-playback-v1\",\"status\":\"CANCELLED\"}\n";
  // Compared in full, so a change to the option list or the line breaks of the usage text has to
  // be made here too.
  const std::string playback_usage =
      "usage (veltrane-worker --help lists every mode):\n  --play-audio --input V --start-us V [--end-us V] "
      "[--audio-stream V] [--gain-db V] [--cancel-file V]\n        [--volume-file V] (at most 5 of these)\n";
  // The cancel case passes an existing folder as the cancel file: the path being there is enough,
  // and cancelling counts as success with exit code 0. The --volume case shows that a shortened
  // --volume-file is not accepted, and the --bogus case that the unknown option is named even when
  // a known one comes before it.
  const Case cases[] = {
      {{"--gain-db", "24.5"}, 5, gain_refused, ""},
      {{"--audio-stream", "-2"}, 5, gain_refused, ""},
      // A repeated option keeps its last value.
      {{"--gain-db", "3", "--gain-db", "99"}, 5, gain_refused, ""},
      {{"--audio-stream", "3"}, 5, playback_failure("audio stream missing"), ""},
      {{"--cancel-file", folder_->path().string()}, 0, cancelled, ""},
      {{"--volume", "50"}, 2, "", "veltrane-worker: --volume is no option of --play-audio; " + playback_usage},
      {{"--end-us", "1", "--bogus", "x"}, 2, "", "veltrane-worker: --bogus is no option of --play-audio; " + playback_usage},
      {{"--gain-db", "nan"}, 2, "", "veltrane-worker: invalid request: finite number expected\n"},
  };
  for (const Case& c : cases) {
    // Starting at 1.9 s leaves 100 ms of the two-second tone, so a case that wrongly played would
    // still end quickly.
    std::vector<std::string> arguments = {"--play-audio", "--input", tone().string(), "--start-us", "1900000"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ProgramRun run = run_worker(arguments);
    SCOPED_TRACE(c.options.front());
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, c.err);
    const std::vector<std::string> lines = lines_of(run.out);
    // Progress lines may come before the report, so just the last line is compared. lines_of
    // dropped its newline, which is put back to match playback_failure; no output at all compares
    // as an empty string.
    EXPECT_EQ(lines.empty() ? std::string() : lines.back() + "\n", c.out);
  }

  // Six pairs are no playback command line at all.
  std::vector<std::string> six = {"--play-audio", "--input", tone().string(), "--start-us", "0"};
  // The usage text allows at most five optional pairs. A sixth is not reported as a usage error:
  // the worker prints its bootstrap line, as it would for a command line that matches no mode.
  for (int i = 0; i < 6; ++i) six.insert(six.end(), {"--gain-db", "0"});
  EXPECT_EQ(run_worker(six).out, "Veltranium worker bootstrap (M4)\n");

  // The words callers match, then which file and why.
  const std::pair<fs::path, std::string> inputs[] = {
      {video_only(), "audio stream missing"},
      {*folder_ / "missing.wav", "audio input failed\",\"detail\":\"input " + (*folder_ / "missing.wav").string() +
                                     " does not exist"},
      {folder_->path(), "audio input failed\",\"detail\":\"input " + folder_->path().string() + " is a folder, not a file"},
      {fifo(), "audio input failed\",\"detail\":\"input " + fifo().string() + " is not a regular file"}};
  for (const auto& [input, said] : inputs) {
    const ProgramRun run = run_worker({"--play-audio", "--input", input.string(), "--start-us", "0"});
    EXPECT_EQ(run.exit_code, 5) << input;
    EXPECT_EQ(run.out, playback_failure(said));
  }

  // The second entry is set but empty, and the worker is expected to treat it as the device named
  // "default".
  for (const char* device : {"no_such_alsa_device", ""}) {
    ::setenv("VELTRANE_AUDIO_DEVICE", device, 1);
    const ProgramRun run = run_worker({"--play-audio", "--input", tone().string(), "--start-us", "0"});
    // This machine has no sound card behind ALSA's "default".
    EXPECT_EQ(run.exit_code, 5) << device;
    // The word callers match stays; the detail names ALSA and the device.
    const std::string name = *device == '\0' ? "default" : device;
    const std::string opening = "{\"schema\":\"audio-playback-v1\",\"status\":\"FAILED\",\"error\":\"waveOutOpen "
                                "failed\",\"detail\":\"ALSA could not open PCM device \\\"" + name + "\\\": ";
    // Compared as a prefix, because the reason that follows the colon is ALSA's own text and can
    // differ between systems.
    EXPECT_EQ(run.out.rfind(opening, 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(AudioModes, PlayAudioThroughAlsaAndWithAVolumeFifo) {
  ::setenv("VELTRANE_AUDIO_DEVICE", "plug:null", 1);
  // The device name goes through ALSA's plug conversion layer to its null device, so this run
  // covers the ALSA path without a sound card. The volume file is the FIFO that nobody writes to,
  // and playback must still reach its end.
  const ProgramRun alsa = run_worker({"--play-audio", "--input", tone().string(), "--start-us", "1000000", "--end-us",
                                      "1500000", "--volume-file", fifo().string()});
  EXPECT_EQ(alsa.exit_code, 0) << alsa.err;
  EXPECT_EQ(lines_of(alsa.out).back(),
            "{\"schema\":\"audio-playback-v1\",\"status\":\"PASSED\",\"start_us\":1000000,\"end_us\":1500000,"
            "\"sample_rate\":48000,\"channels\":2,\"stream\":0,\"output_gain_db\":0}");
}

TEST_F(AudioModes, VolumeFileGivesTheLevel) {
  struct Case {
    std::string content;
    double volume;
  };
  // The content is a percentage: 50 gives 0.5, 150 is held at 1.0 and -20 at 0.0. Leading blanks
  // and trailing text are tolerated, so 75abc reads as 0.75. Where no usable number is found the
  // level is full, not silent.
  const Case cases[] = {{"50", 0.5},   {"150", 1.0},   {"-20", 0.0},  {"75abc", 0.75}, {"", 1.0},
                        {"  25\n", 0.25}, {"abc", 1.0}, {"nan", 1.0}, {std::string(65, '1'), 1.0}};
  for (const Case& c : cases) {
    const fs::path file = folder_->write("volume", c.content);
    EXPECT_DOUBLE_EQ(veltrane::worker::read_volume_file(file.string()), c.volume) << c.content;
  }
  // Paths that are no readable regular file also give full level. This call runs inside the test
  // process, so blocking on the FIFO would hang the test itself and not a child.
  for (const fs::path& other : {*folder_ / "missing", folder_->path(), fifo(), fs::path()}) {
    EXPECT_DOUBLE_EQ(veltrane::worker::read_volume_file(other.string()), 1.0) << other;
  }
}

TEST_F(AudioModes, AudioWaveform) {
  // Four seconds in four buckets make one second each, so every bucket should hold the 0.5
  // amplitude of the square wave and report one channel.
  const ProgramRun square_run =
      run_worker({"--audio-waveform", "--input", square().string(), "--start-us", "0", "--end-us", "4000000",
                  "--buckets", "4"});
  EXPECT_EQ(square_run.exit_code, 0);
  EXPECT_EQ(square_run.out,
            "{\"schema\":\"audio-waveform-v1\",\"status\":\"PASSED\",\"start_us\":0,\"end_us\":4000000,"
            "\"peaks\":[0.50000,0.50000,0.50000,0.50000],\"channels\":[1,1,1,1]}\n");

  // Zero is a valid number, so it passes parsing and fails later, with a report and exit code 5.
  // Both arrays are then empty.
  const ProgramRun empty = run_worker(
      {"--audio-waveform", "--input", square().string(), "--start-us", "0", "--end-us", "4000000", "--buckets", "0"});
  EXPECT_EQ(empty.exit_code, 5);
  EXPECT_EQ(empty.out, "{\"schema\":\"audio-waveform-v1\",\"status\":\"FAILED\",\"start_us\":0,\"end_us\":4000000,"
                       "\"peaks\":[],\"channels\":[],\"detail\":\"no buckets asked\"}\n");

  // Refused before anything is allocated.
  const ProgramRun many = run_worker({"--audio-waveform", "--input", square().string(), "--start-us", "0",
                                      "--end-us", "4000000", "--buckets", "16777217"});
  // 16777217 is one above the limit. Unlike zero buckets, this counts as an invalid request: exit
  // code 2 and no report.
  EXPECT_EQ(many.exit_code, 2);
  EXPECT_EQ(many.out, "");
  EXPECT_EQ(many.err, "veltrane-worker: invalid request: waveform bucket count above 16777216\n");

  // B, then E, then S.
  const ProgramRun bad = run_worker(
      {"--audio-waveform", "--input", square().string(), "--start-us", "x", "--end-us", "y", "--buckets", "-1"});
  // All three values are bad, so the one the message names shows which is parsed first. A change
  // in parsing order would show up here.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "veltrane-worker: invalid request: --buckets \"-1\": unsigned integer expected\n");

  const ProgramRun fifo_run = run_worker(
      {"--audio-waveform", "--input", fifo().string(), "--start-us", "0", "--end-us", "10", "--buckets", "1"});
  EXPECT_EQ(fifo_run.exit_code, 5);
  // A failed read still reports the number of buckets asked for, here one, with peak 0 and 0
  // channels.
  EXPECT_EQ(fifo_run.out, "{\"schema\":\"audio-waveform-v1\",\"status\":\"FAILED\",\"start_us\":0,\"end_us\":10,"
                          "\"peaks\":[0.00000],\"channels\":[0],\"detail\":\"audio input failed\",\"cause\":\"input " +
                              fifo().string() + " is not a regular file\"}\n");
}

// ---- The preview clock's modes ----

std::string sync_step(const std::vector<std::string>& pairs, int expected_exit = 0) {
  std::vector<std::string> arguments = {"--sync-step"};
  arguments.insert(arguments.end(), pairs.begin(), pairs.end());
  const ProgramRun run = run_worker(arguments);
  EXPECT_EQ(run.exit_code, expected_exit) << run.err;
  return run.out;
}

TEST_F(AudioModes, SyncStepDecides) {
  struct Case {
    std::vector<std::string> values;  // audio pts, video pts, tolerance, audio num, audio den, video num, video den
    std::string drift_and_action;
  };
  // Drift is the video time minus the audio time, in video ticks. In the first row 90000 ticks of
  // 1/90000 make one second, or 1000 ticks of 1/1000, and 1001 - 1000 = 1. Tolerance 1 presents
  // the frame; tolerance 0 holds it. A zero denominator makes the audio time count as 0, leaving
  // 77. In the last row the audio time works out at 2^63, one more than a signed 64-bit value
  // holds, though the drift itself still fits.
  const Case cases[] = {
      {{"90000", "1001", "1", "1", "90000", "1", "1000"}, "1,\"action\":\"present\""},
      {{"90000", "1001", "0", "1", "90000", "1", "1000"}, "1,\"action\":\"hold_video\""},
      {{"5", "77", "0", "1", "0", "1", "1"}, "77,\"action\":\"hold_video\""},
      {{"-9223372036854775808", "0", "0", "1", "-1", "1", "1"}, "-9223372036854775808,\"action\":\"advance_video\""},
  };
  // In the same order as the values of each case, since both are indexed together below.
  const char* names[] = {"--audio-pts", "--video-pts", "--tolerance", "--audio-num",
                         "--audio-den", "--video-num", "--video-den"};
  for (const Case& c : cases) {
    std::vector<std::string> pairs;
    for (int i = 6; i >= 0; --i) pairs.insert(pairs.end(), {names[i], c.values[i]});  // any order
    EXPECT_EQ(sync_step(pairs), "{\"schema\":\"worker-playback-sync-v1\",\"drift_ticks\":" + c.drift_and_action + "}\n");
  }
  // A name repeated seven times: the others keep their defaults.
  std::vector<std::string> repeated;
  // Seven pairs is what the mode takes, so repeating one name fills the count. The last value, 6,
  // wins, and a drift of 6 means the audio time defaulted to 0.
  for (int i = 0; i < 7; ++i) repeated.insert(repeated.end(), {"--video-pts", std::to_string(i)});
  EXPECT_EQ(sync_step(repeated), "{\"schema\":\"worker-playback-sync-v1\",\"drift_ticks\":6,\"action\":\"hold_video\"}\n");

  std::vector<std::string> unknown = repeated;
  // Index 12 is the name of the seventh pair and 13 its value. The mode word is added in a copy
  // here, because inserting it into the vector itself would shift both indices before they are
  // used again.
  unknown[12] = "--bogus";
  const ProgramRun named = run_worker([&] {
    std::vector<std::string> a = {"--sync-step"};
    a.insert(a.end(), unknown.begin(), unknown.end());
    return a;
  }());
  EXPECT_EQ(named.exit_code, 2);
  EXPECT_EQ(named.err.rfind("veltrane-worker: --bogus is no option of --sync-step; usage", 0), 0u) << named.err;
  EXPECT_NE(named.err.find("{--audio-pts V --video-pts V"), std::string::npos) << named.err;
  unknown[12] = "--video-pts";
  unknown[13] = "x";
  // Safe to insert now that both indexed edits are done.
  unknown.insert(unknown.begin(), "--sync-step");
  const ProgramRun bad_number = run_worker(unknown);
  EXPECT_EQ(bad_number.exit_code, 2);
  EXPECT_EQ(bad_number.err, "veltrane-worker: invalid request: signed integer expected\n");
}

TEST_F(AudioModes, TransportStep) {
  struct Case {
    std::uint64_t frame, count, in, out, hold;
    std::string rest;  // next_frame onwards
    int exit_code;
  };
  // The step completes when the next frame reaches the out point: 49 moves to 50 and is done,
  // while 99 with out 99 stays put. Any nonzero hold keeps the frame, even one before the in
  // point. A frame equal to the count, or an in point after the out point, makes the range
  // invalid, leaves the frame alone and exits with 5. In the last row adding one to the frame
  // would wrap to 0.
  const Case cases[] = {
      {10, 100, 0, 50, 0, "11,\"range_valid\":true,\"hold\":false,\"completed\":false", 0},
      {49, 100, 0, 50, 0, "50,\"range_valid\":true,\"hold\":false,\"completed\":true", 0},
      {99, 100, 0, 99, 0, "99,\"range_valid\":true,\"hold\":false,\"completed\":true", 0},
      {100, 100, 0, 99, 0, "100,\"range_valid\":false,\"hold\":false,\"completed\":true", 5},
      {10, 100, 0, 50, 1, "10,\"range_valid\":true,\"hold\":true,\"completed\":false", 0},
      {15, 100, 20, 10, 0, "15,\"range_valid\":false,\"hold\":false,\"completed\":true", 5},
      {5, 100, 20, 50, 7, "5,\"range_valid\":true,\"hold\":true,\"completed\":false", 0},
      {18446744073709551615ull, 18446744073709551615ull, 0, 0, 0,
       "18446744073709551615,\"range_valid\":false,\"hold\":false,\"completed\":true", 5},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_worker({"--transport-step", "--hold", std::to_string(c.hold), "--out",
                                       std::to_string(c.out), "--in", std::to_string(c.in), "--frame-count",
                                       std::to_string(c.count), "--frame", std::to_string(c.frame)});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.frame;
    EXPECT_EQ(run.out, "{\"schema\":\"worker-transport-step-v1\",\"frame\":" + std::to_string(c.frame) +
                           ",\"next_frame\":" + c.rest + "}\n");
  }
  // Without --hold among the five (another name repeated) hold is false.
  const ProgramRun repeated = run_worker(
      {"--transport-step", "--frame", "3", "--frame", "4", "--frame-count", "10", "--in", "0", "--out", "9"});
  // The repeated --frame keeps its last value, so the step goes from 4 to 5.
  EXPECT_EQ(repeated.out, "{\"schema\":\"worker-transport-step-v1\",\"frame\":4,\"next_frame\":5,\"range_valid\":true,"
                          "\"hold\":false,\"completed\":false}\n");
  const ProgramRun unknown = run_worker(
      {"--transport-step", "--frame", "3", "--step", "4", "--frame-count", "10", "--in", "0", "--out", "9"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("veltrane-worker: --step is no option of --transport-step; usage", 0), 0u) << unknown.err;
}

// The first packet of the first audio stream and the time bases, by ffprobe.
struct SourceTiming {
  std::int64_t audio_pts = 0;
  // Each time base is a fraction of a second per tick, kept as two integers so the drift can be
  // worked out exactly until one final division.
  std::int64_t audio_num = 0, audio_den = 0, video_num = 0, video_den = 0;
};

SourceTiming probe_timing(const fs::path& path) {
  SourceTiming timing;
  // The read interval limits ffprobe to one packet, so the output is a single number; stoll
  // ignores the line end after it.
  timing.audio_pts = std::stoll(run_ffprobe({"-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts",
                                             "-read_intervals", "%+#1", "-of", "csv=p=0", path.string()}));
  for (const char* type : {"a:0", "v:0"}) {
    const std::string base = run_ffprobe(
        {"-v", "error", "-select_streams", type, "-show_entries", "stream=time_base", "-of", "csv=p=0", path.string()});
    // ffprobe prints a fraction such as 1/48000. The first stoll stops at the slash, and the
    // second starts just after it.
    const std::int64_t num = std::stoll(base);
    const std::int64_t den = std::stoll(base.substr(base.find('/') + 1));
    (type[0] == 'a' ? timing.audio_num : timing.video_num) = num;
    (type[0] == 'a' ? timing.audio_den : timing.video_den) = den;
  }
  return timing;
}

TEST_F(AudioModes, PreviewSyncAndSyncInputAgreeWithFfprobe) {
  // In the second clip stream 0 is audio, so a worker that took the first stream for video would
  // give a different time base here.
  for (const fs::path& clip : {matroska(), audio_first()}) {
    SCOPED_TRACE(clip.filename().string());
    const SourceTiming timing = probe_timing(clip);
    const std::vector<std::int64_t> video_pts = probe_sorted_video_values(clip, "packet=pts");
    // Works out the expected ending independently of the worker. Audio ticks are converted to
    // video ticks with the multiplications first: 4800 ticks of 1/48000 against a video base of
    // 1/1000 give 4800 * 1000 / 48000 = 100. A drift of one tick either way still counts as in
    // step.
    const auto expect = [&](std::int64_t video) {
      const std::int64_t drift =
          video - timing.audio_pts * timing.audio_num * timing.video_den / (timing.audio_den * timing.video_num);
      const char* action = drift > 1 ? "hold_video" : drift < -1 ? "advance_video" : "present";
      return "\"drift_ticks\":" + std::to_string(drift) + ",\"action\":\"" + action + "\"}\n";
    };
    const ProgramRun preview = run_worker({"--preview-sync", "--input", clip.string(), "--frame", "4"});
    EXPECT_EQ(preview.exit_code, 0) << preview.err;
    EXPECT_EQ(preview.out, "{\"schema\":\"worker-preview-sync-v1\",\"frame_index\":4,\"audio_pts\":" +
                               std::to_string(timing.audio_pts) + ",\"video_pts\":" + std::to_string(video_pts[4]) +
                               "," + expect(video_pts[4]));
    // A given --pts takes the place of the frame's own timestamp, while the audio side is still
    // measured from the file. The negative value also checks that a sign is accepted.
    const ProgramRun given =
        run_worker({"--preview-sync", "--input", clip.string(), "--frame", "4", "--pts", "-12345"});
    EXPECT_EQ(given.out, "{\"schema\":\"worker-preview-sync-v1\",\"frame_index\":4,\"audio_pts\":" +
                             std::to_string(timing.audio_pts) + ",\"video_pts\":-12345," + expect(-12345));
    const ProgramRun input = run_worker({"--sync-input", "--input", clip.string(), "--frame", "7"});
    EXPECT_EQ(input.exit_code, 0) << input.err;
    EXPECT_EQ(input.out, "{\"schema\":\"worker-media-sync-v1\",\"frame_index\":7,\"audio_pts\":" +
                             std::to_string(timing.audio_pts) + ",\"video_pts\":" + std::to_string(video_pts[7]) +
                             ",\"video_time_base_num\":" + std::to_string(timing.video_num) +
                             ",\"video_time_base_den\":" + std::to_string(timing.video_den) + "," +
                             expect(video_pts[7]));
  }
  // --sync-input insists on an audio stream, while --preview-sync accepts this same file and falls
  // back to audio time 0, as the next test shows.
  const ProgramRun silent = run_worker({"--sync-input", "--input", video_only().string(), "--frame", "0"});
  EXPECT_EQ(silent.exit_code, 4);
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err,
            "sync input requires an audio packet: input " + video_only().string() + " has no audio stream\n");
}


// The time base of the stream `selector` picks, by ffprobe.
std::pair<std::int64_t, std::int64_t> time_base_of(const fs::path& path, const char* selector) {
  const std::string base = run_ffprobe(
      {"-v", "error", "-select_streams", selector, "-show_entries", "stream=time_base", "-of", "csv=p=0", path.string()});
  return {std::stoll(base), std::stoll(base.substr(base.find('/') + 1))};
}

// Where a measure is missing the clock takes its fallback: audio time 0 in
// 1/1 without an audio stream; video time 0 (--preview-sync) or -1
// (--sync-input) for a frame that does not decode; the first stream's time
// base when no stream is video. A path that is not a regular file is refused.
TEST_F(AudioModes, SyncModesFallBackWhereAMeasureIsMissing) {
  // Expected values are probed from the files, so the cases do not depend on the time bases a
  // given ffmpeg picks.
  const SourceTiming clip = probe_timing(matroska());
  const auto [video_num, video_den] = time_base_of(video_only(), "v:0");
  const auto [tone_num, tone_den] = time_base_of(tone(), "a:0");
  const std::int64_t tone_pts = std::stoll(run_ffprobe({"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                        "packet=pts", "-read_intervals", "%+#1", "-of", "csv=p=0",
                                                        tone().string()}));
  // Index 4 counted from zero, to match --frame 4.
  const std::int64_t fourth = probe_sorted_video_values(video_only(), "packet=pts")[4];
  // The drift and action members that end each line.
  const auto tail = [](std::int64_t video, std::int64_t audio, std::int64_t audio_num, std::int64_t audio_den,
                       std::int64_t num, std::int64_t den) {
    // With audio time 0 in 1/1 the second term vanishes and the drift is the video time itself.
    // When both sides use one time base the fractions cancel, and the drift is a plain difference
    // of ticks.
    const std::int64_t drift = video - audio * audio_num * den / (audio_den * num);
    const char* action = drift > 1 ? "hold_video" : drift < -1 ? "advance_video" : "present";
    return "\"drift_ticks\":" + std::to_string(drift) + ",\"action\":\"" + action + "\"}\n";
  };
  const auto number = [](std::int64_t value) { return std::to_string(value); };
  const std::string preview = "{\"schema\":\"worker-preview-sync-v1\",\"frame_index\":";
  const std::string media = "{\"schema\":\"worker-media-sync-v1\",\"frame_index\":";
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  // The clips have ten frames, so frame 50 cannot be decoded. The tone has no video stream, so its
  // audio time base is expected for both sides, giving a drift of -1 - tone_pts.
  const std::vector<Case> cases = {
      {{"--preview-sync", "--input", video_only().string(), "--frame", "4"},
       preview + "4,\"audio_pts\":0,\"video_pts\":" + number(fourth) + "," + tail(fourth, 0, 1, 1, video_num, video_den)},
      {{"--preview-sync", "--input", matroska().string(), "--frame", "50"},
       preview + "50,\"audio_pts\":" + number(clip.audio_pts) + ",\"video_pts\":0," +
           tail(0, clip.audio_pts, clip.audio_num, clip.audio_den, clip.video_num, clip.video_den)},
      {{"--sync-input", "--input", matroska().string(), "--frame", "50"},
       media + "50,\"audio_pts\":" + number(clip.audio_pts) + ",\"video_pts\":-1,\"video_time_base_num\":" +
           number(clip.video_num) + ",\"video_time_base_den\":" + number(clip.video_den) + "," +
           tail(-1, clip.audio_pts, clip.audio_num, clip.audio_den, clip.video_num, clip.video_den)},
      {{"--sync-input", "--input", tone().string(), "--frame", "0"},
       media + "0,\"audio_pts\":" + number(tone_pts) + ",\"video_pts\":-1,\"video_time_base_num\":" +
           number(tone_num) + ",\"video_time_base_den\":" + number(tone_den) + "," +
           tail(-1, tone_pts, tone_num, tone_den, tone_num, tone_den)},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_worker(c.arguments);
    // A fallback is not an error: each of these runs must still exit with 0.
    EXPECT_EQ(run.exit_code, 0) << c.arguments[0] << " " << c.arguments[2] << ": " << run.err;
    EXPECT_EQ(run.out, c.out);
  }
  // Unlike a missing measure, a path that cannot be opened as a regular file ends the request with
  // exit code 2 and no JSON line. Just the start of the message is compared.
  for (const fs::path& input : {*folder_ / "missing.mkv", fifo()}) {
    const ProgramRun run = run_worker({"--preview-sync", "--input", input.string(), "--frame", "0"});
    EXPECT_EQ(run.exit_code, 2) << input;
    EXPECT_EQ(run.out, "") << input;
    EXPECT_EQ(run.err.rfind("veltrane-worker: invalid request: ", 0), 0U) << run.err;
  }
}

}  // namespace
