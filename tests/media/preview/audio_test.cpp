// Audio playback through the null sink's test seam, the decoded-PCM and
// waveform reports, and the preview clock, on clips FFmpeg makes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "media/index/fnv_hash.h"
#include "media/preview/audio_pcm.h"
#include "media/preview/audio_playback.h"
#include "media/preview/audio_waveform.h"
#include "media/preview/preview_clock.h"
#include "platform/audio_out.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace fs = std::filesystem;
using namespace veltrane;
using media::preview::AudioDevicePositionUnit;
using test::make_lavfi_audio;

namespace {

// The folder is created on first use and shared by every test in the program, so a clip made by
// one test is reused by the others.
const test::ScratchFolder& scratch() {
  static const test::ScratchFolder folder;
  return folder;
}

// A file is made only when its name is not there yet. The name alone is the key: calling this
// again with the same name but another source or other options returns the first file, so each
// signal needs its own name.
fs::path wav(const std::string& name, const std::string& source, std::vector<std::string> extra = {}) {
  const fs::path path = scratch() / (name + ".wav");
  if (!fs::exists(path)) {
    // Signed 16-bit samples are the form the player and the decoder return, so the file's contents
    // can be compared without conversion.
    extra.insert(extra.end(), {"-c:a", "pcm_s16le"});
    make_lavfi_audio(path, source, extra);
  }
  return path;
}

// One second of stereo tone (440 Hz left, 660 Hz right) at 48 kHz.
fs::path stereo_wav() { return wav("stereo", "aevalsrc=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=48000:d=1"); }
// Four seconds of a mono 100 Hz square of +-16384.
fs::path square_wav() { return wav("square", "aevalsrc=0.5*sgn(sin(2*PI*100*t)):s=48000:d=4"); }
fs::path mono_wav() { return wav("mono", "aevalsrc=0.25*sin(2*PI*440*t):s=44100:d=0.5"); }
// The source is mono and is spread to six channels by the output option, which gives a clip that
// playback has to mix down.
fs::path surround_wav() { return wav("surround", "aevalsrc=0.25*sin(2*PI*440*t):s=48000:d=0.5", {"-ac", "6"}); }

// The stereo tone in Matroska, every timestamp 250 ms earlier: its first
// frames lie before zero.
fs::path early_clip() {
  const fs::path path = scratch() / "early.mkv";
  if (!fs::exists(path)) {
    // The packets are copied, so the samples stay those of the stereo tone. Without the last
    // option the muxer may move negative timestamps up to zero, and the clip would lose the
    // property it is made for.
    const test::ProgramRun run =
        test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", stereo_wav().string(), "-c", "copy",
                           "-output_ts_offset", "-0.25", "-avoid_negative_ts", "disabled", path.string()});
    // Throws because a fatal test assertion cannot be used in a function that returns a value.
    if (run.exit_code != 0) throw std::runtime_error(run.err);
  }
  return path;
}

fs::path aac_clip() {
  const fs::path path = scratch() / "aac.mkv";
  // The clip has one audio track of 1000 ms and no video, and it gives the decoder tests a
  // compressed source beside the WAV files.
  if (!fs::exists(path)) {
    test::ClipOptions options;
    options.video = test::VideoCodec::none;
    options.audio = {test::AudioTrack{}};
    options.audio_only_ms = 1000;
    test::make_test_clip(path, options);
  }
  return path;
}

fs::path video_only_clip() {
  const fs::path path = scratch() / "video.mkv";
  // The default options add no audio track, which the tests for a missing audio stream rely on.
  if (!fs::exists(path)) test::make_test_clip(path, test::ClipOptions{});
  return path;
}

// Opening a pipe for reading normally waits until a writer appears, and none ever does here. A
// test that uses this path finishes only if the kind of file is checked without such a wait.
fs::path fifo() {
  const fs::path path = scratch() / "fifo";
  if (!fs::exists(path)) ::mkfifo(path.c_str(), 0600);
  return path;
}

// The bytes of a WAV file's data chunk.
std::string wav_data(const fs::path& path) {
  const std::string bytes = test::read_file(path);
  // The search starts after the 12 bytes of the RIFF header, made up of the tag, the size and the
  // form type.
  const std::size_t data = bytes.find("data", 12);
  // Skips the four letters of the chunk name and its four-byte size. Everything up to the end of
  // the file is taken as samples, so the data chunk has to be the last one.
  return bytes.substr(data + 8);
}

// ---- Playback ----

struct Played {
  std::string report;
  // What the simulated device received, with gain and volume already applied and the channels
  // interleaved.
  std::vector<std::int16_t> samples;
  // Each position passed to the progress callback, in order of arrival and in microseconds of the
  // source.
  std::vector<std::uint64_t> positions;
};

