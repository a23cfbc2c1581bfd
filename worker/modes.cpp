/*
 * Holds the worker's command line as data: each row ties a mode word to the option names it takes
 * and to the handler that serves it. The program's entry point passes the table to run_worker with
 * the arguments, and the matcher turns the matched line into the ModeOptions that the handler
 * reads by name. The names must therefore agree on both sides: a handler that calls text() for a
 * name its line does not carry gets a std::logic_error. A new mode needs its handler's header
 * included here and one row in the table.
 */
#include "worker/modes.h"

#include <vector>

#include "worker/ad_modes.h"
#include "worker/analysis_modes.h"
#include "worker/audio_modes.h"
#include "worker/container_export_modes.h"
#include "worker/control_server_mode.h"
#include "worker/convert_modes.h"
#include "worker/dimension_modes.h"
#include "worker/edit_export_modes.h"
#include "worker/export_modes.h"
#include "worker/export_options.h"
#include "worker/identity_modes.h"
#include "worker/index_modes.h"
#include "worker/join_modes.h"
#include "worker/navigation_info_modes.h"
#include "worker/playback_modes.h"
#include "worker/preview_modes.h"
#include "worker/repair_modes.h"
#include "worker/sync_modes.h"
#include "worker/transcode_modes.h"
#include "worker/workspace_modes.h"
#include "worker/project_check_modes.h"
#include "worker/project_modes.h"
#include "worker/journal_modes.h"
#include "worker/videoredo_modes.h"

