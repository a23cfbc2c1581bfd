/*
 * Tests the staging of LATM audio: a source with LATM tracks is rewritten as a temporary NUT file
 * with raw AAC, while its video is copied unchanged. Sources are encoded clips or hand-built
 * transport streams with chosen damage, channel changes or data streams. The results are compared
 * with what ffprobe, the demuxer and the LATM parser report about the source. The tests also
 * follow the staging file's life: it exists as long as its owning object, it must not overwrite a
 * foreign file, and refusals leave nothing behind. The window arithmetic that selects retained
 * audio is tested on its own at the end.
 */
#include "media/staging/latm_normalized_input.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include "cli/fixture_output.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/payload/aac_latm.h"
#include "media/staging/latm_windows.h"
#include "media/staging/staging_file.h"
#include "platform/files.h"
#include "tests/core/forked_child.h"
#include "tests/media/foundation/latm_transport_stream.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
namespace vt = veltrane::test;
namespace mt = veltrane::media::test;
using test::LatmTrack;
using test::LatmTransportOptions;

// Closes the expected damage messages. The tests compare whole strings, so this must match the
// production text to the letter.
constexpr const char* kDamageAdvice =
    ". Cut out the damaged section or repair a separate copy of the recording before exporting. The original "
    "recording is unchanged.";

// The payloads of every packet of `stream`, in file order.
std::vector<Bytes> packets_of(const fs::path& path, int stream) {
  std::vector<Bytes> out;
  ffmpeg::FormatInputHandle input;
  // A file that cannot be opened gives an empty list, so callers check for emptiness before they
  // trust a comparison.
  if (ffmpeg::open_local_input(input, path) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0) return out;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    // The bytes are copied because the same packet is reused for the next read.
    if (packet->stream_index == stream) out.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet.get());
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Takes the text up to the newline, or to the end if the last line has none. One carriage
    // return is cut and empty lines are dropped: "a\r\n\nb" gives "a" and "b".
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// ffprobe's csv lines of packet values: side data adds empty lines and fields.
std::vector<std::string> value_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : lines(text)) {
    // front() is valid here because lines() returns no empty strings. Lines that start with text,
    // such as N/A, are dropped too.
    if (std::isdigit(static_cast<unsigned char>(line.front())) || line.front() == '-') out.push_back(line);
  }
  return out;
}

