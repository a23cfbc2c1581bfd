/*
 * Checks the rules and the JSON text of a project: which gains, codec names, sources and segments
 * valid() accepts, and what to_json() writes for them. The validity tests fill a fresh project
 * from a table row and compare the verdict, while the text tests compare the full output or a
 * fragment of it. Writing does not depend on validity: a NaN gain is refused by one and still
 * written by the other. The tests share no state, so their order does not matter.
 */
#include "project/project.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/json_document.h"

using namespace veltrane;
using namespace veltrane::project;

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Leaves the other fields at their defaults, so a source built here has no audio facts and an
// empty path.
project::ProjectSource source(std::string uuid) {
  project::ProjectSource result;
  result.source_uuid = std::move(uuid);
  return result;
}

TEST(Project, AudioAdjustmentLimits) {
  struct Case {
    double gain;
    const char* codec;
    bool valid;
  };
  // A refused row has one bad value: bad gains come with the accepted codec "aac", bad codecs with
  // the accepted gain 0.0. Both ends of the range, -60 and 24, belong to it, and a millionth
  // beyond either is refused. Codec names match exactly, so "AAC" and " aac" fail.
  const Case cases[] = {
      {-60.0, "source", true},       {24.0, "pcm", true},          {0.0, "pcm_s16le", true},
      {-60.000001, "aac", false},    {24.000001, "aac", false},    {nan_value, "aac", false},
      {infinity, "aac", false},      {-infinity, "aac", false},    {0.0, "copy", false},
      {0.0, "AAC", false},           {0.0, "pcm_s16", false},      {0.0, "", false},
      {0.0, " aac", false},          {0.0, "ac3", true},           {0.0, "mp2", true},
      {0.0, "opus", true},           {0.0, "aac", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gain) + " " + c.codec);
    EXPECT_EQ(project::valid_project_audio_adjustment(c.gain, c.codec), c.valid);
    // The stored adjustment counts whether it is switched on or not.
    for (bool enabled : {false, true}) {
      // The variable may share its name with the namespace, because a name before :: is looked up
      // among namespaces and types alone.
      project::Project project;
      project.audio_adjustment_enabled = enabled;
      project.audio_gain_db = c.gain;
      project.audio_output_codec = c.codec;
      EXPECT_EQ(project.valid(), c.valid);
    }
  }
}

