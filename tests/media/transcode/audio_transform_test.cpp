// The primary audio transform on tiny clips: which stream is re-encoded into
// what (checked through ffprobe), what the copied streams keep, exact gain and
// fades on PCM, last frames and timestamps, and failures that leave the
// destination as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "media/transcode/primary_audio_transform.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;

// For reports with values a test does not fix; it says nothing about where the fragment stands.
bool has(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

// Fields not set here keep the defaults of the clip maker; a caller that needs a language or title
// sets it on the returned track.
test::AudioTrack track(test::AudioCodec codec, int channels = 2) {
  test::AudioTrack made;
  made.codec = codec;
  made.channels = channels;
  return made;
}

// The other options stay at their defaults, so a test states only the settings it is about.
transcode::AudioTransformOptions with_codec(transcode::AudioOutputCodec codec) {
  transcode::AudioTransformOptions options;
  options.codec = codec;
  return options;
}

// "codec_name,sample_rate,channels,channel_layout" of stream `index`.
std::string audio_shape(const fs::path& path, int index) {
  // A bare number selects by position among all streams, so 1 is the first audio stream of a clip
  // that starts with video. Without the section name the line begins with the codec.
  std::string text = test::run_ffprobe({"-v", "error", "-select_streams", std::to_string(index), "-show_entries",
                                        "stream=codec_name,sample_rate,channels,channel_layout", "-of", "csv=p=0",
                                        path.string()});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Names come in stream order, so a position in this list is also the stream index.
std::vector<std::string> codec_names(const fs::path& path) {
  std::vector<std::string> names;
  for (const test::StreamProbe& stream : test::probe_streams(path)) names.push_back(stream.codec_name);
  return names;
}

// The first audio stream decoded to interleaved signed 16-bit samples.
std::vector<std::int16_t> decoded_samples(const fs::path& path) {
  // The raw samples come back on standard output, and -nostdin keeps ffmpeg from reading the
  // test's own input. The map picks the first audio stream whatever its index.
  const test::ProgramRun run = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-map",
                                                  "0:a:0", "-f", "s16le", "-c:a", "pcm_s16le", "-"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Two bytes make one sample, and the channels are interleaved, so a stereo clip gives two
  // entries per point in time. Callers halve the size to get samples per channel.
  std::vector<std::int16_t> samples(run.out.size() / 2);
  std::memcpy(samples.data(), run.out.data(), samples.size() * 2);
  return samples;
}

// One integer per line of an ffprobe csv listing.
std::vector<std::int64_t> probe_integers(const fs::path& path, const std::string& streams, const std::string& entry) {
  std::istringstream lines(test::run_ffprobe(
      {"-v", "error", "-select_streams", streams, "-show_entries", entry, "-of", "csv=p=0", path.string()}));
  std::vector<std::int64_t> values;
  // Empty and N/A lines are dropped, so the result can be shorter than the listing; a caller that
  // relies on one value per packet has to check the size.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != "N/A") values.push_back(std::stoll(line));
  return values;
}

// The source clips are made once and shared by the suite, and tests only read them. Outputs go to
// a folder that each test gets anew, which is why a test can compare its complete list of entries.
class AudioTransform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Needed before the first call of clip(), which builds its paths from this folder.
    clips_ = new ScratchFolder;
    test::ClipOptions options;
    options.audio = {track(test::AudioCodec::aac)};
    test::make_test_clip(clip("stereo.mkv"), options);
    test::make_test_clip(clip("stereo.mp4"), options);
    // Only the audio changes: the video settings stay those of the stereo clips.
    options.audio = {track(test::AudioCodec::aac, 6)};
    test::make_test_clip(clip("surround.mkv"), options);

    test::ClipOptions hevc;
    hevc.video = test::VideoCodec::hevc;
    // B-frames make decode order differ from presentation order. Without them the decode timestamp
    // test would have nothing to reorder.
    hevc.b_frames = 2;
    hevc.audio = {track(test::AudioCodec::aac)};
    test::make_test_clip(clip("hevc.mkv"), hevc);

    // The source for the metadata test: a title, two chapters and two audio streams. With the
    // video at 0, the AAC track is stream 1 and the AC-3 track stream 2.
    test::ClipOptions tagged;
    tagged.title = "Evening";
    tagged.chapters = {{0, 400, "One"}, {400, 1000, "Two"}};
    test::AudioTrack main = track(test::AudioCodec::aac);
    main.language = "eng";
    main.title = "Main";
    tagged.audio = {main, track(test::AudioCodec::ac3)};
    test::make_test_clip(clip("untagged.mkv"), tagged);
    // Both audio streams tagged with the encoder that made them.
    const test::ProgramRun tagging = test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", clip("untagged.mkv").string(), "-map", "0", "-c", "copy",
         "-metadata:s:a:0", "ENCODER=an earlier encoder", "-metadata:s:a:1", "ENCODER=the other encoder",
         clip("tagged.mkv").string()});
    // A failed assertion returns from this function at once, so the clips below would not be made.
    ASSERT_EQ(tagging.exit_code, 0) << tagging.err;

    test::ClipOptions pcm;
    // Without video the audio is stream 0, and uncompressed samples allow sample by sample
    // comparison.
    pcm.video = test::VideoCodec::none;
    pcm.audio = {track(test::AudioCodec::pcm)};
    pcm.audio_only_ms = 1000;
    test::make_test_clip(clip("pcm.mkv"), pcm);

    // The default options hold no audio track, which makes this the source for the missing audio
    // failure.
    test::ClipOptions silent;
    test::make_test_clip(clip("video.mkv"), silent);

    // Matroska written to a pipe states no duration (an MP4 origin gives no
    // duration tags either).
    const test::ProgramRun piped = test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", clip("stereo.mp4").string(), "-c", "copy", "-f", "matroska", "-"});
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    // The program's captured output is the whole Matroska file, written to disk unchanged.
    clips_->write("piped.mkv", piped.out);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  static fs::path clip(const std::string& name) { return clips_->path() / name; }

  // Success and failure both come back as JSON text, so tests judge a run by its report and by the
  // files it leaves.
  std::string transform(const fs::path& input, const fs::path& output,
                        const transcode::AudioTransformOptions& options) {
    return to_json(transcode::transform_primary_audio_mkv(input.string(), output.string(), options));
  }

  ScratchFolder scratch_;
  static ScratchFolder* clips_;
};