// Payload digests of a stream's packets, by ffprobe.
std::vector<std::string> packet_hashes(const fs::path& path, int stream) {
  std::vector<std::string> out;
  for (const std::string& line : vt::probe_packet_hashes(path, stream)) {
    // Cutting at the digest's prefix drops the fields before it, so the hashes of two files
    // compare equal even where other packet values differ.
    const std::size_t at = line.find("MD5:");
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// "codec_type:codec_name" of every stream, by ffprobe.
std::vector<std::string> stream_list(const fs::path& path) {
  std::vector<std::string> out;
  for (const vt::StreamProbe& s : vt::probe_streams(path)) out.push_back(s.codec_type + ":" + s.codec_name);
  return out;
}

std::vector<std::string> md5s(const std::vector<Bytes>& payloads) {
  std::vector<std::string> out;
  for (const Bytes& p : payloads) out.push_back(vt::md5_text(std::string(p.begin(), p.end())));
  return out;
}

// The raw AAC payloads and the AudioSpecificConfig the LATM parser makes of a stream's packets.
std::pair<std::vector<Bytes>, Bytes> parsed_latm(const fs::path& path, int stream) {
  // One parser serves the whole stream, because a LATM packet may rely on the configuration sent
  // in an earlier one.
  payload::LatmAac latm(true);
  std::vector<Bytes> payloads;
  Bytes config;
  for (const Bytes& packet : packets_of(path, stream)) {
    try {
      payloads.push_back(latm.parse(packet));
      config = latm.config;
    } catch (const std::runtime_error&) {
      // The empty entry keeps payload k lined up with packet k, which the window test relies on
      // when it indexes both lists.
      payloads.emplace_back();  // damaged: never expected in a staging file
      // A new parser starts without state from the damaged packet and can read on from the next
      // packet that carries a configuration.
      latm = payload::LatmAac(true);
    }
  }
  return {payloads, config};
}

class LatmStaging : public ::testing::Test {
 protected:
  vt::ScratchFolder folder_;
  // Built from folder_, so it has to be declared after it: members are initialised in order of
  // declaration.
  fs::path output_ = folder_ / "out.mkv";

  // Names in the folder besides the ones a test made itself.
  std::vector<std::string> entries() const { return folder_.entries(); }

  fs::path latm_clip(const std::string& name, int tracks, int frames = 25) {
    vt::ClipOptions options;
    options.frames = frames;
    options.aac_latm = true;
    // Each empty entry adds one audio track with default settings, after the video stream.
    for (int i = 0; i < tracks; ++i) options.audio.push_back({});
    const fs::path path = folder_ / name;
    vt::make_test_clip(path, options);
    return path;
  }

  fs::path hand_built(const std::string& name, const LatmTransportOptions& options) {
    const fs::path path = folder_ / name;
    test::write_latm_transport_stream(path, options);
    return path;
  }
};

TEST_F(LatmStaging, WholeFileStagesRawAacWithItsConfigurationAndTheSourcesVideo) {
  const fs::path source = latm_clip("two.ts", 2);
  ASSERT_EQ(stream_list(source), (std::vector<std::string>{"video:h264", "audio:aac_latm", "audio:aac_latm"}));
  // Declared outside the block so that the path can still be checked once the object that owns the
  // file is gone.
  std::string staged;
  {
    staging::LatmNormalizedInput input(source.string(), output_.string(), {}, {}, 0);
    ASSERT_EQ(input.error, "");
    staged = input.staging_path;
    EXPECT_EQ(input.effective_path, staged);
    // An empty selection means the whole file and stays empty, rather than being turned into a
    // list of all streams.
    EXPECT_TRUE(input.streams.empty());
    // In the run's registered work directory beside the output.
    const std::string folder = std::regex_replace(folder_.path().string(), std::regex(R"([.])"), R"(\.)");
    EXPECT_TRUE(std::regex_match(staged, std::regex(folder + R"(/veltrane-export-[0-9a-f]{32}/out\.mkv\.veltrane-latm-[0-9]+\.nut)")))
        << staged;
    // The source and the work directory holding the staging file alone: no work file is left beside them.
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(staged).parent_path()), fs::directory_iterator()), 1);

    EXPECT_EQ(stream_list(staged), (std::vector<std::string>{"video:h264", "audio:aac", "audio:aac"}));
    // Equal digests packet by packet show that the video is copied and not encoded again.
    EXPECT_EQ(packet_hashes(staged, 0), packet_hashes(source, 0));
    for (int stream : {1, 2}) {
      const auto [payloads, config] = parsed_latm(source, stream);
      ASSERT_FALSE(config.empty());
      // The staged packets hold the AAC payloads alone, with the LATM wrapping removed, so they
      // are compared with the parser's output and not with the source packets.
      EXPECT_EQ(packet_hashes(staged, stream), md5s(payloads)) << stream;
      // With the wrapping gone, the AudioSpecificConfig has to travel in the stream's extradata; a
      // decoder could not set itself up without it.
      const auto hashes = lines(vt::run_ffprobe({"-select_streams", std::to_string(stream), "-show_data_hash", "MD5",
                                                   "-show_entries", "stream=extradata_hash", "-of", "csv=p=0", staged}));
      ASSERT_FALSE(hashes.empty());
      EXPECT_EQ(hashes.front(), md5s({config}).front()) << stream;
      const std::string map = "0:" + std::to_string(stream);
      // Decoding both files checks payload and configuration together: the samples must be the
      // same.
      EXPECT_EQ(vt::decoded_frame_hashes(staged, map), vt::decoded_frame_hashes(source, map)) << stream;
    }
  }
  // The object's end removes the staging file and its work directory, which leaves the source
  // alone in the folder.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(entries(), (std::vector<std::string>{"two.ts"}));
}

