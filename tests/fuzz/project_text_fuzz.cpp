// The saved-project readers on arbitrary text, and on project texts written
// from projects built of arbitrary values. Any bytes end in a result or in the
// strict reader's documented exceptions, the field readers return pieces of
// the text, and a written project reads back to what was written.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "project/project.h"
#include "tests/fuzz/fuzz_check.h"
#include "project/project_reading.h"
#include "core/loose_json_readers.h"

using namespace veltrane;
using namespace veltrane::core;

namespace {

// A reader's result is made of the text's bytes.
void check_piece(std::string_view text, const std::string& value) {
  FUZZ_CHECK(value.size() <= text.size());
  if (!value.empty()) FUZZ_CHECK(text.find(value) != std::string_view::npos);
}

void check_window(std::string_view text, project::TextWindow window) {
  FUZZ_CHECK(window.from <= text.size() && window.to <= text.size());
  FUZZ_CHECK(json_uints(text, window.from, window.to, "audio_stream").size() <= text.size());
}

void check_any_text(std::string_view text) {
  try {
    const project::SavedAudioAdjustment saved = project::saved_audio_adjustment(text);
    FUZZ_CHECK(project::valid_project_audio_adjustment(saved.gain_db, saved.output_codec));
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  for (const char* key : {"canonical_path", "audio_validation_status", "audio_stream", "k"}) {
    const std::string value = project::project_string_field(text, key);
    check_piece(text, value);
    if (!value.empty())
      FUZZ_CHECK(project::string_body_end(value, 0) == std::string::npos);  // no unescaped quote inside
    check_piece(text, project::project_token_field(text, key));
  }
  const std::size_t end = project::string_body_end(text, text.size() / 2);
  FUZZ_CHECK(end == std::string_view::npos || (end < text.size() && text[end] == '"'));
  check_window(text, project::sources_window(text));
  check_window(text, project::segments_window(text));
}

std::string any_text(FuzzedDataProvider& data) { return data.ConsumeRandomLengthString(24); }

std::string codec_word(FuzzedDataProvider& data) {
  static const char* const words[] = {"source", "aac", "ac3", "mp2", "pcm", "opus", "pcm_s16le"};
  if (data.ConsumeBool()) return any_text(data);
  return words[data.ConsumeIntegralInRange<std::size_t>(0, std::size(words) - 1)];
}

project::Project any_project(FuzzedDataProvider& data) {
  project::Project project;
  const std::size_t sources = data.ConsumeIntegralInRange<std::size_t>(1, 3);
  for (std::size_t i = 0; i < sources; ++i) {
    project::ProjectSource source;
    source.source_uuid = any_text(data);
    source.canonical_path = any_text(data);
    source.audio_stream = data.ConsumeBool() ? project::no_audio_stream : data.ConsumeIntegral<std::uint64_t>();
    source.audio_time_base_num = data.ConsumeIntegral<std::int32_t>();
    source.audio_time_base_den = data.ConsumeIntegral<std::int32_t>();
    source.audio_sample_rate = data.ConsumeIntegral<std::int32_t>();
    source.audio_channels = data.ConsumeIntegral<std::int32_t>();
    source.selected_streams.resize(data.ConsumeIntegralInRange<std::size_t>(0, 3), data.ConsumeIntegral<std::uint64_t>());
    project.sources.push_back(std::move(source));
  }
  const std::size_t segments = data.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < segments; ++i) {
    project.segments.push_back({any_text(data), data.ConsumeIntegral<std::uint64_t>(),
                                data.ConsumeIntegral<std::uint64_t>(), data.ConsumeIntegral<std::uint64_t>()});
  }
  if (data.ConsumeBool()) {
    project.exports.push_back({any_text(data), any_text(data), data.ConsumeIntegral<std::uint64_t>(),
                               data.ConsumeIntegral<std::uint64_t>(), any_text(data)});
  }
  project.scene_mode = data.ConsumeBool();
  project.audio_offset_ms = data.ConsumeIntegral<std::int64_t>();
  project.journal_path = any_text(data);
  project.audio_validation_status = any_text(data);
  project.audio_adjustment_enabled = data.ConsumeBool();
  // Any bit pattern (NaN and infinities included), or a gain near the limits.
  project.audio_gain_db = data.ConsumeBool() ? std::bit_cast<double>(data.ConsumeIntegral<std::uint64_t>())
                                             : data.ConsumeFloatingPointInRange<double>(-61.0, 25.0);
  project.audio_output_codec = codec_word(data);
  if (data.ConsumeBool()) project.selection_start = data.ConsumeIntegral<std::uint64_t>();
  project.output_profile_id = any_text(data);
  return project;
}

std::vector<std::uint64_t> unsigned_decimals(const std::vector<project::ProjectSource>& sources,
                                             std::int32_t project::ProjectSource::*field) {
  std::vector<std::uint64_t> values;  // the reader skips negative numbers
  for (const auto& source : sources) {
    if (source.*field >= 0) values.push_back(static_cast<std::uint64_t>(source.*field));
  }
  return values;
}

void check_written_project(const project::Project& project) {
  const std::string text = project.to_json();
  check_any_text(text);

  FUZZ_CHECK(project::project_string_field(text, "canonical_path") ==
             json_escape(project.sources.front().canonical_path));
  FUZZ_CHECK(project::project_string_field(text, "audio_validation_status") ==
             json_escape(project.audio_validation_status));
  std::string stream;
  append_json_unsigned(stream, project.sources.front().audio_stream);
  FUZZ_CHECK(project::project_token_field(text, "audio_stream") == stream);

  const project::TextWindow sources = project::sources_window(text);
  std::vector<std::uint64_t> streams;
  for (const auto& source : project.sources) streams.push_back(source.audio_stream);
  FUZZ_CHECK(json_uints(text, sources.from, sources.to, "audio_stream") == streams);
  FUZZ_CHECK(json_uints(text, sources.from, sources.to, "audio_sample_rate") ==
             unsigned_decimals(project.sources, &project::ProjectSource::audio_sample_rate));
  FUZZ_CHECK(json_uints(text, sources.from, sources.to, "audio_channels") ==
             unsigned_decimals(project.sources, &project::ProjectSource::audio_channels));
  FUZZ_CHECK(json_uints(text, sources.from, sources.to, "audio_time_base_den") ==
             unsigned_decimals(project.sources, &project::ProjectSource::audio_time_base_den));

  const project::TextWindow segments = project::segments_window(text);
  std::vector<std::uint64_t> firsts, ends, videos;
  for (const auto& segment : project.segments) {
    firsts.push_back(segment.first_display_frame);
    ends.push_back(segment.end_display_frame_exclusive);
    videos.push_back(segment.video_stream);
  }
  FUZZ_CHECK(json_uints(text, segments.from, segments.to, "first_display_frame") == firsts);
  FUZZ_CHECK(json_uints(text, segments.from, segments.to, "end_display_frame_exclusive") == ends);
  FUZZ_CHECK(json_uints(text, segments.from, segments.to, "video_stream") == videos);

  const bool valid = project::valid_project_audio_adjustment(project.audio_gain_db, project.audio_output_codec);
  try {
    const project::SavedAudioAdjustment saved = project::saved_audio_adjustment(text);
    FUZZ_CHECK(valid);
    FUZZ_CHECK(saved.enabled == project.audio_adjustment_enabled);
    FUZZ_CHECK(saved.gain_db == project.audio_gain_db);
    FUZZ_CHECK(saved.output_codec == project.audio_output_codec);
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(!valid);
  } catch (const std::out_of_range&) {
    FUZZ_CHECK(!valid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  check_any_text(std::string_view(reinterpret_cast<const char*>(bytes), size));
  FuzzedDataProvider data(bytes, size);
  check_written_project(any_project(data));
  return 0;
}