// Collects the arguments of one playback. The setters return the request itself, so a test names
// only what differs from a plain run from the start to the end.
struct PlayRequest {
  std::uint64_t start_us = 0;
  // No value plays to the end of the source and appears as null in the report, which is different
  // from an end of 0.
  std::optional<std::uint64_t> end_us;
  double gain_db = 0.0;
  // -1 leaves the choice of stream to the player; lower values are refused.
  int stream = -1;
  // Without a value the player gets no volume function at all, not one that returns full volume.
  std::optional<double> volume;
  platform::AudioOutSimulation simulation;
  // Receives the samples written so far, so a test can tie the cancellation to an exact amount of
  // written audio and not to elapsed time.
  std::function<bool(const std::vector<std::int16_t>& written)> cancel;

  PlayRequest& from(std::uint64_t value) { start_us = value; return *this; }
  PlayRequest& to(std::uint64_t value) { end_us = value; return *this; }
  PlayRequest& gain(double value) { gain_db = value; return *this; }
  PlayRequest& of_stream(int value) { stream = value; return *this; }
  PlayRequest& at_volume(double value) { volume = value; return *this; }
  PlayRequest& with(const platform::AudioOutSimulation& value) { simulation = value; return *this; }
  PlayRequest& cancelled_when(std::function<bool(const std::vector<std::int16_t>&)> value) {
    cancel = std::move(value);
    return *this;
  }
};

class AudioPlayback : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELTRANE_AUDIO_DEVICE", "null", 1); }
  void TearDown() override { ::unsetenv("VELTRANE_AUDIO_DEVICE"); }

  // Runs one playback against the simulated device and gathers all it produced. The request is
  // taken by value because the speed and the capture target are changed here, and because callers
  // pass chained temporaries.
  static Played play(const fs::path& path, PlayRequest request) {
    Played played;
    // A speed of 1 is treated as not chosen and raised to 50 to keep the tests short. A test that
    // needs a slower clock has to set another value, such as 2 or 4.
    if (request.simulation.null_clock_speed == 1) request.simulation.null_clock_speed = 50;
    // The device fills this vector while the playback runs, which is how the cancel probe below
    // can see the progress.
    request.simulation.captured = &played.samples;
    const platform::ScopedAudioOutSimulation seam(request.simulation);
    media::preview::AudioVolumeGetter volume;
    // The lambdas refer to the local request and result. This holds because the player returns
    // before either goes out of scope.
    if (request.volume) volume = [&] { return *request.volume; };
    media::preview::AudioCancelProbe cancel;
    if (request.cancel) cancel = [&] { return request.cancel(played.samples); };
    played.report = media::preview::play_audio_device(
        path.string(), request.start_us, request.end_us, {}, [&](std::uint64_t at) { played.positions.push_back(at); },
        cancel, volume, request.stream, request.gain_db);
    return played;
  }
};

// Builds the long form of the report, used once the device has been opened. The range and the gain
// come in as finished text, so a test states exactly how a missing end or a fractional gain must
// be written. Playbacks that fail or are cancelled earlier give a short form without these fields.
std::string full_report(std::string_view status, std::string_view range, int rate, int channels, int stream,
                        std::string_view gain) {
  return "{\"schema\":\"audio-playback-v1\",\"status\":\"" + std::string(status) + "\"," + std::string(range) +
         ",\"sample_rate\":" + std::to_string(rate) + ",\"channels\":" + std::to_string(channels) +
         ",\"stream\":" + std::to_string(stream) + ",\"output_gain_db\":" + std::string(gain) + "}";
}

TEST(AudioDevicePosition, ConvertsEachUnitAndRefusesWhatCannotBeFormed) {
  struct Case {
    std::uint64_t value;
    AudioDevicePositionUnit unit;
    std::int32_t rate;
    std::int32_t alignment;
    std::optional<std::uint64_t> expected;
  };
  // 4000 bytes at 4 bytes per frame are 1000 frames, and 1000 x 1000000 / 48000 is 20833 after
  // rounding down. The large values sit on both sides of the 64-bit limit of 18446744073709551615:
  // at a rate of 1, 18446744073709 frames still fit as microseconds, and one more frame does not.
  // Milliseconds need neither a rate nor an alignment, so zeros are accepted there. The last entry
  // is a unit outside the enumeration.
  const Case cases[] = {
      {4000, AudioDevicePositionUnit::bytes, 48000, 4, 20833},
      {4003, AudioDevicePositionUnit::bytes, 48000, 4, 20833},  // a partial frame counts nothing
      {4000, AudioDevicePositionUnit::bytes, 0, 4, std::nullopt},
      {4000, AudioDevicePositionUnit::bytes, 48000, 0, std::nullopt},
      {48000, AudioDevicePositionUnit::samples, 48000, 4, 1000000},
      {48000, AudioDevicePositionUnit::samples, 0, 4, std::nullopt},
      {48000, AudioDevicePositionUnit::samples, -1, 4, std::nullopt},
      {18446744073709ull, AudioDevicePositionUnit::samples, 1, 4, 18446744073709000000ull},
      {18446744073710ull, AudioDevicePositionUnit::samples, 1, 4, std::nullopt},
      {18446744073709ull * 4 + 3, AudioDevicePositionUnit::bytes, 1, 4, 18446744073709000000ull},
      {18446744073710ull * 4, AudioDevicePositionUnit::bytes, 1, 4, std::nullopt},
      {7, AudioDevicePositionUnit::milliseconds, 0, 0, 7000},
      {18446744073709551ull, AudioDevicePositionUnit::milliseconds, 48000, 4, 18446744073709551000ull},
      {18446744073709552ull, AudioDevicePositionUnit::milliseconds, 48000, 4, std::nullopt},
      {1, static_cast<AudioDevicePositionUnit>(3), 48000, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media::preview::audio_device_position_us(c.value, c.unit, c.rate, c.alignment), c.expected)
        << c.value << " unit " << static_cast<int>(c.unit);
  }
}

