/*
 * Makes short clips with ffmpeg, builds a frame index of each, and compares the JSON text with a
 * separate probe of the same clip and with values that follow from the encoder settings. The usual
 * path runs from pattern and join through make_clip to build, whose text is read by header_value
 * for single values and by parse_index for key pictures and records. Checks shared by the
 * generated clips sit in one parameterized test, and each table row adds those for its own kind of
 * stream. The remaining tests cover stream selection, refused and damaged input, partial progress
 * texts, timed samples and the fall back from hardware to software. Texts that may hold an error
 * have to be checked before parse_index, which expects a finished index.
 */
#include "media/index/video_frame_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "tests/media/index/index_clips.h"
#include "tests/support/test_clips.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using testing::make_clip;
using testing::probe_frames;
using testing::ScratchFolder;


// The scalar value of the first `"key":` in the text, quotes removed.
std::string header_value(const std::string& text, const std::string& key) {
  // The key is matched with its quotes and colon, so "frames" does not match inside "keyframes".
  // An absent key gives "<absent>", which tests also use to assert that a text has no error.
  const std::string pattern = "\"" + key + "\":";
  const std::size_t at = text.find(pattern);
  if (at == std::string::npos) return "<absent>";
  std::size_t start = at + pattern.size();
  // The value ends at the first comma or closing brace, so this suits numbers, flags and plain
  // strings, but not a string holding either character or an array.
  std::size_t end = text.find_first_of(",}", start);
  std::string value = text.substr(start, end - start);
  // The size check keeps a lone quote from being treated as an opening and a closing one.
  if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// The parts of an index text the tests look into. Key pictures are positions in display order, the
// same numbers that select a record.
struct ParsedIndex {
  std::vector<std::uint64_t> keyframes;
  std::vector<std::string> records;  // each one flat JSON object

  // A missing key becomes "<absent>", so a comparison fails with readable text. A record number
  // past the end throws from at(), which ends the test.
  std::string field(std::size_t record, const std::string& key) const {
    return core::json_field(records.at(record), key).value_or("<absent>");
  }
};

// Splits the compact JSON by hand, with no white space expected between its parts. Both arrays
// must be present and "frames" must be the last member of the text.
ParsedIndex parse_index(const std::string& text) {
  ParsedIndex parsed;
  // 13 is the length of the searched text, from the opening quote to the bracket, so the offset
  // lands on the first number; the 10 used for "frames" below works the same way.
  const std::size_t keys_at = text.find("\"keyframes\":[") + 13;
  const std::size_t keys_end = text.find(']', keys_at);
  std::string keys = text.substr(keys_at, keys_end - keys_at);
  // For "0,12,24" start takes the values 0, 2 and 5. The last number has no comma, so the end of
  // the text, 7, stands in; start then becomes 8 and the loop ends. An empty array never enters
  // the loop.
  for (std::size_t start = 0; start < keys.size();) {
    std::size_t comma = keys.find(',', start);
    if (comma == std::string::npos) comma = keys.size();
    parsed.keyframes.push_back(std::stoull(keys.substr(start, comma - start)));
    start = comma + 1;
  }
  const std::size_t frames_at = text.find("\"frames\":[") + 10;
  // Searching from the back finds the end of the outer object, whatever the records contain.
  const std::size_t frames_end = text.rfind("]}");
  for (std::size_t start = frames_at; start < frames_end;) {
    // Records are flat, so the first closing brace ends the record.
    std::size_t close = text.find('}', start);
    parsed.records.push_back(text.substr(start, close - start + 1));
    // Steps over the brace and the comma after it. After the last record this lands one past
    // frames_end, which ends the loop.
    start = close + 2;
  }
  return parsed;
}

// The input half of an ffmpeg command: a generated picture at 25 frames a second. The frame count
// comes after the input and so limits the output; encoder options are appended with join.
std::vector<std::string> pattern(int frames, const char* size = "64x64") {
  return {"-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=25", "-frames:v", std::to_string(frames)};
}

// The first list is taken by value, so it can be extended and returned without touching the
// caller's.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Turns the probe's key flags into positions in its frame list, the form in which the index lists
// its key pictures.
std::vector<std::uint64_t> probed_keyframes(const fs::path& clip) {
  std::vector<std::uint64_t> keys;
  const auto frames = probe_frames(clip);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].key) keys.push_back(i);
  }
  return keys;
}