ScratchFolder* AudioTransform::clips_ = nullptr;

TEST_F(AudioTransform, ReencodesTheChosenStreamAndCopiesTheRest) {
  // A zero rate, channel count or bit rate means no request: the value then follows from the
  // source and from what the encoder accepts.
  struct Case {
    const char* source;
    transcode::AudioOutputCodec codec;
    int sample_rate;
    int channels;
    int bitrate;
    const char* shape;  // of the transformed stream
  };
  // The tie is 23025 Hz, which lies 975 from both 22050 and 24000; the lower rate is expected. The
  // last case names no codec of its own and encodes to the source's AAC again.
  const Case cases[] = {
      {"stereo.mkv", transcode::AudioOutputCodec::mp2, 0, 0, 0, "mp2,48000,2,stereo"},
      // Matroska stores no layout for PCM: it reads back unknown.
      {"stereo.mp4", transcode::AudioOutputCodec::pcm_s16le, 0, 0, 0, "pcm_s16le,48000,2,unknown"},
      {"surround.mkv", transcode::AudioOutputCodec::mp2, 0, 0, 0, "mp2,48000,2,stereo"},  // MP2 downmixes to stereo
      {"surround.mkv", transcode::AudioOutputCodec::aac, 0, 0, 0, "aac,48000,6,5.1"},     // the source's own layout
      {"surround.mkv", transcode::AudioOutputCodec::ac3, 0, 1, 0, "ac3,48000,1,mono"},
      {"stereo.mkv", transcode::AudioOutputCodec::opus, 44100, 0, 0,
       "opus,48000,2,stereo"},  // libopus lists 48000 first
      // The earlier of a tie; below 32 kHz MP2 takes at most 160 kbit/s.
      {"stereo.mkv", transcode::AudioOutputCodec::mp2, 23025, 0, 96000, "mp2,22050,2,stereo"},
      {"stereo.mkv", transcode::AudioOutputCodec::source, 0, 0, 0, "aac,48000,2,stereo"},
  };
  for (const Case& c : cases) {
    transcode::AudioTransformOptions options = with_codec(c.codec);
    options.sample_rate = c.sample_rate;
    options.channels = c.channels;
    options.bitrate = c.bitrate;
    const fs::path source = clip(c.source);
    // The cases share one path, so from the second one on the transform also replaces an existing
    // file.
    const fs::path output = scratch_ / "out.mkv";
    const std::string label = std::string(c.source) + " to " + c.shape;
    const std::string report = transform(source, output, options);
    // Stops the test on failure, because the probes below need the output file.
    ASSERT_TRUE(has(report, "{\"schema\":\"audio-transform-v1\",\"status\":\"PASSED\",\"primary_stream\":1,"))
        << label << ": " << report;
    const std::string shape = c.shape;
    EXPECT_EQ(audio_shape(output, 1), shape) << label;
    // Takes the source's codecs and changes only entry 1, so a lost, added or reordered stream
    // would also show.
    std::vector<std::string> expected = codec_names(source);
    expected[1] = shape.substr(0, shape.find(','));
    EXPECT_EQ(codec_names(output), expected) << label;
    // Cuts out the text between the first two commas. In "mp2,22050,2,stereo" they stand at 3 and
    // 9, so five characters from position 4 give 22050.
    const std::string rate = shape.substr(shape.find(',') + 1, shape.find(',', shape.find(',') + 1) - shape.find(',') - 1);
    EXPECT_TRUE(has(report, ",\"sample_rate\":" + rate + ",\"first_audio_pts\":")) << report;
    // The time base is one over the sample rate, so the audio timestamps in the report count
    // samples.
    EXPECT_TRUE(has(report, ",\"audio_time_base_num\":1,\"audio_time_base_den\":" + rate + ",")) << report;
    // Equal packet hashes show that the video was copied and not encoded again.
    EXPECT_EQ(test::probe_packet_hashes(output, 0), test::probe_packet_hashes(source, 0)) << label;
    // A temporary file left behind would appear here as a second entry.
    EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"out.mkv"}) << label;
  }
}

