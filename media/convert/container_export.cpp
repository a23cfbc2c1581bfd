#include "media/convert/container_export.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/paths.h"
#include "media/convert/container_carriage.h"
#include "media/convert/elementary_demultiplex.h"
#include "media/convert/output_container.h"
#include "media/convert/parameter_set_change.h"
#include "media/convert/remux_media_container.h"
#include "media/foundation/ffmpeg/reordered_avi.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/convert/stage_names.h"
#include "media/convert/subtitle_staging_remux.h"
#include "media/copy/mkv_export.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/staging/latm_normalized_input.h"
#include "media/staging/subtitle_normalized_input.h"
#include "media/workspace/run_work_directory.h"
#include "platform/files.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::convert {
namespace {

// Whether a listed stream (every stream for an empty list) of the opened
// input is DVB teletext; false for no input.
bool holds_teletext(const AVFormatContext* input, const std::vector<std::uint64_t>& streams) {
  if (input == nullptr) return false;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const bool listed = streams.empty() || std::find(streams.begin(), streams.end(), i) != streams.end();
    if (listed && input->streams[i]->codecpar->codec_id == AV_CODEC_ID_DVB_TELETEXT) return true;
  }
  return false;
}

// The words naming the containers of the export's table known to carry
// `stream` (with its codec as the remux writes it into each): those whose
// rule container_carries holds; DVR-MS answers only at its header.
std::string carrying_containers(const AVStream& stream) {
  const std::string list = container_list([&stream](OutputContainer container) {
    // WTV's rule judges pictures and sound only; its muxer answers for subtitles itself.
    const bool wtv_ruled = container == OutputContainer::wtv && stream.codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE;
    const bool ruled = container == OutputContainer::matroska || is_apple_container(container) ||
                       is_transport_container(container) || container == OutputContainer::mpeg_ps || wtv_ruled;
    return ruled && remux_carries(container, false, stream);
  });
  return list.empty() ? std::string() : " (the containers that carry it: " + list + ")";
}

// The cause of a failed stage, from its step's values: the sentence naming it,
// else the step's reason with FFmpeg's words for its code.
std::string stage_failure_detail(const core::StepOutcome& stage) {
  if (!stage.detail.empty()) return stage.detail;
  if (stage.status == core::StepStatus::failed_validation) return "the Matroska stage copy failed its audit";
  if (stage.ffmpeg_error == 0) return stage.reason;
  return stage.reason + ": " + ffmpeg::error_text(stage.ffmpeg_error);
}

ContainerExportReport refused(std::string_view reason, std::string_view detail = {}) {
  ContainerExportReport report;
  report.remux = unsupported_report(reason, detail);
  return report;
}