// A raw H.264 stream whose IDR slices were removed: the decoder gets packets
// but, with no picture to start from, outputs none.
fs::path make_idr_less_stream(const ScratchFolder& folder) {
  const fs::path raw = folder / "raw.h264";
  // A key interval of 100 is longer than the six pictures, so no further IDR falls due after the
  // first one.
  EXPECT_TRUE(make_clip(join(pattern(6), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "100"}), raw));
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length is given because the text begins with zero bytes; without it the string would end
  // at the first one and be empty.
  const std::string start_code("\0\0\1", 3);
  std::string stripped;
  // Cuts the stream into units that each run from one start code to the next. Where a start code
  // has four bytes, its extra leading zero stays at the tail of the unit before it.
  for (std::size_t at = bytes.find(start_code); at != std::string::npos;) {
    const std::size_t next = bytes.find(start_code, at + 3);
    const std::string unit = bytes.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // The byte after the start code is the H.264 unit header, whose low five bits are the type.
    // 0x65 gives 5, an IDR slice, and is dropped; 0x67 gives 7, a sequence parameter set, and is
    // kept, as is 0x41 with type 1.
    if (unit.size() > 3 && (static_cast<unsigned char>(unit[3]) & 31) != 5) stripped += unit;
    at = next;
  }
  const fs::path no_idr = folder / "no-idr.h264";
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before its path is returned.
  std::ofstream(no_idr, std::ios::binary) << stripped;
  return no_idr;
}

// Builds the whole index in software. The ordinal picks among the video streams and is not the
// container's stream index.
std::string build(const fs::path& clip, std::uint64_t ordinal = 0) {
  return index::build_video_frame_index(clip, ordinal, false, index::source_identity_fingerprint);
}

// One generated clip: the encoder arguments, the codec name the header must show, and the checks
// that run after the shared ones.
struct ClipCase {
  const char* name;
  const char* file;
  std::vector<std::string> arguments;
  const char* codec;
  // Checks that belong to this kind of stream.
  std::function<void(const fs::path&, const ParsedIndex&)> check;
};