TEST_F(AudioTransform, KeepsChaptersMetadataAndTheOtherAudio) {
  const fs::path source = clip("tagged.mkv");
  const fs::path output = scratch_ / "out.mkv";
  transcode::AudioTransformOptions options = with_codec(transcode::AudioOutputCodec::aac);
  // A requested bit rate is reported with the policy "explicit", which the next check expects.
  options.bitrate = 128000;
  const std::string report = transform(source, output, options);
  ASSERT_TRUE(has(report, "\"status\":\"PASSED\",\"primary_stream\":1,\"codec\":\"aac\",\"gain_db\":0,"
                          "\"bitrate\":128000,\"bitrate_policy\":\"explicit\","))
      << report;
  EXPECT_EQ(test::probe_chapters(output), test::probe_chapters(source));
  // Two empty lists would also be equal, so the number is checked as well.
  EXPECT_EQ(test::probe_chapters(output).size(), 2u);
  EXPECT_EQ(test::probe_stream_tag(output, 1, "language"), "eng");
  EXPECT_EQ(test::probe_stream_tag(output, 1, "title"), "Main");
  // The old tag names the encoder of packets that are no longer there, so it must not survive on
  // the new stream. The copied stream below keeps its own.
  EXPECT_EQ(test::probe_stream_tag(output, 1, "ENCODER"), "");
  EXPECT_EQ(test::probe_stream_tag(output, 2, "ENCODER"), "the other encoder");
  EXPECT_EQ(test::run_ffprobe({"-v", "error", "-show_entries", "format_tags=title", "-of", "csv=p=0", output.string()}),
            "Evening\n");
  EXPECT_EQ(test::probe_packet_hashes(output, 2), test::probe_packet_hashes(source, 2));

  // The second audio stream named by its index; the first is copied.
  options.stream_index = 2;
  // Writes over the first result with the same codec and bit rate; only the chosen stream differs.
  const std::string second = transform(source, output, options);
  EXPECT_TRUE(has(second, "\"primary_stream\":2,\"codec\":\"aac\",")) << second;
  // The AC-3 stream has become AAC, while the AAC stream at 1 is copied, as its packet hashes
  // confirm.
  EXPECT_EQ(codec_names(output), (std::vector<std::string>{"h264", "aac", "aac"}));
  EXPECT_EQ(test::probe_packet_hashes(output, 1), test::probe_packet_hashes(source, 1));
}

