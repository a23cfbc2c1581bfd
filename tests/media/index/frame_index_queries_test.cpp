/*
 * Checks the readers that draw something smaller from a finished index text: the navigation
 * projection, one frame's timestamp, and the frame count and seconds of a timing sample. No media
 * is opened; small helpers glue the JSON together, and the tests then alter a good text to see it
 * refused. The projection refuses with a fixed error text, the other two readers with an empty
 * optional.
 */
#include "media/index/frame_index_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::media {
namespace {

// An empty type leaves the frame_type member out altogether instead of writing an empty string.
std::string record(std::int64_t pts, int frame, const std::string& type, const std::string& access,
                   bool corrupt) {
  return "{\"stream_index\":0,\"packet_number\":" + std::to_string(frame) + ",\"pts\":" + std::to_string(pts) +
         ",\"dts\":0,\"display_frame\":" + std::to_string(frame) +
         (type.empty() ? "" : ",\"frame_type\":\"" + type + "\"") + ",\"random_access_type\":\"" + access +
         "\",\"decode_corrupt\":" + (corrupt ? "true" : "false") + "}";
}

// frame_count is given apart from the records, so a caller can make the two disagree, while
// packet_count follows the records. The keyframes are 0 and 2 whatever the records say, and extra
// lands behind a finished member, so it has to begin with its own comma.
std::string index_with(const std::vector<std::string>& records, std::size_t frame_count,
                       const std::string& schema = "video-frame-index-v2", const std::string& extra = "") {
  std::string text = "{\"schema\":\"" + schema +
                     "\",\"indexer_revision\":5,\"source_uuid\":\"source-0a\",\"video_stream\":1,\"codec\":\"hevc\","
                     "\"time_base_num\":1,\"time_base_den\":90000,\"index_decoder\":\"hevc\",\"index_backend\":"
                     "\"software\",\"hardware_active\":false,\"packet_count\":" +
                     std::to_string(records.size()) + ",\"frame_count\":" + std::to_string(frame_count) + extra +
                     ",\"keyframes\":[0,2],\"frames\":[";
  for (std::size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
  return text + "]}";
}

// The last record jumps from display frame 4 to 10, so looking up by position and by display frame
// give different answers. Record 1 has pts 0, a valid time that must not pass for a missing one.
const std::vector<std::string> sample_records = {
    record(-3003, 0, "I", "IDR_W_RADL", false), record(0, 1, "B", "NONE", true),
    record(3003, 2, "I", "CRA", false),          record(6006, 3, "", "NONE", false),
    record(9009, 4, "P", "H264_IDR", false),     record(9010, 10, "P", "NONE", false)};

TEST(NavigationProjection, ProjectsTheIndex) {
  // One letter per record: an IDR access type gives D even over type P, CRA keeps its I, and a
  // missing type gives a question mark. Frame 4 is a D yet not in keyframes, because that list
  // comes from the index as stored.
  EXPECT_EQ(index::navigation_from_decoded_index(index_with(sample_records, 6)),
            "{\"schema\":\"worker-navigation-v1\",\"source_uuid\":\"source-0a\",\"time_base_num\":1,"
            "\"time_base_den\":90000,\"frame_count\":6,\"keyframes\":[0,2],"
            "\"frame_pts\":[-3003,0,3003,6006,9009,9010],\"frame_types\":\"DBI?DP\",\"corrupt_frames\":[1],"
            "\"video_stream\":1,\"codec\":\"hevc\",\"index_decoder\":\"hevc\",\"index_backend\":\"software\","
            "\"hardware_active\":false}");
}

TEST(NavigationProjection, InvalidIndexes) {
  const std::string invalid = "{\"schema\":\"worker-navigation-v1\",\"error\":\"invalid complete decoded index\"}";
  std::string no_codec = index_with(sample_records, 6);
  no_codec.erase(no_codec.find(",\"codec\":\"hevc\""), 15);
  const std::string projected = index::navigation_from_decoded_index(no_codec);
  EXPECT_EQ(projected.find("\"codec\""), std::string::npos);
  EXPECT_NE(projected.find("\"index_decoder\":\"hevc\""), std::string::npos);

  std::string null_pts = index_with(sample_records, 6);
  // The first match is record 1, since record 0 holds -3003.
  null_pts.replace(null_pts.find("\"pts\":0,"), 8, "\"pts\":null,");
  const std::string sample = index_with(sample_records, 6, "video-frame-index-sample-v1");
  const std::vector<std::string> invalids = {
      index_with({}, 0),               // no frames
      index_with(sample_records, 5),   // count differs from records
      sample,                          // sample without the flag
      null_pts,
      "{\"schema\":\"video-frame-index-v2\",\"frame_count\":1,\"frames\":[]}",
  };
  for (const auto& text : invalids) EXPECT_EQ(index::navigation_from_decoded_index(text), invalid) << text;
  // The same sample text passes with the flag set, so only its schema was refused above.
  EXPECT_NE(index::navigation_projection_from_decoded_index(sample, true), invalid);
  const std::string error = "{\"schema\":\"video-frame-index-v2\",\"error\":\"input open failed\"}";
  // An index that already carries an error is handed on unchanged, which keeps the first cause.
  EXPECT_EQ(index::navigation_from_decoded_index(error), error);
}

TEST(FramePtsFromIndex, FindsTheRecordOfTheDisplayFrame) {
  const std::string index = index_with(sample_records, 6);
  EXPECT_EQ(index::frame_pts_from_decoded_index(index, 1), 0);  // not frame 10
  EXPECT_EQ(index::frame_pts_from_decoded_index(index, 10), 9010);
  EXPECT_EQ(index::frame_pts_from_decoded_index(index, 0), -3003);
  EXPECT_FALSE(index::frame_pts_from_decoded_index(index, 6));
  // Only a whole index is read: a record fragment, a sign or trailing bytes are refused.
  EXPECT_FALSE(index::frame_pts_from_decoded_index("{\"pts\": +12x,\"display_frame\":0,}", 0));
  EXPECT_FALSE(index::frame_pts_from_decoded_index("{\"pts\":null,\"display_frame\":0,}", 0));
  EXPECT_FALSE(index::frame_pts_from_decoded_index("{\"pts\":99999999999999999999,\"display_frame\":0,}", 0));
  EXPECT_FALSE(index::frame_pts_from_decoded_index("{\"error\":\"input open failed\"}", 0));
}

std::string sample_report(const std::string& counts) {
  return "{\"schema\":\"video-frame-index-sample-v1\",\"indexer_revision\":5," + counts + ",\"keyframes\":[0]}";
}

TEST(IndexSampleTiming, ReadsOnlyUsableSamples) {
  // The parts must add up, 10 + 30 = 40; only the 30 timed frames are returned, and 1500000000 ns
  // become 1.5 s.
  const auto timing = index::index_sample_timing(sample_report(
      "\"frame_count\":40,\"timing_warmup_frames\":10,\"timing_frames\":30,\"timing_nanoseconds\":1500000000"));
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->first, 30u);
  EXPECT_DOUBLE_EQ(timing->second, 1.5);
  // The first two do add up (10 + 0 and 30 + 91), so they fail for having no timed frame and for
  // the count of 121 itself. Further down, 1 + 2 misses 4, and a number must be bare digits right
  // after the colon.
  const std::vector<std::string> unusable = {
      sample_report("\"frame_count\":10,\"timing_warmup_frames\":10,\"timing_frames\":0,\"timing_nanoseconds\":5"),
      sample_report("\"frame_count\":121,\"timing_warmup_frames\":30,\"timing_frames\":91,\"timing_nanoseconds\":5"),
      sample_report("\"frame_count\":4,\"timing_warmup_frames\":1,\"timing_frames\":3,\"timing_nanoseconds\":0"),
      sample_report("\"frame_count\":4,\"timing_warmup_frames\":1,\"timing_frames\":2,\"timing_nanoseconds\":5"),
      sample_report("\"frame_count\":4,\"timing_warmup_frames\":1,\"timing_frames\": 3,\"timing_nanoseconds\":5"),
      sample_report("\"frame_count\":4,\"timing_warmup_frames\":1,\"timing_frames\":+3,\"timing_nanoseconds\":5"),
      sample_report("\"frame_count\":4,\"timing_warmup_frames\":1,\"timing_frames\":\"3\",\"timing_nanoseconds\":5"),
      sample_report("\"frame_count\":4,\"timing_warmup_frames\":1,\"timing_frames\":3,\"timing_nanoseconds\":5,"
                    "\"error\":\"x\""),
      index_with(sample_records, 6),
  };
  for (const auto& text : unusable) EXPECT_FALSE(index::index_sample_timing(text)) << text;
}

}  // namespace
}  // namespace veltrane::media