// The export's range copies seek the staging file by video timestamp: every
// seek must land on a key picture at or before its target (the first one for
// a target before it), never after, and at most one group early (the NUT
// demuxer may take the previous group's key picture). Without the index at
// the file's end, a seek to the first key picture lands on the second.
TEST_F(LatmStaging, TimestampSeeksLandOnTheKeyPictureAtOrBeforeTheTarget) {
  vt::ClipOptions options;
  options.frames = 250;
  options.gop = 25;
  options.b_frames = 2;
  options.aac_latm = true;
  options.audio.push_back({});
  options.audio.push_back({});
  const fs::path source = folder_ / "ten.ts";
  vt::make_test_clip(source, options);
  staging::LatmNormalizedInput input(source.string(), output_.string(), {}, {}, 0);
  ASSERT_EQ(input.error, "");

  ffmpeg::FormatInputHandle staged;
  ASSERT_GE(ffmpeg::open_local_input(staged, input.staging_path), 0);
  ASSERT_GE(avformat_find_stream_info(staged.get(), nullptr), 0);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  std::vector<std::int64_t> keys;
  while (av_read_frame(staged.get(), packet.get()) >= 0) {
    if (packet->stream_index == 0 && (packet->flags & AV_PKT_FLAG_KEY)) keys.push_back(packet->pts);
    av_packet_unref(packet.get());
  }
  // 250 pictures in groups of 25 give 10 key pictures.
  ASSERT_EQ(keys.size(), 10u);
  // The length of one picture in the staged stream's own time base, which the muxer chose.
  const std::int64_t frame = av_rescale_q(1, AVRational{1, 25}, staged->streams[0]->time_base);
  // Targets on key pictures, just after and just before them, from the last picture back to the first.
  std::vector<std::int64_t> targets;
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    // For each key picture: the last picture of its group, the one after it, the key itself and
    // the one before it. For the first key the last of these lies before the start of the video.
    targets.insert(targets.end(), {*key + 24 * frame, *key + frame, *key, *key - frame});
  }
  for (const std::int64_t target : targets) {
    // upper_bound finds the first key after the target, so the one before it is the key at or
    // before the target. For a target one picture past keys[3], nearest is keys[3] and earliest is
    // keys[2]. A target before keys[0] has no predecessor and falls back to keys[0].
    const auto after = std::upper_bound(keys.begin(), keys.end(), target);
    const auto nearest = after == keys.begin() ? keys.begin() : std::prev(after);
    const std::int64_t earliest = nearest == keys.begin() ? *nearest : *std::prev(nearest);
    ASSERT_GE(av_seek_frame(staged.get(), 0, target, AVSEEK_FLAG_BACKWARD), 0) << target;
    std::optional<std::int64_t> landed;
    bool audio = false;
    // Reads until one video and one audio packet have been seen. The first video packet after the
    // seek is where it landed and must be a key picture; the audio shows that the other streams go
    // on from there too.
    while ((!landed || !audio) && av_read_frame(staged.get(), packet.get()) >= 0) {
      if (packet->stream_index == 0 && !landed) {
        EXPECT_TRUE(packet->flags & AV_PKT_FLAG_KEY) << target;
        landed = packet->pts;
      }
      audio = audio || packet->stream_index != 0;
      av_packet_unref(packet.get());
    }
    ASSERT_TRUE(landed) << target;
    EXPECT_TRUE(*landed >= earliest && *landed <= *nearest) << "target " << target << " landed " << *landed;
    EXPECT_TRUE(audio) << target;
  }
}