TEST_F(AudioTransform, CopiedHevcGetsValidDecodeTimestamps) {
  const fs::path output = scratch_ / "out.mkv";
  // Only the audio is encoded, so what this test examines is the copied video beside it.
  const std::string report = transform(clip("hevc.mkv"), output, with_codec(transcode::AudioOutputCodec::mp2));
  ASSERT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
  // Every picture in its place; the decode times the reader reconstructs
  // (none for the leading pictures) rise and never pass the presentation.
  const auto times = [](const fs::path& path) {
    return test::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,dts", "-of",
                              "csv=p=0", path.string()});
  };
  // Compares the whole listing as text, both times of each packet and their order.
  EXPECT_EQ(times(output), times(clip("hevc.mkv")));
  std::istringstream lines(times(output));
  // Starts at the lowest value so that the first known decode time passes the rising check.
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  int packets = 0;
  for (std::string line; std::getline(lines, line); ++packets) {
    const std::string dts = line.substr(line.find(',') + 1);
    // The loop header still counts this packet, so the total below includes those without a decode
    // time.
    if (dts == "N/A") continue;
    const std::int64_t decode = std::stoll(dts);
    EXPECT_LE(decode, std::stoll(line.substr(0, line.find(',')))) << line;
    // Strictly greater: two packets with the same decode time would fail too.
    EXPECT_GT(decode, last) << line;
    last = decode;
  }
  EXPECT_EQ(packets, 25);
  // Correct timestamps alone would not show damaged packets; the decoded pictures have to match as
  // well.
  EXPECT_EQ(test::decoded_frame_hashes(output, "0:v:0"), test::decoded_frame_hashes(clip("hevc.mkv"), "0:v:0"));
}

TEST_F(AudioTransform, GainAndFadesAreExactOnPcm) {
  const std::vector<std::int16_t> source = decoded_samples(clip("pcm.mkv"));
  // More than 96000 entries means over one second of stereo at 48 kHz. The loops below read up to
  // entry 47999 and expect the fade-out to start later than that.
  ASSERT_GT(source.size(), 96000u);
  const fs::path output = scratch_ / "out.mkv";

  transcode::AudioTransformOptions options = with_codec(transcode::AudioOutputCodec::pcm_s16le);
  options.gain_db = -6.0;
  std::string report = transform(clip("pcm.mkv"), output, options);
  ASSERT_TRUE(has(report, "\"codec\":\"pcm_s16le\",\"gain_db\":-6,")) << report;
  std::vector<std::int16_t> samples = decoded_samples(output);
  ASSERT_EQ(samples.size(), source.size());
  // Decibels to an amplitude factor: -6 dB gives about 0.5012, so a sample of 1000 becomes 501
  // after rounding to the nearest integer.
  const double factor = std::pow(10.0, -6.0 / 20.0);
  for (std::size_t k = 0; k < samples.size(); ++k)
    ASSERT_EQ(samples[k], static_cast<std::int16_t>(std::nearbyint(source[k] * factor))) << k;

  // Fades of 0.25 s each; the clip starts at 0. The fade-in ramps exactly,
  // the middle stays, the last sample is silent.
  options.gain_db = 0.0;
  // The output of the gain run is replaced, and with the gain back at 0 dB only the fades change
  // samples.
  options.fade_in_seconds = 0.25;
  options.fade_out_seconds = 0.25;
  report = transform(clip("pcm.mkv"), output, options);
  ASSERT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
  samples = decoded_samples(output);
  ASSERT_EQ(samples.size(), source.size());
  // A quarter second is 12000 samples per channel, and k / 2 is an integer division, so left and
  // right share one gain. Sample 0 is silent and sample 6000 gets 6000 / 48000 / 0.25 = 0.5.
  for (std::size_t k = 0; k < 2 * 12000; ++k) {
    const double gain = static_cast<double>(k / 2) / 48000.0 / 0.25;
    ASSERT_EQ(samples[k], static_cast<std::int16_t>(std::nearbyint(source[k] * gain))) << k;
  }
  // From 0.25 s to 0.5 s neither fade is active, so the samples must be identical to the source.
  for (std::size_t k = 2 * 12000; k < 2 * 24000; ++k) ASSERT_EQ(samples[k], source[k]) << k;
  // The last two entries are the right and left channel of the final sample, where the fade-out
  // has reached zero.
  EXPECT_EQ(samples[samples.size() - 1], 0);
  EXPECT_EQ(samples[samples.size() - 2], 0);
}