// The table is a static inside the function, so it is built on first use. The suite below asks for
// its size during static initialization, when a global in another place might not be ready.
const std::vector<ClipCase>& clip_cases() {
  static const std::vector<ClipCase> cases = {
      {"h264 closed gop with b-frames", "closed.mkv",
       join(pattern(30), {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "12", "-x264-params",
                          "keyint=12:min-keyint=12:scenecut=0:open-gop=0"}),
       "h264",
       [](const fs::path& clip, const ParsedIndex& index) {
         // Thirty pictures with a fixed key interval of 12 and no scene cuts put the keys at 0, 12
         // and 24.
         EXPECT_EQ(index.keyframes, (std::vector<std::uint64_t>{0, 12, 24}));
         EXPECT_EQ(index.keyframes, probed_keyframes(clip));
         bool reordered = false;
         for (std::size_t i = 0; i < index.records.size(); ++i) {
           const bool key = std::count(index.keyframes.begin(), index.keyframes.end(), i) != 0;
           EXPECT_EQ(index.field(i, "random_access_type"), key ? "H264_IDR" : "NONE");
           EXPECT_EQ(index.field(i, "closed_gop"), "true");
           // Integer division gives the group: picture 23 is in group 1 and picture 24 starts
           // group 2.
           EXPECT_EQ(index.field(i, "gop_number"), std::to_string(i / 12));
           if (index.field(i, "frame_type") == "B") reordered = true;
           if (key) {
             EXPECT_EQ(index.field(i, "vcl_type"), "H264_IDR");
             EXPECT_EQ(index.field(i, "decode_start_packet"), index.field(i, "packet_number"));
             EXPECT_EQ(index.field(i, "parameter_sets_in_band"), "true");  // repeated before every IDR
             EXPECT_EQ(index.field(i, "parameter_set_hash").size(), 16u);
           }
         }
         // Without a B picture, display order and packet order would agree and the case would not
         // test reordering.
         EXPECT_TRUE(reordered);
       }},
      {"h264 open gop with recovery points", "open.mp4",
       join(pattern(30), {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-x264-params",
                          "keyint=12:min-keyint=12:scenecut=0:open-gop=1"}),
       "h264",
       [](const fs::path& clip, const ParsedIndex& index) {
         // Only the first picture is an IDR; the later I pictures start recovery points.
         EXPECT_EQ(index.keyframes, (std::vector<std::uint64_t>{0}));
         const auto probed = probe_frames(clip);
         int recovery_pictures = 0;
         for (std::size_t i = 1; i < index.records.size(); ++i) {
           EXPECT_EQ(index.field(i, "frame_type"), std::string(1, probed[i].picture_type));
           if (index.field(i, "frame_type") == "I") {
             ++recovery_pictures;
             EXPECT_EQ(index.field(i, "vcl_type"), "H264_NON_IDR");
             EXPECT_EQ(index.field(i, "random_access_type"), "NONE");
             // A recovery point does not start a new group in the index, so the number stays at
             // that of the only IDR.
             EXPECT_EQ(index.field(i, "gop_number"), "0");
           }
         }
         EXPECT_EQ(recovery_pictures, 2);
       }},
      {"h264 in mp4 at time scale 2^31-1", "huge_timescale.mp4",
       join(pattern(60), {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-x264-params",
                          "keyint=24:min-keyint=24:scenecut=0", "-video_track_timescale", "2147483647"}),
       "h264",
       [](const fs::path& clip, const ParsedIndex& index) {
         // The decoder's best-effort timestamps run ahead of the pictures' own
         // pts here: key pictures are found by the pts carried from their packets.
         const auto probed = probed_keyframes(clip);
         // Asserted before the comparison, so that two empty lists cannot pass as a match.
         ASSERT_EQ(probed.size(), 2u);
         EXPECT_EQ(index.keyframes, probed);
         for (const std::uint64_t key : index.keyframes) EXPECT_EQ(index.field(key, "frame_type"), "I");
       }},
      {"hevc cra with rasl pictures", "cra.mkv",
       join(pattern(30), {"-c:v", "libx265", "-x265-params",
                          "keyint=12:min-keyint=12:bframes=3:open-gop=1:scenecut=0:log-level=error"}),
       "hevc",
       [](const fs::path& clip, const ParsedIndex& index) {
         EXPECT_EQ(index.keyframes, probed_keyframes(clip));
         int cra = 0, rasl = 0;
         for (std::size_t i = 0; i < index.records.size(); ++i) {
           const std::string vcl = index.field(i, "vcl_type");
           if (vcl == "CRA") {
             ++cra;
             EXPECT_EQ(index.field(i, "random_access_type"), "CRA");
             EXPECT_EQ(index.field(i, "closed_gop"), "false");
             EXPECT_NE(index.field(i, "gop_number"), "0");
             EXPECT_EQ(index.field(i, "decode_start_packet"), "0");  // an open point keeps the IDR's start
             EXPECT_TRUE(std::count(index.keyframes.begin(), index.keyframes.end(), i));
           }
           // RASL pictures come before their CRA in display order but follow it in the stream, and
           // may refer to pictures from before it. A decoder that starts at the CRA has to drop
           // them, hence the three flags.
           if (vcl == "RASL_N" || vcl == "RASL_R") {
             ++rasl;
             EXPECT_EQ(index.field(i, "discardable_leading"), "true");
             EXPECT_EQ(index.field(i, "requires_leading_frames"), "true");
             EXPECT_EQ(index.field(i, "dependency_safe"), "false");
           }
         }
         // A match at position 0 means "starts with", so either kind of IDR picture is accepted.
         EXPECT_EQ(index.field(0, "vcl_type").rfind("IDR_", 0), 0u);
         EXPECT_EQ(cra, 2);
         // How many leading pictures there are depends on where the encoder places its B pictures,
         // so only their presence is checked.
         EXPECT_GT(rasl, 0);
       }},
      {"mpeg-2 in transport stream", "mpeg2.ts",
       join(pattern(30), {"-c:v", "mpeg2video", "-g", "12", "-bf", "2"}), "mpeg2video",
       [](const fs::path& clip, const ParsedIndex& index) {
         EXPECT_EQ(index.keyframes, probed_keyframes(clip));
         EXPECT_EQ(index.keyframes.size(), 3u);
         for (std::size_t i = 0; i < index.records.size(); ++i) {
           EXPECT_EQ(index.field(i, "vcl_type"), "MPEG2_PICTURE");
           const bool key = std::count(index.keyframes.begin(), index.keyframes.end(), i) != 0;
           EXPECT_EQ(index.field(i, "random_access_type"), key ? "MPEG2_I" : "NONE");
         }
       }},
      {"interlaced h264 in transport stream", "interlaced.ts",
       join(pattern(12, "64x96"), {"-c:v", "libx264", "-preset", "veryfast", "-flags", "+ildct+ilme", "-x264-params",
                                   "tff=1"}),
       "h264",
       [](const fs::path&, const ParsedIndex& index) {
         for (std::size_t i = 0; i < index.records.size(); ++i) EXPECT_EQ(index.field(i, "interlaced"), "true");
       }},
      // Matroska written this way says "progressive" in its track header; the
      // index takes interlacing from the decoded pictures, so it is still right.
      {"interlaced h264 in matroska", "interlaced.mkv",
       join(pattern(12, "64x96"), {"-c:v", "libx264", "-preset", "veryfast", "-flags", "+ildct+ilme", "-x264-params",
                                   "tff=1"}),
       "h264",
       [](const fs::path&, const ParsedIndex& index) {
         for (std::size_t i = 0; i < index.records.size(); ++i) EXPECT_EQ(index.field(i, "interlaced"), "true");
       }},
  };
  return cases;
}