TEST_F(LatmStaging, SelectionKeepsEveryVideoAndTheSelectedLatmTrack) {
  const fs::path source = latm_clip("two.ts", 2);
  staging::LatmNormalizedInput input(source.string(), output_.string(), {2}, {}, 0);
  ASSERT_EQ(input.error, "");
  // The result is numbered as in the staging file: source stream 2 becomes stream 1, because the
  // unselected track before it is left out. The video is kept although the selection does not name
  // it.
  EXPECT_EQ(input.streams, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(stream_list(input.staging_path), (std::vector<std::string>{"video:h264", "audio:aac"}));
  EXPECT_EQ(packet_hashes(input.staging_path, 1), md5s(parsed_latm(source, 2).first));
}

TEST_F(LatmStaging, PassesThroughWhatNeedsNoStagingOrCannotBeOpened) {
  vt::ClipOptions plain;
  plain.audio = {vt::AudioTrack{}};
  vt::make_test_clip(folder_ / "plain.ts", plain);
  LatmTransportOptions data;
  // Without any LATM track there is nothing to convert, even though the file has a data stream.
  data.tracks = {};
  data.klv_data = true;
  hand_built("data.ts", data);
  fs::create_directory(folder_ / "folder");
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here. A missing
  // check would show as a hanging test.
  ASSERT_EQ(::mkfifo((folder_ / "fifo.ts").c_str(), 0600), 0);
  struct Case {
    std::string source;
    std::vector<std::uint64_t> selection;
  };
  const Case cases[] = {
      {"plain.ts", {}},           {"plain.ts", {1, 7}},   // a stream that does not exist
      {"data.ts", {1}},           {"data.ts", {}},        // a selected data stream
      {"missing.ts", {0}},        {"folder", {}},
      {"fifo.ts", {0, 1}},  // refused before FFmpeg could block on it
  };
  const auto before = entries();
  for (const Case& c : cases) {
    const std::string source = (folder_ / c.source).string();
    // A range and a frame count are passed as well, to show that they do not cause staging by
    // themselves.
    staging::LatmNormalizedInput input(source, output_.string(), c.selection, {{0, 5}}, 25);
    EXPECT_EQ(input.error, "") << c.source;
    // Passing through means that the source itself is the path to read, the selection comes back
    // as given and no error is set, even for a missing file.
    EXPECT_EQ(input.effective_path, source) << c.source;
    EXPECT_EQ(input.staging_path, "") << c.source;
    EXPECT_EQ(input.streams, c.selection) << c.source;
  }
  EXPECT_EQ(entries(), before);
}

TEST_F(LatmStaging, DataStreamsAreLeftOutOrRefusedWhenSelected) {
  LatmTransportOptions options;
  options.klv_data = true;
  const fs::path source = hand_built("klv.ts", options);
  // Video, LATM audio and the KLV data stream: the test would prove nothing if the last one were
  // absent from the source.
  ASSERT_EQ(stream_list(source).size(), 3u);
  {
    staging::LatmNormalizedInput input(source.string(), output_.string(), {}, {}, 0);
    ASSERT_EQ(input.error, "");
    // Without a selection the data stream is dropped silently; only naming it is an error, as the
    // cases below show.
    EXPECT_TRUE(input.streams.empty());
    EXPECT_EQ(stream_list(input.staging_path), (std::vector<std::string>{"video:h264", "audio:aac"}));
  }
  const std::pair<std::vector<std::uint64_t>, std::string> refusals[] = {
      {{1, 2},
       "Selected source stream 2 is an unidentified or broadcast data stream and cannot be included in LATM "
       "conversion; deselect it"},
      {{1, 9}, "Invalid selected source stream"},
  };
  for (const auto& [selection, text] : refusals) {
    staging::LatmNormalizedInput input(source.string(), output_.string(), selection, {}, 0);
    EXPECT_EQ(input.error, text);
    EXPECT_EQ(input.staging_path, "");
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"klv.ts"}));
}

// "[pts],[pos]" of packet `index` of stream `stream`, and the file's start in microseconds.
std::string damage_position(const fs::path& path, int stream, std::size_t index) {
  const auto packets = value_lines(vt::run_ffprobe(
      {"-select_streams", std::to_string(stream), "-show_entries", "packet=pts,pos", "-of", "csv=p=0", path.string()}));
  const std::string start =
      lines(vt::run_ffprobe({"-show_entries", "format=start_time", "-of", "csv=p=0", path.string()})).front();
  const std::string& packet = packets.at(index);
  const std::int64_t pts = std::stoll(packet.substr(0, packet.find(',')));
  // Side data can add further fields after the position, so the text is cut at the next comma.
  std::string pos = packet.substr(packet.find(',') + 1);
  pos = pos.substr(0, pos.find(','));
  // ffprobe prints the start with six decimals, so dropping the point turns seconds into
  // microseconds: "1.400000" becomes 1400000.
  const std::int64_t start_us = std::stoll(start.substr(0, start.find('.')) + start.substr(start.find('.') + 1));
  // The packet time goes from 90 kHz ticks to microseconds before the start is taken off. With
  // that start, pts 133200 is 1480000 us, which prints as 0.080000 seconds.
  const auto pts_us = staging::microseconds_128(pts, {1, 90000});
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%f", static_cast<double>(*pts_us - start_us) / 1000000.0);
  return std::string(seconds) + " seconds from source start (source byte " + pos + ")";
}

