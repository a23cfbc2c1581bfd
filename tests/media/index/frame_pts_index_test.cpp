/*
 * Checks the list that gives each display frame its presentation timestamp. A packet pass builds
 * it from packet times where one packet can be taken for one picture; otherwise the loader may
 * fall back to decoding and names another index_method in the payload. Loaded payloads are cached
 * in files named after the source's uuid, so the clip tests point LOCALAPPDATA at a scratch folder
 * before any call. The AV1 proof function is an override that tests set and clear around their
 * calls. The last two tests need no clips and work on handwritten index texts and bare libavformat
 * streams.
 */
#include "media/index/frame_pts_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "media/index/av1_packet_proof.h"
#include "media/index/index_cache_envelope.h"
#include "media/index/source_fingerprint.h"
#include "tests/media/index/index_clips.h"
#include "tests/support/test_clips.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using testing::make_clip;
using testing::ScratchFolder;
using veltrane::test::probe_sorted_video_values;

// Passed to the build and load calls and also used by pts_cache_file, so the uuid in a payload and
// the one in the expected file name agree.
const index::SourceFingerprinter fingerprint = index::source_identity_fingerprint;

struct Clip {
  // Serves as the file name in clip_path, as the lookup key there, and, with dots and dashes
  // replaced, as the test name.
  std::string name;
  std::vector<std::string> encoder;
  bool packet_order;  // Matroska and MP4 with H.264, HEVC, MPEG-2
  // Why the packet pass refuses the packet order (empty: the container, codec
  // or field order rule).
  std::string refusal = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the clip name for a failing
// parameter; without it the struct would show up as raw bytes.
void PrintTo(const Clip& clip, std::ostream* out) { *out << clip.name; }

// The table is built on the first call and then shared: the test parameters are taken from it and
// clip_path looks up the encoder arguments in it.
const std::vector<Clip>& clips() {
  static const std::vector<Clip> table = {
      {"h264.mp4", {"-c:v", "libx264", "-bf", "2"}, true},
      {"h264.mkv", {"-c:v", "libx264", "-bf", "2"}, true},
      {"h264.ts", {"-c:v", "libx264", "-bf", "2"}, false},
      {"hevc.mkv", {"-c:v", "libx265", "-x265-params", "log-level=error"}, true},
      {"hevc.mp4", {"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1"}, true},
      {"mpeg2.mkv", {"-c:v", "mpeg2video", "-bf", "2"}, true},
      {"mpeg2.ts", {"-c:v", "mpeg2video", "-bf", "2"}, false},
      {"av1.mp4", {"-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "50k"}, false},
      {"av1.mkv", {"-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "50k"}, false},
      // A variable rate with B pictures (steps of 1, 2 and 3 frames): a P
      // picture is read three packets before it is shown.
      {"h264-vfr.mp4",
       {"-vf", "select='not(mod(n,3))+eq(mod(n,3),1)*lt(n,12)'", "-fps_mode", "vfr", "-c:v", "libx264", "-bf", "3"},
       false,
       std::string(index::irregular_presentation_timing)},
  };
  return table;
}

// The frame limit counts encoded pictures, not source pictures, so the variable rate clip has 16
// as well: its filter keeps 0, 1, 3, 4, 6, 7, 9, 10 and then 12, 15, 18 up to 33.
constexpr int clip_frames = 16;

// GoogleTest makes a new fixture object for each test, so caches and clips start out empty every
// time and no test can be answered from a file another one stored.
class PtsIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder exists before the variable names it, and both come before the first load, which
    // looks for its cache below this path.
    fs::create_directories(cache_ / "appdata");
    ::setenv("LOCALAPPDATA", (cache_ / "appdata").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }

  // The clip of that name from the table, made on first use in this test.
  fs::path clip_path(const std::string& name) {
    const fs::path path = clips_ / name;
    // A test that asks twice for the same clip gets the same file, with the same write time and so
    // the same uuid.
    if (fs::exists(path)) return path;
    for (const Clip& clip : clips()) {
      if (clip.name != name) continue;
      // The input has no end of its own; the frame limit is what stops the encoder.
      std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25", "-frames:v",
                                            std::to_string(clip_frames), "-pix_fmt", "yuv420p"};
      arguments.insert(arguments.end(), clip.encoder.begin(), clip.encoder.end());
      // An ASSERT would not compile here, because it returns without a value and this function
      // returns a path. After a failed encode the caller still gets the path.
      EXPECT_TRUE(make_clip(arguments, path)) << name;
    }
    return path;
  }
  ScratchFolder cache_;
  ScratchFolder clips_;
};

class PtsIndexClipTest : public PtsIndexTest, public ::testing::WithParamInterface<Clip> {};

INSTANTIATE_TEST_SUITE_P(Clips, PtsIndexClipTest, ::testing::ValuesIn(clips()), [](const auto& info) {
  // Test names may hold only letters, digits and underscores, so h264-vfr.mp4 becomes
  // h264_vfr_mp4.
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '.', '_');
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

TEST_P(PtsIndexClipTest, EveryContainerAndCodecGivesTheFrameTimeline) {
  const Clip& clip = GetParam();
  const fs::path source = clip_path(clip.name);
  const std::string packet_pass = index::build_video_frame_pts_index(source, 0, fingerprint);
  // Asked without the decoding fallback first, while no decoded payload for this source can be in
  // the cache yet; the call after it allows the fallback.
  const std::string without_fallback = index::load_or_build_video_frame_pts_index(source, 0, false, fingerprint);
  const std::string payload = index::load_or_build_video_frame_pts_index(source, 0, true, fingerprint);
  if (clip.packet_order) {
    // Where packets are enough, the plain pass and both loader calls must agree byte for byte, so
    // permitting the fallback must not change the result.
    EXPECT_EQ(without_fallback, packet_pass);
    EXPECT_EQ(packet_pass, payload);
    EXPECT_NE(payload.find("\"index_method\":\"packet-presentation-order\""), std::string::npos) << payload;
    EXPECT_NE(payload.find("\"last_duration\":"), std::string::npos);
  } else {
    // An empty refusal in the table stands for the general message; only the variable rate clip
    // names a reason of its own.
    const std::string refusal = clip.refusal.empty() ? "packetization requires decoded frame mapping" : clip.refusal;
    EXPECT_EQ(packet_pass, "{\"schema\":\"video-frame-pts-index-v2\",\"error\":\"" + refusal + "\"}");
    EXPECT_NE(payload.find("\"index_method\":\"decoded-presentation-order\""), std::string::npos) << payload;
    EXPECT_EQ(without_fallback, packet_pass);  // errors are never cached
  }
  // The range is half open: 0 to 16 reads frames 0 through 15.
  const auto range = index::indexed_frame_pts_range(source, 0, clip_frames, 0, fingerprint);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->frame_count, static_cast<std::uint64_t>(clip_frames));
  // ffprobe's own view: packet timestamps, or for the decoded route the frames' timestamps.
  const auto expected =
      probe_sorted_video_values(source, clip.packet_order ? "packet=pts" : "frame=best_effort_timestamp");
  EXPECT_EQ(range->pts, expected);
  // From 15 to 16 is one frame, the last. It must equal the last probed value, which shows that
  // the start is an offset into the whole list.
  const auto tail = index::indexed_frame_pts_range(source, clip_frames - 1, clip_frames, 0, fingerprint);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->pts, std::vector<std::int64_t>{expected.back()});
  // An end of 17 on 16 frames gives nothing at all rather than a shortened range.
  EXPECT_FALSE(index::indexed_frame_pts_range(source, 0, clip_frames + 1, 0, fingerprint));
}

// The argument counts video streams only, while the payload names the stream's place in the
// container. Mapping the sine input first makes the audio stream 0 and the video stream 1, so
// asking for video 0 reports 1.
TEST_F(PtsIndexTest, VideoStreamIsTheContainerIndex) {
  const fs::path source = cache_ / "audio-first.mkv";
  ASSERT_TRUE(make_clip({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=0.4", "-f", "lavfi", "-i",
                         "sine=duration=1", "-map", "1:a", "-map", "0:v", "-frames:v", "10", "-c:v", "libx264",
                         "-c:a", "flac"},
                        source));
  const std::string payload = index::build_video_frame_pts_index(source, 0, fingerprint);
  EXPECT_NE(payload.find("\"video_stream\":1,"), std::string::npos) << payload;
  // Container stream 1 exists, but there is no second video stream, so 1 is refused.
  EXPECT_EQ(index::build_video_frame_pts_index(source, 1, fingerprint),
            "{\"schema\":\"video-frame-pts-index-v2\",\"error\":\"video stream not found\"}");
  EXPECT_EQ(index::build_video_frame_pts_index(cache_ / "missing.mkv", 0, fingerprint),
            "{\"schema\":\"video-frame-pts-index-v2\",\"error\":\"input open failed\"}");
}

// The uuid depends on the source's write time, so this has to be called again after a touch. The
// pts suffix keeps the file apart from the decoded index of the same source, whose name ends in
// -video-0.json.
fs::path pts_cache_file(const fs::path& appdata, const fs::path& source) {
  return appdata / "Veltranium" / "indexes" / (fingerprint(source).source_uuid + "-video-0-pts-v2.json");
}

TEST_F(PtsIndexTest, CacheIsReusedRebuiltWhenDamagedAndIgnoredWhenTheSourceChanges) {
  const fs::path source = cache_ / "clip.mkv";
  fs::copy_file(clip_path("h264.mkv"), source);
  const fs::path appdata = cache_.path() / "appdata";
  const std::string built = index::load_or_build_video_frame_pts_index(source, 0, true, fingerprint);
  const fs::path file = pts_cache_file(appdata, source);
  ASSERT_TRUE(fs::exists(file));

  // A valid cache is what the next call returns, without a new pass.
  std::string marked = built;
  // The added space leaves the JSON values alone but changes the bytes, so getting this text back
  // proves that it came from the file and not from a new pass. It goes through the envelope
  // writer, so the envelope is made for the changed payload.
  marked.replace(marked.find("\"pts\":["), 7, "\"pts\":[ ");
  ASSERT_TRUE(index::write_index_cache_envelope_atomic(source, file, "video-frame-pts-cache-v2", marked, fingerprint));
  EXPECT_EQ(index::load_or_build_video_frame_pts_index(source, 0, true, fingerprint), marked);

  // Damaged: rebuilt and replaced.
  {
    std::string text = index::read_text(file);
    // One flipped bit keeps the file's length, so the damage can only be noticed from the
    // contents.
    text[text.size() / 2] ^= 1;
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  // The result is the text without the added space, so the loader ran a new pass instead of using
  // the damaged copy; the check below shows that the file was replaced too.
  EXPECT_EQ(index::load_or_build_video_frame_pts_index(source, 0, true, fingerprint), built);
  EXPECT_EQ(index::index_payload_from_cache(index::read_text(file)), built);

  // Touched: another version of the source, another cache and uuid.
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
  // Only the write time changed, not the pictures, yet the payload differs because it carries the
  // new uuid.
  const std::string touched = index::load_or_build_video_frame_pts_index(source, 0, true, fingerprint);
  EXPECT_NE(touched, built);
  EXPECT_NE(touched.find(fingerprint(source).source_uuid), std::string::npos);
  EXPECT_TRUE(fs::exists(pts_cache_file(appdata, source)));
}

// The result decides whether a packet counts as proved: 1 accepts it and 0 refuses it. The parser
// state is ignored, so the tests control the answer.
int proof_yes(AVCodecParserContext*) { return 1; }
int proof_no(AVCodecParserContext*) { return 0; }

TEST_F(PtsIndexTest, Av1PacketOrderNeedsTheProof) {
  const fs::path source = cache_ / "av1.mp4";
  fs::copy_file(clip_path("av1.mp4"), source);
  const fs::path file = pts_cache_file(cache_.path() / "appdata", source);
  const std::string decoded = index::load_or_build_video_frame_pts_index(source, 0, true, fingerprint);
  ASSERT_NE(decoded.find("decoded-presentation-order"), std::string::npos);

  // A packet-order AV1 payload from a process that had the proof.
  const std::string proved = "{\"schema\":\"video-frame-pts-index-v2\",\"indexer_revision\":6,\"source_uuid\":\"" +
                             fingerprint(source).source_uuid +
                             "\",\"video_stream\":0,\"av1_packet_proof\":1,\"index_method\":\"packet-presentation-"
                             "order\",\"frame_count\":1,\"last_duration\":1,\"pts\":[0]}";
  ASSERT_TRUE(index::write_index_cache_envelope_atomic(source, file, "video-frame-pts-cache-v2", proved, fingerprint));
  // With no proof function set, a packet-order payload for AV1 is passed over even though its
  // envelope and uuid fit, and the decoded form is returned.
  EXPECT_EQ(index::load_or_build_video_frame_pts_index(source, 0, true, fingerprint), decoded);

  // Stored a second time because the load above may have put the decoded form in its place.
  ASSERT_TRUE(index::write_index_cache_envelope_atomic(source, file, "video-frame-pts-cache-v2", proved, fingerprint));
  index::override_av1_packet_proof_for_testing(&proof_yes);
  EXPECT_EQ(index::load_or_build_video_frame_pts_index(source, 0, true, fingerprint), proved);
  // With the proof function each packet is parsed and must prove itself.
  const std::string packet_order = index::build_video_frame_pts_index(source, 0, fingerprint);
  // Searching backwards from position 0 can match only at the very start, so this compares a
  // prefix. Here the count is the real 16, unlike the 1 in the stored payload.
  EXPECT_EQ(packet_order.rfind("{\"schema\":\"video-frame-pts-index-v2\",\"indexer_revision\":6,\"source_uuid\":\"" +
                                   fingerprint(source).source_uuid +
                                   "\",\"video_stream\":0,\"av1_packet_proof\":1,\"index_method\":\"packet-"
                                   "presentation-order\",\"frame_count\":16,",
                               0),
            0u)
      << packet_order;
  const auto range = index::frame_pts_range_from_index(packet_order, 0, 16, false);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->pts, probe_sorted_video_values(source, "packet=pts"));
  const std::string refused =
      "{\"schema\":\"video-frame-pts-index-v2\",\"error\":\"packetization requires decoded frame mapping\"}";
  EXPECT_EQ(index::build_video_frame_pts_index(clip_path("av1.mkv"), 0, fingerprint), refused);  // Matroska: never
  // The container and the codec are the same as in the accepted pass, so the refusal comes from
  // the function's answer alone.
  index::override_av1_packet_proof_for_testing(&proof_no);
  EXPECT_EQ(index::build_video_frame_pts_index(source, 0, fingerprint), refused);
  // The override outlasts the test body, so it is cleared for the tests that follow.
  index::override_av1_packet_proof_for_testing(nullptr);
}

TEST_F(PtsIndexTest, ConstantFrameTiming) {
  // At 30000/1001 pictures a second and 90000 ticks a second each picture lasts 90000 * 1001 /
  // 30000 = 3003 ticks, a whole number, so the steps are equal without rounding.
  const fs::path ntsc = cache_ / "ntsc.mp4";
  ASSERT_TRUE(make_clip({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=30000/1001", "-frames:v", "24", "-c:v",
                         "libx264", "-video_track_timescale", "90000"},
                        ntsc));
  EXPECT_TRUE(index::video_has_verified_constant_frame_timing(ntsc, 0, fingerprint));
  EXPECT_TRUE(index::video_has_verified_constant_frame_timing(clip_path("hevc.mkv"), 0, fingerprint));
  // Decoded-form indexes carry no last duration and never prove a grid.
  EXPECT_FALSE(index::video_has_verified_constant_frame_timing(clip_path("h264.ts"), 0, fingerprint));
  EXPECT_FALSE(index::video_has_verified_constant_frame_timing(clip_path("av1.mkv"), 0, fingerprint));
  // A missing source answers false instead of throwing.
  EXPECT_FALSE(index::video_has_verified_constant_frame_timing(cache_ / "missing.mp4", 0, fingerprint));
}

}  // namespace
}  // namespace veltrane::media