TEST(Project, SourceAndSegmentRules) {
  struct Case {
    const char* name;
    std::vector<project::ProjectSource> sources;
    std::vector<project::KeptSegment> segments;
    bool valid;
  };
  // A non-empty uuid may appear once among the sources, even when no segment uses it, while empty
  // uuids may repeat. A segment cannot refer to an empty uuid, although a source with that uuid is
  // in the list. Its end must lie above its start: 5 to 5 is refused as 6 to 5 is. Segments may
  // overlap and need not be sorted.
  const std::vector<Case> cases = {
      {"default", {}, {}, true},
      {"sources without segments", {source("a"), source("b")}, {}, true},
      {"repeated uuid, unused", {source("a"), source("a")}, {}, false},
      {"two empty uuids", {source(""), source("")}, {}, true},
      {"segment of a source", {source("a")}, {{"a", 0, 0, 1}}, true},
      {"segment with empty uuid", {source(""), source("a")}, {{"", 0, 0, 1}}, false},
      {"segment naming no source", {source("a")}, {{"b", 0, 0, 1}}, false},
      {"empty segment", {source("a")}, {{"a", 0, 5, 5}}, false},
      {"reversed segment", {source("a")}, {{"a", 0, 6, 5}}, false},
      {"overlapping, out of order", {source("a"), source("b")}, {{"b", 1, 50, 60}, {"a", 0, 10, 40}, {"a", 0, 5, 20}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project::Project project;
    project.sources = c.sources;
    project.segments = c.segments;
    project.selection_start = 90;  // after its end: not checked
    project.selection_end = 10;
    // Repeated and unsorted markers sit in every row, so the rows expected to be valid also show
    // that valid() accepts them.
    project.chapter_markers = {7, 7, 3};
    EXPECT_EQ(project.valid(), c.valid);
  }
}

TEST(Project, CopiesAreIndependent) {
  project::Project original;
  original.sources = {source("a")};
  original.segments = {{"a", 0, 0, 10}};
  project::Project copy = original;
  // Changes a vector nested inside an element as well as the outer vectors, so sharing at either
  // depth would show in the original.
  copy.sources[0].selected_streams.push_back(3);
  copy.segments.push_back({"a", 0, 20, 30});
  copy.chapter_markers.push_back(4);
  EXPECT_EQ(original.to_json(), project::Project{original}.to_json());
  EXPECT_TRUE(original.sources[0].selected_streams.empty());
  EXPECT_EQ(original.segments.size(), 1u);
  EXPECT_TRUE(original.chapter_markers.empty());
}

// Pins the written defaults: empty lists and strings keep their keys, and an unset selection is
// null, not 0.
TEST(ProjectText, DefaultProject) {
  EXPECT_EQ(project::Project{}.to_json(),
            "{\"schema\":\"project-v1\",\"sources\":[],\"segments\":[],\"exports\":[],\"chapter_markers\":[],"
            "\"scene_mode\":false,\"audio_offset_ms\":0,\"journal_path\":\"\",\"audio_validation_status\":\"\","
            "\"audio_adjustment_enabled\":false,\"audio_gain_db\":0,\"audio_output_codec\":\"source\","
            "\"selection_start\":null,\"selection_end\":null,\"output_profile_id\":\"\"}");
}

TEST(ProjectText, EveryFieldInOrder) {
  project::Project project;
  project::ProjectSource with_audio = source("source-1");
  with_audio.canonical_path = "/media/a\\b.mkv";  // a backslash is part of a Linux file name
  with_audio.audio_stream = 1;
  with_audio.audio_time_base_num = 1;
  with_audio.audio_time_base_den = 48000;
  with_audio.audio_sample_rate = 48000;
  with_audio.audio_channels = 2;
  // Unsorted and repeated on purpose: the text must keep [3,1,1] as given.
  with_audio.selected_streams = {3, 1, 1};
  project::ProjectSource without_audio = source("source-2");
  without_audio.canonical_path = "/media/b.ts";
  project.sources = {with_audio, without_audio};
  // Names the second source first, so a writer that grouped segments by source would change the
  // text.
  project.segments = {{"source-2", 0, 30, 40}, {"source-1", 1, 0, 10}};
  project.exports = {{"source-1", "source-9", 0, 10, "say \"done\"\nnext \\ line"}};
  // The largest 64-bit value has to come out digit for digit; a detour through double would round
  // it to 18446744073709551616.
  project.chapter_markers = {5, 18446744073709551615ull};
  project.scene_mode = true;
  project.audio_offset_ms = -250;
  project.journal_path = "C:\\edits\\p.journal";
  project.audio_validation_status = "quote \" and\nfeed";
  project.audio_adjustment_enabled = true;
  project.audio_gain_db = -6.5;
  project.audio_output_codec = "aac";
  // The end stays unset, so one text shows a number and a null side by side.
  project.selection_start = 12;
  project.output_profile_id = "mkv \u00e9";

  const std::string text = project.to_json();
  EXPECT_EQ(text,
            "{\"schema\":\"project-v1\",\"sources\":["
            "{\"source_uuid\":\"source-1\",\"canonical_path\":\"/media/a\\\\b.mkv\",\"audio_stream\":1,"
            "\"audio_time_base_num\":1,\"audio_time_base_den\":48000,\"audio_sample_rate\":48000,\"audio_channels\":2,"
            "\"selected_streams\":[3,1,1]},"
            "{\"source_uuid\":\"source-2\",\"canonical_path\":\"/media/b.ts\",\"audio_stream\":null,"
            "\"audio_time_base_num\":0,\"audio_time_base_den\":0,\"audio_sample_rate\":0,\"audio_channels\":0,"
            "\"selected_streams\":[]}],"
            "\"segments\":[{\"source_uuid\":\"source-2\",\"video_stream\":0,\"first_display_frame\":30,"
            "\"end_display_frame_exclusive\":40},{\"source_uuid\":\"source-1\",\"video_stream\":1,"
            "\"first_display_frame\":0,\"end_display_frame_exclusive\":10}],"
            "\"exports\":[{\"source_uuid\":\"source-1\",\"output_uuid\":\"source-9\",\"first_frame\":0,\"end_frame\":10,"
            "\"status\":\"say \\\"done\\\"\\nnext \\\\ line\"}],"
            "\"chapter_markers\":[5,18446744073709551615],\"scene_mode\":true,\"audio_offset_ms\":-250,"
            "\"journal_path\":\"C:\\\\edits\\\\p.journal\",\"audio_validation_status\":\"quote \\\" and\\nfeed\","
            "\"audio_adjustment_enabled\":true,\"audio_gain_db\":-6.5,\"audio_output_codec\":\"aac\","
            "\"selection_start\":12,\"selection_end\":null,\"output_profile_id\":\"mkv \u00e9\"}");
  // The line feeds in the two status texts must be written as the two characters \n, which keeps
  // the project on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // An independent reader sees the 15 keys in order and the texts unchanged.
  const veltrane::test::JsonValue parsed = veltrane::test::parse_json_or_throw(text);
  EXPECT_EQ(parsed.keys(), (std::vector<std::string>{
                               "schema", "sources", "segments", "exports", "chapter_markers", "scene_mode",
                               "audio_offset_ms", "journal_path", "audio_validation_status", "audio_adjustment_enabled",
                               "audio_gain_db", "audio_output_codec", "selection_start", "selection_end",
                               "output_profile_id"}));
  // Reading back undoes the escapes, so these compare with the raw strings and would catch a wrong
  // escape copied into the expected text above.
  EXPECT_EQ(parsed["sources"][0]["canonical_path"].text, with_audio.canonical_path);
  EXPECT_EQ(parsed["audio_validation_status"].text, project.audio_validation_status);
  EXPECT_EQ(parsed["exports"][0]["status"].text, project.exports[0].status);
}

TEST(ProjectText, Gains) {
  // Numbers carry up to 17 significant digits without trailing zeros, enough to read the same
  // double back: 0.5 stays short while 0.1 becomes 0.10000000000000001. Minus zero keeps its sign,
  // and values JSON has no number for become null.
  const std::pair<double, const char*> cases[] = {
      {-60.0, "-60"}, {24.0, "24"}, {0.5, "0.5"}, {0.1, "0.10000000000000001"}, {-0.0, "-0"},
      {1e-5, "1.0000000000000001e-05"}, {nan_value, "null"}, {infinity, "null"},
  };
  for (const auto& [gain, written] : cases) {
    project::Project project;
    project.audio_gain_db = gain;
    const std::string text = project.to_json();
    // The keys on both sides are part of the search, so the whole number must match: "24" would
    // not be found in "24.0".
    EXPECT_NE(text.find(std::string(",\"audio_gain_db\":") + written + ",\"audio_output_codec\":"), std::string::npos)
        << written << " in " << text;
  }
}

}  // namespace