TEST_F(LatmStaging, RetainedWindowsDecideWhichAudioCountsAndWhichDamageRefuses) {
  // 50 pictures (2 s at 25 fps), 93 AAC frames of 1920 ticks per track.
  LatmTransportOptions early;
  // Packet 5 starts at 5 * 1920 = 9600 ticks, within picture 2 (3600 ticks each), well before a
  // window that opens at picture 25.
  early.tracks = {LatmTrack{.channels = 2, .channel_changes = {}, .broken_packets = {5}}};
  LatmTransportOptions late;
  // Packet 80 starts at 80 * 1920 = 153600 ticks, within picture 42. The window from 25 to 50
  // contains it and the one from 0 to 25 does not.
  late.tracks = {LatmTrack{.channels = 2, .channel_changes = {}, .broken_packets = {80}}};
  LatmTransportOptions switches;  // 5.1 programme, a stereo break in the middle
  // The changes at packets 30 and 60 fall at 57600 and 115200 ticks, which are pictures 16 and 32.
  switches.tracks = {LatmTrack{.channels = 6, .channel_changes = {{30, 2}, {60, 6}}, .broken_packets = {}}};
  LatmTransportOptions short_audio;
  // 20 packets end at 38400 ticks, within picture 10, so a window from picture 40 on finds no
  // audio.
  short_audio.audio_packets = 20;  // audio ends before the second second
  const fs::path early_path = hand_built("early.ts", early);
  const fs::path late_path = hand_built("late.ts", late);
  const fs::path switches_path = hand_built("switch.ts", switches);
  const fs::path short_path = hand_built("short.ts", short_audio);
  const fs::path encoded_path = latm_clip("encoded.ts", 1, 50);  // real AAC: packets with durations

  // The position is read from the built file with ffprobe, so the expected text follows the
  // muxer's layout instead of fixed numbers.
  const std::string late_damage = "Damaged or unsupported LATM audio in retained stream 1 at " +
                                  damage_position(late_path, 1, 80) + ": Invalid LATM AAC payload length" +
                                  kDamageAdvice;
  const std::string change =
      "AAC configuration changes inside the retained audio. Cut to a single channel configuration; lossless "
      "conversion cannot flatten stereo/5.1 transitions.";
  struct Case {
    const char* name;
    fs::path source;
    Ranges ranges;
    std::string error;
  };
  // Ranges are half-open in picture numbers: with 50 pictures, {45, 50} is the last valid end,
  // {10, 51} goes past it and {10, 10} holds no picture.
  const Case cases[] = {
      {"damage before the window", early_path, {{25, 50}}, ""},
      {"damage inside the window", late_path, {{25, 50}}, late_damage},
      {"damage in a whole-file staging", late_path, {}, late_damage},
      {"damage cut away behind the window", late_path, {{0, 25}}, ""},
      // Stereo from frame 16 to frame 32.
      {"5.1 and stereo both retained", switches_path, {{0, 10}, {20, 25}}, change},
      {"5.1 parts only, stereo cut away", switches_path, {{0, 10}, {40, 50}}, ""},
      {"a range that ends at the frame count", switches_path, {{45, 50}}, ""},
      {"audio frames reaching into the windows", encoded_path, {{3, 9}, {45, 50}}, ""},
      {"an empty range", early_path, {{10, 10}}, "Invalid LATM retained range"},
      {"a range past the frame count", early_path, {{10, 51}}, "Invalid LATM retained range"},
      {"no LATM packet in the windows", short_path, {{40, 50}}, "Retained LATM configuration unavailable or source read failed"},
  };
  int straddling = 0;  // packets that start before a window and reach into it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 50 is the frame count against which the ranges are checked.
    staging::LatmNormalizedInput input(c.source.string(), output_.string(), {}, c.ranges, 50);
    EXPECT_EQ(input.error, c.error);
    // A refused source has no staging file to compare, so the remaining checks apply to accepted
    // cases only.
    if (!c.error.empty()) {
      EXPECT_EQ(input.staging_path, "");
      continue;
    }
    ASSERT_NE(input.staging_path, "");
    // Every picture is there; of the audio only the packets that reach into a window.
    EXPECT_EQ(packet_hashes(input.staging_path, 0), packet_hashes(c.source, 0));
    const auto video_pts = vt::probe_sorted_video_values(c.source, "packet=pts");
    const auto audio = value_lines(vt::run_ffprobe({"-select_streams", "1", "-show_entries", "packet=pts,duration",
                                                "-of", "csv=p=0", c.source.string()}));
    std::vector<Bytes> expected;
    const std::int64_t frame = 3600;
    const auto payloads = parsed_latm(c.source, 1).first;
    // Payloads and timestamps come from two different readers and are paired by index below, so
    // their counts must agree first.
    ASSERT_EQ(payloads.size(), audio.size());
    for (std::size_t k = 0; k < audio.size(); ++k) {
      const std::int64_t pts = std::stoll(audio[k]);
      const std::string duration = audio[k].substr(audio[k].find(',') + 1);
      // Hand-built packets may have no duration, which ffprobe shows as N/A. They count as length
      // 0, so they belong to a window only if they start in it.
      const std::int64_t end = pts + (std::isdigit(static_cast<unsigned char>(duration[0])) ? std::stoll(duration) : 0);
      bool inside = c.ranges.empty();
      for (const auto& [first, last] : c.ranges) {
        const std::int64_t s = video_pts[first];
        // The end is the time of the first picture after the range. A range that ends at the frame
        // count has no such picture, so the last one's time plus 3600 ticks is used.
        const std::int64_t e = last < video_pts.size() ? video_pts[last] : video_pts.back() + frame;
        // A packet counts if it starts in the window or starts earlier and ends after the window
        // opens. With a window from 10800, a packet at 9600 lasting 1920 ends at 11520 and is
        // kept; one that ends at exactly 10800 is not.
        inside = inside || (s <= pts && pts < e) || (pts < s && end > s);
        straddling += pts < s && end > s;
      }
      if (inside) expected.push_back(payloads[k]);
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(packet_hashes(input.staging_path, 1), md5s(expected));
  }
  // Makes sure that the table really contains packets that reach into a window from before it;
  // otherwise that half of the rule would go untested.
  EXPECT_GT(straddling, 0);
  EXPECT_EQ(entries().size(), 5u);  // the sources: no staging or work file survives
}

