/*
 * Checks how a render plan becomes a report and then JSON. One test has RenderPlan::from_project
 * plan small projects and compares the complete text from from_plan and to_json. The other fills a
 * plan by hand, to reach mixtures of kind and stream type, and reads the report's fields directly.
 * It then spoils one operation at a time and expects audio readiness to be lost.
 */
#include "cli/render_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrane;
using namespace veltrane::project;

namespace {

// The plan of one source and one segment, as the plan builder makes it.
project::RenderPlan one_segment_plan(std::uint64_t audio_stream, std::int32_t num, std::int32_t den) {
  project::Project project;
  project::ProjectSource source;
  source.source_uuid = "source-00112233aabbccdd";
  source.audio_stream = audio_stream;
  source.audio_time_base_num = num;
  source.audio_time_base_den = den;
  project.sources = {source};
  // The segment names its source by UUID, so both have to carry the same one. Its 12 and 40 come
  // back as first_frame and end_frame of the copy range.
  project.segments = {{source.source_uuid, 0, 12, 40}};
  return project::RenderPlan::from_project(project);
}

// The same tail fits all three cases: the audio settings change audio_ready and completion, while
// the video copy stays operation 0.
const std::string one_range =
    "\"copy_ranges\":[{\"operation_index\":0,\"source_uuid\":\"source-00112233aabbccdd\",\"first_frame\":12,"
    "\"end_frame\":40,\"execution\":\"packet-copy-selected\"}],\"validation\":\"pending-executor\"}";

TEST(RenderReport, OneSegmentPlans) {
  struct Case {
    project::RenderPlan plan;
    std::string json;
  };
  const Case cases[] = {
      {one_segment_plan(1, 1, 48000),
       "{\"schema\":\"render-report-v1\",\"planned_operations\":2,\"copy_operations\":1,\"encode_operations\":0,"
       "\"audio_operations\":1,\"audio_ready\":true,\"completion\":\"PENDING-VALIDATION\"," +
           one_range},
      // Without audio, or with an unusable audio time base, the audio policy blocks the render.
      {one_segment_plan(project::no_audio_stream, 0, 0),
       "{\"schema\":\"render-report-v1\",\"planned_operations\":2,\"copy_operations\":1,\"encode_operations\":0,"
       "\"audio_operations\":1,\"audio_ready\":false,\"completion\":\"BLOCKED-AUDIO-POLICY\"," +
           one_range},
      {one_segment_plan(1, 1, 0),
       "{\"schema\":\"render-report-v1\",\"planned_operations\":2,\"copy_operations\":1,\"encode_operations\":0,"
       "\"audio_operations\":1,\"audio_ready\":false,\"completion\":\"BLOCKED-AUDIO-POLICY\"," +
           one_range},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::RenderReport::from_plan(c.plan).to_json(), c.json);
  // An empty plan (that of an invalid project) has nothing ready.
  EXPECT_EQ(cli::RenderReport::from_plan(project::RenderPlan{}).to_json(),
            "{\"schema\":\"render-report-v1\",\"planned_operations\":0,\"copy_operations\":0,\"encode_operations\":0,"
            "\"audio_operations\":0,\"audio_ready\":false,\"completion\":\"BLOCKED-AUDIO-POLICY\","
            "\"copy_ranges\":[],\"validation\":\"pending-executor\"}");
}

// Operations the plan builder does not make today are still counted by kind
// and stream type, and copy ranges keep their plan positions.
TEST(RenderReport, CountsByKindAndStreamType) {
  project::RenderOperation ready;
  ready.audio_policy = "copy-complete-source-audio-packets";
  ready.audio_stream = 1;
  ready.audio_time_base_num = 1;
  ready.audio_time_base_den = 48000;
  // Starts from a copy of the audio-ready operation, so the plan is ready until a fault is put in
  // below.
  auto operation = [&](const char* kind, const char* stream_type, std::uint64_t first) {
    project::RenderOperation result = ready;
    result.kind = kind;
    result.stream_type = stream_type;
    result.source_uuid = "s";
    result.first_frame = first;
    result.end_frame = first + 5;
    return result;
  };
  project::RenderPlan plan;
  // The kind is matched with its case, and counts may overlap. Index 0 counts as an encode, index
  // 1 as both a copy and audio, index 2 as a copy and index 3 as audio; index 4, in lower case,
  // adds to the planned total alone.
  plan.operations = {operation("EncodeVideoBoundary", "video", 0), operation("CopyVideoPackets", "audio", 5),
                     operation("CopyVideoPackets", "video", 10), operation("CopyAudioPackets", "audio", 10),
                     operation("copyvideopackets", "video", 15)};
  cli::RenderReport report = cli::RenderReport::from_plan(plan);
  EXPECT_EQ(report.planned_operations, 5u);
  EXPECT_EQ(report.copy_operations, 2u);
  EXPECT_EQ(report.encode_operations, 1u);
  EXPECT_EQ(report.audio_operations, 2u);
  EXPECT_TRUE(report.audio_ready);
  // Two copies give one range, since the copy on the audio stream at index 1 is left out. The
  // range keeps plan index 2, not its place among the copies.
  ASSERT_EQ(report.copy_ranges.size(), 1u);
  EXPECT_EQ(report.copy_ranges[0].operation_index, 2u);
  EXPECT_EQ(report.copy_ranges[0].first_frame, 10u);
  EXPECT_EQ(report.copy_ranges[0].end_frame, 15u);

  // One operation that cannot copy its audio blocks the whole render, wherever it stands.
  const std::vector<void (*)(project::RenderOperation&)> faults = {
      [](project::RenderOperation& o) { o.audio_policy = "blocked-missing-audio-metadata"; },
      [](project::RenderOperation& o) { o.audio_stream = project::no_audio_stream; },
      [](project::RenderOperation& o) { o.audio_time_base_num = 0; },
      [](project::RenderOperation& o) { o.audio_time_base_den = -1; },
  };
  // Index 4 was counted under no kind, yet its audio settings still block the plan.
  for (std::size_t at : {std::size_t{0}, std::size_t{4}}) {
    for (const auto fault : faults) {
      // Each fault gets a fresh copy, or an earlier one would go on blocking the plan and hide a
      // fault without effect.
      project::RenderPlan blocked = plan;
      fault(blocked.operations[at]);
      EXPECT_FALSE(cli::RenderReport::from_plan(blocked).audio_ready) << at;
    }
  }
}

}  // namespace
