// The keyframe range copy, counted in demux-order video packets, and its audit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "media/copy/keyframe_range_copy.h"
#include "tests/media/copy/retimed_copy_support.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kNotKey = "{\"error\":\"first selected video packet is not keyframe-marked\"}";

class KeyframeRangeCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir / "appdata");
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
    test::ClipOptions options;
    options.frames = 48;
    options.gop = 12;
    options.b_frames = 2;
    options.audio.resize(1);  // AAC
    test::make_test_clip(source, options);
  }

  // The source's picture layout in MP4 with AAC and AC-3: three streams.
  fs::path make_many_streams_clip() const {
    test::ClipOptions options;
    options.frames = 48;
    options.gop = 12;
    options.b_frames = 2;
    options.audio.resize(2);
    options.audio[1].codec = test::AudioCodec::ac3;
    const fs::path many = dir / "many.mp4";
    test::make_test_clip(many, options);
    return many;
  }

  test::ScratchFolder dir;
  fs::path source = dir / "source.mkv";
  fs::path output = dir / "range.mkv";
};

TEST_F(KeyframeRangeCopy, CopiesTheRangeWithTheAudioBeforeItsEnd) {
  const auto video = test::probe_packets(source, 0);
  ASSERT_EQ(video.size(), 48U);
  ASSERT_TRUE(video[12].key);
  struct Case {
    std::uint64_t first;
    std::uint64_t end;
    std::uint64_t copied;
  };
  // The second range reaches past the last packet and copies to the end.
  for (const Case& c : {Case{12, 36, 24}, Case{36, 1000, 12}}) {
    SCOPED_TRACE(c.first);
    const std::string report = media::copy::copy_mkv_keyframe_range(source.string(), output.string(), c.first, c.end);
    EXPECT_EQ(report, "{\"schema\":\"copy-range-report-v1\",\"first_video_packet\":" + std::to_string(c.first) +
                          ",\"end_video_packet\":" + std::to_string(c.end) + ",\"copied_video_packets\":" +
                          std::to_string(c.copied) +
                          ",\"audio_policy\":\"source-packets-interleaved-before-range-end\",\"validated\":false,"
                          "\"validation\":\"pending-final-output-audit\"}");
    const std::vector<test::ProbedPacket> range(video.begin() + static_cast<long>(c.first),
                                                video.begin() + static_cast<long>(c.first + c.copied));
    EXPECT_EQ(test::hashes_of(test::probe_packets(output, 0)), test::hashes_of(range));
    // Audio from the start of the file is kept, so the copy starts at 0 with it.
    EXPECT_EQ(test::probe_packets(output, 1).front().hash, test::probe_packets(source, 1).front().hash);
    EXPECT_DOUBLE_EQ(test::probe_earliest_timestamp(output), 0.0);

    const std::string audit =
        media::copy::validate_mkv_keyframe_range(source.string(), output.string(), c.first, c.end);
    EXPECT_TRUE(contains(audit, "\"status\":\"PASSED\"")) << audit;
    EXPECT_TRUE(contains(audit, "\"payload_mismatches\":0,")) << audit;
    EXPECT_EQ(test::report_value(audit, "expected_packets"), test::report_value(audit, "actual_packets"));
    // Audited against another range, the payloads differ.
    const std::string other = media::copy::validate_mkv_keyframe_range(source.string(), output.string(), 0, 12);
    EXPECT_TRUE(contains(other, "\"status\":\"FAILED VALIDATION\"")) << other;
  }
}