TEST_F(LatmStaging, ChapteredSourceIsRefusedBeforeAnyFileExists) {
  // NUT carries LATM and chapters; the transport stream carries no chapters.
  const fs::path ts = latm_clip("latm.ts", 1);
  const fs::path source = folder_ / "chaptered.nut";
  {
    ffmpeg::FormatInputHandle input;
    ASSERT_GE(ffmpeg::open_local_input(input, ts), 0);
    ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    cli::FixtureOutput output;
    ASSERT_GE(avformat_alloc_output_context2(&output.context, nullptr, "nut", nullptr), 0);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      AVStream* stream = avformat_new_stream(output.context, nullptr);
      ASSERT_GE(avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar), 0);
      // The transport stream's codec tags do not apply to NUT; 0 lets the muxer pick its own.
      stream->codecpar->codec_tag = 0;
      stream->time_base = input->streams[i]->time_base;
    }
    // One chapter from 0 to 500 in units of 1/1000 s.
    ASSERT_GE(cli::add_output_chapter(output.context, 1, {1, 1000}, 0, 500, "One"), 0);
    ASSERT_TRUE(output.open_file(source));
    ASSERT_GE(avformat_write_header(output.context, nullptr), 0);
    ffmpeg::PacketHandle packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
      // The header may have changed the output time bases, so each packet is converted from its
      // input stream's base to the one now in use.
      av_packet_rescale_ts(packet.get(), input->streams[packet->stream_index]->time_base,
                           output.context->streams[packet->stream_index]->time_base);
      ASSERT_GE(av_interleaved_write_frame(output.context, packet.get()), 0);
    }
    ASSERT_GE(av_write_trailer(output.context), 0);
  }
  // Confirms that the chapter survived the muxing; without it the refusal below would not be
  // tested.
  ASSERT_EQ(vt::probe_chapters(source).size(), 1u);
  const auto before = entries();
  staging::LatmNormalizedInput input(source.string(), output_.string(), {}, {}, 0);
  EXPECT_EQ(input.error, "LATM conversion of chaptered input is not yet supported");
  EXPECT_EQ(input.staging_path, "");
  EXPECT_EQ(entries(), before);
}