// Both exports; `selection` null for the whole file.
ContainerExportReport export_into(const std::string& input, const std::string& output,
                                  const std::vector<std::uint64_t>* selection, const MpegTsMuxOptions& options,
                                  bool validate, const copy::DeliveredPictureTimes* picture_times) {
  if (core::same_file_path(std::filesystem::u8path(input), std::filesystem::u8path(output))) {
    return refused("input and output paths are identical",
                   core::identical_paths_detail(std::filesystem::u8path(input), std::filesystem::u8path(output)));
  }
  // A folder, FIFO or device at a local output is refused before the stage is written.
  if (!core::is_network_destination(output) && !platform::is_replaceable_destination(std::filesystem::u8path(output))) {
    return refused("output is not a regular file", core::unreplaceable_output_detail(std::filesystem::u8path(output)));
  }
  const std::vector<std::uint64_t> every;
  const std::vector<std::uint64_t>& listed = selection != nullptr ? *selection : every;
  // Held from before the first read: the staged inputs read the source and
  // the copies after them read what they staged, so a source cut short or
  // replaced while it was staged must fail here.
  const OutputContainer container = output_container_for_path(output);
  // Refused before the source is read: no stream of any source would pass.
  if (auto refusal = unwritten_container_refusal(output)) return refused(*refusal);
  const copy::SourceGuard source_guard(std::filesystem::u8path(input));
  std::optional<staging::LatmNormalizedInput> latm;
  std::optional<staging::SubtitleNormalizedInput> subtitles;
  std::optional<copy::DeliveredPictureTimes> own_times;
  std::optional<copy::LastPictureEnd> last_picture;
  {
    // The teletext check and the staged inputs look only at the source's
    // streams: one open with its stream information serves them all.
    ffmpeg::FormatInputHandle source;
    const AVFormatContext* probed =
        ffmpeg::open_local_input_with_streams(source, std::filesystem::u8path(input)) >= 0 ? source.get() : nullptr;
    // A rotated picture goes only into a container that records its rotation.
    if (muxer_name(container, false) != nullptr && !records_display_matrix(container)) {
      if (std::string refusal = ffmpeg::unrecorded_rotation(probed, output_container_name(container), &listed);
          !refusal.empty()) {
        return refused(refusal);
      }
    }
    // Reordered pictures in AVI have no presentation times to copy; the raw
    // streams of an elementary output carry their order in the pictures.
    if (container != OutputContainer::elementary) {
      if (std::string refusal = ffmpeg::reordered_avi_refusal(probed, std::filesystem::u8path(input), &listed);
          !refusal.empty()) {
        return refused(refusal);
      }
    }
    // Teletext survives only a transport stream written by the remux itself.
    if (container == OutputContainer::mpegts && (selection == nullptr || !listed.empty()) &&
        holds_teletext(probed, listed)) {
      source.reset();
      ContainerExportReport report;
      report.route = ContainerExportRoute::teletext_remux;
      report.container = OutputContainer::mpegts;
      report.remux = remux_media_container(input, output, options, {}, {}, nullptr, false, validate, &listed);
      report.status = report.remux->status;
      return report;
    }
    // A stream the transport stream would give back as private data, or the
    // program stream's or WTV's muxer would refuse, is refused before the
    // stage copies the source, naming the containers that carry it.
    if ((is_transport_container(container) || container == OutputContainer::mpeg_ps ||
         container == OutputContainer::wtv) &&
        probed != nullptr) {
      const bool m2ts = m2ts_output(output, options);
      for (unsigned i = 0; i < probed->nb_streams; ++i) {
        const bool selected = listed.empty() || std::find(listed.begin(), listed.end(), i) != listed.end();
        const AVStream& stream = *probed->streams[i];
        if (selected && !remux_carries(container, m2ts, stream)) {
          return refused(uncarried_stream_sentence(container, m2ts, i, stream.codecpar->codec_type,
                                                   stream.codecpar->codec_id,
                                                   selection == nullptr ? UncarriedWayOut::export_selected
                                                                        : UncarriedWayOut::streams) +
                         carrying_containers(stream));
        }
      }
    }
    // A name the demultiplex will derive from the output that is already
    // taken is refused before the stage is written (the stage holds the
    // listed streams in the source's order).
    if (container == OutputContainer::elementary) {
      if (std::string refusal = taken_elementary_sibling(probed, output, listed); !refusal.empty()) {
        return refused(refusal);
      }
    }
    latm.emplace(input, output, listed, std::vector<std::pair<std::uint64_t, std::uint64_t>>{}, 0, probed);
    if (!latm->error.empty()) return refused(latm->error);
    if (latm->staging_path.empty()) {
      subtitles.emplace(latm->effective_path, output, latm->streams, remux_for_subtitle_staging, probed);
    }
    // The stage keeps milliseconds: the delivered video's own pictures' times,
    // read from the source's packets (the staged inputs copy its pictures as
    // they are), go to the remux, which puts them back. A video tagged with
    // its own source's clock (an engine's Matroska file) goes back onto it by
    // the tag instead. Pictures a millisecond cannot keep apart are refused
    // before the stage is written. A Matroska output keeps no picture's
    // duration but the track's: its last picture's own end (the table's, from
    // the sample table of an MP4 or MOV that records it) goes to the copy.
    if (probed != nullptr && container != OutputContainer::elementary) {
      const int video = copy::delivered_video_stream(probed, listed);
      const bool own_clock = video >= 0 && !copy::source_time_base(probed->streams[video]);
      const bool finer = video >= 0 && av_cmp_q(probed->streams[video]->time_base, AVRational{1, 1000}) < 0;
      const bool matroska = container == OutputContainer::matroska;
      const bool recorded =
          matroska && copy::recorded_last_picture_duration(std::filesystem::u8path(input), probed, video).has_value();
      if (picture_times == nullptr && own_clock && (!matroska || finer || recorded)) {
        own_times = copy::packet_picture_times(std::filesystem::u8path(input), source.get(), listed);
      }
      const copy::DeliveredPictureTimes* table = picture_times != nullptr ? picture_times
                                                 : own_times                ? &*own_times
                                                                            : nullptr;
      if (table != nullptr) {
        if (std::optional<std::string> refusal = copy::undeliverable_picture_times(*table, video, copy::kFinerClockWayOut)) {
          return refused(copy::kUndeliverablePicturesReason, *refusal);
        }
        if (matroska && own_times && av_cmp_q(own_times->clock, probed->streams[video]->time_base) == 0) {
          // The file's own pictures, read just now: the table's last time is its last picture's.
          last_picture = copy::LastPictureEnd{video, own_times->times.back(), own_times->end};
        } else if (matroska) {
          last_picture = copy::last_picture_end(source.get(), video, *table);
        }
      }
      if (matroska) own_times.reset();
    }
  }
  // A LATM staging file is another source, with streams of its own.
  if (!subtitles) subtitles.emplace(latm->effective_path, output, latm->streams, remux_for_subtitle_staging);
  if (!subtitles->error.empty()) return refused(subtitles->error);
  if (!source_guard.unchanged()) return refused(source_guard.change_reason());

  if (container == OutputContainer::unsupported) {
    return refused("unsupported output extension", unsupported_extension_detail(output, export_writes));
  }
  ContainerExportReport report;
  report.container = container;
  const auto copy_to_matroska = [&](const std::string& destination, ffmpeg::WrittenFile written) {
    // Its stream and time name the source's picture: a staged input is another file.
    const copy::LastPictureEnd* last =
        last_picture && subtitles->effective_path == input ? &*last_picture : nullptr;
    // The delivered file keeps the source's times; the stage starts at 0, as
    // the remux from it expects.
    const copy::CopiedTimes times =
        written == ffmpeg::WrittenFile::delivered ? copy::CopiedTimes::source : copy::CopiedTimes::from_zero;
    report.copy = selection == nullptr
                      ? copy::export_mkv_outcome(subtitles->effective_path, destination, written, last, times)
                      : copy::export_mkv_selected_streams_outcome(subtitles->effective_path, destination,
                                                                  subtitles->streams, written, last, times);
    report.status = report.copy.status;
  };
  if (container == OutputContainer::matroska) {
    report.route = ContainerExportRoute::matroska;
    copy_to_matroska(output, ffmpeg::WrittenFile::delivered);
    return report;
  }

  // The stage cannot be reserved beforehand (the copy refuses an existing
  // destination and never replaces one), so a name another run holds fails
  // the stage instead: after a failed stage nothing of this call's stands
  // there, and it is left alone.
  // In the run's registered work directory: a stage the size of the source
  // must not outlive a killed run.
  workspace::RunWorkDirectory work(std::filesystem::u8path(output), std::filesystem::u8path(input));
  const std::string stage = work.place(std::filesystem::u8path(temporary_mkv(output, "container-stage"))).string();
  // The stage is read only by the step that writes the output from it.
  copy_to_matroska(stage, ffmpeg::WrittenFile::work_piece);
  if (!report.copy.passed()) {
    report.route = ContainerExportRoute::stage_failed;
    report.status = core::StepStatus::failed;
    report.detail = stage_failure_detail(report.copy);
    return report;
  }
  const auto remove_stage = [&stage] {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::u8path(stage), ignored);
  };
  // Freeing a stage of a gigabyte takes the file system a tenth of a second
  // or more: it goes on a thread once the remux has read it, beside the
  // remux's trailer and read-back, and is waited for before the call returns.
  std::jthread removal;
  const RemuxInputClosed remove_stage_meanwhile = [&] {
    try {
      removal = std::jthread(remove_stage);
    } catch (const std::system_error&) {
      remove_stage();
    }
  };
  report.route = ContainerExportRoute::two_step;
  if (container == OutputContainer::elementary) {
    report.demultiplex = demultiplex_elementary_streams(stage, output, &source_guard);
  } else {
    // A re-encoded head before copied pictures brings other parameter sets:
    // into MP4 and MOV they then travel in the samples.
    const bool in_band = parameter_sets_in_band(container, std::filesystem::u8path(stage));
    report.remux = remux_media_container(stage, output, options, {}, {}, nullptr, in_band, validate, nullptr,
                                         remove_stage_meanwhile, {}, {}, &source_guard,
                                         picture_times != nullptr ? picture_times : own_times ? &*own_times : nullptr);
  }
  // The export passed when its second step did; anything else is a failure.
  const bool second_passed = report.demultiplex ? report.demultiplex->passed() : report.remux->passed();
  report.status = second_passed ? core::StepStatus::passed : core::StepStatus::failed;
  if (removal.joinable()) {
    removal.join();
  } else {
    remove_stage();
  }
  return report;
}

}  // namespace

