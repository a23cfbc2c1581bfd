#include "project/project_reading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/json_text.h"
#include "project/project.h"
#include "tests/support/test_files.h"

using namespace veltrane;
using namespace veltrane::core;

namespace {

TEST(ProjectReading, StringFieldEndsAtTheClosingQuotationMark) {
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {R"({"k":"plain","k":"second"})", "plain"},
      {R"({"k":"a\"b","x":"y"})", R"(a\"b)"},       // an escaped quotation mark stays inside
      {R"({"k":"a\\","x":"y"})", R"(a\\)"},         // an escaped backslash does not escape the end
      {R"({"k":"\\\"","x":"y"})", R"(\\\")"},
      {R"({"k":"open)", ""},                        // unclosed
      {R"({"k":"ends in \)", ""},
      {R"({"k": "spaced"})", ""},                   // the writer puts nothing after the colon
      {R"({"k":7})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(project::project_string_field(c.text, "k"), c.value) << c.text;
}

TEST(ProjectReading, TokenField) {
  EXPECT_EQ(project::project_token_field(R"({"a":1,"k":18446744073709551615,"k":2})", "k"), "18446744073709551615");
  EXPECT_EQ(project::project_token_field(R"({"k":48000})", "k"), "48000");
  EXPECT_EQ(project::project_token_field(R"({"k":48000)", "k"), "48000");
  EXPECT_EQ(project::project_token_field(R"({"k":})", "k"), "");
  EXPECT_EQ(project::project_token_field(R"({"a":1})", "k"), "");
}

TEST(ProjectReading, Windows) {
  const std::string text = R"({"sources":[S],"segments":[G],"exports":[E],"x":"segments"})";
  const project::TextWindow sources = project::sources_window(text);
  const project::TextWindow segments = project::segments_window(text);
  EXPECT_EQ(text.substr(sources.from, sources.to - sources.from), R"("sources":[S],)");
  EXPECT_EQ(text.substr(segments.from, segments.to - segments.from), R"("segments":[G],)");

  // A missing start marker holds nothing; a missing end runs to the end of the text.
  const std::string no_sources = R"({"segments":[G]})";
  EXPECT_EQ(project::sources_window(no_sources).from, no_sources.size());
  EXPECT_EQ(project::segments_window(no_sources).to, no_sources.size());
  // "exports" before "segments" does not end the segments window.
  const std::string reordered = R"({"exports":[],"segments":[G]})";
  EXPECT_EQ(project::segments_window(reordered).to, reordered.size());
}

TEST(ProjectReading, SavedAudioAdjustment) {
  const project::SavedAudioAdjustment defaults = project::saved_audio_adjustment("{}");
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.gain_db, 0.0);
  EXPECT_EQ(defaults.output_codec, "source");

  project::Project project;
  project.audio_adjustment_enabled = true;
  project.audio_gain_db = -6.5;
  project.audio_output_codec = "pcm";
  project.audio_validation_status = "\"audio_gain_db\":30,";  // a value cannot imitate a key
  const project::SavedAudioAdjustment saved = project::saved_audio_adjustment(project.to_json());
  EXPECT_TRUE(saved.enabled);
  EXPECT_EQ(saved.gain_db, -6.5);
  EXPECT_EQ(saved.output_codec, "pcm");

  const char* refused[] = {
      R"({"audio_adjustment_enabled":1})",
      R"({"audio_adjustment_enabled":TRUE})",
      R"({"audio_gain_db":30})",
      R"({"audio_gain_db":null})",
      R"({"audio_gain_db":"1 dB"})",
      R"({"audio_gain_db":1.5.2})",
      R"({"audio_output_codec":"copy"})",
      R"({"audio_output_codec":"a,b"})",
      R"({"audio_output_codec":"pcm")",  // no ',' or '}' after the value
      R"({"audio_gain_db":1e400})",
  };
  for (const char* text : refused) EXPECT_ANY_THROW(project::saved_audio_adjustment(text)) << text;
}

TEST(ProjectReading, DecodedProjectPath) {
  EXPECT_EQ(project::decoded_project_path(veltrane::core::json_escape("/media/a\\b \"c\".mkv")),
            "/media/a\\b \"c\".mkv");
  EXPECT_EQ(project::decoded_project_path(R"(bad\x)"), "");
  EXPECT_EQ(project::decoded_project_path(R"(/media/a.mkv\u0000.txt)"), "");  // would open /media/a.mkv
}

// A project of one source whose path needs \u escapes (a control byte, a
// line separator): every value an export takes, read back from the file.
project::Project one_source_project() {
  project::Project project;
  project::ProjectSource source;
  source.source_uuid = "uuid-a";
  source.canonical_path = "/media/a\x01" "b\xE2\x80\xA8" "c \"d\".mkv";
  source.selected_streams = {0, 2};
  project.sources.push_back(source);
  project.segments.push_back({"uuid-a", 0, 150, 300});
  project.segments.push_back({"uuid-a", 0, 50, 160});
  project.chapter_markers = {7, 90};
  project.scene_mode = true;
  project.audio_offset_ms = -40;
  project.audio_adjustment_enabled = true;
  project.audio_gain_db = -3.0;
  project.audio_output_codec = "aac";
  return project;
}

TEST(ProjectReading, SavedEditOfOneSource) {
  const veltrane::test::ScratchFolder folder;
  const project::Project project = one_source_project();
  const project::SavedEdit edit = project::read_saved_edit(folder.write("edit.vproj", project.to_json()));
  EXPECT_TRUE(project::single_source_edit(edit));
  EXPECT_EQ(edit.source_path, project.sources.front().canonical_path);
  EXPECT_EQ(edit.segments, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{150, 300}, {50, 160}}));
  EXPECT_EQ(edit.selected_streams, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(edit.chapter_markers, (std::vector<std::uint64_t>{7, 90}));
  EXPECT_TRUE(edit.scene_mode);
  EXPECT_EQ(edit.audio_offset_ms, -40);
  ASSERT_TRUE(edit.audio_adjustment);
  EXPECT_EQ(edit.audio_adjustment->output_codec, "aac");
  EXPECT_EQ(edit.audio_adjustment->gain_db, -3.0);
}

// What an export refuses: no source file, no or unpaired segments, a second source.
TEST(ProjectReading, SavedEditsThatAreNoSingleSourceEdit) {
  const veltrane::test::ScratchFolder folder;
  const auto with = [](auto change) {
    project::Project project = one_source_project();
    change(project);
    return project.to_json();
  };
  project::ProjectSource second = one_source_project().sources.front();
  second.source_uuid = "uuid-b";
  const std::string unpaired = R"({"schema":"project-v1","sources":[{"source_uuid":"uuid-a","canonical_path":"/a.mkv"}],)"
                               R"("segments":[{"source_uuid":"uuid-a","first_display_frame":0}],"exports":[]})";
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"no path", with([](project::Project& p) { p.sources.front().canonical_path.clear(); })},
      {"no segment", with([](project::Project& p) { p.segments.clear(); })},
      {"unpaired frames", unpaired},
      {"second source", with([&](project::Project& p) { p.sources.push_back(second); })},
      {"segment of another source", with([](project::Project& p) { p.segments.back().source_uuid = "uuid-b"; })},
      {"source without an id", with([](project::Project& p) { p.sources.front().source_uuid.clear(); })},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(project::single_source_edit(project::read_saved_edit(folder.write("edit.vproj", c.text)))) << c.label;
  }
  EXPECT_FALSE(project::single_source_edit(project::read_saved_edit(folder / "missing.vproj")));
}

}  // namespace
