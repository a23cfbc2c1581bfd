#pragma once
// The smart-render road of a range export (internal to media/range): the
// pictures next to an unclean cut are re-encoded, the middle is copied, the
// pieces are joined, muxed with the other streams and audited.

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/step_outcome.h"
#include "media/boundary/boundary_encode.h"
#include "media/boundary/first_picture_probe.h"
#include "media/boundary/picture_check.h"
#include "media/index/decode_contexts.h"
#include "media/range/cut_point_analysis.h"
#include "media/copy/export_progress.h"
#include "media/copy/window_times.h"
#include "media/range/range_export_plan.h"
#include "media/range/range_export_report.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/packet_watch.h"
#include "platform/files.h"

namespace veltrane::media::range {

// What one attempt of a range export was asked for.
struct RangeAttemptRequest {
  // The export's one open of its source: every step reads through it, and it is
  // checked unchanged before the output is published.
  const index::SourceSession& source;
  const std::string& output;
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;
  const copy::ExportProgress& progress;
  const std::vector<std::uint64_t>& streams;
  const boundary::VideoFadeRange& fade;
  RangeAttempt attempt;
  // Empty: the passed export moves over whatever stands at the output.
  const platform::ReleaseReservation& release;
  // Who reads the output: a work piece is written without CRC-32 elements.
  ffmpeg::WrittenFile written = ffmpeg::WrittenFile::delivered;
  // Shown the passed output's last whole reading (see RangeExportRequest).
  const ffmpeg::PacketWatch& watch;
  // How the output's coded audio ends (see RangeExportRequest).
  copy::WindowAudioEnd audio_end = copy::WindowAudioEnd::overlapping;
  // The source's field coding, probed beside the checks and the cut analysis
  // for the packet copy's labels; null: the copy probes it itself.
  const std::shared_future<boundary::SourceFieldCoding>* field_coding = nullptr;
  // Shown the source pictures the audit decodes (see RangeExportRequest).
  const boundary::SourcePictureSeen& source_pictures;
  // The source's decode contexts (see RangeExportRequest).
  const index::AwaitedSourceContexts& source_contexts;
  // Given the passed output's audited reading (see RangeExportRequest).
  const index::AuditedReading& audited_reading;
};

// What the attempt learnt before it turned to smart render.
struct RangeCutFindings {
  MkvBoundaryAnalysis analysis;
  CleanCuts cuts;
  std::int64_t analysis_ms = 0;
  // The packet copy's failure, or the refusal of a copy that was not tried.
  core::StepOutcome copy_step;
};

// How an attempt ended: with its report, or (`retry`) with a copied middle
// that starts at a recovery point and does not decode behind the encoded head,
// `plan` being the split the next attempt moves on from.
struct SmartRenderEnd {
  // An attempt that ended with `ended`.
  SmartRenderEnd(RangeExportReport ended) : report(std::move(ended)) {}
  static SmartRenderEnd next_attempt_from(const SmartRenderPlan& plan) {
    SmartRenderEnd end{RangeExportReport{}};
    end.retry = true;
    end.plan = plan;
    return end;
  }

  RangeExportReport report;
  bool retry = false;
  SmartRenderPlan plan;
};

// Renders the range with re-encoded heads and tails.
SmartRenderEnd smart_render_mkv_range(const RangeAttemptRequest& request, const RangeCutFindings& findings,
                                      copy::ExportProgressReporter& reporter);

// Whole milliseconds of the steady clock since `since`, truncated.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace veltrane::media::range