namespace veltrane::media {
namespace {

TEST(DecodedProjectionFramePts, ReadsFramesOfACompleteOrSampleIndex) {
  // Builds two frames, the first at pts 7. The second pts is passed as text, so 8 gives a rising
  // list and 7 a repeated one.
  const auto index = [](const std::string& schema, const std::string& second_pts) {
    return "{\"schema\":\"" + schema +
           "\",\"indexer_revision\":5,\"source_uuid\":\"source-1\",\"time_base_num\":1,\"time_base_den\":25,"
           "\"frame_count\":2,\"keyframes\":[0],\"frames\":[{\"pts\":7,\"display_frame\":0,\"frame_type\":\"I\"},"
           "{\"pts\":" +
           second_pts + ",\"display_frame\":1,\"frame_type\":\"P\"}]}";
  };
  const auto both = index::decoded_projection_frame_pts(index("video-frame-index-v2", "8"), 2, false);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->pts, (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(both->frame_count, 2u);
  // Three frames are asked for and the index has two.
  EXPECT_FALSE(index::decoded_projection_frame_pts(index("video-frame-index-v2", "8"), 3, false));
  // Only one frame is asked for, but the repeated 7 behind it still spoils the index: the whole
  // list is checked, not just the part needed.
  EXPECT_FALSE(index::decoded_projection_frame_pts(index("video-frame-index-v2", "7"), 1, false));  // not increasing
  EXPECT_FALSE(index::decoded_projection_frame_pts(index("video-frame-index-sample-v1", "8"), 1, false));
  // The last argument admits samples. One frame is asked for and two are there, so the number is a
  // minimum and not an exact count.
  EXPECT_TRUE(index::decoded_projection_frame_pts(index("video-frame-index-sample-v1", "8"), 1, true));
  EXPECT_FALSE(index::decoded_projection_frame_pts("{\"schema\":\"video-frame-index-v2\",\"error\":\"x\"}", 1, false));
}

}  // namespace
}  // namespace veltrane::media

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media {
namespace {

int proof_present(AVCodecParserContext*) { return 1; }

// Each row states whether packets may be taken for pictures. An unknown field order is refused for
// H.264 and MPEG-2 but accepted for HEVC, and for AV1 in mov with the proof; interlaced orders are
// refused throughout. MPEG-TS is refused even for progressive H.264 and HEVC.
TEST(PacketFrameMapping, ContainerCodecAndFieldOrderTable) {
  struct Case {
    const char* demuxer;
    AVCodecID codec;
    AVFieldOrder order;
    bool proof;
    bool expected;
  };
  const Case cases[] = {
      {"matroska", AV_CODEC_ID_H264, AV_FIELD_PROGRESSIVE, false, true},
      {"mov", AV_CODEC_ID_H264, AV_FIELD_PROGRESSIVE, false, true},
      {"matroska", AV_CODEC_ID_H264, AV_FIELD_UNKNOWN, false, false},
      {"matroska", AV_CODEC_ID_H264, AV_FIELD_TT, false, false},
      {"mov", AV_CODEC_ID_HEVC, AV_FIELD_UNKNOWN, false, true},
      {"mov", AV_CODEC_ID_HEVC, AV_FIELD_BB, false, false},
      {"matroska", AV_CODEC_ID_MPEG2VIDEO, AV_FIELD_PROGRESSIVE, false, true},
      {"mov", AV_CODEC_ID_MPEG1VIDEO, AV_FIELD_PROGRESSIVE, false, true},
      {"matroska", AV_CODEC_ID_MPEG2VIDEO, AV_FIELD_UNKNOWN, false, false},
      {"matroska", AV_CODEC_ID_VC1, AV_FIELD_PROGRESSIVE, false, false},
      {"mov", AV_CODEC_ID_MPEG4, AV_FIELD_PROGRESSIVE, false, false},
      {"mov", AV_CODEC_ID_AV1, AV_FIELD_PROGRESSIVE, false, false},
      {"mov", AV_CODEC_ID_AV1, AV_FIELD_UNKNOWN, true, true},
      {"mov", AV_CODEC_ID_AV1, AV_FIELD_TB, true, false},
      {"matroska", AV_CODEC_ID_AV1, AV_FIELD_PROGRESSIVE, true, false},
      {"mpegts", AV_CODEC_ID_H264, AV_FIELD_PROGRESSIVE, false, false},
      {"mpegts", AV_CODEC_ID_HEVC, AV_FIELD_PROGRESSIVE, false, false},
  };
  for (const Case& c : cases) {
    AVFormatContext* input = avformat_alloc_context();
    ASSERT_NE(input, nullptr);
    // Libavformat matches one name out of a demuxer's comma-separated list, so "mov" finds the
    // demuxer that also handles MP4.
    input->iformat = av_find_input_format(c.demuxer);
    ASSERT_NE(input->iformat, nullptr) << c.demuxer;
    // The stream belongs to the context and is freed with it at the end of the loop, so it needs
    // no release of its own.
    AVStream* stream = avformat_new_stream(input, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = c.codec;
    stream->codecpar->field_order = c.order;
    // Set or cleared for every row, so that no row inherits the proof of the one before.
    index::override_av1_packet_proof_for_testing(c.proof ? &proof_present : nullptr);
    EXPECT_EQ(index::packet_frame_mapping_supported(input, stream), c.expected)
        << c.demuxer << " " << avcodec_get_name(c.codec) << " " << c.order << " " << c.proof;
    avformat_free_context(input);
  }
  index::override_av1_packet_proof_for_testing(nullptr);
  // Null pointers are answered with false, so a caller without a stream gets a refusal.
  EXPECT_FALSE(index::packet_frame_mapping_supported(nullptr, nullptr));
}

}  // namespace
}  // namespace veltrane::media
