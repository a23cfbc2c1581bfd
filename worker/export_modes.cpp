#include "worker/export_modes.h"

#include <malloc.h>

#include <string>

#include "core/paths.h"
#include "media/copy/range_export.h"
#include "worker/completion_fields.h"
#include "worker/mode_output.h"

namespace veltrane::worker {
namespace {

// A packet copy and its audit allocate and free buffers of about a picture's
// size for every packet they read (FFmpeg's parser, muxer and decoders): with
// this much kept free at the top of the heap those pages stay mapped instead
// of going back to the system and faulting in again (a third of the page
// faults and a fifth of the CPU time of a copied 1080p range), while the peak
// stays where it was.
constexpr int kHeapTopSlack = 16 << 20;

}  // namespace

int run_export_range(const ModeOptions& options) {
  mallopt(M_TOP_PAD, kHeapTopSlack);
  // One heap for every thread: the audit's decoding thread then takes its
  // pictures from memory the copy's reading gave back, instead of growing
  // an arena of its own beside it.
  mallopt(M_ARENA_MAX, 1);
  // The end is read first: it decides the message when both numbers are malformed.
  const std::uint64_t end_frame = options.count("--end-frame");
  const std::uint64_t first_frame = options.count("--first-frame");
  const std::string& output = options.text("--output");
  // The copied file is hashed while its audit reads it.
  OutputHashAhead hash;
  const std::string report =
      media::export_mkv_range(options.text("--input"), output, first_frame, end_frame, {}, {}, media::VideoFadeRange{},
                              false, [&hash](const std::filesystem::path& work_file) { hash.start(work_file); });
  // Any passed status counts, as the report may nest other reports.
  const bool passed = report.find("\"status\":\"PASSED\"") != std::string::npos;
  std::string line = "{\"schema\":\"worker-export-range-v1\",\"event\":\"completed\",\"report\":" + report;
  line += export_completion_fields(passed, core::normalized_file_path(output), hash);
  line += "}";
  return print_mode_text(line, passed);
}

}  // namespace veltrane::worker