TEST_F(AudioPlayback, PlaysTheRangeFromTheSourceSamplesAtItsStart) {
  // A limit of 0 decodes the whole stream.
  const std::vector<std::int16_t> source = media::preview::decode_audio_pcm(stereo_wav().string(), 0).samples;
  // 48000 frames of two interleaved channels. Later tests use the same 96000 as the size of a
  // complete playback.
  ASSERT_EQ(source.size(), 96000u);

  const Played whole = play(stereo_wav(), PlayRequest());
  EXPECT_EQ(whole.report, full_report("PASSED", "\"start_us\":0,\"end_us\":null", 48000, 2, 0, "0"));
  EXPECT_EQ(whole.samples, source);

  // From 192 ms (the start of the tenth 1024-sample block) to 442 ms: eleven
  // whole blocks, and of the block at 426667 us (its time rounded to the
  // microsecond) the floor((442000 - 426667) x 48000 / 1000000) = 735 frames
  // before the end; the source's own samples.
  const Played range = play(stereo_wav(), PlayRequest().from(192000).to(442000));
  EXPECT_EQ(range.report, full_report("PASSED", "\"start_us\":192000,\"end_us\":442000", 48000, 2, 0, "0"));
  // This is 11999 frames, one fewer than the 12000 that 250 ms hold at 48 kHz. The missing frame
  // comes from the rounded block time: 15333 us x 0.048 is 735.98, which is cut to 735.
  ASSERT_EQ(range.samples.size(), 2u * (11 * 1024 + 735));
  // 192 ms are 9216 frames at 48 kHz, or nine blocks of 1024. The factor 2 turns frames into
  // interleaved samples.
  EXPECT_TRUE(std::equal(range.samples.begin(), range.samples.end(), source.begin() + 2 * 9216));
  ASSERT_FALSE(range.positions.empty());
  EXPECT_GE(range.positions.front(), 192000u);
  // The search looks for a neighbouring pair in which the first value is not smaller than the
  // second. Finding none means that the positions rise strictly, without repeats.
  EXPECT_TRUE(std::adjacent_find(range.positions.begin(), range.positions.end(), std::greater_equal<>()) ==
              range.positions.end());
  EXPECT_LE(range.positions.back(), 442000u);
}

TEST_F(AudioPlayback, StartZeroPlaysFramesBeforeTimeZero) {
  const media::preview::DecodedAudioPcm source = media::preview::decode_audio_pcm(early_clip().string(), 0);
  // Matroska counts in milliseconds here, so the shift of a quarter second appears as -250. The
  // check makes sure that the clip really starts before zero, as otherwise the test would show
  // nothing.
  ASSERT_EQ(source.first_pts, -250);
  const Played whole = play(early_clip(), PlayRequest());
  EXPECT_NE(whole.report.find("\"status\":\"PASSED\""), std::string::npos);
  // A start of 0 means the beginning of the stream, so the quarter second before time zero is not
  // trimmed.
  EXPECT_EQ(whole.samples, source.samples);
}

TEST_F(AudioPlayback, GainAndVolumeScaleEverySample) {
  const std::vector<std::int16_t> source = media::preview::decode_audio_pcm(stereo_wav().string(), 0).samples;
  const Played quieter = play(stereo_wav(), PlayRequest().gain(-6));
  ASSERT_EQ(quieter.samples.size(), source.size());
  const double factor = std::pow(10.0, -6.0 / 20.0);
  // The step is odd, so the checks alternate between the left and the right channel: index 0 is
  // left, 97 is right, 194 is left again.
  for (std::size_t i = 0; i < source.size(); i += 97) {
    // The scaled value is cut toward zero, not rounded. At -6 dB the factor is about 0.5012, so
    // 1001 becomes 501 (from 501.69) and -1001 becomes -501.
    ASSERT_EQ(quieter.samples[i], static_cast<std::int16_t>(std::trunc(source[i] * factor))) << i;
  }
  // A volume above 1 does not amplify, and one that is not a number counts as full volume; in both
  // cases the samples arrive unchanged.
  EXPECT_EQ(play(stereo_wav(), PlayRequest().at_volume(3.0)).samples, source);
  EXPECT_EQ(play(stereo_wav(), PlayRequest().at_volume(std::nan(""))).samples, source);

  // Muting still writes every sample, as zeros. The device clock therefore goes on and positions
  // keep coming, which a playback that skipped the writes would not give.
  const Played silent = play(stereo_wav(), PlayRequest().at_volume(0.0));
  EXPECT_NE(silent.report.find("\"status\":\"PASSED\""), std::string::npos);
  ASSERT_EQ(silent.samples.size(), source.size());
  EXPECT_TRUE(std::all_of(silent.samples.begin(), silent.samples.end(), [](std::int16_t s) { return s == 0; }));
  EXPECT_GE(silent.positions.size(), 2u);
}