// The parameter is a position in clip_cases, so the test and its name both look the case up there.
class GeneratedClip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GeneratedClip, IndexMatchesFfprobe) {
  ScratchFolder folder;
  const ClipCase& c = clip_cases().at(GetParam());
  SCOPED_TRACE(c.name);
  const fs::path clip = folder / c.file;
  ASSERT_TRUE(make_clip(c.arguments, clip));
  const std::string text = build(clip);
  // Stops here on an error text, which has no arrays for parse_index to read.
  ASSERT_EQ(text.find("\"error\""), std::string::npos) << text;
  const ParsedIndex index = parse_index(text);
  const auto probed = probe_frames(clip);
  EXPECT_EQ(header_value(text, "schema"), "video-frame-index-v2");
  EXPECT_EQ(header_value(text, "indexer_revision"), "5");
  EXPECT_EQ(header_value(text, "source_uuid"), index::source_identity_fingerprint(clip).source_uuid);
  EXPECT_EQ(header_value(text, "video_stream"), "0");
  EXPECT_EQ(header_value(text, "codec"), c.codec);
  EXPECT_EQ(header_value(text, "index_backend"), "software");
  EXPECT_EQ(header_value(text, "hardware_active"), "false");
  EXPECT_EQ(header_value(text, "frame_count"), std::to_string(probed.size()));
  EXPECT_EQ(index.records.size(), probed.size());
  // Marks the packets already taken. B pictures make packet numbers jump in display order: for 0,
  // 2, 1 the list grows to three entries at the second picture, and packet 1 is still free when
  // the third claims it.
  std::vector<bool> packet_used;
  for (std::size_t i = 0; i < index.records.size(); ++i) {
    EXPECT_EQ(index.field(i, "display_frame"), std::to_string(i));
    EXPECT_EQ(index.field(i, "frame_type"), std::string(1, probed[i].picture_type));
    EXPECT_EQ(index.field(i, "decode_corrupt"), "false");
    // The table varies only the height of its clips; the width is 64 throughout.
    EXPECT_EQ(index.field(i, "width"), "64");
    // Every picture took its own packet.
    const std::size_t packet = std::stoull(index.field(i, "packet_number"));
    if (packet >= packet_used.size()) packet_used.resize(packet + 1);
    EXPECT_FALSE(packet_used[packet]);
    packet_used[packet] = true;
  }
  c.check(clip, index);
}

