#include "media/export/edit_export_delivery.h"

#include "media/convert/elementary_demultiplex.h"
#include "media/convert/elementary_multiplex.h"
#include "media/convert/parameter_set_change.h"
#include "media/convert/remux_media_container.h"
#include "media/copy/delivered_audio_starts.h"
#include "media/export/delivered_audio_span.h"
#include "media/export/delivered_picture_audit.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/staging/broadcast_edit_input.h"
#include "media/transcode/picture_count.h"
#include "platform/files.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::exporting {

using convert::remux_failure_cause;

namespace {

// Whether the container writer must mux the video's parameter sets in the
// stream and then describe each run of them (MP4 and MOV): only when they
// change within the delivered stream, as where a smart render's or a fade's
// encoder wrote sets other than the copied pictures' (the MP4 muxer of this
// FFmpeg writes one configuration for the whole track and drops any later
// one). Either way the file holds "avc1"/"hvc1".
bool in_band_parameter_sets(const EditExportRun& run, const std::filesystem::path& working) {
  return convert::parameter_sets_in_band(run.container, working);
}

// The delivered file's pictures against the edit's plan, when verification
// is on, the run rendered its ranges and the selection delivers a video (the
// first selected one, or the source's primary without a selection); true
// when nothing is audited.
bool pictures_hold(const EditExportRun& run, const std::filesystem::path& written,
                   std::optional<DeliveredPictureAudit>& picture_audit) {
  if (!run.request.validate || !run.pictures_planned) return true;
  const int video = run.delivered_video_stream();
  if (video < 0 || ffmpeg::is_attached_picture(run.probed.streams()->streams[video])) return true;
  // A rate conversion or one picture per field makes new pictures, counted by the transcode's own rule.
  ConvertedPictureCount converted;
  if (transcode::transcode_changes_picture_count(run.video)) {
    converted = [&options = run.video](std::uint64_t pictures, std::int64_t span, AVRational time_base) {
      return transcode::transcoded_picture_count(options, pictures, span, time_base);
    };
  }
  picture_audit = audit_delivered_pictures(run.input, video, written, run.export_ranges, run.copied_ranges,
                                           run.read_back.packet_times(written), converted,
                                           run.picture_times.has_value(), &run.source_pictures,
                                           run.decode_contexts());
  return picture_audit->passed;
}

// The delivered audio ends with its video, under the same conditions as the
// picture audit and without an audio offset, which moves the audio's end on
// purpose; true when nothing is audited.
bool audio_span_holds(const EditExportRun& run, const std::filesystem::path& written,
                      std::optional<DeliveredAudioSpan>& audio_span) {
  if (!run.request.validate || !run.pictures_planned || run.request.audio_offset_ms != 0) return true;
  audio_span = audit_delivered_audio_span(run.input, written, run.read_back.stream_ends(written), run.kept_end);
  return audio_span->passed;
}

// The last word before a promotion: the pictures and the audio's span hold,
// and the source, which the teletext delivery and the audits read again, is
// still the file the export opened.
bool ready_to_promote(const EditExportRun& run, const std::filesystem::path& written, DeliveredAudits& audits) {
  return pictures_hold(run, written, audits.pictures) && audio_span_holds(run, written, audits.audio_span) &&
         source_still_unchanged(run);
}

}  // namespace