bool export_writes(OutputContainer container) { return container != OutputContainer::mxf; }

std::optional<std::string> unwritten_container_refusal(const std::string& output) {
  const OutputContainer container = output_container_for_path(output);
  if (export_writes(container)) return std::nullopt;
  return std::string("output ") + output + ": the export writes no " + output_container_name(container) +
         " file, as FFmpeg's " + output_container_name(container) +
         " muxer takes neither the millisecond video clock of the export's Matroska stage nor a file "
         "without a video stream first; it writes " + container_list(export_writes);
}

ContainerExportReport export_media(const std::string& input, const std::string& output, const MpegTsMuxOptions& options,
                                   bool validate) {
  return export_into(input, output, nullptr, options, validate, nullptr);
}

ContainerExportReport export_media_selected_streams(const std::string& input, const std::string& output,
                                                    const std::vector<std::uint64_t>& streams,
                                                    const MpegTsMuxOptions& options, bool validate,
                                                    const copy::DeliveredPictureTimes* picture_times) {
  return export_into(input, output, &streams, options, validate, picture_times);
}

std::optional<std::string> uncarried_working_copy_stream(const std::filesystem::path& input, const std::string& output,
                                                         const std::vector<std::uint64_t>& streams,
                                                         const MpegTsMuxOptions& options) {
  const OutputContainer container = output_container_for_path(output);
  if (container == OutputContainer::matroska || container > OutputContainer::elementary) return std::nullopt;
  ffmpeg::FormatInputHandle source;
  if (ffmpeg::open_local_input_with_streams(source, input) < 0) return std::nullopt;
  if (container == OutputContainer::elementary) {
    std::string taken = taken_elementary_sibling(source.get(), output, streams);
    if (taken.empty()) return std::nullopt;
    return taken;
  }
  const bool m2ts = container == OutputContainer::mpegts && m2ts_output(output, options);
  for (unsigned i = 0; i < source->nb_streams; ++i) {
    if (!streams.empty() && std::find(streams.begin(), streams.end(), i) == streams.end()) continue;
    const AVStream& stream = *source->streams[i];
    if (ffmpeg::is_attached_picture(&stream) || stream.codecpar->codec_id == AV_CODEC_ID_DVB_TELETEXT) continue;
    const AVMediaType type = stream.codecpar->codec_type;
    if (!container_carries(container, m2ts, type, working_copy_codec(container, m2ts, stream))) {
      return uncarried_stream_sentence(container, m2ts, i, type, stream.codecpar->codec_id);
    }
  }
  return std::nullopt;
}

bool retained_teletext(const std::string& input, const std::vector<std::uint64_t>& streams) {
  ffmpeg::FormatInputHandle context;
  if (ffmpeg::open_local_input_with_streams(context, std::filesystem::u8path(input)) < 0) return false;
  return holds_teletext(context.get(), streams);
}

}  // namespace veltrane::media::convert