// Mono stays mono at its own rate of 44100, while six channels are mixed down to two.
TEST_F(AudioPlayback, ChannelsFollowTheSourceLayout) {
  EXPECT_EQ(play(mono_wav(), PlayRequest()).report, full_report("PASSED", "\"start_us\":0,\"end_us\":null", 44100, 1, 0, "0"));
  EXPECT_EQ(play(surround_wav(), PlayRequest()).report,
            full_report("PASSED", "\"start_us\":0,\"end_us\":null", 48000, 2, 0, "0"));
}

TEST_F(AudioPlayback, GainAndStreamAreCheckedFirst) {
  struct Case {
    double gain;
    int stream;
    std::string outcome;  // the gain as written, or the early error
  };
  // Both gain limits, -60 and 24, are still allowed, and half a decibel beyond either is refused.
  // Stream 1 is a valid number that this file does not have, so it gets a different error from the
  // invalid -2.
  const Case cases[] = {
      {-60, -1, "-60"}, {24, -1, "24"}, {1.5, 0, "1.5"}, {-6, -1, "-6"},
      {-60.5, -1, "invalid audio stream or gain"}, {24.5, -1, "invalid audio stream or gain"},
      {std::nan(""), -1, "invalid audio stream or gain"}, {INFINITY, -1, "invalid audio stream or gain"},
      {0, -2, "invalid audio stream or gain"}, {0, 1, "audio stream missing"},
  };
  for (const Case& c : cases) {
    // Starting at 900 ms leaves only the last tenth of a second to play, which keeps the accepted
    // cases short.
    const std::string report = play(stereo_wav(), PlayRequest().from(900000).gain(c.gain).of_stream(c.stream)).report;
    // The first character tells the two kinds of expectation apart: a gain starts with a digit or
    // a minus sign, an error text with a letter.
    if (c.outcome.front() == '-' || std::isdigit(static_cast<unsigned char>(c.outcome.front()))) {
      EXPECT_EQ(report, full_report("PASSED", "\"start_us\":900000,\"end_us\":null", 48000, 2, 0, c.outcome));
    } else {
      EXPECT_EQ(report, "{\"schema\":\"audio-playback-v1\",\"status\":\"FAILED\",\"error\":\"" + c.outcome + "\"}");
    }
  }
}

TEST_F(AudioPlayback, EarlyFailuresAndTheEmptyRange) {
  const std::string early = "{\"schema\":\"audio-playback-v1\",\"status\":\"FAILED\",\"error\":\"";
  // The file opens and only lacks a stream, so there is no detail about the input as in the cases
  // below.
  EXPECT_EQ(play(video_only_clip(), PlayRequest()).report, early + "audio stream missing\"}");
  // The words callers match, then which file and why.
  const std::string input_failed = early + "audio input failed\",\"detail\":\"input ";
  EXPECT_EQ(play(scratch() / "missing.wav", PlayRequest()).report,
            input_failed + (scratch() / "missing.wav").string() + " does not exist\"}");
  EXPECT_EQ(play(scratch().path(), PlayRequest()).report,
            input_failed + scratch().path().string() + " is a folder, not a file\"}");
  EXPECT_EQ(play(fifo(), PlayRequest()).report, input_failed + fifo().string() + " is not a regular file\"}");

  platform::AudioOutSimulation refused;
  refused.refuse_open = true;
  EXPECT_EQ(play(stereo_wav(), PlayRequest().with(refused)).report,
            early + "waveOutOpen failed\",\"detail\":\"the sound device refused the open\"}");

  // Opened and closed, nothing queued.
  for (const std::uint64_t end : {400000ull, 300000ull}) {
    const Played empty = play(stereo_wav(), PlayRequest().from(400000).to(end));
    // The status is FAILED, but in the long form with the real rate and channels, because the
    // device was opened before the range turned out to hold nothing.
    EXPECT_EQ(empty.report, full_report("FAILED",
                                        "\"start_us\":400000,\"end_us\":" + std::to_string(end), 48000, 2, 0, "0"));
    EXPECT_TRUE(empty.samples.empty());
  }
}