TEST_F(AudioTransform, LastFramesAndTimestamps) {
  // Halved because the clip is stereo: the packet arithmetic below needs samples per channel.
  const std::size_t source_samples = decoded_samples(clip("pcm.mkv")).size() / 2;
  const fs::path output = scratch_ / "out.mkv";
  const std::string report = transform(clip("pcm.mkv"), output, with_codec(transcode::AudioOutputCodec::mp2));
  ASSERT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
  // Rounds up to whole MP2 frames of 1152 samples. For example, 48000 samples would need 42
  // packets, since 41 hold only 47232.
  const std::size_t packets = (source_samples + 1151) / 1152;
  EXPECT_TRUE(has(report, ",\"encoded_packets\":" + std::to_string(packets) + ",")) << report;
  const std::vector<std::int64_t> pts = probe_integers(output, "a:0", "packet=pts");
  ASSERT_EQ(pts.size(), packets);
  // This timestamp counts samples at 48 kHz, while the probed packet times are milliseconds, so
  // the loop converts before comparing.
  const std::int64_t first = std::stoll(*core::json_field(report, "first_audio_pts"));
  // Matroska keeps milliseconds: each packet within one of its exact place.
  for (std::size_t k = 0; k < pts.size(); ++k) {
    // Packet k starts k * 1152 samples after the first, which is 24 ms per packet.
    const double exact = static_cast<double>(first + static_cast<std::int64_t>(k) * 1152) * 1000.0 / 48000.0;
    EXPECT_LE(std::abs(static_cast<double>(pts[k]) - exact), 1.0) << k;
  }
  // The last frame was filled up with silence to a whole frame.
  EXPECT_EQ(decoded_samples(output).size() / 2, packets * 1152);
}