bool deliver_final_output(EditExportRun& run, const std::filesystem::path& working, std::string& report,
                          DeliveredAudits& audits, std::string& cause) {
  // The checked file, once ready, takes the destination's place.
  const auto put_in_place = [&run, &audits, &cause](const std::filesystem::path& written, bool staged) {
    if (!ready_to_promote(run, written, audits)) {
      cause = "the file written failed its last check";
      return false;
    }
    if (staged || promote_validated_output(written, run.output)) return true;
    cause = "the file written could not replace the destination";
    return false;
  };
  if (run.delivers_working_file()) return put_in_place(working, false);
  // Raw streams are written at the destination and its companions, all of
  // them put in place together by the demultiplex itself.
  if (run.container == convert::OutputContainer::elementary) {
    const convert::ElementaryDemultiplexReport demultiplexed =
        convert::demultiplex_elementary_streams(working.string(), run.output.string());
    report = to_json(demultiplexed);
    if (!demultiplexed.passed()) {
      cause = demultiplexed.refusal ? remux_failure_cause(*demultiplexed.refusal)
                                    : "the elementary streams did not read back as written";
    }
    return demultiplexed.passed();
  }
  const std::optional<convert::ReservedOutputFile>& staging = run.request.direct_delivery;
  std::filesystem::path delivery;
  if (!staging) {
    delivery = run.temporaries.reserve(run.output, "delivery", 0, run.output.extension().string());
    if (delivery.empty()) {
      cause = "no delivery file could be reserved beside the destination";
      return false;
    }
  }
  const bool teletext = run.broadcast != nullptr && !run.broadcast->teletext_streams.empty();
  const bool in_band = !teletext && in_band_parameter_sets(run, working);
  run.report("Writing final output", 90, 0, 0);
  if (teletext) {
    // The kept ranges' teletext goes back in beside the rendered streams, by
    // the multiplexer with the export's transport-stream settings, straight
    // into the staging file when there is one.
    // A local delivery takes its reserved name once that is released, as the
    // range files do, not by a rename over it, which would make the file
    // system flush the whole delivery first. Asked for the release and
    // failed, the name is free or someone else's: it leaves the list.
    const convert::MpegTsMuxOptions& options = run.request.ts_options;
    const platform::ReleaseReservation release = run.temporaries.release_for(delivery);
    const staging::BroadcastMultiplexer multiplex =
        staging ? staging::BroadcastMultiplexer([&](const std::vector<std::string>& inputs, const std::string&) {
          const convert::ElementaryMultiplexReport multiplexed =
              convert::multiplex_elementary_streams(inputs, *staging, options);
          return core::finished_step(multiplexed.passed(), to_json(multiplexed));
        })
                : staging::BroadcastMultiplexer([&](const std::vector<std::string>& inputs, const std::string& output) {
                    const convert::ElementaryMultiplexReport multiplexed =
                        convert::multiplex_elementary_streams(inputs, output, options, release);
                    const bool passed = multiplexed.passed();
                    // The passed delivery goes on unchanged to the destination: the
                    // caller may hash it while the teletext audit reads it back.
                    if (run.request.finished && passed) run.request.finished(output);
                    return core::finished_step(passed, to_json(multiplexed));
                  });
    const staging::BroadcastDeliveryReport delivered =
        run.broadcast->deliver(working.string(), staging ? staging->path.string() : delivery.string(),
                               run.request.frame_count, run.export_ranges, multiplex);
    report = to_json(delivered);
    if (!delivered.passed) {
      run.temporaries.forget_if_released(delivery);
      cause = !delivered.error.empty() ? delivered.error : std::string("the teletext multiplex did not pass its audit");
      return false;
    }
    return put_in_place(staging ? staging->path : delivery, staging.has_value());
  }
  // The chapter list goes to the writer also when empty: a working file's own
  // chapters are not the edit's.
  // The working file keeps milliseconds: the delivered pictures' own times
  // go to the writer, which puts each picture back on its source's ticks, and
  // the copied audio's first packets at their own distance from them (audio
  // moved on purpose or converted keeps the working file's).
  std::optional<copy::DeliveredPictureTimes> placed;
  if (run.picture_times) {
    placed = *run.picture_times;
    if (run.request.audio_offset_ms == 0 && run.kept_end.converted_audio_streams == 0) {
      copy::find_delivered_audio_starts(run.input, working, run.streams, *placed);
    }
  }
  const copy::DeliveredPictureTimes* picture_times = placed ? &*placed : nullptr;
  const convert::ContainerRemuxReport remuxed =
      staging ? convert::remux_media_container(working.string(), *staging, run.request.ts_options, {}, {},
                                               &run.chapters, in_band, run.request.validate, nullptr, run.timecodes,
                                               picture_times)
              : convert::remux_media_container(working.string(), delivery.string(), run.request.ts_options, {}, {},
                                               &run.chapters, in_band, run.request.validate, nullptr, {}, {},
                                               run.timecodes, nullptr, picture_times);
  report = to_json(remuxed);
  if (!remuxed.passed()) {
    cause = remux_failure_cause(remuxed);
    return false;
  }
  return put_in_place(staging ? staging->path : delivery, staging.has_value());
}

}  // namespace veltrane::media::exporting
