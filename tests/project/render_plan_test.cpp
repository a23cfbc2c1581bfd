/*
 * Checks how a project becomes a render plan and how the plan is worded. RenderPlan::from_project
 * gives two operations for a kept segment, video first and then audio, and nothing at all for an
 * invalid project. The result goes through to_json, which takes the dependency versions from the
 * caller, and through explain_text, which gives numbered lines for people. Whether the audio can
 * be copied depends on the source's stream and time base, and both operations of the pair carry
 * that verdict.
 */
#include "project/render_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace veltrane;
using namespace veltrane::project;

namespace {

// Fixed values passed in by the tests, so the expected text does not depend on the libraries
// installed. The same three strings stand in plan_head and must change together with these.
const project::PlanDependencyVersions versions{"1.0.34", "5.1.test", "3.5+test"};
constexpr const char* plan_head =
    "{\"schema\":\"render-plan-v1\",\"dependency_versions\":{\"veltrane\":\"1.0.34\",\"ffmpeg\":\"5.1.test\","
    "\"x265\":\"3.5+test\"},";

// The whole plan text: the common head, then the fingerprints and operations given.
std::string plan_json(std::string_view rest) {
  // The head leaves the outer object open after a comma, so the text passed in has to start with a
  // key and end with the closing brace.
  std::string json = plan_head;
  json += rest;
  return json;
}

// Sample rate and channel count are the same for all sources made here, which leaves the stream
// number and the time base as the audio facts a test can vary.
project::ProjectSource source(std::string uuid, std::uint64_t audio_stream, std::int32_t num, std::int32_t den) {
  project::ProjectSource result;
  result.source_uuid = std::move(uuid);
  // Reads the uuid from the result because the parameter has just been moved from.
  result.canonical_path = "/media/" + result.source_uuid;
  result.audio_stream = audio_stream;
  result.audio_time_base_num = num;
  result.audio_time_base_den = den;
  result.audio_sample_rate = 48000;
  result.audio_channels = 2;
  return result;
}

TEST(RenderPlan, InvalidProjectsPlanNothing) {
  project::Project unknown_source;
  unknown_source.sources = {source("a", 1, 1, 1000)};
  unknown_source.segments = {{"b", 0, 0, 10}};
  project::Project loud = unknown_source;
  // Repairs the segment copied from the first project, so that the gain, 24.5 against a limit of
  // 24, is the one thing wrong here.
  loud.segments = {{"a", 0, 0, 10}};
  loud.audio_gain_db = 24.5;
  for (const project::Project& project : {unknown_source, loud}) {
    const project::RenderPlan plan = project::RenderPlan::from_project(project);
    // The fingerprints are empty too, although the project has a source: an invalid project gives
    // an empty plan, not a partial one.
    EXPECT_EQ(plan.to_json(versions), plan_json("\"source_fingerprints\":[],\"operations\":[]}"));
    EXPECT_EQ(plan.explain_text(), "Veltranium render plan: 0 operations\n");
  }
}

TEST(RenderPlan, SourcesWithoutSegments) {
  project::Project project;
  project.sources = {source("a", 1, 1, 1000), source("", 0, 0, 0), source("c", 2, 1, 90000)};
  const project::RenderPlan plan = project::RenderPlan::from_project(project);
  // Fingerprints are the source uuids in project order, with the empty one kept in its place. They
  // do not depend on segments, so a plan can list sources and still have no operations.
  EXPECT_EQ(plan.to_json(versions), plan_json("\"source_fingerprints\":[\"a\",\"\",\"c\"],\"operations\":[]}"));
  EXPECT_EQ(plan.explain_text(), "Veltranium render plan: 0 operations\n");
}

TEST(RenderPlan, OneSegment) {
  project::Project project;
  // The quote in the uuid tells the two outputs apart: JSON must escape it, the explanation prints
  // it as it is.
  project.sources = {source("s\"1", 1, 1, 48000)};
  project.segments = {{"s\"1", 0, 10, 20}};
  const project::RenderPlan plan = project::RenderPlan::from_project(project);
  // Both operations repeat the segment's frames, both stream numbers and the time base; kind,
  // reason and stream_type are what differ. The end frame is exclusive, so 10 to 20 means frames
  // 10 through 19.
  EXPECT_EQ(plan.to_json(versions),
            plan_json(
                "\"source_fingerprints\":[\"s\\\"1\"],\"operations\":["
                "{\"kind\":\"CopyVideoPackets\",\"source_uuid\":\"s\\\"1\",\"video_stream\":0,\"audio_stream\":1,"
                "\"first_frame\":10,\"end_frame\":20,"
                "\"reason\":\"validated kept segment; boundary safety classification pending\","
                "\"audio_policy\":\"copy-complete-source-audio-packets\",\"stream_type\":\"video\","
                "\"audio_time_base_num\":1,\"audio_time_base_den\":48000},"
                "{\"kind\":\"CopyAudioPackets\",\"source_uuid\":\"s\\\"1\",\"video_stream\":0,\"audio_stream\":1,"
                "\"first_frame\":10,\"end_frame\":20,\"reason\":\"validated audio stream metadata\","
                "\"audio_policy\":\"copy-complete-source-audio-packets\",\"stream_type\":\"audio\","
                "\"audio_time_base_num\":1,\"audio_time_base_den\":48000}]}"));
  EXPECT_EQ(plan.explain_text(),
            "Veltranium render plan: 2 operations\n"
            "1. CopyVideoPackets video frames 10-20 from s\"1: validated kept segment; boundary safety classification "
            "pending [audio: copy-complete-source-audio-packets]\n"
            "2. CopyAudioPackets audio frames 10-20 from s\"1: validated audio stream metadata "
            "[audio: copy-complete-source-audio-packets]\n");
}

TEST(RenderPlan, ThreeSegmentsWithAndWithoutAudioFacts) {
  project::Project project;
  // Besides one complete source, there is one for each way audio can be blocked: no stream, a zero
  // numerator and a negative denominator.
  project.sources = {source("with", 1, 1, 1000), source("none", project::no_audio_stream, 1, 1000),
                     source("zero", 2, 0, 1000), source("negative", 2, 1, -1)};
  // Ordered differently from the sources: operations follow the segments, fingerprints follow the
  // source list. The source "negative" has no segment here and is still fingerprinted.
  project.segments = {{"none", 0, 5, 6}, {"with", 2, 0, 3}, {"zero", 1, 7, 9}};
  const project::RenderPlan plan = project::RenderPlan::from_project(project);
  // Blocked audio keeps its operation, with a reason that says what is needed, so three segments
  // give six operations. A source without audio shows the marker value 18446744073709551615 as its
  // stream number.
  EXPECT_EQ(plan.to_json(versions),
            plan_json(
                "\"source_fingerprints\":[\"with\",\"none\",\"zero\",\"negative\"],\"operations\":["
                "{\"kind\":\"CopyVideoPackets\",\"source_uuid\":\"none\",\"video_stream\":0,"
                "\"audio_stream\":18446744073709551615,\"first_frame\":5,\"end_frame\":6,"
                "\"reason\":\"validated kept segment; boundary safety classification pending\","
                "\"audio_policy\":\"blocked-missing-audio-metadata\",\"stream_type\":\"video\","
                "\"audio_time_base_num\":1,\"audio_time_base_den\":1000},"
                "{\"kind\":\"CopyAudioPackets\",\"source_uuid\":\"none\",\"video_stream\":0,"
                "\"audio_stream\":18446744073709551615,\"first_frame\":5,\"end_frame\":6,"
                "\"reason\":\"audio metadata required before packet selection\","
                "\"audio_policy\":\"blocked-missing-audio-metadata\",\"stream_type\":\"audio\","
                "\"audio_time_base_num\":1,\"audio_time_base_den\":1000},"
                "{\"kind\":\"CopyVideoPackets\",\"source_uuid\":\"with\",\"video_stream\":2,\"audio_stream\":1,"
                "\"first_frame\":0,\"end_frame\":3,"
                "\"reason\":\"validated kept segment; boundary safety classification pending\","
                "\"audio_policy\":\"copy-complete-source-audio-packets\",\"stream_type\":\"video\","
                "\"audio_time_base_num\":1,\"audio_time_base_den\":1000},"
                "{\"kind\":\"CopyAudioPackets\",\"source_uuid\":\"with\",\"video_stream\":2,\"audio_stream\":1,"
                "\"first_frame\":0,\"end_frame\":3,\"reason\":\"validated audio stream metadata\","
                "\"audio_policy\":\"copy-complete-source-audio-packets\",\"stream_type\":\"audio\","
                "\"audio_time_base_num\":1,\"audio_time_base_den\":1000},"
                "{\"kind\":\"CopyVideoPackets\",\"source_uuid\":\"zero\",\"video_stream\":1,\"audio_stream\":2,"
                "\"first_frame\":7,\"end_frame\":9,"
                "\"reason\":\"validated kept segment; boundary safety classification pending\","
                "\"audio_policy\":\"blocked-missing-audio-metadata\",\"stream_type\":\"video\","
                "\"audio_time_base_num\":0,\"audio_time_base_den\":1000},"
                "{\"kind\":\"CopyAudioPackets\",\"source_uuid\":\"zero\",\"video_stream\":1,\"audio_stream\":2,"
                "\"first_frame\":7,\"end_frame\":9,\"reason\":\"audio metadata required before packet selection\","
                "\"audio_policy\":\"blocked-missing-audio-metadata\",\"stream_type\":\"audio\","
                "\"audio_time_base_num\":0,\"audio_time_base_den\":1000}]}"));
  // The numbers count operations, not segments, so the second segment starts at 3.
  EXPECT_EQ(plan.explain_text(),
            "Veltranium render plan: 6 operations\n"
            "1. CopyVideoPackets video frames 5-6 from none: validated kept segment; boundary safety classification "
            "pending [audio: blocked-missing-audio-metadata]\n"
            "2. CopyAudioPackets audio frames 5-6 from none: audio metadata required before packet selection "
            "[audio: blocked-missing-audio-metadata]\n"
            "3. CopyVideoPackets video frames 0-3 from with: validated kept segment; boundary safety classification "
            "pending [audio: copy-complete-source-audio-packets]\n"
            "4. CopyAudioPackets audio frames 0-3 from with: validated audio stream metadata "
            "[audio: copy-complete-source-audio-packets]\n"
            "5. CopyVideoPackets video frames 7-9 from zero: validated kept segment; boundary safety classification "
            "pending [audio: blocked-missing-audio-metadata]\n"
            "6. CopyAudioPackets audio frames 7-9 from zero: audio metadata required before packet selection "
            "[audio: blocked-missing-audio-metadata]\n");

  // A negative denominator blocks the audio as a zero numerator does.
  project::Project negative = project;
  negative.segments = {{"negative", 0, 0, 1}};
  // Index 1 is the audio half of the pair. at() throws if the operation is absent, which fails the
  // test instead of reading past the end.
  EXPECT_EQ(project::RenderPlan::from_project(negative).operations.at(1).audio_policy,
            "blocked-missing-audio-metadata");
}

TEST(RenderPlan, ExplanationOfOneOperationKeepsThePluralAndOmitsAnEmptyPolicy) {
  project::RenderPlan plan;
  // Built by hand to get an empty policy, which then drops the whole "[audio: ...]" part. The
  // values are positional, so a change in the order of the operation's fields has to be followed
  // here: 4 and 8 are the frames, and the empty string is the policy.
  plan.operations.push_back({"CopyVideoPackets", "u", 0, 1, 4, 8, "why", "", "video", 1, 1000});
  EXPECT_EQ(plan.explain_text(), "Veltranium render plan: 1 operations\n1. CopyVideoPackets video frames 4-8 from u: why\n");
}

}  // namespace
