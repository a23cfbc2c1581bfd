// The saved-project reader on arbitrary text, and on project texts written
// from projects built of arbitrary values. Any bytes end in a project or in a
// refusal that says why; a text that reads writes back to a text that reads
// to the same project; a written project reads back to what was written.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "project/project.h"
#include "project/project_reading.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane;

namespace {

void check_any_text(std::string_view text) {
  std::string fault;
  const std::optional<project::Project> read = project::parse_project_text(text, &fault);
  FUZZ_CHECK(read.has_value() == fault.empty());
  if (!read) return;
  const std::string written = read->to_json();
  const std::optional<project::Project> again = project::parse_project_text(written);
  FUZZ_CHECK(again && again->to_json() == written);
  // A text cut anywhere before its closing brace never reads.
  const std::string_view object = text.substr(0, text.find_last_of('}') + 1);
  FUZZ_CHECK(!project::parse_project_text(object.substr(0, object.size() - 1)));
  FUZZ_CHECK(!project::parse_project_text(object.substr(0, object.size() / 2)));
}

std::string any_text(FuzzedDataProvider& data) { return data.ConsumeRandomLengthString(24); }

std::string codec_word(FuzzedDataProvider& data) {
  static const char* const words[] = {"source", "aac", "ac3", "mp2", "pcm", "opus", "pcm_s16le"};
  if (data.ConsumeBool()) return any_text(data);
  return words[data.ConsumeIntegralInRange<std::size_t>(0, std::size(words) - 1)];
}

project::Project any_project(FuzzedDataProvider& data) {
  project::Project project;
  const std::size_t sources = data.ConsumeIntegralInRange<std::size_t>(0, 3);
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
  project.chapter_markers.resize(data.ConsumeIntegralInRange<std::size_t>(0, 3), data.ConsumeIntegral<std::uint64_t>());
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
  if (data.ConsumeBool()) project.selection_end = data.ConsumeIntegral<std::uint64_t>();
  project.output_profile_id = any_text(data);
  return project;
}

void check_written_project(const project::Project& project) {
  const std::string text = project.to_json();
  const std::optional<project::Project> read = project::parse_project_text(text + "\n");
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(read->to_json() == text);
  FUZZ_CHECK(read->sources.size() == project.sources.size() && read->segments.size() == project.segments.size());
  const bool valid = project::valid_project_audio_adjustment(project.audio_gain_db, project.audio_output_codec);
  FUZZ_CHECK(project::saved_audio_adjustment(*read).has_value() == valid);
  check_any_text(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  check_any_text(std::string_view(reinterpret_cast<const char*>(bytes), size));
  FuzzedDataProvider data(bytes, size);
  check_written_project(any_project(data));
  return 0;
}