// Matroska interleaves a file of three or more streams otherwise than the
// source does: each stream is still the source's, and the audit says so.
TEST_F(KeyframeRangeCopy, SourcesOfManyStreamsPassTheirAudit) {
  const fs::path many = make_many_streams_clip();
  ASSERT_FALSE(contains(media::copy::copy_mkv_keyframe_range(many.string(), output.string(), 12, 36), "\"error\""));
  for (const int stream : {0, 1, 2}) {
    SCOPED_TRACE(stream);
    const auto copied = test::hashes_of(test::probe_packets(output, stream));
    const auto own = test::hashes_of(test::probe_packets(many, stream));
    ASSERT_FALSE(copied.empty());
    const long first = stream == 0 ? 12 : 0;
    ASSERT_GE(own.size(), static_cast<std::size_t>(first) + copied.size());
    EXPECT_EQ(copied, std::vector<std::string>(own.begin() + first, own.begin() + first +
                                                                         static_cast<long>(copied.size())));
  }
  const std::string audit = media::copy::validate_mkv_keyframe_range(many.string(), output.string(), 12, 36);
  EXPECT_TRUE(contains(audit, "\"status\":\"PASSED\"")) << audit;
  EXPECT_EQ(test::report_value(audit, "expected_packets"), test::report_value(audit, "actual_packets"));
}

// The audit fed by the copy reads only the output of a faithful copy, and
// gives the audit that reads the source its verdict field for field: the copy
// as written, a flipped video byte, a dropped audio packet.
TEST_F(KeyframeRangeCopy, AuditFedByTheCopyGivesTheSeparateAuditsVerdicts) {
  const fs::path many = make_many_streams_clip();
  for (const fs::path& from : {source, many}) {
    SCOPED_TRACE(from.filename().string());
    media::copy::KeyframeRangeExpectation expected;
    ASSERT_FALSE(
        contains(media::copy::copy_mkv_keyframe_range(from.string(), output.string(), 12, 36, &expected), "\"error\""));
    auto changed = [&](const std::string& name, int stream, bool flip) {
      const fs::path path = dir / name;
      test::MediaCopyChanges changes;
      if (flip) {
        changes.packet = [=](int s, std::size_t p, std::span<const std::uint8_t> bytes) {
          std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
          if (s == stream && p == 5 && !copy.empty()) copy[copy.size() / 2] ^= 0x40;
          return copy;
        };
      } else {
        changes.keep = [=](int s, std::size_t p) { return s != stream || p != 3; };
      }
      test::copy_media_file(output, path, changes);
      return path;
    };
    const std::vector<std::pair<fs::path, bool>> outputs{
        {output, true}, {changed("flipped.mkv", 0, true), false}, {changed("dropped.mkv", 1, false), false}};
    // The faithful copy is judged without the source.
    const fs::path moved = dir / "moved-away";
    fs::rename(from, moved);
    const std::string fed =
        media::copy::validate_mkv_keyframe_range_with(from.string(), output.string(), 12, 36, &expected);
    fs::rename(moved, from);
    EXPECT_EQ(fed, media::copy::validate_mkv_keyframe_range(from.string(), output.string(), 12, 36));
    for (const auto& [path, passes] : outputs) {
      SCOPED_TRACE(path.filename().string());
      const std::string separate = media::copy::validate_mkv_keyframe_range(from.string(), path.string(), 12, 36);
      EXPECT_EQ(media::copy::validate_mkv_keyframe_range_with(from.string(), path.string(), 12, 36, &expected),
                separate);
      EXPECT_EQ(contains(separate, "\"status\":\"PASSED\""), passes) << separate;
    }
  }
}