TEST_F(AudioPlayback, CancellationAndRefusedBlocks) {
  // Before opening: the short form.
  EXPECT_EQ(play(stereo_wav(), PlayRequest().cancelled_when([](const auto&) { return true; })).report,
            "{\"schema\":\"audio-playback-v1\",\"status\":\"CANCELLED\"}");

  // Once every sample was written the reading is over: the drain is cancelled.
  platform::AudioOutSimulation slow;
  // The clock runs slower than the usual 50 so that audio is still playing after the last write.
  // Otherwise the playback could finish before the probe sees all 96000 samples.
  slow.null_clock_speed = 2;
  const Played drained =
      play(stereo_wav(), PlayRequest().with(slow).cancelled_when(
                             [](const std::vector<std::int16_t>& written) { return written.size() == 96000; }));
  EXPECT_EQ(drained.report, full_report("CANCELLED", "\"start_us\":0,\"end_us\":null", 48000, 2, 0, "0"));
  EXPECT_EQ(drained.samples.size(), 96000u);

  // A probe that throws while blocks are queued: the error passes, and the
  // device, decoder and input are released on the way (the leak check sees it).
  EXPECT_THROW(play(stereo_wav(), PlayRequest().cancelled_when([](const std::vector<std::int16_t>& written) {
                      // 8192 samples are four blocks of 1024 stereo frames, so the exception comes
                      // when several blocks have already been handed to the device.
                      if (written.size() > 8192) throw std::runtime_error("cancel file status failed");
                      return false;
                    })),
               std::runtime_error);

  for (const bool at_write : {false, true}) {
    platform::AudioOutSimulation refusing;
    (at_write ? refusing.refuse_write_of_block : refusing.refuse_prepare_of_block) = 2;
    // The choice above sets either the write or the prepare refusal of the same block, and both
    // must end alike: a long report marked FAILED and only part of the samples written.
    const Played refused = play(stereo_wav(), PlayRequest().with(refusing));
    EXPECT_EQ(refused.report, full_report("FAILED", "\"start_us\":0,\"end_us\":null", 48000, 2, 0, "0"));
    EXPECT_LT(refused.samples.size(), 96000u);
  }
}

TEST_F(AudioPlayback, PositionsInEveryUnitRiseFromTheStart) {
  for (const auto unit : {platform::AudioPositionUnit::samples, platform::AudioPositionUnit::bytes,
                          platform::AudioPositionUnit::milliseconds}) {
    platform::AudioOutSimulation simulation;
    simulation.position_unit = unit;
    // A clock of 4 leaves time for several position reports during the 800 ms that remain after
    // the start.
    simulation.null_clock_speed = 4;
    const Played played = play(stereo_wav(), PlayRequest().from(200000).with(simulation));
    EXPECT_NE(played.report.find("\"status\":\"PASSED\""), std::string::npos);
    ASSERT_GE(played.positions.size(), 3u) << static_cast<int>(unit);
    EXPECT_GE(played.positions.front(), 200000u);
    EXPECT_LE(played.positions.back(), 1000000u);
    for (std::size_t i = 1; i < played.positions.size(); ++i) {
      EXPECT_GT(played.positions[i], played.positions[i - 1]);
      // A device that counts whole milliseconds can only move in steps of 1000 us. The start is
      // subtracted first because positions are the start plus what the device has played.
      if (unit == platform::AudioPositionUnit::milliseconds) {
        EXPECT_EQ((played.positions[i] - 200000) % 1000, 0u);
      }
    }
  }
}

TEST_F(AudioPlayback, AlsaDevicesOpenByNameAndStaySilentWhenMissing) {
  ::setenv("VELTRANE_AUDIO_DEVICE", "plug:null", 1);
  // This name goes through ALSA itself, not through the simulated device, so only the report is
  // checked and not the samples.
  EXPECT_EQ(play(stereo_wav(), PlayRequest().from(800000)).report,
            full_report("PASSED", "\"start_us\":800000,\"end_us\":null", 48000, 2, 0, "0"));

  ::setenv("VELTRANE_AUDIO_DEVICE", "no_such_device_here", 1);
  std::string report;
  // The error output is captured because ALSA prints its own messages there by default. The
  // failure must appear in the report and nowhere else.
  const test::CapturedOutput output = test::capture_output([&] { report = play(stereo_wav(), PlayRequest()).report; });
  // Searching backwards from position 0 can match only at the very beginning, so this is a test
  // for a prefix. The reason given by ALSA follows it and is left open, since its wording belongs
  // to the library.
  EXPECT_EQ(report.rfind("{\"schema\":\"audio-playback-v1\",\"status\":\"FAILED\",\"error\":\"waveOutOpen failed\","
                        "\"detail\":\"ALSA could not open PCM device \\\"no_such_device_here\\\": ",
                        0),
            0u)
      << report;
  EXPECT_EQ(output.err, "");
}

// ---- Decoded PCM ----