INSTANTIATE_TEST_SUITE_P(VideoFrameIndex, GeneratedClip, ::testing::Range<std::size_t>(0, clip_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = clip_cases().at(info.param).file;
                           // GoogleTest names may hold only letters, digits and underscores, so
                           // "closed.mkv" becomes "closed_mkv". File names in the table therefore
                           // need exactly one dot and must differ from each other.
                           name[name.find('.')] = '_';
                           return name;
                         });

TEST(VideoFrameIndex, OrdinalCountsVideoStreamsOnly) {
  ScratchFolder folder;
  const fs::path clip = folder / "audio-first.mkv";
  // The audio is mapped first and takes stream 0, which leaves the video as stream 1. At 25 frames
  // a second, 0.4 seconds give 10 pictures.
  ASSERT_TRUE(make_clip({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.4", "-f", "lavfi",
                         "-i", "testsrc2=size=64x64:rate=25:duration=0.4", "-map", "0:a", "-map", "1:v", "-c:a",
                         "pcm_s16le", "-c:v", "libx264", "-preset", "ultrafast"},
                        clip));
  const std::string text = build(clip, 0);
  EXPECT_EQ(header_value(text, "video_stream"), "1");
  EXPECT_EQ(header_value(text, "frame_count"), "10");
  EXPECT_EQ(parse_index(text).field(0, "stream_index"), "1");
  // Stream 1 exists, but there is no second video stream, so ordinal 1 must be refused.
  EXPECT_EQ(build(clip, 1), R"({"schema":"video-frame-index-v2","error":"video stream not found"})");
}

TEST(VideoFrameIndex, RefusedSources) {
  ScratchFolder folder;
  EXPECT_EQ(build(folder / "absent.mkv"), R"({"schema":"video-frame-index-v2","error":"input open failed",)"
                                          R"("detail":"input )" + (folder / "absent.mkv").string() + R"( does not exist"})");

  // A recording cut short whose sample table still names the lost bytes.
  const fs::path whole = folder / "whole.mp4";
  // The faststart flag puts the sample table before the media data, so it survives the cut whole
  // and still lists all 50 pictures.
  ASSERT_TRUE(make_clip(join(pattern(50), {"-c:v", "libx264", "-preset", "ultrafast", "-movflags", "+faststart"}),
                        whole));
  const fs::path cut = folder / "cut.mp4";
  fs::copy_file(whole, cut);
  fs::resize_file(cut, fs::file_size(whole) * 2 / 3);
  const std::string refused = build(cut);
  // Only the beginning is compared, because where the data ends depends on the size of the encoded
  // file.
  EXPECT_EQ(refused.rfind(R"({"schema":"video-frame-index-v2","error":"input open failed","detail":"input )" +
                              cut.string() + " is cut short: its index lists 50 video pictures, its data ends ",
                          0),
            0u)
      << refused;

  // An H.264 stream without its IDR picture: packets, but the decoder gives no picture.
  const fs::path no_idr = make_idr_less_stream(folder);
  EXPECT_EQ(build(no_idr), R"({"schema":"video-frame-index-v2","error":"source frame indexing failed",)"
                           R"("phase":"empty-video","ffmpeg_error_code":0,"detail":"input )" + no_idr.string() +
                               R"( holds no video picture that decodes"})");
}

TEST(VideoFrameIndex, StreamsWithoutTimestampsFailInsteadOfWritingTheSentinel) {
  ScratchFolder folder;
  for (const auto& [file, codec] : {std::pair{"raw.h264", "libx264"}, std::pair{"raw.hevc", "libx265"}}) {
    const fs::path clip = folder / file;
    // Raw streams have no container to carry presentation times, and the B pictures put display
    // order out of step with packet order.
    ASSERT_TRUE(make_clip(join(pattern(12), {"-c:v", codec, "-bf", "2"}), clip));
    EXPECT_EQ(build(clip), R"({"schema":"video-frame-index-v2","error":"video frame timestamp is unavailable"})")
        << file;
  }
}