TEST_F(LatmStaging, ReadsOnOverATransportStreamsZeroRun) {
  const fs::path clean = latm_clip("clean.ts", 1, 250);
  std::ifstream in(clean, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // From the middle on, before the first packet that starts a payload unit,
  // so that the zeros split no PES: a run inside an audio PES still reads as
  // damage.
  std::size_t at = bytes.size() / 2 / 188 * 188;
  while (at + 188 < bytes.size() && (static_cast<unsigned char>(bytes[at + 1]) & 0x40) == 0) at += 188;
  // 320 KiB is 327680 bytes, which is not a multiple of 188 (1742 packets and 184 bytes). The
  // packets after the run are therefore off the old grid, and the reader has to find the sync
  // again.
  bytes.insert(at, std::string(320 * 1024, '\0'));
  const fs::path damaged = folder_.write("zeros.ts", bytes);
  staging::LatmNormalizedInput input(damaged.string(), output_.string(), {}, {}, 0);
  ASSERT_EQ(input.error, "");
  // The zeros sit between two transport packets: nothing is lost.
  EXPECT_EQ(packet_hashes(input.staging_path, 1), md5s(parsed_latm(clean, 1).first));
}

TEST_F(LatmStaging, AFullDiskRefusesAndLeavesNoFile) {
  const fs::path source = latm_clip("big.ts", 1, 250);
  // The size limit and the signal setting apply to the whole process, so they are made in a child
  // and cannot disturb other tests. Its exit code tells which step failed.
  vt::ForkedChild child([&] {
    // Going over the limit would otherwise kill the process by SIGXFSZ. With the signal ignored,
    // the write returns an error, as it would on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    {
      staging::LatmNormalizedInput input(source.string(), output_.string(), {}, {}, 0);
      // Output is buffered, so the failure can surface at a packet, at the trailer or only when
      // the file is closed.
      const bool refused = input.error == "LATM staging packet write failed" ||
                           input.error == "LATM staging trailer failed" || input.error == "LATM staging close failed";
      if (!refused) return 11;
      if (!input.staging_path.empty()) return 12;
    }
    // Checked after the inner block, when the staging object has been destroyed and has had its
    // chance to clean up.
    return folder_.entries() == std::vector<std::string>{"big.ts"} ? 0 : 13;
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"big.ts"}));
}

TEST_F(LatmStaging, LongOutputNamesStage) {
  const fs::path source = latm_clip("latm.ts", 1);
  // The staging suffix adds 19 bytes and the digits: 240 + 19 is already 259, more than the 255
  // bytes a file name may have on common file systems. The name must therefore be shortened.
  const fs::path output = folder_ / (std::string(236, 'n') + ".mkv");  // 240 bytes
  staging::LatmNormalizedInput input(source.string(), output.string(), {}, {}, 0);
  ASSERT_EQ(input.error, "");
  const std::string name = fs::path(input.staging_path).filename().string();
  EXPECT_LE(name.size(), 255u);
  // The suffix follows the run of n directly, so the shortening has cut \".mkv\" as well as some
  // of the name.
  EXPECT_TRUE(std::regex_match(name, std::regex("n+\\.veltrane-latm-[0-9]+\\.nut"))) << name;
}

// A finished NUT work file of one empty data stream.
void write_small_nut(ffmpeg::MuxedOutput& muxed, const fs::path& target) {
  ASSERT_GE(muxed.create(target, "nut"), 0);
  AVStream* stream = avformat_new_stream(muxed.context(), nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  stream->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  // libavformat refuses the header of an audio stream without a sample rate. No packet is needed,
  // since header and trailer alone make a complete file.
  stream->codecpar->sample_rate = 8000;
  av_channel_layout_default(&stream->codecpar->ch_layout, 1);
  ASSERT_GE(muxed.open_file(), 0);
  ASSERT_GE(avformat_write_header(muxed.context(), nullptr), 0);
  ASSERT_GE(av_write_trailer(muxed.context()), 0);
}

TEST_F(LatmStaging, StagingFilesPublishWhereTheFileSystemLacksUnnamedFiles) {
  // Also where the file system has no unnamed files and no no-replace rename.
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited);
    // A new folder for each pass, because both passes plant a file under the same name.
    vt::ScratchFolder folder;
    platform::simulate_file_system_limits({.no_unnamed_files = limited, .no_rename_noreplace = limited});
    const fs::path output = folder / "out.mkv";
    const fs::path planted = staging::staging_file_name(output, "latm", 1001, ".nut");
    // Takes the name with count 1001, which publication would otherwise use, so the result must
    // move on to 1002.
    folder.write(planted.filename().string(), "user data");
    std::int64_t now = 1000;
    // The clock stands still at 1000, which makes the names predictable and forces the counter to
    // advance by itself.
    staging::StagingFile staging(output, "latm", ".nut", [&now] { return now; });
    ffmpeg::MuxedOutput muxed;
    write_small_nut(muxed, staging.first_name());
    ASSERT_GE(staging.publish(muxed), 0);
    // The limits hold for the whole process, so they are lifted before the results are read and
    // later tests run.
    platform::simulate_file_system_limits({});
    EXPECT_EQ(staging.path(), staging::staging_file_name(output, "latm", 1002, ".nut").string());
    // Even without a rename that refuses to replace, the file already there must keep its
    // contents.
    EXPECT_EQ(vt::read_file(planted), "user data");
    EXPECT_EQ(folder.entries().size(), 2u);  // no work file is left beside them
  }
}