namespace veltrane::worker {

// The same option can have a different standing in different rows, so check the row before
// changing a handler. --index-decoder takes software or hardware for --source-info, auto or
// software for --navigation-info, and is a fixed name for --index-sample. run_navigation_info
// counts on its two words: it allows hardware only when the option is absent or "auto", so a third
// word added to that row would turn hardware off. --streams and --chapters are fixed names for
// --record-edit-snapshot but belong to the additional pairs of --save-edit-project.
std::span<const ModeSpec> worker_modes() {
  // Built on the first call and kept until the program ends; the language runs this initialisation
  // once even if several threads arrive together. Without static, the vector would be destroyed on
  // return and the caller's span would dangle. The export and transform rows built by
  // open_pairs_mode take their additional words from export_option_names, one column for each
  // mode, so those words are not spelled out here. In the bounded_pairs_mode rows the number
  // equals the length of the name list after the handler: 5 for the five names of --play-audio, 10
  // for the ten of --save-edit-project. Keep the two in step when adding a name.
  static const std::vector<ModeSpec> modes = {
      // Control server.
      optional_tail_mode("--control-server", {"--pipe"}, "--requests", run_control_server, {}, true),

      // Identity and maintenance.
      exact_mode("--source-identity", {"--input"}, run_source_identity),
      exact_mode("--trimmed-file-copy", {"--input", "--output", "--start-byte", "--byte-count"},
                 run_trimmed_file_copy),
      exact_mode("--cleanup-export-workspaces", {}, run_cleanup_export_workspaces),
      exact_mode("--video-encoder-capabilities", {}, run_video_encoder_capabilities),

      // Exports.
      exact_mode("--export-range", {"--input", "--output", "--first-frame", "--end-frame"}, run_export_range),
      exact_mode("--export-range-selected", {"--input", "--output", "--first-frame", "--end-frame", "--streams"},
                 run_export_range_selected),
      exact_mode("--export-selected", {"--input", "--output", "--streams"}, run_export_selected),
      exact_mode("--export", {"--input", "--output"}, run_export),
      open_pairs_mode("--export-edits", {"--input", "--output", "--frame-count", "--cuts"}, 10, run_export_edits,
                      export_option_names(ExportOptionColumn::edit_export)),
      open_pairs_mode("--export-project", {"--project", "--output", "--mode"}, 8, run_export_project,
                      export_option_names(ExportOptionColumn::project_export)),

      // Transcoding.
      open_pairs_mode("--video-transform", {"--input", "--output", "--first-frame", "--end-frame"}, 10,
                      run_video_transform, export_option_names(ExportOptionColumn::video_transform)),
      open_pairs_mode("--audio-transform", {"--input", "--output"}, 8, run_audio_transform,
                      export_option_names(ExportOptionColumn::audio_transform)),
      exact_mode("--hardware-self-test", {"--input", "--start-frame", "--start-pts", "--frames"},
                 run_hardware_self_test),

      // Container conversion.
      exact_mode("--multiplex", {"--inputs", "--output"}, run_multiplex),
      exact_mode("--demultiplex", {"--input", "--output"}, run_demultiplex),
      exact_mode("--remux-media", {"--input", "--output"}, run_remux_media),
      exact_mode("--join-media", {"--list", "--output"}, run_join_media),
      triples_mode("--edit-metadata", {"--input", "--output"}, run_edit_metadata),
      exact_mode("--create-title",
                 {"--reference", "--bgra", "--width", "--height", "--output", "--duration", "--fade-in", "--fade-out",
                  "--description"},
                 run_create_title),

      // Recording repair.
      optional_tail_mode("--raz-recover", {"--input", "--output"}, "--cancel-file", run_raz_recover),

      // Picture sizes of broadcast recordings.
      exact_mode("--raz-dimensions", {"--input", "--sample-seconds"}, run_raz_dimensions),
      exact_mode("--raz-filter", {"--input", "--output", "--width", "--height"}, run_raz_filter),

      // Frame index and navigation.
      optional_tail_mode("--source-info", {"--input"}, "--index-decoder", run_source_info, {"software", "hardware"}),
      exact_mode("--intra-navigation", {"--input"}, run_intra_navigation),
      exact_mode("--index-sample", {"--input", "--frames", "--index-decoder"}, run_index_sample),

      // Navigation for the editor's timeline.
      optional_tail_mode("--navigation-info", {"--input"}, "--index-decoder", run_navigation_info, {"auto", "software"}),
      exact_mode("--navigation-progress", {"--input", "--progress-file"}, run_navigation_progress),

      // Single preview pictures.
      exact_mode("--preview", {"--input", "--frame"}, run_preview),
      optional_tail_mode("--preview-shared", {"--input", "--frame", "--mapping"}, "--pts", run_preview_shared),
      exact_mode("--preview-image", {"--input", "--frame", "--output"}, run_preview_image),
      exact_mode("--preview-image-pts", {"--input", "--frame", "--pts", "--output"}, run_preview_image_pts),
      exact_mode("--thumbnail-strip-pts", {"--input", "--frames", "--output-dir"}, run_thumbnail_strip_pts),

      // Audio playback and the waveform strip.
      bounded_pairs_mode("--play-audio", {"--input", "--start-us"}, 5, run_play_audio,
                         {"--end-us", "--audio-stream", "--gain-db", "--cancel-file", "--volume-file"}),
      exact_mode("--audio-waveform", {"--input", "--start-us", "--end-us", "--buckets"}, run_audio_waveform),

      // The preview clock and the frame-by-frame transport.
      optional_tail_mode("--preview-sync", {"--input", "--frame"}, "--pts", run_preview_sync),
      exact_mode("--sync-input", {"--input", "--frame"}, run_sync_input),
      any_order_mode("--sync-step", 16, run_sync_step,
                     {"--audio-pts", "--video-pts", "--tolerance", "--audio-num", "--audio-den", "--video-num",
                      "--video-den"}),
      any_order_mode("--transport-step", 12, run_transport_step, {"--frame", "--frame-count", "--in", "--out", "--hold"}),

      // Preview sessions fed through standard input.
      optional_tail_mode("--preview-session", {"--input"}, "--cancel-file", run_preview_session),
      exact_mode("--thumbnail-session", {"--input", "--cancel-file"}, run_thumbnail_session),
      exact_mode("--preview-session-progressive", {"--input", "--cancel-file"}, run_preview_session_progressive),

      // Continuous playback and the stream benchmarks.
      exact_mode("--play-video-shared",
                 {"--input", "--start-frame", "--start-pts", "--mapping-prefix", "--cancel-file"},
                 run_play_video_shared),
      exact_mode("--preview-stream-benchmark", {"--input", "--start-frame", "--start-pts", "--frames"},
                 run_preview_stream_benchmark),
      exact_mode("--gpu-preview-benchmark", {"--input", "--start-frame", "--start-pts", "--frames"},
                 run_gpu_preview_benchmark),

      // Analysis reports.
      exact_mode("--probe", {"--input"}, run_probe),
      exact_mode("--audio-info", {"--input"}, run_audio_info),
      open_pairs_mode("--audio-loudness", {"--input"}, 4, run_audio_loudness,
                      {"--audio-stream", "--timeline-origin-us", "--cancel-file", "--dual-mono", "--ranges-us"}),

      // Commercial-break detection.
      open_pairs_mode("--ad-detect", {"--input", "--start-frame", "--scene-threshold"}, 12, run_ad_detect,
                      {"--black-level", "--average-black", "--peak-black", "--contrast", "--minimum-frames", "--region",
                       "--ip-only", "--black-detection", "--scene-detection", "--audio-channel-detection",
                       "--audio-stream", "--priority"}),
      open_pairs_mode("--ad-detect-project", {"--input", "--project", "--scene-threshold"}, 12,
                      run_ad_detect_project, {"--black-level", "--average-black", "--peak-black", "--contrast", "--minimum-seconds", "--region",
                       "--ip-only", "--black-detection", "--scene-detection", "--audio-channel-detection",
                       "--audio-stream", "--priority"}),
      exact_mode("--ad-calibrate", {"--input", "--first-frame", "--end-frame", "--region", "--ip-only"},
                 run_ad_calibrate),

      // Projects and the render plan.
      exact_mode("--save-project", {"--input", "--project", "--first-frame", "--end-frame", "--journal"},
                 run_save_project),
      bounded_pairs_mode("--save-edit-project", {"--input", "--project", "--frame-count", "--cuts", "--journal"}, 10,
                         run_save_edit_project,
                         {"--streams", "--chapters", "--scene-mode", "--audio-offset-ms", "--selection-start",
                          "--selection-end", "--output-profile", "--audio-adjustment-enabled", "--audio-gain-db",
                          "--audio-output-codec"}),
      exact_mode("--plan", {"--input", "--first-frame", "--end-frame"}, run_plan),
      exact_mode("--project-summary", {"--project"}, run_project_summary),
      exact_mode("--validate-project", {"--project"}, run_validate_project),
      exact_mode("--validate-project-audio", {"--project"}, run_validate_project_audio),
      exact_mode("--update-project-audio-validation", {"--project", "--status"}, run_update_project_audio_validation),

      // The project journal.
      bounded_pairs_mode("--record-edit-snapshot",
                         {"--journal", "--source-uuid", "--frame-count", "--cuts", "--streams", "--chapters"}, 5,
                         run_record_edit_snapshot,
                         {"--scene-mode", "--audio-offset-ms", "--audio-adjustment-enabled", "--audio-gain-db",
                          "--audio-output-codec"}),
      exact_mode("--latest-edit-snapshot", {"--journal"}, run_latest_edit_snapshot),
      exact_mode("--record-export", {"--input", "--output", "--first-frame", "--end-frame", "--journal"},
                 run_record_export),
      exact_mode("--export-history", {"--journal"}, run_export_history),
      exact_mode("--record-audio-validation", {"--journal", "--status"}, run_record_audio_validation),

      // Edits exchanged with VideoReDo.
      exact_mode("--import-videoredo-project", {"--project", "--output"}, run_import_videoredo_project),
      exact_mode("--export-videoredo-project", {"--project", "--output"}, run_export_videoredo_project),
      exact_mode("--create-videoredo-batch", {"--project", "--batch", "--output"}, run_create_videoredo_batch),
      open_pairs_mode("--run-videoredo-batch", {"--project"}, 4, run_run_videoredo_batch, {"--output"}),
  };
  // The vector converts to a span, which is a pointer and a length, so no row is copied, and a
  // const vector cannot grow and move its rows under the caller. Two relations in the table are
  // easy to miss. In the any_order_mode rows the number is twice the count of names plus two:
  // seven names give 16 for --sync-step, five give 12 for --transport-step. The additional words
  // of --ad-detect and --ad-detect-project differ in one place, --minimum-frames against
  // --minimum-seconds, so a change to a word they share has to be made in both lists.
  return modes;
}

}  // namespace veltrane::worker
