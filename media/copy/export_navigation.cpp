/*
 * Opens the source, works out from the selection which AV1 video streams count, and hands each of
 * those to the index module for validation until one yields a message. Both public overloads end
 * in check_export_navigation; they differ in where the fingerprint comes from and in whether the
 * path that is read may differ from the path named in messages. The steps run from cheap to
 * costly, so a source without AV1 leaves as soon as its container is open.
 */
#include "media/copy/export_navigation.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/copy/range_stream_selection.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/navigation_export.h"

namespace veltrane::media::copy {

namespace {

// `source` is read; a failure names `shown`, the name the request gave.
std::optional<std::string> check_export_navigation(const std::filesystem::path& source,
                                                   const std::filesystem::path& shown,
                                                   NavigationExportSelection selection,
                                                   const std::vector<std::uint64_t>& streams,
                                                   const index::SourceFingerprinter& fingerprint) {
  ffmpeg::FormatInputHandle input;
  if (const int status = ffmpeg::open_local_input(input, source); status < 0)
    return ffmpeg::unopened_source_sentence("Could not open the source before verifying its frame mapping", shown, status);
  // Exports of other codecs pay only for opening the container.
  bool has_av1 = false;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_id == AV_CODEC_ID_AV1 && !ffmpeg::is_attached_picture(stream)) has_av1 = true;
  }
  if (!has_av1) return std::nullopt;
  // This reads packets to fill in stream parameters the container header may lack, so it waits
  // until an AV1 stream is known to exist.
  if (const int status = avformat_find_stream_info(input.get(), nullptr); status < 0)
    return ffmpeg::unopened_source_sentence("Could not inspect the AV1 source before verifying its frame mapping", shown, status);
  const RangeStreamSelection delivery(input.get(), streams);
  // An invalid delivery selection ends the check without a message for all three selection kinds,
  // so an empty result does not tell the caller that `streams` was valid.
  if (!delivery.valid) return std::nullopt;
  // -1 equals no stream index, so the other selections skip the ranking and can never match it.
  const int best = selection == NavigationExportSelection::best_video
                       ? ffmpeg::best_video_stream(input.get())
                       : -1;
  const int primary = ffmpeg::primary_video_stream(input.get());

  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || ffmpeg::is_attached_picture(stream)) continue;
    bool examined = false;
    switch (selection) {
      case NavigationExportSelection::first_video:
        examined = static_cast<int>(i) == primary;
        break;
      case NavigationExportSelection::best_video:
        examined = static_cast<int>(i) == best;
        break;
      case NavigationExportSelection::delivered_video:
        examined = delivery.output_index[i] >= 0;
        break;
    }
    // The codec is tested after the choice: if the best stream is H.264 and a second one is AV1,
    // best_video examines nothing.
    if (!examined || stream->codecpar->codec_id != AV_CODEC_ID_AV1) continue;
    const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(input.get(), static_cast<int>(i));
    if (auto message = index::validate_navigation_for_export(source, ordinal, fingerprint)) return message;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_export_navigation(const std::filesystem::path& source,
                                                      NavigationExportSelection selection,
                                                      const std::vector<std::uint64_t>& streams,
                                                      const index::SourceFingerprinter& fingerprint) {
  return check_export_navigation(source, source, selection, streams, fingerprint);
}

std::optional<std::string> validate_export_navigation(const index::SourceSession& source,
                                                      NavigationExportSelection selection,
                                                      const std::vector<std::uint64_t>& streams) {
  // A session without a fingerprint still reads read_path and names path; only the fingerprinter
  // falls back to the default.
  if (!source.fingerprint)
    return check_export_navigation(source.read_path, source.path, selection, streams,
                                   index::default_source_fingerprinter());
  // The navigation is keyed by the fingerprint the session took, not taken again.
  const index::SourceFingerprint& taken = *source.fingerprint;
  // The lambda ignores the path it is given and refers into `source`, so it must not be kept
  // beyond this call.
  return check_export_navigation(source.read_path, source.path, selection, streams,
                                 [&taken](const std::filesystem::path&) { return taken; });
}

}  // namespace veltrane::media::copy