TEST_F(LatmStaging, StagingFilesTakeTheFirstFreeNameAndRemoveOnlyTheirOwn) {
  std::int64_t now = 1000;
  const auto clock = [&now] { return now; };
  const fs::path planted = staging::staging_file_name(output_, "latm", 1001, ".nut");
  folder_.write(planted.filename().string(), "user data");
  // A FIFO also occupies its name: the search must skip anything that exists, not just regular
  // files.
  ASSERT_EQ(::mkfifo(staging::staging_file_name(output_, "latm", 1002, ".nut").c_str(), 0600), 0);
  std::string published;
  {
    staging::StagingFile staging(output_, "latm", ".nut", clock);
    ffmpeg::MuxedOutput muxed;
    write_small_nut(muxed, staging.first_name());  // count 1000, before the publication
    ASSERT_GE(staging.publish(muxed), 0);        // 1001 and 1002 are taken: 1003
    published = staging.path();
    EXPECT_EQ(published, staging::staging_file_name(output_, "latm", 1003, ".nut").string());
    EXPECT_TRUE(fs::is_regular_file(published));
  }
  // The object removes the file it published when it ends, and the planted file under count 1001
  // stays.
  EXPECT_FALSE(fs::exists(published));
  EXPECT_EQ(vt::read_file(planted), "user data");

  // A file that replaced the published one under its name is not the object's to remove.
  {
    staging::StagingFile staging(output_, "latm", ".nut", clock);
    ffmpeg::MuxedOutput muxed;
    write_small_nut(muxed, staging.first_name());
    ASSERT_GE(staging.publish(muxed), 0);
    published = staging.path();
    const fs::path other = folder_.write("other", "someone else's");
    // The rename puts another file under the published name while the object still lives, so a
    // removal by name alone would delete the wrong one.
    fs::rename(other, published);
  }
  EXPECT_EQ(vt::read_file(published), "someone else's");
}

TEST(LatmWindows, TestsPacketsAgainstWindowsIn128Bits) {
  // The same windows in both orders: the answers must not depend on how the caller sorted them.
  const staging::LatmWindows ascending({{100, 200}, {300, 400}});
  const staging::LatmWindows unordered({{300, 400}, {100, 200}});
  struct Case {
    staging::Microseconds128 t;
    staging::Microseconds128 d;
    bool inside;
  };
  // Windows include their start and exclude their end. A packet of 10 at 90 ends at 100, where the
  // first window opens, and is outside; with 11 it reaches in. One at 50 lasting 1000 covers both
  // windows. A negative duration adds nothing, so 290 stays outside.
  const Case cases[] = {
      {100, 0, true},  {199, 0, true},  {200, 0, false}, {250, 0, false}, {90, 10, false},
      {90, 11, true},  {290, 20, true}, {290, -5, false}, {400, 50, false}, {50, 1000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascending.contains(c.t, c.d), c.inside) << static_cast<long long>(c.t);
    EXPECT_EQ(unordered.contains(c.t, c.d), c.inside) << static_cast<long long>(c.t);
  }
  // No windows at all means that everything is retained, not nothing.
  EXPECT_TRUE(staging::LatmWindows().contains(5, 0));

  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Adds one more time after the last, 3600 + 3600 = 7200, so that a range ending at the frame
  // count has an end time too.
  EXPECT_EQ(staging::extend_by_last_frame({0, 3600}, 3600), (std::vector<std::int64_t>{0, 3600, 7200}));
  // max - 10 + 3600 does not fit in 64 bits, and the result is empty instead of wrapping.
  EXPECT_FALSE(staging::extend_by_last_frame({max - 10}, 3600).has_value());
  // 1000000 / 90000 is 100 / 9, and adding 4 before dividing by 9 rounds to the nearest. The
  // product needs more than 64 bits, which is why the type has 128.
  EXPECT_EQ(staging::microseconds_128(max, {1, 90000}), (static_cast<staging::Microseconds128>(max) * 100 + 4) / 9);
  EXPECT_EQ(staging::microseconds_128(-15, {1, 10}), -1500000);
  EXPECT_EQ(staging::microseconds_128(1, {1, 2000000}), 1);  // half a microsecond rounds away from zero
  // Rounding is symmetric around zero: minus half a microsecond becomes -1, not 0.
  EXPECT_EQ(staging::microseconds_128(-1, {1, 2000000}), -1);
}

}  // namespace
}  // namespace veltrane::media
