#include "cli/subcommands.h"

#include <vector>

#include "cli/audio_sync_subcommands.h"
#include "cli/av_copy_subcommands.h"
#include "cli/boundary_subcommand.h"
#include "cli/codec_capabilities_subcommand.h"
#include "cli/copy_subcommands.h"
#include "cli/exit_rules.h"
#include "cli/fixture_subcommands.h"
#include "cli/index_subcommands.h"
#include "cli/join_subcommands.h"
#include "cli/metadata_lab.h"
#include "cli/input_report_subcommand.h"
#include "cli/packet_report_subcommands.h"
#include "cli/plan_subcommands.h"
#include "cli/preview_subcommands.h"
#include "cli/probe_subcommand.h"
#include "cli/render_check_subcommands.h"
#include "cli/timed_range_subcommands.h"
#include "cli/versions_subcommand.h"
#include "media/boundary/hdr_sequence_reports.h"
#include "media/probe/packet_reports.h"

namespace veltrane::cli {

// One row per subcommand: exact_subcommand for fixed options only (count and
// words checked here), open_subcommand when the handler scans further options
// itself (sliding scan with last_option_value, or a pair loop), any_subcommand
// when the word alone decides; a plain `--input P` report needs no handler file
// of its own: run_input_report names the report and its exit rule. A usage text
// in the row is printed when the word comes in a shape no row matches.
// A word with several exact shapes (`validate-render-report`) has one row per
// argument count.
// tests/cli/dispatch_test.cpp holds a command line table over this list.
std::span<const Subcommand> cli_subcommands() {
  static const std::vector<Subcommand> table = {
      any_subcommand("--versions", run_versions),

      // Engine reports.
      exact_subcommand("probe", {"--input"}, run_probe, probe_usage),
      exact_subcommand("av-drift", {"--input"},
                       run_input_report<media::probe::measure_av_drift, print_with_error_rule>),
      exact_subcommand("dovi-config", {"--input"},
                       run_input_report<media::probe::dovi_config_report, print_with_passed_rule>),
      open_subcommand("audio-timing", {"--input"}, run_audio_timing, {}, {"--max-packets V"}),
      exact_subcommand("audio-select", {"--input", "--video-start-pts", "--video-end-pts"}, run_audio_select),
      exact_subcommand("codec-capabilities", {}, run_codec_capabilities),
      exact_subcommand("hdr10plus-sequence", {"--input"},
                       run_input_report<media::boundary::hdr10plus_sequence_report, print_with_passed_rule>),
      exact_subcommand("dovi-rpu-sequence", {"--input"},
                       run_input_report<media::boundary::dovi_rpu_sequence_report, print_with_passed_rule>),

      // Decoded audio, the preview clock's decision and the worker's control pipe.
      exact_subcommand("audio-pcm", {"--input"}, run_audio_pcm),
      exact_subcommand("audio-pcm", {"--input", "--max-frames"}, run_audio_pcm),
      counted_subcommand("sync", 16, run_sync, sync_usage,
                         {"--audio-pts V", "--video-pts V", "--tolerance V", "--audio-num V", "--audio-den V",
                          "--video-num V", "--video-den V"}),
      exact_subcommand("ipc-ping", {"--pipe"}, run_ipc_ping),
      exact_subcommand("ipc-shutdown", {"--pipe"}, run_ipc_shutdown),

      // Preview pictures and the decode diagnostics.
      open_subcommand("preview", {"--input", "--frame"}, run_preview, preview_usage, {"--bgra | --tone-map-sdr"}),
      open_subcommand("frame", {"--input", "--frame"}, run_frame, frame_usage, {"--max-decode V"}),
      exact_subcommand("seek-stress", {"--input", "--iterations"}, run_seek_stress),

      // Whole-file copy to Matroska.
      exact_subcommand("copy-mkv", {"--input", "--output"}, run_copy_mkv),
      exact_subcommand("validate-copy-mkv", {"--input", "--output"}, run_validate_copy_mkv),
      exact_subcommand("export-mkv", {"--input", "--output"}, run_export_mkv),

      // Audio window copy and the video-and-audio mux, with their audits.
      exact_subcommand("mux-mkv", {"--video", "--audio", "--output"}, run_mux_mkv),
      exact_subcommand("validate-mkv-av", {"--video", "--audio", "--output"}, run_validate_mkv_av),
      exact_subcommand("copy-audio-window", {"--input", "--output", "--video-start-pts", "--video-end-pts"},
                       run_copy_audio_window),
      exact_subcommand("validate-audio-copy", {"--input", "--output", "--video-start-pts", "--video-end-pts"},
                       run_validate_audio_copy),

      // Time-window copy of a frame range and its audit.
      exact_subcommand("copy-mkv-timed-range", {"--input", "--output", "--first-video-packet", "--end-video-packet"},
                       run_copy_mkv_timed_range),
      exact_subcommand("copy-mkv-range", {"--input", "--output", "--first-video-packet", "--end-video-packet"},
                       run_copy_mkv_range),
      exact_subcommand("validate-mkv-timed-range",
                       {"--input", "--output", "--first-video-packet", "--end-video-packet"},
                       run_validate_mkv_timed_range),
      exact_subcommand("validate-range-mkv", {"--input", "--output", "--first-frame", "--end-frame"},
                       run_validate_mkv_timed_range),
      // Frame-accurate range export.
      exact_subcommand("export-range-mkv", {"--input", "--output", "--first-frame", "--end-frame"},
                       run_export_range_mkv),
      // Boundary re-encode.
      exact_subcommand("encode-boundary", {"--input", "--output", "--first-frame", "--end-frame"}, run_encode_boundary),
      // Segment join.
      exact_subcommand("join-mkv",
                       {"--copied", "--replacement", "--output", "--copied-first-frame", "--replacement-first-frame"},
                       run_join_mkv),
      exact_subcommand("validate-join", {"--copied", "--replacement", "--output", "--expected-frames"},
                       run_validate_join),

      // Render plans of one kept range, and the checks of saved plans and render reports.
      exact_subcommand("render-plan", {"--input", "--first-frame", "--end-frame"}, run_render_plan),
      exact_subcommand("explain-plan", {"--input", "--first-frame", "--end-frame"}, run_explain_plan),
      exact_subcommand("render-report", {"--input", "--first-frame", "--end-frame"}, run_render_report),
      exact_subcommand("validate-plan", {"--input", "--plan"}, run_validate_plan),
      exact_subcommand("validate-render-report", {"--report", "--validation"}, run_validate_render_report),
      exact_subcommand("validate-render-report", {"--report", "--validation", "--audio-validation"},
                       run_validate_render_report),
      exact_subcommand("validate-render-report", {"--report", "--validation", "--audio-validation", "--output"},
                       run_validate_render_report),
      exact_subcommand("validate-boundary", {"--source", "--output", "--expected-frames"}, run_validate_boundary),

      // Index caches and the decoded frame index.
      open_subcommand("index", {"--input"}, run_index, index_usage, {"--output V"}),
      exact_subcommand("validate-index", {"--input", "--index"}, run_validate_index, validate_index_usage),
      exact_subcommand("repair-index", {"--input", "--index"}, run_repair_index),
      open_subcommand("frame-index", {"--input"}, run_frame_index, {}, {"--video-stream V", "--cache V"}),

      // Synthetic media.
      exact_subcommand("make-performance-fixture", {"--output", "--width", "--height", "--frames"},
                       run_make_performance_fixture),
      exact_subcommand("make-ad-fixture", {"--output"}, run_make_ad_fixture),
      open_subcommand("make-boundary-fixture", {"--output"}, run_make_boundary_fixture, {},
                      {"--codec V", "--pixel-format V", "--transfer V", "--captions V"}),
      exact_subcommand("make-dolby-e-fixture", {"--output"}, run_make_dolby_e_fixture),
      exact_subcommand("make-multitrack-fixture", {"--input", "--output"}, run_make_multitrack_fixture),
      exact_subcommand("make-dvd-subtitle-fixture", {"--input", "--output"}, run_make_dvd_subtitle_fixture),
      exact_subcommand("extract-hevc", {"--input", "--output"}, run_extract_hevc),

      // The bitstream laboratory reads its own options.
      any_subcommand("metadata-lab", metadata_lab,
                     {"--input V", "--codec h264|hevc", "--output V", "--strict", "--container", "--max-frames V",
                      "--generate-mkv V", "--inject-rpu V"}),
  };
  return table;
}

}  // namespace veltrane::cli