TEST(VideoFrameIndex, DamagedPacketsAreMarkedAndTheIndexGoesOn) {
  ScratchFolder folder;
  const fs::path whole = folder / "whole.mp4";
  ASSERT_TRUE(make_clip(join(pattern(250, "128x128"), {"-c:v", "libx264", "-g", "50", "-bf", "2"}), whole));
  // 4 KB of noise a third of the way into the media data.
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The offset counts from the "mdat" tag. Without faststart the sample table is written after the
  // media data, so the noise damages pictures and not the table.
  const std::size_t noise_at = bytes.find("mdat") + bytes.size() / 3;
  // The fixed seed gives the same noise on every run. The top byte of the state is used because
  // the low bits of such a generator repeat after short periods.
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < 4096; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[noise_at + i] = static_cast<char>(state >> 24);
  }
  const fs::path damaged = folder / "damaged.mp4";
  std::ofstream(damaged, std::ios::binary) << bytes;

  const std::string text = build(damaged);
  ASSERT_EQ(header_value(text, "error"), "<absent>") << text.substr(0, 300);
  // Damage can cost pictures, so the expected count comes from a separate decode of the same file.
  // The packet count stays at 250, since the intact sample table still lists every packet.
  EXPECT_EQ(header_value(text, "frame_count"), std::to_string(veltrane::test::probe_decoded_frame_count(damaged)));
  EXPECT_EQ(header_value(text, "packet_count"), "250");
  const ParsedIndex index = parse_index(text);
  EXPECT_TRUE(std::any_of(index.records.begin(), index.records.end(), [&](const std::string& record) {
    return core::json_field(record, "decode_corrupt") == "true";
  }));
}

TEST(VideoFrameIndex, ARunOfZerosInATransportStreamIsReadThrough) {
  ScratchFolder folder;
  const fs::path whole = folder / "whole.ts";
  ASSERT_TRUE(make_clip(join(pattern(50), {"-c:v", "libx264", "-g", "25"}), whole));
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Rounds down to a whole number of 188-byte transport packets, so the zeros go between two
  // packets: a middle of 50000 becomes 265 * 188 = 49820.
  const std::size_t middle = bytes.size() / 2 / 188 * 188;
  // 153600 bytes are 817 packets and 4 bytes, so the packets after the gap are off the old
  // 188-byte grid and the reader has to find their sync again.
  bytes.insert(middle, std::string(150 * 1024, '\0'));
  const fs::path gap = folder / "gap.ts";
  std::ofstream(gap, std::ios::binary) << bytes;

  const std::string text = build(gap);
  EXPECT_EQ(header_value(text, "error"), "<absent>") << text.substr(0, 300);
  // Every picture of the stream before the gap was put in.
  EXPECT_EQ(header_value(text, "frame_count"), std::to_string(veltrane::test::probe_decoded_frame_count(whole)));
}

TEST(VideoFrameIndex, ProgressSendsFirstPartialTextAtPicture32) {
  ScratchFolder folder;
  const fs::path clip = folder / "forty.mkv";
  ASSERT_TRUE(make_clip(join(pattern(40), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "20"}), clip));
  std::vector<std::string> texts;
  // The second zero is the frame limit and means no limit here; the callback collects the partial
  // texts while the finished index is returned.
  const std::string text = index::build_video_frame_index_impl(
      clip, 0, false, 0, [&](const std::string& t) { texts.push_back(t); }, index::source_identity_fingerprint);
  EXPECT_EQ(header_value(text, "frame_count"), "40");
  // Forty pictures yield a single partial text, sent when 32 are known.
  ASSERT_EQ(texts.size(), 1u);
  const std::string& partial = texts[0];
  EXPECT_EQ(partial.rfind("{\"schema\":\"worker-navigation-v1\",\"partial\":true,\"source_uuid\":\"" +
                              index::source_identity_fingerprint(clip).source_uuid + "\",\"frame_count\":32,",
                          0),
            0u);
  EXPECT_NE(partial.find("\"keyframes\":[0,20],\"frame_pts\":[0,"), std::string::npos) << partial;
  // One letter for each of the 32 pictures: D at the key pictures 0 and 20, P for the others, as
  // the ultrafast preset uses no B pictures.
  EXPECT_NE(partial.find("\"frame_types\":\"DPPPPPPPPPPPPPPPPPPPDPPPPPPPPPPP\"}"), std::string::npos) << partial;
}

