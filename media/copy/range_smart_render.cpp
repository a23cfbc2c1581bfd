#include "media/copy/range_smart_render.h"

#include "core/json_text.h"

namespace veltrane::media {
namespace {

// The re-encoded pieces need the boundary encoder, the segment join, the
// boundary mux and their audits; until they are part of the engine a range
// that needs them fails honestly instead of delivering something else.
constexpr std::string_view kEncoderMissing = "{\"error\":\"boundary re-encode is not built yet\"}";

std::string piece_failure(const RenderPiece& piece, std::string_view detail, std::string_view copy_detail) {
  std::string text =
      "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"smart-render-segment\","
      "\"segment_first\":";
  core::append_json_unsigned(text, piece.first_frame);
  text += ",\"segment_end\":";
  core::append_json_unsigned(text, piece.end_frame);
  text += ",\"segment_mode\":";
  text += piece.encode ? "\"encode\"" : "\"copy\"";
  text += ",\"detail\":" + core::json_quote(detail);
  text += ",\"copy_detail\":" + core::json_quote(copy_detail) + "}";
  return text;
}

}  // namespace

std::string smart_render_mkv_range(const RangeExportRequest& request, const RangeCutFindings& findings,
                                   ExportProgressReporter& /*reporter*/) {
  const SmartRenderPlan plan = plan_smart_render(findings.analysis, findings.cuts, request.first_frame,
                                                 request.end_frame, request.fade,
                                                 request.attempt.recovery_head_frame);
  const std::vector<RenderPiece> pieces = smart_render_pieces(plan, request.first_frame, request.end_frame);
  // Nothing to render: an empty range.
  if (pieces.empty()) return piece_failure(RenderPiece{0, 0, false}, "", findings.copy_detail);
  // The first piece that needs the encoder is where this road stops today.
  for (const RenderPiece& piece : pieces) {
    if (piece.encode) return piece_failure(piece, kEncoderMissing, findings.copy_detail);
  }
  return piece_failure(pieces.front(), kEncoderMissing, findings.copy_detail);
}

}  // namespace veltrane::media
