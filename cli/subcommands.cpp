#include "cli/subcommands.h"

#include <vector>

#include "cli/boundary_subcommand.h"
#include "cli/codec_capabilities_subcommand.h"
#include "cli/copy_subcommands.h"
#include "cli/fixture_subcommands.h"
#include "cli/index_subcommands.h"
#include "cli/probe_subcommand.h"
#include "cli/versions_subcommand.h"

namespace veltrane::cli {

// One row per subcommand: exact_subcommand for fixed options only (count and
// words checked here), open_subcommand when the handler scans further options
// itself (sliding scan with last_option_value, or a pair loop), any_subcommand
// when the word alone decides. A usage text in the row is printed when the word
// comes in a shape no row matches. tests/cli/dispatch_test.cpp holds a command
// line table over this list.
std::span<const Subcommand> cli_subcommands() {
  static const std::vector<Subcommand> table = {
      any_subcommand("--versions", run_versions),

      // Engine reports.
      exact_subcommand("probe", {"--input"}, run_probe, probe_usage),
      exact_subcommand("codec-capabilities", {}, run_codec_capabilities),

      // Whole-file copy to Matroska.
      exact_subcommand("copy-mkv", {"--input", "--output"}, run_copy_mkv),
      exact_subcommand("validate-copy-mkv", {"--input", "--output"}, run_validate_copy_mkv),
      exact_subcommand("export-mkv", {"--input", "--output"}, run_export_mkv),

      // Boundary re-encode.
      exact_subcommand("encode-boundary", {"--input", "--output", "--first-frame", "--end-frame"},
                       run_encode_boundary),

      // Index caches and the decoded frame index.
      open_subcommand("index", {"--input"}, run_index, index_usage),
      exact_subcommand("validate-index", {"--input", "--index"}, run_validate_index, validate_index_usage),
      exact_subcommand("repair-index", {"--input", "--index"}, run_repair_index),
      open_subcommand("frame-index", {"--input"}, run_frame_index),

      // Synthetic media.
      exact_subcommand("make-performance-fixture", {"--output", "--width", "--height", "--frames"},
                       run_make_performance_fixture),
      exact_subcommand("make-ad-fixture", {"--output"}, run_make_ad_fixture),
      open_subcommand("make-boundary-fixture", {"--output"}, run_make_boundary_fixture),
      exact_subcommand("make-dolby-e-fixture", {"--output"}, run_make_dolby_e_fixture),
      exact_subcommand("make-multitrack-fixture", {"--input", "--output"}, run_make_multitrack_fixture),
      exact_subcommand("make-dvd-subtitle-fixture", {"--input", "--output"}, run_make_dvd_subtitle_fixture),
  };
  return table;
}

}  // namespace veltrane::cli
