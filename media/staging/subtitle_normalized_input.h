#pragma once
// The staged input for sources with timed-text (MOV_TEXT) subtitles, which
// the export's copy paths cannot carry: the whole source is remuxed into a
// private Matroska file beside the output (the remux turns the timed text
// into ASS and copies every other stream), and the caller's stream selection
// travels on translated to that file's stream indexes. Refusals land in
// `error`; nothing is thrown.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "media/staging/staging_file.h"

struct AVFormatContext;

namespace veltrane::media::staging {

// The remux that writes the staging file: (input, output) to its
// "container-remux-v1" report. It publishes over the reserved output by
// rename(2), and only when it passed. Callers bind the container remux.
using SubtitleRemux = std::function<std::string(const std::string& input, const std::string& output)>;

// What the source's streams ask of the staging.
struct SubtitleStagingPlan {
  bool stage = false;  // some stream, selected or not, is MOV_TEXT
  bool valid = true;   // every selected stream is held by the staging file
  std::vector<std::uint64_t> streams;  // the selection as staging-file indexes (partly, when not valid)
};

// `codecs` are the source's streams in order. Every stream keeps its place in
// the staging file except a BIN_DATA stream of a source with chapters (the
// chapter text track, which the remux leaves out). An empty selection stays empty.
SubtitleStagingPlan plan_subtitle_staging(const std::vector<AVCodecID>& codecs, bool has_chapters,
                                          const std::vector<std::uint64_t>& selection);

class SubtitleNormalizedInput {
 public:
  SubtitleNormalizedInput(const std::string& source, const std::string& output, std::vector<std::uint64_t> selection,
                          const SubtitleRemux& remux, StagingFile::Clock clock = {});
  // The same, deciding from `probed`: the source as its caller already opened
  // it with its stream information (null when that failed: a pass-through).
  SubtitleNormalizedInput(const std::string& source, const std::string& output, std::vector<std::uint64_t> selection,
                          const SubtitleRemux& remux, const AVFormatContext* probed, StagingFile::Clock clock = {});
  SubtitleNormalizedInput(const SubtitleNormalizedInput&) = delete;
  SubtitleNormalizedInput& operator=(const SubtitleNormalizedInput&) = delete;
  SubtitleNormalizedInput(SubtitleNormalizedInput&&) = delete;
  SubtitleNormalizedInput& operator=(SubtitleNormalizedInput&&) = delete;

  std::string effective_path;          // the source, or the staging file once the remux passed
  std::string staging_path;            // the staging file this object reserved; empty when none
  std::string error;                   // empty when usable; else the refusal for the user
  std::vector<std::uint64_t> streams;  // the selection as stream indexes of effective_path

 private:
  // Steps 4 to 8 once the source's streams are planned (none: a pass-through).
  void stage(const std::string& source, const std::optional<SubtitleStagingPlan>& plan, const SubtitleRemux& remux);

  StagingFile staging_file_;  // removes the reserved name's file with the object
};

}  // namespace veltrane::media::staging