// Stopped at a video's end (half a second into one-second clips): PCM ends
// there to the sample, a fade-out with it; MP2 and Opus on their frame nearest
// to it, measured from the first picture (an MP2 encoder's delay moves the
// pictures with the audio). Opus's pre-skip, which Matroska states beside the
// packets, moves nothing: the pictures keep their times.
TEST_F(AudioTransform, EndsWhereTheVideoEnds) {
  struct Case {
    const char* source;
    transcode::AudioOutputCodec codec;
    int frame;  // samples; 0: PCM
    double fade_out;
  };
  const Case cases[] = {
      {"pcm.mkv", transcode::AudioOutputCodec::pcm_s16le, 0, 0.0},
      {"pcm.mkv", transcode::AudioOutputCodec::pcm_s16le, 0, 0.1},
      {"stereo.mkv", transcode::AudioOutputCodec::mp2, 1152, 0.0},
      {"stereo.mkv", transcode::AudioOutputCodec::opus, 960, 0.0},
  };
  // Packet times in milliseconds, sorted.
  const auto times = [](const fs::path& path, const char* streams) {
    // Video packets are stored in decode order. Sorting makes the front the earliest time and the
    // back the latest, which the end calculation relies on.
    std::vector<std::int64_t> values = probe_integers(path, streams, "packet=pts");
    std::sort(values.begin(), values.end());
    return values;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " to " + transcode::audio_output_codec_name(c.codec));
    transcode::AudioTransformOptions options = with_codec(c.codec);
    // Works together with the next option, which sets the end at half a second in microseconds.
    options.end_on_nearest_frame = true;
    options.video_end_us = 500000;
    options.fade_out_seconds = c.fade_out;
    const fs::path output = scratch_ / "out.mkv";
    const std::string report = transform(clip(c.source), output, options);
    ASSERT_TRUE(has(report, "\"status\":\"PASSED\"")) << report;
    if (c.frame == 0) {
      const std::vector<std::int16_t> samples = decoded_samples(output);
      // Half a second at 48 kHz is 24000 samples in each of two channels, with no rounding to a
      // frame.
      EXPECT_EQ(samples.size(), 2u * 24000);
      // The fade-out must end at the new end and not at the end of the source, so the last sample
      // kept is silent. The check for empty guards back().
      if (c.fade_out > 0.0 && !samples.empty()) {
        EXPECT_EQ(samples.back(), 0);
      }
      // This clip has no video, so the comparison with picture times below does not apply.
      continue;
    }
    const std::vector<std::int64_t> source_video = times(clip(c.source), "v:0");
    const std::vector<std::int64_t> video = times(output, "v:0");
    const std::vector<std::int64_t> audio = times(output, "a:0");
    ASSERT_FALSE(source_video.empty());
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    if (c.codec == transcode::AudioOutputCodec::opus) {
      EXPECT_EQ(video, source_video);
    }
    // 24 ms for MP2 and 20 ms for Opus.
    const double frame_ms = c.frame * 1000.0 / 48000.0;
    // The last packet's time is where it starts, so its length is added to get the end of the
    // audio. Subtracting the first picture's time cancels a shift that moved audio and video
    // together.
    const double end_ms = static_cast<double>(audio.back() - video.front()) + frame_ms;
    // The requested end is on the source's timeline, so the source's first picture time is taken
    // off too. The nearest frame boundary is at most half a frame away, and 1 ms allows for
    // Matroska's rounding: 13 ms for MP2, 11 ms for Opus.
    EXPECT_NEAR(end_ms, 500.0 - static_cast<double>(source_video.front()), frame_ms / 2 + 1.0);
  }
}