TEST(AudioPcm, ReportsTheSamplesOfTheStream) {
  const std::string data = wav_data(stereo_wav());
  const std::string report = media::preview::audio_pcm_report(stereo_wav().string(), 0);
  EXPECT_NE(report.find("\"status\":\"PASSED\",\"sample_rate\":48000,\"channels\":2,\"sample_frames\":48000,"
                        "\"first_pts\":0,\"time_base_num\":1,\"time_base_den\":48000,"),
            std::string::npos)
      << report;
  // The hash covers the samples as little-endian bytes, the same layout as in the WAV file, so
  // hashing the file's data chunk gives the expected value.
  EXPECT_NE(report.find("\"pcm_hash\":\"" + media::index::hash_text(data) + "\"}"), std::string::npos);

  const media::preview::DecodedAudioPcm limited = media::preview::decode_audio_pcm(stereo_wav().string(), 1000);
  // The limit counts frames, not samples: 1000 frames of two channels are 2000 values.
  EXPECT_EQ(limited.samples.size(), 2000u);
  EXPECT_NE(media::preview::audio_pcm_report(stereo_wav().string(), 1000).find("\"sample_frames\":1000,"),
            std::string::npos);
  EXPECT_NE(media::preview::audio_pcm_report(surround_wav().string(), 0).find("\"channels\":2,"), std::string::npos);

  // Unlike playback, this report names no cause. A missing stream, a pipe and a missing file all
  // give the same text.
  const std::string empty =
      "{\"schema\":\"audio-pcm-v1\",\"status\":\"FAILED\",\"sample_rate\":0,\"channels\":0,\"sample_frames\":0,"
      "\"first_pts\":0,\"time_base_num\":0,\"time_base_den\":0,\"rms\":0,\"peak\":0,\"pcm_hash\":\"cbf29ce484222325\"}";
  for (const fs::path& path : {video_only_clip(), fifo(), scratch() / "missing.wav"}) {
    EXPECT_EQ(media::preview::audio_pcm_report(path.string(), 0), empty) << path;
    EXPECT_EQ(media::preview::decode_audio_pcm(path.string(), 0).channels, 0);
  }
}

TEST(AudioPcm, PeakOfTheLargestMagnitude) {
  struct Case {
    std::string name;
    std::string expression;
    std::string peak;
  };
  // Each signal is silent except for single samples. The first holds -1, stored as -32768, whose
  // magnitude does not fit in 16 bits; its peak must still be exactly 1. The second has 0.5 at
  // sample 100 and -0.25 at sample 7, so the larger magnitude has to win. The backslashes keep the
  // commas from ending the filter.
  const Case cases[] = {{"negative_full", "-eq(n\\,100)", "1"}, {"half", "0.5*eq(n\\,100)-0.25*eq(n\\,7)", "0.5"}};
  for (const Case& c : cases) {
    const fs::path path = wav(c.name, "aevalsrc=" + c.expression + ":s=48000:d=0.1");
    const std::string report = media::preview::audio_pcm_report(path.string(), 0);
    EXPECT_NE(report.find(",\"peak\":" + c.peak + ","), std::string::npos) << report;
  }
}

TEST(AudioPcm, TheReportIsTheSumOfTheDecodedSamples) {
  // The streamed figures against the returned samples and the arithmetic
  // written out here: byte-identical texts.
  for (const fs::path& path : {aac_clip(), stereo_wav(), mono_wav()}) {
    // 0 takes the whole stream, 1000 ends inside a block of 1024 frames, and 1025 needs exactly
    // one frame of the next block.
    for (const std::uint64_t limit : {0ull, 1000ull, 1025ull}) {
      const media::preview::DecodedAudioPcm pcm = media::preview::decode_audio_pcm(path.string(), limit);
      long double sum = 0;
      int largest = 0;
      std::string bytes;
      for (const std::int16_t sample : pcm.samples) {
        // The sample is widened before its sign is dropped, so -32768 gives 32768 without
        // overflow.
        largest = std::max(largest, std::abs(static_cast<int>(sample)));
        sum += (sample / 32768.0L) * (sample / 32768.0L);
        // The low byte goes first: a sample of 0x1234 adds 34 and then 12, whatever the byte order
        // of the machine.
        bytes += static_cast<char>(sample & 0xff);
        bytes += static_cast<char>((sample >> 8) & 0xff);
      }
      const double rms = pcm.samples.empty() ? 0.0 : std::sqrt(static_cast<double>(sum / pcm.samples.size()));
      const std::string expected =
          "{\"schema\":\"audio-pcm-v1\",\"status\":\"PASSED\",\"sample_rate\":" + std::to_string(pcm.sample_rate) +
          ",\"channels\":" + std::to_string(pcm.channels) +
          ",\"sample_frames\":" + std::to_string(pcm.samples.size() / pcm.channels) +
          ",\"first_pts\":" + std::to_string(pcm.first_pts) +
          ",\"time_base_num\":" + std::to_string(pcm.time_base_num) +
          ",\"time_base_den\":" + std::to_string(pcm.time_base_den) + ",\"rms\":" + core::stream_number(rms) +
          ",\"peak\":" + core::stream_number(largest / 32768.0) + ",\"pcm_hash\":\"" + media::index::hash_text(bytes) +
          "\"}";
      EXPECT_EQ(media::preview::audio_pcm_report(path.string(), limit), expected) << path << " " << limit;
      // Every clip here is longer than 1025 frames, so a limit must be met exactly and not just
      // kept as an upper bound.
      if (limit != 0) {
        EXPECT_EQ(pcm.samples.size(), limit * pcm.channels);
      }
    }
  }
}

