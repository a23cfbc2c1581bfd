// The VideoReDo project and batch readers on arbitrary text. Whatever they
// accept holds only text found in the input, reads back unchanged once
// written, and the reference encoder is undone by the decoder.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "project/videoredo_batch.h"
#include "project/videoredo_project.h"
#include "project/videoredo_xml.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane;
using namespace veltrane::project;

namespace {

// Decoding copies every byte outside a reference and turns each reference
// into one of these five, so each stretch between them stands in the input.
void check_from_input(std::string_view input, const std::string& value) {
  FUZZ_CHECK(value.size() <= input.size());
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of("&<>\"'", start);
    if (end == std::string::npos) end = value.size();
    FUZZ_CHECK(input.find(std::string_view(value).substr(start, end - start)) != std::string_view::npos);
    start = end + 1;
  }
}

bool same_volume(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The writer leaves out negative PIDs, which then read as absent.
std::int32_t written_pid(std::int32_t pid) { return pid < 0 ? -1 : pid; }

void check_project(std::string_view input, const project::VideoReDoProject& project) {
  FUZZ_CHECK(!project.filename.empty());
  FUZZ_CHECK(project.version == 5);
  check_from_input(input, project.filename);
  check_from_input(input, project.description);
  for (std::size_t i = 0; i < project.cuts.size(); ++i) {
    FUZZ_CHECK(project.cuts[i].start <= project.cuts[i].end);
    if (i > 0) FUZZ_CHECK(project.cuts[i - 1].start <= project.cuts[i].start);
  }
  for (const auto* markers : {&project.scene_markers, &project.chapter_markers}) {
    for (std::size_t i = 1; i < markers->size(); ++i) FUZZ_CHECK((*markers)[i - 1] < (*markers)[i]);
  }
}

void check_same_project(const project::VideoReDoProject& a, const project::VideoReDoProject& b) {
  FUZZ_CHECK(a.filename == b.filename);
  FUZZ_CHECK(a.description == b.description);
  FUZZ_CHECK(a.duration == b.duration);
  FUZZ_CHECK(a.sync_adjustment == b.sync_adjustment);
  FUZZ_CHECK(a.cut_mode == b.cut_mode);
  FUZZ_CHECK(a.stream_type == b.stream_type);
  FUZZ_CHECK(written_pid(a.video_pid) == b.video_pid);
  FUZZ_CHECK(written_pid(a.audio_pid) == b.audio_pid);
  FUZZ_CHECK(a.scene_markers == b.scene_markers);
  FUZZ_CHECK(a.chapter_markers == b.chapter_markers);
  // Cuts of equal start and end are not written.
  std::vector<project::VideoReDoTimeRange> written;
  for (const project::VideoReDoTimeRange& cut : a.cuts) {
    if (cut.start < cut.end) written.push_back(cut);
  }
  FUZZ_CHECK(written == b.cuts);
}

// Written with 6 decimals, so compared through that text.
std::string six_decimals(const project::VideoReDoProject& project) {
  project::VideoReDoProject volume_only;
  volume_only.filename = "v";
  volume_only.audio_volume_adjust = project.audio_volume_adjust;
  const std::string text = project::serialize_videoredo_project(volume_only, false);
  const std::size_t start = text.find("<AudioVolumeAdjust>");
  return text.substr(start, text.find("</AudioVolumeAdjust>") - start);
}

void check_project_round_trip(const project::VideoReDoProject& project) {
  const std::optional<project::VideoReDoProject> again =
      project::parse_videoredo_project(project::serialize_videoredo_project(project, true), nullptr);
  FUZZ_CHECK(again);
  check_same_project(project, *again);
  FUZZ_CHECK(six_decimals(project) == six_decimals(*again));
  // A value read from 6 decimals comes back exactly.
  const std::optional<project::VideoReDoProject> third =
      project::parse_videoredo_project(project::serialize_videoredo_project(*again, true), nullptr);
  FUZZ_CHECK(third && same_volume(third->audio_volume_adjust, again->audio_volume_adjust));
}

void check_batch(std::string_view input, const project::VideoReDoBatchProject& batch) {
  check_project(input, batch.project);
  FUZZ_CHECK(!batch.output_file.empty());
  const project::VideoReDoBatchProject defaults;
  using Text = std::string project::VideoReDoBatchProject::*;
  for (const Text text :
       {&project::VideoReDoBatchProject::status, &project::VideoReDoBatchProject::type,
        &project::VideoReDoBatchProject::output_file, &project::VideoReDoBatchProject::output_profile_name,
        &project::VideoReDoBatchProject::output_mode, &project::VideoReDoBatchProject::file_type,
        &project::VideoReDoBatchProject::video_encoder, &project::VideoReDoBatchProject::deinterlace_method,
        &project::VideoReDoBatchProject::frame_rate, &project::VideoReDoBatchProject::audio_encoder,
        &project::VideoReDoBatchProject::audio_sample_rate, &project::VideoReDoBatchProject::audio_channel_mode}) {
    if (batch.*text != defaults.*text) check_from_input(input, batch.*text);
  }

  const std::optional<project::VideoReDoBatchProject> again =
      project::parse_videoredo_batch_project(project::serialize_videoredo_batch_project(batch), nullptr);
  FUZZ_CHECK(again);
  check_same_project(batch.project, again->project);
  FUZZ_CHECK(six_decimals(batch.project) == six_decimals(again->project));
  // The writer puts every batch field in the text, so equal texts mean equal fields.
  project::VideoReDoBatchProject expected = batch;
  expected.project = again->project;
  FUZZ_CHECK(project::serialize_videoredo_batch_project(expected) ==
             project::serialize_videoredo_batch_project(*again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);

  FUZZ_CHECK(project::videoredo_xml::decode_references(project::videoredo_xml::xml_encode(input)) == input);

  std::string error;
  if (const std::optional<project::VideoReDoProject> project = project::parse_videoredo_project(input, &error)) {
    FUZZ_CHECK(error.empty());
    check_project(input, *project);
    check_project_round_trip(*project);
  } else {
    FUZZ_CHECK(error == "not a VideoReDo project document" || error == "VideoReDo project has no source filename" ||
               error == project::videoredo_xml::not_whole_project);
  }

  error.clear();
  if (const std::optional<project::VideoReDoBatchProject> batch =
          project::parse_videoredo_batch_project(input, &error)) {
    FUZZ_CHECK(error.empty());
    check_batch(input, *batch);
  } else {
    FUZZ_CHECK(!error.empty());
  }
  return 0;
}