TEST(VideoFrameIndex, FrameLimitGivesTimedSample) {
  ScratchFolder folder;
  const fs::path clip = folder / "sample.mkv";
  ASSERT_TRUE(make_clip(join(pattern(20), {"-c:v", "libx264", "-preset", "ultrafast"}), clip));
  struct Case {
    std::uint64_t limit;
    const char* warmup;
    const char* timed;
  };
  // Warm-up and timed pictures add up to the pictures read: a limit of 4 gives 1 and 3. With a
  // limit of 200 the clip ends after 20 pictures, still within the warm-up, so none are timed.
  for (const Case& c : {Case{3, "0", "3"}, Case{4, "1", "3"}, Case{200, "20", "0"}}) {
    SCOPED_TRACE(c.limit);
    const std::string text =
        index::build_video_frame_index_impl(clip, 0, false, c.limit, {}, index::source_identity_fingerprint);
    EXPECT_EQ(header_value(text, "schema"), "video-frame-index-sample-v1");
    EXPECT_EQ(header_value(text, "frame_count"), std::to_string(std::min<std::uint64_t>(c.limit, 20)));
    EXPECT_EQ(header_value(text, "timing_warmup_frames"), c.warmup);
    EXPECT_EQ(header_value(text, "timing_frames"), c.timed);
    EXPECT_EQ(parse_index(text).records.size(), std::min<std::uint64_t>(c.limit, 20));
  }
  // A full build has no timing fields, which tells it apart from a sample.
  EXPECT_EQ(header_value(build(clip), "timing_frames"), "<absent>");
}


TEST(VideoFrameIndex, HardwareBuildReportsItsBackendAndFallsBackToSoftware) {
  ScratchFolder folder;
  const fs::path clip = folder / "hw.mkv";
  ASSERT_TRUE(make_clip(join(pattern(8), {"-c:v", "libx264", "-preset", "ultrafast"}), clip));
  struct Case {
    bool device_opens;
    const char* backend;
    const char* active;
  };
  // Hardware is allowed in both rounds; only the simulated device differs. When it does not open,
  // the build must still succeed and report software.
  for (const Case& c : {Case{true, "d3d11va", "true"}, Case{false, "software", "false"}}) {
    SCOPED_TRACE(c.backend);
    ffmpeg::HardwareDecodeSimulation simulation;
    simulation.device_opens = c.device_opens;
    // Declared after the simulation it installs, so it is destroyed first, and each round ends
    // with its own simulation removed.
    ffmpeg::ScopedHardwareDecodeSimulation scope(simulation);
    const std::string text = index::build_video_frame_index(clip, 0, true, index::source_identity_fingerprint);
    EXPECT_EQ(header_value(text, "index_backend"), c.backend);
    EXPECT_EQ(header_value(text, "hardware_active"), c.active);
    EXPECT_EQ(header_value(text, "frame_count"), "8");
    EXPECT_EQ(parse_index(text).field(0, "pixel_format"), "0");  // yuv420p, also behind a hardware picture
  }
}

TEST(VideoFrameIndex, FailedHardwareBuildIsInvalidatedAndRepeatedInSoftware) {
  ScratchFolder folder;
  const fs::path no_idr = make_idr_less_stream(folder);

  ffmpeg::HardwareDecodeSimulation simulation;
  // The device opens, so the hardware attempt gets as far as decoding and fails there for want of
  // a picture, which brings on the second attempt in software.
  simulation.device_opens = true;
  ffmpeg::ScopedHardwareDecodeSimulation scope(simulation);
  std::vector<std::string> texts;
  const std::string text = index::build_video_frame_index_impl(
      no_idr, 0, true, 0, [&](const std::string& t) { texts.push_back(t); }, index::source_identity_fingerprint);
  // The hardware attempt and the software attempt each invalidate what they sent.
  EXPECT_EQ(texts, (std::vector<std::string>{"{\"invalidated\":true}", "{\"invalidated\":true}"}));
  // The final answer is the same error that a software-only build gives for this stream.
  EXPECT_EQ(text, R"({"schema":"video-frame-index-v2","error":"source frame indexing failed",)"
                  R"("phase":"empty-video","ffmpeg_error_code":0,"detail":"input )" + no_idr.string() +
                      R"( holds no video picture that decodes"})");
}

}  // namespace
}  // namespace veltrane::media