// Chapter text and timecode tracks have no Matroska form and are left out;
// the chapters stay chapters and the timed text arrives as its plain text,
// which the audit compares as such.
TEST_F(KeyframeRangeCopy, Mp4ExtrasArriveAsMatroskaCanHoldThem) {
  const fs::path extras = dir / "extras.mp4";
  test::make_test_clip(extras, test::mp4_extras_options());
  const std::string report = media::copy::copy_mkv_keyframe_range(extras.string(), output.string(), 12, 25);
  ASSERT_TRUE(contains(report, "\"copied_video_packets\":13,")) << report;
  std::vector<std::string> types;
  for (const auto& stream : test::probe_streams(output)) types.push_back(stream.codec_type + "/" + stream.codec_name);
  EXPECT_EQ(types, (std::vector<std::string>{"video/h264", "audio/opus", "subtitle/subrip"}));
  EXPECT_EQ(test::probe_packet_hashes(output, 2),
            (std::vector<std::string>{test::md5_text("Hello there"), test::md5_text("Second line")}));
  EXPECT_EQ(test::probe_chapters(output), test::probe_chapters(extras));
  const auto pictures = test::decoded_frame_hashes(extras, "0:v");
  ASSERT_EQ(pictures.size(), 25u);
  EXPECT_EQ(test::decoded_frame_hashes(output, "0:v"), std::vector<std::string>(pictures.begin() + 12, pictures.end()));
  // The sound read before the range end is the source's from its start.
  const auto sound = test::decoded_frame_hashes(output, "0:a");
  const auto source_sound = test::decoded_frame_hashes(extras, "0:a");
  ASSERT_FALSE(sound.empty());
  ASSERT_LE(sound.size(), source_sound.size());
  EXPECT_EQ(sound,
            std::vector<std::string>(source_sound.begin(), source_sound.begin() + static_cast<long>(sound.size())));

  const std::string audit = media::copy::validate_mkv_keyframe_range(extras.string(), output.string(), 12, 25);
  EXPECT_TRUE(contains(audit, "\"status\":\"PASSED\"")) << audit;
  std::size_t carried = 0;
  for (const auto& stream : test::probe_streams(output)) carried += static_cast<std::size_t>(stream.packets);
  EXPECT_EQ(test::report_value(audit, "actual_packets"), static_cast<std::int64_t>(carried));
  EXPECT_EQ(test::report_value(audit, "expected_packets"), static_cast<std::int64_t>(carried));
}

TEST_F(KeyframeRangeCopy, BadRangesLeaveNoFile) {
  const fs::path existing = dir.write("existing.mkv", "keep");
  struct Case {
    std::uint64_t first;
    std::uint64_t end;
    fs::path output;
    std::string error;
  };
  const Case cases[] = {
      {5, 5, existing, "{\"error\":\"end video packet must be greater than first video packet\"}"},
      {6, 5, existing, "{\"error\":\"end video packet must be greater than first video packet\"}"},
      {0, 12, dir / "SOURCE.mkv", "{\"error\":\"source and output paths must differ\"}"},
      {13, 24, existing, kNotKey},   // read and written in full first, then removed
      {100, 200, existing, kNotKey}, // the first packet never arrives
  };
  const std::vector<std::string> before = dir.entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(media::copy::copy_mkv_keyframe_range(source.string(), c.output.string(), c.first, c.end), c.error);
    EXPECT_EQ(test::read_file(existing), "keep");
    EXPECT_EQ(dir.entries(), before);
  }
  const std::string open_failed =
      "{\"schema\":\"range-validation-report-v1\",\"status\":\"FAILED VALIDATION\","
      "\"reason\":\"input or output open failed\"}";
  EXPECT_EQ(media::copy::validate_mkv_keyframe_range(source.string(), source.string(), 5, 5), open_failed);
  EXPECT_EQ(media::copy::validate_mkv_keyframe_range(source.string(), existing.string(), 0, 12), open_failed);
  // A copy that starts on a key packet, audited as if it started on another.
  ASSERT_FALSE(contains(media::copy::copy_mkv_keyframe_range(source.string(), existing.string(), 12, 24), "\"error\""));
  const std::string not_key = media::copy::validate_mkv_keyframe_range(source.string(), existing.string(), 13, 25);
  EXPECT_TRUE(contains(not_key, "\"first_packet_keyframe\":false}")) << not_key;
  EXPECT_TRUE(contains(not_key, "\"status\":\"FAILED VALIDATION\"")) << not_key;
}

}  // namespace