TEST_F(AudioTransform, FailuresLeaveTheDestinationAsItWas) {
  ::mkfifo((scratch_ / "fifo").c_str(), 0600);
  // Serves as an unreadable input and as the source of the same file case, so its contents are
  // checked after the runs as well.
  const fs::path junk = scratch_.write("junk.mkv", "not a media file");
  const fs::path output = scratch_.write("dest.mkv", "the old file");
  fs::create_directory(scratch_ / "folder");
  // Taken once everything is in place; a run that adds, renames or removes an entry would differ
  // from it.
  const std::vector<std::string> entries = scratch_.entries();
  using Edit = void (*)(transcode::AudioTransformOptions&);
  struct Case {
    const char* label;
    fs::path input;
    fs::path output;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    Edit edit;
    const char* reason;
  };
  // In the same file case the paths differ only in letter case, and the input is not a media file.
  // Getting the identical paths reason and not the open failure shows that the paths are compared
  // first, ignoring case.
  const Case cases[] = {
      {"copy", clip("stereo.mkv"), output,
       [](transcode::AudioTransformOptions& o) { o.codec = transcode::AudioOutputCodec::copy; },
       "audio gain or format changes require an encoding codec: the audio is copied as it is; name one with "
       "--audio-codec (source, aac, ac3, mp2, opus or pcm_s16le)"},
      {"bit rate", clip("stereo.mkv"), output, [](transcode::AudioTransformOptions& o) { o.bitrate = 15999; },
       "audio profile values are outside supported limits"},
      {"gain", clip("stereo.mkv"), output, [](transcode::AudioTransformOptions& o) { o.gain_db = -60.01; },
       "audio profile values are outside supported limits"},
      {"mp2 channels", clip("stereo.mkv"), output,
       [](transcode::AudioTransformOptions& o) {
         o.codec = transcode::AudioOutputCodec::mp2;
         // Three channels are refused with a message, whereas a 5.1 source without a requested
         // count is downmixed to stereo.
         o.channels = 3;
       },
       "MPEG audio (MP2) supports mono or stereo. Set audio channels to 1 or 2, or choose Match source for automatic "
       "downmix."},
      {"same file", junk, scratch_ / "JUNK.MKV", [](transcode::AudioTransformOptions&) {},
       "input and output paths are identical"},
      {"missing", scratch_ / "missing.mkv", output, [](transcode::AudioTransformOptions&) {}, "input open failed"},
      {"folder", scratch_ / "folder", output, [](transcode::AudioTransformOptions&) {}, "input open failed"},
      {"fifo", scratch_ / "fifo", output, [](transcode::AudioTransformOptions&) {}, "input open failed"},
      {"not media", junk, output, [](transcode::AudioTransformOptions&) {}, "input open failed"},
      {"no audio", clip("video.mkv"), output, [](transcode::AudioTransformOptions&) {}, "source has no audio stream"},
      {"video index", clip("stereo.mkv"), output, [](transcode::AudioTransformOptions& o) { o.stream_index = 0; },
       "source has no audio stream"},
      {"no duration", clip("piped.mkv"), output, [](transcode::AudioTransformOptions& o) { o.fade_out_seconds = 1.0; },
       "Audio fade-out requires a known output duration"},
      // The converted sample count is reckoned in 64 bits; the resampler refuses the rate.
      {"huge rate", clip("pcm.mkv"), output,
       [](transcode::AudioTransformOptions& o) {
         o.codec = transcode::AudioOutputCodec::pcm_s16le;
         o.sample_rate = 2147483647;
       },
       "audio resampler initialization failed"},
      {"destination folder", clip("stereo.mkv"), scratch_ / "folder", [](transcode::AudioTransformOptions&) {},
       "output open failed"},
      {"no such folder", clip("stereo.mkv"), scratch_ / "none" / "out.mkv", [](transcode::AudioTransformOptions&) {},
       "output open failed"},
  };
  for (const Case& c : cases) {
    // Every case starts from valid AAC options, and its edit then changes only what the case is
    // about.
    transcode::AudioTransformOptions options = with_codec(transcode::AudioOutputCodec::aac);
    c.edit(options);
    const std::string report = transform(c.input, c.output, options);
    // The whole report is compared, so a failure carries a reason and no further members.
    EXPECT_EQ(report, std::string("{\"schema\":\"audio-transform-v1\",\"status\":\"FAILED\",\"reason\":\"") +
                          c.reason + "\"}")
        << c.label;
    // The old file is checked even when a case writes elsewhere. The successful run after the loop
    // replaces it, so that run has to come last.
    EXPECT_EQ(test::read_file(output), "the old file") << c.label;
    EXPECT_EQ(test::read_file(junk), "not a media file") << c.label;
    EXPECT_EQ(scratch_.entries(), entries) << c.label;
    // One case names this folder as its destination; nothing may be left inside it.
    EXPECT_TRUE(fs::is_empty(scratch_ / "folder")) << c.label;
  }

  // Without a stated duration a fade-in alone is fine; the destination is replaced.
  transcode::AudioTransformOptions fade_in = with_codec(transcode::AudioOutputCodec::mp2);
  // A fade-in is placed from the start alone, so it works on the same clip that was refused a
  // fade-out above.
  fade_in.fade_in_seconds = 0.5;
  EXPECT_TRUE(has(transform(clip("piped.mkv"), output, fade_in), "\"status\":\"PASSED\""));
  EXPECT_EQ(codec_names(output), (std::vector<std::string>{"h264", "mp2"}));
  // The destination was already in the list, so replacing it changes no name, and no temporary
  // file may remain beside it.
  EXPECT_EQ(scratch_.entries(), entries);
}

}  // namespace
}  // namespace veltrane::media
