// The frame map of a decoded frame index and the frame and time conversions.
#include "project/interchange/frame_times.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "project/interchange/source_frame_map.h"

using namespace veltrane;
using namespace veltrane::project::interchange;

namespace {

const std::vector<std::int64_t> three = {1000, 2000, 3000};

TEST(FrameTimes, FrameMicroseconds) {
  struct Case {
    std::vector<std::int64_t> pts;
    std::int64_t num, den;
    std::uint64_t frame;
    std::uint64_t microseconds;
  };
  const std::vector<Case> cases = {
      {three, 1, 1000, 0, 0},
      {three, 1, 1000, 1, 1000000},
      {three, 1, 1000, 5, 5000000},  // past the end at the last step
      {{7}, 1, 1000, 3, 3000},       // one frame: a step of one tick
      {{0, 0}, 1, 1000, 3, 2000},    // a step that is not positive counts as one tick
      {{0, 1}, 1, 3, 1, 333333},     // truncated
      {{0, 1001}, 1, 30000, 1, 33366},
      {{5, 1}, 1, 1000, 1, 0},  // before the first frame
      {{}, 1, 1000, 1, 0},
      {three, 0, 1000, 1, 0},
      {three, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(project::interchange::frame_microseconds(c.pts, c.num, c.den, c.frame), c.microseconds)
        << c.frame << " " << c.den;
  }
}

TEST(FrameTimes, FrameAtMicroseconds) {
  struct Case {
    std::vector<std::int64_t> pts;
    std::int64_t num, den;
    std::uint64_t microseconds;
    std::uint64_t frame;
  };
  const std::vector<Case> cases = {
      {three, 1, 1000, 0, 0},
      {three, 1, 1000, 1500000, 2},
      {three, 1, 1000, 1499999, 2},  // 1499.999 ticks round to 1500
      {three, 1, 1000, 999000, 1},
      {three, 1, 1000, 5000000, 3},
      {three, 1, 1000, UINT64_MAX, 3},
      {{0, 40, 80}, 1, 1000, 40000, 1},
      {{}, 1, 1000, 10, 0},
      {three, 1, 0, 10, 0},
      {three, -1, 1000, 10, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(project::interchange::frame_at_microseconds(c.pts, c.num, c.den, c.microseconds), c.frame)
        << c.microseconds;
  }
}

// 10 frames at 25 per second in a 1/1000 time base.
project::interchange::SourceFrameMap ten_frames() {
  project::interchange::SourceFrameMap map;
  map.frame_count = 10;
  map.time_base_den = 1000;
  for (std::int64_t i = 0; i < 10; ++i) map.frame_pts.push_back(i * 40);
  return map;
}

// An index of records with these pts, in this order.
veltrane::media::index::DecodedFrameIndex index_of(std::vector<std::int64_t> pts, std::int64_t time_base_den) {
  veltrane::media::index::DecodedFrameIndex index;
  index.header.time_base_num = 1;
  index.header.time_base_den = time_base_den;
  index.header.frame_count = pts.size();
  for (std::size_t i = 0; i < pts.size(); ++i) {
    veltrane::media::index::DecodedFrameRecord record;
    record.pts = pts[i];
    record.display_frame = i;
    index.frames.push_back(record);
  }
  return index;
}

TEST(SourceFrameMap, UsableOnlyWithOnePtsPerFrame) {
  // Records keep the index's order; a pts no frame has (the no-pts marker) is kept as read.
  const std::vector<std::int64_t> pts = {-40, 3600, std::numeric_limits<std::int64_t>::min(), 7200};
  const project::interchange::SourceFrameMap map = project::interchange::frame_map_from_index(index_of(pts, 90000));
  EXPECT_TRUE(map.usable());
  EXPECT_EQ(map.frame_count, 4u);
  EXPECT_EQ(map.frame_pts, pts);
  EXPECT_EQ(map.time_base_num, 1);
  EXPECT_EQ(map.time_base_den, 90000);
  EXPECT_FALSE(project::interchange::frame_map_from_index(index_of({}, 1000)).usable());
  EXPECT_FALSE(project::interchange::SourceFrameMap{}.usable());
}

TEST(SourceFrameMap, CutsBecomeMergedFrameRanges) {
  const std::vector<veltrane::project::VideoReDoTimeRange> cuts = {
      {200000, 300000},  // frames [5, 8): 0.3 s lies before frame 8
      {20000, 30000},    // both on frame 1: empty, dropped
      {120000, 200000},  // touches the first
      {360000, 900000},  // clamped at the end
      {40000, 40000},
  };
  EXPECT_EQ(project::interchange::normalized_cut_ranges(ten_frames(), cuts),
            (std::vector<veltrane::media::exporting::FrameRange>{{3, 8}, {9, 10}}));
}

TEST(SourceFrameMap, MarkerFramesKeepOneFramePerTime) {
  veltrane::project::VideoReDoProject project;
  project.chapter_markers = {80000, 10000000};
  project.scene_markers = {80000, 100000, 0};  // 100 ms lies on frame 3 (pts 120 is the first at or after)
  EXPECT_EQ(project::interchange::marker_frames(ten_frames(), project), (std::vector<std::uint64_t>{0, 2, 3}));
  project.scene_markers = {81000, 82000};
  EXPECT_EQ(project::interchange::marker_frames(ten_frames(), project), (std::vector<std::uint64_t>{2, 3, 3}));
}

TEST(SourceFrameMap, VolumeAndOutputProfiles) {
  EXPECT_TRUE(project::interchange::volume_is_unchanged(1.0));
  EXPECT_TRUE(project::interchange::volume_is_unchanged(1.0000005));
  EXPECT_FALSE(project::interchange::volume_is_unchanged(1.01));
  EXPECT_FALSE(project::interchange::volume_is_unchanged(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(project::interchange::volume_is_unchanged(std::numeric_limits<double>::infinity()));

  struct Case {
    std::string output;
    int id;
    std::string name;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"a.mp4", 3, "MPEG-4 MP4", "MP4"},   {"out/a.mov", 3, "QuickTime MOV", "MOV"},
      {"out/clip.ts", 4, "MPEG Transport Stream", "TS"}, {"a.b.m2ts", 4, "M2TS", "M2TS"},
      {"clip.MP4", 8, "Matroska MKV", "MKV"}, {".ts", 8, "Matroska MKV", "MKV"},
      {"ts", 8, "Matroska MKV", "MKV"},     {"a.mkv", 8, "Matroska MKV", "MKV"},
      {"a.ts/", 8, "Matroska MKV", "MKV"},
  };
  for (const Case& c : cases) {
    const project::interchange::VideoReDoOutputProfile profile = project::interchange::output_profile_for(c.output);
    EXPECT_EQ(profile.id, c.id) << c.output;
    EXPECT_EQ(profile.name, c.name) << c.output;
    EXPECT_EQ(profile.file_type, c.type) << c.output;
  }
}

}  // namespace
