#include "project/project_reading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/json_text.h"
#include "project/project.h"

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
  for (const auto& c : cases) EXPECT_EQ(project_string_field(c.text, "k"), c.value) << c.text;
}

TEST(ProjectReading, TokenField) {
  EXPECT_EQ(project_token_field(R"({"a":1,"k":18446744073709551615,"k":2})", "k"), "18446744073709551615");
  EXPECT_EQ(project_token_field(R"({"k":48000})", "k"), "48000");
  EXPECT_EQ(project_token_field(R"({"k":48000)", "k"), "48000");
  EXPECT_EQ(project_token_field(R"({"k":})", "k"), "");
  EXPECT_EQ(project_token_field(R"({"a":1})", "k"), "");
}

TEST(ProjectReading, Windows) {
  const std::string text = R"({"sources":[S],"segments":[G],"exports":[E],"x":"segments"})";
  const TextWindow sources = sources_window(text);
  const TextWindow segments = segments_window(text);
  EXPECT_EQ(text.substr(sources.from, sources.to - sources.from), R"("sources":[S],)");
  EXPECT_EQ(text.substr(segments.from, segments.to - segments.from), R"("segments":[G],)");

  // A missing start marker holds nothing; a missing end runs to the end of the text.
  const std::string no_sources = R"({"segments":[G]})";
  EXPECT_EQ(sources_window(no_sources).from, no_sources.size());
  EXPECT_EQ(segments_window(no_sources).to, no_sources.size());
  // "exports" before "segments" does not end the segments window.
  const std::string reordered = R"({"exports":[],"segments":[G]})";
  EXPECT_EQ(segments_window(reordered).to, reordered.size());
}

TEST(ProjectReading, SavedAudioAdjustment) {
  const SavedAudioAdjustment defaults = saved_audio_adjustment("{}");
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.gain_db, 0.0);
  EXPECT_EQ(defaults.output_codec, "source");

  Project project;
  project.audio_adjustment_enabled = true;
  project.audio_gain_db = -6.5;
  project.audio_output_codec = "pcm";
  project.audio_validation_status = "\"audio_gain_db\":30,";  // a value cannot imitate a key
  const SavedAudioAdjustment saved = saved_audio_adjustment(project.to_json());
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
  for (const char* text : refused) EXPECT_ANY_THROW(saved_audio_adjustment(text)) << text;
}

TEST(ProjectReading, DecodedProjectPath) {
  EXPECT_EQ(decoded_project_path(veltrane::core::json_escape("/media/a\\b \"c\".mkv")), "/media/a\\b \"c\".mkv");
  EXPECT_EQ(decoded_project_path(R"(bad\x)"), "");
  EXPECT_EQ(decoded_project_path(R"(/media/a.mkv\u0000.txt)"), "");  // would open /media/a.mkv
}

}  // namespace