// ---- Waveform ----

std::string waveform(const fs::path& path, std::uint64_t start, std::uint64_t end, std::uint64_t buckets) {
  return media::preview::audio_waveform_report(path.string(), start, end, buckets);
}

TEST(AudioWaveform, BucketsHoldPeaksAndChannelCounts) {
  // Four seconds in four buckets give one second each. The square wave reaches 16384 in every one
  // of them, and 16384 / 32768 is 0.5.
  EXPECT_EQ(waveform(square_wav(), 0, 4000000, 4),
            "{\"schema\":\"audio-waveform-v1\",\"status\":\"PASSED\",\"start_us\":0,\"end_us\":4000000,"
            "\"peaks\":[0.50000,0.50000,0.50000,0.50000],\"channels\":[1,1,1,1]}");
  // Without buckets the lists are empty, whereas the empty range below still returns as many zeros
  // as buckets were asked for.
  EXPECT_EQ(waveform(square_wav(), 0, 4000000, 0),
            "{\"schema\":\"audio-waveform-v1\",\"status\":\"FAILED\",\"start_us\":0,\"end_us\":4000000,"
            "\"peaks\":[],\"channels\":[],\"detail\":\"no buckets asked\"}");
  EXPECT_EQ(waveform(square_wav(), 5, 5, 3),
            "{\"schema\":\"audio-waveform-v1\",\"status\":\"FAILED\",\"start_us\":5,\"end_us\":5,"
            "\"peaks\":[0.00000,0.00000,0.00000],\"channels\":[0,0,0],\"detail\":\"the range is empty\"}");
  // A seek into the middle, and a stereo source beyond its end.
  EXPECT_NE(waveform(square_wav(), 1000000, 3000000, 2).find("\"peaks\":[0.50000,0.50000],\"channels\":[1,1]}"),
            std::string::npos);
  // The buckets are 500 ms long and the tone lasts one second, so the last two get no audio. A
  // channel count of 0 marks them as empty, which a peak of 0 alone would not tell apart from
  // silence.
  EXPECT_NE(waveform(stereo_wav(), 0, 2000000, 4).find("\"channels\":[2,2,0,0]}"), std::string::npos);
  EXPECT_NE(waveform(stereo_wav(), 500000, 1500000, 2).find("\"channels\":[2,0]}"), std::string::npos);
  // The range ending with the audio: its last samples reach the last bucket.
  EXPECT_NE(waveform(stereo_wav(), 0, 1000000, 7).find("\"channels\":[2,2,2,2,2,2,2]}"), std::string::npos);

  // The text ends after the peaks because the rest of the report may differ between the three
  // causes.
  const std::string failed = "\"status\":\"FAILED\",\"start_us\":0,\"end_us\":1000,\"peaks\":[0.00000,0.00000],";
  for (const fs::path& path : {video_only_clip(), fifo(), scratch() / "missing.wav"}) {
    EXPECT_NE(waveform(path, 0, 1000, 2).find(failed), std::string::npos) << path;
  }
}

TEST(AudioWaveform, ALayoutChangeKeepsPeaksAndFollowsTheChannelCounts) {
  const fs::path stereo = scratch() / "stereo.ac3";
  const fs::path surround = scratch() / "surround.ac3";
  const std::string square = "aevalsrc=0.5*sgn(sin(2*PI*100*t)):s=48000:d=1";
  make_lavfi_audio(stereo, square, {"-ac", "2", "-c:a", "ac3"});
  make_lavfi_audio(surround, square, {"-ac", "6", "-c:a", "ac3"});
  // AC-3 is a sequence of frames that each carry their own header, so two files can be joined byte
  // by byte. The decoder then meets the change from two to six channels in the middle of one
  // stream.
  const fs::path joined = scratch().write("joined.ac3", test::read_file(stereo) + test::read_file(surround));
  const std::string report = waveform(joined, 0, 2000000, 4);
  // Each part lasts one second and each bucket half a second, so the change falls on the border
  // between the second and the third bucket.
  EXPECT_NE(report.find("\"channels\":[2,2,6,6]}"), std::string::npos) << report;
  const std::size_t peaks = report.find("\"peaks\":[");
  for (int i = 0; i < 4; ++i) {
    // The 9 skips the key and the opening bracket. Every peak takes 8 characters, seven digits and
    // point such as 0.50000 plus a comma, so the third starts at 9 + 16. The bound is loose
    // because lossy coding and channel mixing alter the level.
    EXPECT_GT(std::stod(report.substr(peaks + 9 + 8 * i, 7)), 0.1) << report;
  }
}

