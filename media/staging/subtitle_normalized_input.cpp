/*
 * Decides whether a source needs a staged Matroska copy and, if so, has the remux write it and
 * switches the caller over to it. Both constructors derive a plan from the source's streams, one
 * by opening the file and one from a context already open, and pass it to stage. That step
 * translates the selection, reserves the name, runs the remux and reads its report, in that order.
 * Without a plan, or with no timed text, the source path and selection stay as given.
 */
#include "media/staging/subtitle_normalized_input.h"

#include <optional>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/paths.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"

namespace veltrane::media::staging {

SubtitleStagingPlan plan_subtitle_staging(const std::vector<AVCodecID>& codecs, bool has_chapters,
                                          const std::vector<std::uint64_t>& selection) {
  SubtitleStagingPlan plan;
  std::vector<int> staging_index;
  int next = 0;
  for (const AVCodecID codec : codecs) {
    if (codec == AV_CODEC_ID_MOV_TEXT) plan.stage = true;
    // With chapters, the codecs H264, BIN_DATA, MOV_TEXT map to 0, -1, 1, so a selection of 0 and
    // 2 becomes 0 and 1. The counter advances only for streams that are kept.
    staging_index.push_back(codec == AV_CODEC_ID_BIN_DATA && has_chapters ? -1 : next++);
  }
  plan.streams = selection;
  for (std::uint64_t& entry : plan.streams) {
    // The range test comes first because it guards the lookup beside it. On a refusal the entries
    // before this one are already translated and the rest still hold source indexes.
    if (entry >= staging_index.size() || staging_index[entry] < 0) {
      plan.valid = false;
      return plan;
    }
    entry = static_cast<std::uint64_t>(staging_index[entry]);
  }
  return plan;
}

namespace {

// Steps 2 and 3 over the opened source; none for a pass-through.
std::optional<SubtitleStagingPlan> plan_for(const AVFormatContext* probed, const std::vector<std::uint64_t>& selection) {
  if (probed == nullptr || probed->nb_streams == 0) return std::nullopt;
  std::vector<AVCodecID> codecs;
  for (unsigned i = 0; i < probed->nb_streams; ++i) codecs.push_back(probed->streams[i]->codecpar->codec_id);
  return plan_subtitle_staging(codecs, probed->nb_chapters > 0, selection);
}

}  // namespace

SubtitleNormalizedInput::SubtitleNormalizedInput(const std::string& source, const std::string& output,
                                                 std::vector<std::uint64_t> selection, const SubtitleRemux& remux,
                                                 StagingFile::Clock clock)
    : effective_path(source), streams(std::move(selection)), staging_file_(output, "subtitles", ".mkv", std::move(clock), source) {
  // A source that is not a regular file (a FIFO would block FFmpeg for ever)
  // or cannot be read passes through: the caller's next step reports it.
  std::optional<SubtitleStagingPlan> plan;
  {
    // The inner scope closes this handle before stage runs the remux on the same source.
    ffmpeg::FormatInputHandle input;
    if (core::is_regular_file_path(source) && ffmpeg::open_local_input_with_streams(input, source) >= 0) {
      // Reads the member streams, because the parameter selection was moved from in the
      // initializer list.
      plan = plan_for(input.get(), streams);
    }
  }
  stage(source, plan, remux);
}

SubtitleNormalizedInput::SubtitleNormalizedInput(const std::string& source, const std::string& output,
                                                 std::vector<std::uint64_t> selection, const SubtitleRemux& remux,
                                                 const AVFormatContext* probed, StagingFile::Clock clock)
    : effective_path(source), streams(std::move(selection)), staging_file_(output, "subtitles", ".mkv", std::move(clock), source) {
  stage(source, plan_for(probed, streams), remux);
}

void SubtitleNormalizedInput::stage(const std::string& source, const std::optional<SubtitleStagingPlan>& plan,
                                    const SubtitleRemux& remux) {
  if (!plan || !plan->stage) return;
  // Replaced before the plan's validity is checked, so after an error the list may no longer fit
  // effective_path, which still names the source.
  streams = plan->streams;
  if (!plan->valid) {
    error = "Invalid selected media stream for subtitle staging";
    return;
  }
  // Reserved before the remux runs, so the name is this object's throughout:
  // the remux publishes its audited file over the empty reservation.
  if (!staging_file_.reserve()) {
    error = "Subtitle staging failed: the staging file could not be created beside the output";
    return;
  }
  staging_path = staging_file_.path();
  const std::string report = remux(source, staging_path);
  constexpr std::string_view passed = "{\"schema\":\"container-remux-v1\",\"status\":\"PASSED\"";
  // Only the start of the report is compared, so schema and status must come first, in this order
  // and without spaces.
  if (report.compare(0, passed.size(), passed) == 0) {
    // Takes on the identity of the file the remux renamed into place, so that the destructor of
    // staging_file_ still removes it.
    staging_file_.adopt_replacement();
    effective_path = staging_path;
  } else {
    error = "Subtitle staging failed: " + report;
  }
}

}  // namespace veltrane::media::staging