TEST(AudioWaveform, ExtremeRangesAndCounts) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // Products of long ranges and many buckets stay exact; nothing beyond the end is read.
  EXPECT_NE(waveform(stereo_wav(), 0, top, 1000).find("\"status\":\"PASSED\""), std::string::npos);
  // There are more buckets than the 48000 frames of the tone, so some buckets cannot receive a
  // frame of their own.
  EXPECT_NE(waveform(stereo_wav(), 0, 1000000, 65536).find("\"status\":\"PASSED\""), std::string::npos);
  // The range is one microsecond long at the very top of the number range, split into two buckets
  // and far beyond the end of the audio.
  EXPECT_NE(waveform(stereo_wav(), top - 1, top, 2).find("\"peaks\":[0.00000,0.00000]"), std::string::npos);
  EXPECT_NE(waveform(stereo_wav(), std::uint64_t{1} << 62, top, 3).find("\"channels\":[0,0,0]"), std::string::npos);
  // Too many buckets raise an exception instead of giving a FAILED report, so a caller that passes
  // on a requested count has to keep within the limit or catch this.
  EXPECT_THROW(waveform(stereo_wav(), 0, 1000, media::preview::max_waveform_buckets + 1), std::length_error);
  EXPECT_THROW(waveform(stereo_wav(), 0, 1000, top), std::length_error);
}

// ---- The preview clock ----

TEST(PreviewClock, DriftAndActionOfTheSynchronizer) {
  struct Case {
    // The first four values are the two time bases, the audio one and then the video one. The
    // tolerance and the drift are both in ticks of the video time base.
    std::int64_t audio_num, audio_den, video_num, video_den, audio_pts, video_pts, tolerance;
    std::int64_t drift;
    int action;
  };
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The drift is the video time minus the audio time converted to video ticks: 48000 ticks of
  // 1/48000 are one second, or 90000 ticks of 1/90000, so the drift is 0. A drift equal to the
  // tolerance still presents; beyond it, positive holds the video and negative advances it. With a
  // zero in a time base the audio time counts as 0. Products wrap: the largest value times 14
  // becomes -14, and -14 / 15 is 0, so that drift equals the largest value itself.
  const Case cases[] = {
      {1, 25, 1, 25, 100, 101, 1, 1, media::preview::sync_present},
      {1, 25, 1, 25, 100, 102, 1, 2, media::preview::sync_hold_video},
      {1, 25, 1, 25, 100, 98, 1, -2, media::preview::sync_advance_video},
      {1, 48000, 1, 90000, 48000, 90000, 0, 0, media::preview::sync_present},
      {1, 0, 1, 25, 100, 77, 0, 77, media::preview::sync_hold_video},        // zero audio denominator
      {1, 25, 0, 25, 100, -77, 0, -77, media::preview::sync_advance_video},  // zero video numerator
      {1, 1, 1, 1, 5, 0, 5, -5, media::preview::sync_present},
      {1, 1, 1, 1, 6, 0, 5, -6, media::preview::sync_advance_video},
      {1, 90000, 1, 90000, 90000, 90000, 0, 0, media::preview::sync_present},
      {1, 90000, 1, 25, 90000, 26, 0, 1, media::preview::sync_hold_video},
      {1, 90000, 1, 1000, 90000, 1001, 1, 1, media::preview::sync_present},
      // INT64_MIN / -1 is INT64_MIN; the products wrap.
      {1, -1, 1, 1, min, 0, 0, min, media::preview::sync_advance_video},
      {1, 1, -1, 1, min, 5, 0, min + 5, media::preview::sync_advance_video},
      {max, 1, 1, 1, max, 0, 0, -1, media::preview::sync_advance_video},
      {2, 3, 5, 7, max, max, max, max - ((static_cast<std::int64_t>(static_cast<std::uint64_t>(max) * 14)) / 15),
       media::preview::sync_present},
      {1, 1, 1, 1, 0, max, min, max, media::preview::sync_hold_video},
  };
  for (const Case& c : cases) {
    media::preview::PreviewSynchronizer clock;
    clock.audio_num = c.audio_num;
    clock.audio_den = c.audio_den;
    clock.video_num = c.video_num;
    clock.video_den = c.video_den;
    clock.tolerance = c.tolerance;
    // The update has to come first, since it stores the two timestamps from which the drift is
    // read afterwards.
    EXPECT_EQ(clock.update(c.audio_pts, c.video_pts), c.action) << c.audio_pts << " " << c.video_pts;
    EXPECT_EQ(clock.video_drift_ticks(), c.drift) << c.audio_pts << " " << c.video_pts;
    EXPECT_EQ(clock.audio_pts, c.audio_pts);
    EXPECT_EQ(clock.video_pts, c.video_pts);
  }
}

}  // namespace
