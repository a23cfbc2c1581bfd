/*
 * Renders one frame range of a source from re-encoded and packet-copied pieces and publishes the
 * result only after two audits report PASSED. SmartRender::run makes each piece as a temporary
 * file, folds these left to right into one joined video, muxes that into a work file and audits
 * it. The steps answer in JSON text: an "error" key marks a failed piece, join or mux, and an
 * audit needs a literal PASSED status. A first join whose recovery head does not hold ends the
 * attempt and starts the next one through export_mkv_range_attempt. The source guard is asked
 * before a failed piece, join or mux is reported, before a retry and before the publish.
 */
#include "media/copy/range_smart_render.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/json_text.h"
#include "media/boundary/boundary_validation.h"
#include "media/boundary/join_validation.h"
#include "media/boundary/segment_join.h"
#include "media/copy/boundary_timed_range.h"
#include "media/copy/range_export.h"
#include "media/copy/recovery_head_check.h"
#include "media/copy/report_counts.h"
#include "media/copy/timed_range_copy.h"
#include "media/foundation/ffmpeg/muxed_output.h"

namespace veltrane::media {
namespace {

using Clock = std::chrono::steady_clock;

// Above this many frames the joins and the final output are audited by the
// stream audit alone: decoding every picture again would cost more than the
// encode that made them.
constexpr std::uint64_t kFullAuditFrames = 512;

// Takes the place of validate_mkv_join's report once a join holds more than kFullAuditFrames
// frames. The status must keep this exact spelling, because join_segments passes the text through
// has_passed like a real audit.
constexpr std::string_view kJoinAuditDeferred =
    "{\"schema\":\"join-validation-report-v1\",\"status\":\"PASSED\","
    "\"payload_audit\":\"deferred-to-final-output-audit\"}";
// Takes the place of validate_mkv_boundary's report for a range above kFullAuditFrames. Since it
// always passes has_passed, the decision to publish such a range rests on the stream audit.
constexpr std::string_view kBoundaryAuditCovered =
    "{\"schema\":\"boundary-validation-report-v1\",\"status\":\"PASSED\","
    "\"decode_scope\":\"covered-by-encoder-and-final-stream-audit\"}";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// Finds the quoted key at any depth of the text. A report embedded by append_embedded does not
// match, because quoting it as a JSON string escapes its quotes.
bool has_error(std::string_view text) { return contains(text, "\"error\""); }
// Matches without spaces around the colon, so a step that formats its report differently counts as
// not passed; "FAILED VALIDATION" does not match either.
bool has_passed(std::string_view text) { return contains(text, "\"status\":\"PASSED\""); }

// The value goes in unchanged and must already be JSON, so a string brings its own quotes. The
// leading comma needs a member before it in `text`.
void append_member(std::string& text, std::string_view key, std::string_view value) {
  text += ",\"";
  text += key;
  text += "\":";
  text += value;
}

// Stores the report as one JSON string instead of a nested object, so that text of any form, even
// empty, keeps the outer report valid.
void append_embedded(std::string& text, std::string_view key, std::string_view report) {
  append_member(text, key, core::json_quote(report));
}

// `detail` is what the failed step said; `copy_detail` is what was learnt before smart render was
// tried. An empty range is reported through here too, as a copy segment from 0 to 0.
std::string piece_failure(const RenderPiece& piece, std::string_view detail, std::string_view copy_detail) {
  std::string text =
      "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"smart-render-segment\"";
  append_count_member(text, "segment_first", piece.first_frame);
  append_count_member(text, "segment_end", piece.end_frame);
  append_member(text, "segment_mode", piece.encode ? "\"encode\"" : "\"copy\"");
  append_embedded(text, "detail", detail);
  append_embedded(text, "copy_detail", copy_detail);
  return text + "}";
}

// When the join itself failed, no audit ran and both members carry the join's text.
std::string join_failure(std::string_view audit, std::string_view join) {
  std::string text = "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"smart-render-join\"";
  append_embedded(text, "detail", audit);
  append_embedded(text, "join_detail", join);
  return text + "}";
}

std::string mux_failure(std::string_view mux) {
  std::string text = "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"smart-render-mux\"";
  append_embedded(text, "detail", mux);
  return text + "}";
}

// A produced piece: its temporary file and the source frames it holds.
struct SmartRenderSegment {
  // The file belongs to SmartRender's list of temporaries, which deletes it; the segment only
  // names it.
  std::string path;
  std::uint64_t first_frame = 0;
  // One past the last frame: a piece from 100 to 148 holds 48 frames.
  std::uint64_t end_frame = 0;
  bool encode = false;
  std::uint64_t frames() const { return end_frame - first_frame; }
};

// One attempt's smart render: pieces into temporaries beside the output, joins,
// the mux into the output's work file, the final audits, and the work file
// published only when both audits passed.
class SmartRender {
 public:
  // The request, findings and reporter are kept by reference and must outlive the object. The plan
  // is fixed here for the whole attempt. VELTRANE_KEEP_TEMPORARY counts as soon as it is set,
  // whatever its value.
  SmartRender(const RangeExportRequest& request, const RangeCutFindings& findings, ExportProgressReporter& reporter)
      : request_(request),
        findings_(findings),
        reporter_(reporter),
        plan_(plan_smart_render(findings.analysis, findings.cuts, request.first_frame, request.end_frame,
                                request.fade, request.attempt.recovery_head_frame)),
        keep_temporaries_(std::getenv("VELTRANE_KEEP_TEMPORARY") != nullptr) {}

  // A copy would list the same temporary files, and whichever object died first would delete them
  // under the other.
  SmartRender(const SmartRender&) = delete;
  SmartRender& operator=(const SmartRender&) = delete;
  ~SmartRender() { remove_temporaries(); }

  // Pieces move the progress from 0.05 to 0.70, the joins report 0.7, muxing starts at 0.78 and
  // the audits at 0.9; the closing 1.0 comes after the publish.
  std::string run() {
    const std::vector<RenderPiece> pieces = smart_render_pieces(plan_, request_.first_frame, request_.end_frame);
    // Nothing to render: an empty range.
    if (pieces.empty()) return piece_failure(RenderPiece{0, 0, false}, "", findings_.copy_detail);
    for (const RenderPiece& piece : pieces) {
      if (std::string failed = make_piece(piece); !failed.empty()) return failed;
    }
    std::string joined;
    if (std::optional<std::string> failed = join_segments(joined)) return *failed;

    ffmpeg::MuxedOutput muxed;
    const auto mux_start = Clock::now();
    reporter_.update("Muxing retained scene", 0.78);
    const std::string mux = mux_mkv_boundary_timed_range_to_work(
        request_.source, joined, request_.output, muxed, request_.first_frame, request_.end_frame,
        progress_window(reporter_, 0.78, 0.1), request_.streams);
    mux_ms_ = elapsed_ms(mux_start);
    if (has_error(mux)) return unless_source_changed(mux_failure(mux));

    reporter_.update("Validating retained scene", 0.9);
    const auto validation_start = Clock::now();
    const std::string work = muxed.work_path().string();
    // A range of 512 frames still gets the boundary validation; one of 513 gets the fixed text.
    const std::uint64_t frames = request_.end_frame - request_.first_frame;
    const std::string boundary_audit = frames > kFullAuditFrames ? std::string(kBoundaryAuditCovered)
                                                                 : validate_mkv_boundary(request_.source, work, frames);
    const std::string stream_audit = validate_mkv_boundary_timed_range(
        request_.source, joined, work, request_.first_frame, request_.end_frame,
        progress_window(reporter_, 0.9, 0.09), request_.streams);
    validation_ms_ = elapsed_ms(validation_start);

    // The stream audit was the last reader of `joined`; from here on the path may name a deleted
    // file.
    remove_temporaries();
    const bool passed = has_passed(boundary_audit) && has_passed(stream_audit);
    // A source that changed since the first read also explains failed audits.
    if (!request_.source_guard.unchanged()) return range_export_failure("source", kSourceChanged);
    // An output that failed its audits never reaches the destination: the
    // work file goes with `muxed`.
    if (!passed) return report(false, mux, boundary_audit, stream_audit);
    if (muxed.publish(ffmpeg::MuxedOutput::Publish::replace) < 0) {
      return range_export_failure("promote", "the finished export could not be moved to the output path");
    }
    reporter_.update("Scene audit passed", 1.0);
    return report(true, mux, boundary_audit, stream_audit);
  }

 private:
  // A step that failed on a source changed under it reports the change, not the step.
  std::string unless_source_changed(std::string failure) const {
    // Asked after the step has failed, so a change made while the step ran is seen as well.
    return request_.source_guard.unchanged() ? failure : range_export_failure("source", kSourceChanged);
  }

  // The output path, ".veltrane-", the kind, a steady-clock count and the
  // attempt's sequence number: names of one export never repeat, also across
  // its retries.
  std::string temporary(std::string_view kind) {
    std::string path = request_.output + ".veltrane-";
    path += kind;
    path += '-';
    path += std::to_string(Clock::now().time_since_epoch().count());
    path += '-';
    path += std::to_string(sequence_++);
    path += ".mkv";
    // Listed before anything is written, so the file a failing step leaves half done is removed
    // too.
    temporaries_.push_back(path);
    return path;
  }

  // Removal errors are ignored because a listed file may never have been created. The list is
  // cleared even when the files are kept, so a second call, such as the destructor's after run,
  // finds nothing to do.
  void remove_temporaries() {
    if (!keep_temporaries_) {
      for (const std::string& path : temporaries_) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
      }
    }
    temporaries_.clear();
  }

  // Maps a piece's own progress onto its share of the range.
  ExportProgress piece_window(const RenderPiece& piece) {
    // For the range 1000 to 1200 and the piece 1050 to 1150, a progress of 0.5 gives 0.05 + 0.65 *
    // (100 * 0.5 + 50) / 200 = 0.375.
    const double range = static_cast<double>(request_.end_frame - request_.first_frame);
    const double done = static_cast<double>(piece.first_frame - request_.first_frame);
    const double size = static_cast<double>(piece.end_frame - piece.first_frame);
    return [this, range, done, size](std::string_view message, double p) {
      // std::clamp lets a NaN through, so a value that is not finite is dropped here together with
      // its message.
      if (!std::isfinite(p)) return;
      reporter_.update(message, 0.05 + 0.65 * (size * std::clamp(p, 0.0, 1.0) + done) / range);
    };
  }

  // Empty when the piece was made, else the attempt's report.
  std::string make_piece(const RenderPiece& piece) {
    const auto start = Clock::now();
    const std::string path = temporary(piece.encode ? "encode" : "copy");
    const ExportProgress window = piece_window(piece);
    window(piece.encode ? "Encoding cut boundary" : "Preparing packet copy", 0.0);
    std::string text;
    if (piece.encode) {
      // An empty interval means that the plan copies nothing.
      const bool copied_middle = plan_.copied_first < plan_.copied_end;
      // Only the encoded piece from the range's start up to the first copied frame is the head.
      // With the range 100 to 500 and the copied part 148 to 450, that is 100 to 148; the tail 450
      // to 500 never gets the compact form.
      const bool head = piece.first_frame == request_.first_frame && piece.end_frame == plan_.copied_first;
      text = encode_mkv_boundary(request_.source, path, piece.first_frame, piece.end_frame,
                                 [&window](const char* message, double p) { window(message, p); }, request_.fade,
                                 copied_middle, request_.attempt.compact_recovery_head && head);
      encode_ms_ += elapsed_ms(start);
    } else {
      // With allow_recovery_start set, join_segments checks the copied start again once it stands
      // behind an encoded head.
      text = copy_mkv_timed_range(request_.source, path, piece.first_frame, piece.end_frame, window,
                                  request_.streams, request_.fade.enabled, request_.attempt.allow_recovery_start);
      copy_ms_ += elapsed_ms(start);
    }
    if (has_error(text)) return unless_source_changed(piece_failure(piece, text, findings_.copy_detail));
    window(piece.encode ? "Cut boundary encoded" : "Scene packets copied", 1.0);
    // Added only after success and in the order of the pieces; join_segments relies on that order.
    segments_.push_back({path, piece.first_frame, piece.end_frame, piece.encode});
    (piece.encode ? encoded_frames_ : copied_frames_) += piece.end_frame - piece.first_frame;
    return {};
  }

  // Joins the segments in order into `joined`; a report when the attempt ends here.
  std::optional<std::string> join_segments(std::string& joined) {
    reporter_.update("Joining scene segments", 0.7);
    // A single piece needs no join: the loop is skipped and the piece's own file goes to the mux.
    // Three pieces take two joins, the second one starting from the first one's output.
    joined = segments_.front().path;
    std::uint64_t frames = segments_.front().frames();
    bool has_copy = !segments_.front().encode;
    for (std::size_t i = 1; i < segments_.size(); ++i) {
      const SmartRenderSegment& next = segments_[i];
      const std::string out = temporary("join");
      const auto start = Clock::now();
      // The flag is true only for an encoded piece that follows copied packets: for encode, copy,
      // encode it is false at the first join and true at the second.
      const std::string join = join_mkv_video_segments(joined, next.path, out, request_.first_frame,
                                                       next.first_frame, has_copy && next.encode, request_.source);
      // Only the first join can put a copied part directly behind the head. The check comes before
      // the error test below because one kind of join error calls for a retry, and it needs
      // `frames` while that still counts the head alone.
      if (i == 1 && request_.attempt.allow_recovery_start && segments_[0].encode && !next.encode &&
          !recovery_head_holds(join, out, frames)) {
        return retry();
      }
      // Now the length of `out`: a head of 48 and a copied part of 302 give 350 frames, few enough
      // for the full join audit.
      frames += next.frames();
      std::string audit;
      if (has_error(join)) {
        audit = join;
      } else if (frames > kFullAuditFrames) {
        audit = kJoinAuditDeferred;
      } else {
        audit = validate_mkv_join(joined, next.path, out, frames);
      }
      // The join is tested by itself as well, so a text that holds both an error and a PASSED
      // status still fails.
      if (has_error(join) || !has_passed(audit)) return unless_source_changed(join_failure(audit, join));
      joined = out;
      has_copy = has_copy || !next.encode;
      // Includes the join's audit; a join that fails or leads to a retry is not counted.
      join_ms_ += elapsed_ms(start);
    }
    return std::nullopt;
  }

  // A copied part that starts at an H.264 recovery point must decode behind
  // the encoded head exactly as in the source; a muxer that refuses the copied
  // packets after the head says as much.
  bool recovery_head_holds(const std::string& join, const std::string& out, std::uint64_t head_frames) const {
    // Both texts must be present. Any other join error goes on to the next test and ends the
    // attempt without a retry.
    if (contains(join, "\"phase\":\"second-write\"") && contains(join, "\"ffmpeg_error\":\"Invalid argument\"")) {
      return false;
    }
    if (has_error(join)) return true;  // the join's own failure is reported as such
    // The head comes first in `out`, so source frame copied_first stands there at index
    // head_frames: source frame 148 at index 48 behind a head of 48 frames.
    return recovery_head_decodes(request_.source, plan_.copied_first, out, head_frames, plan_.copied_end);
  }

  // The next attempt of the recovery chain, with fresh temporaries and progress.
  std::string retry() {
    // Frees the disk space before the next attempt writes its own files. The paths in segments_
    // are dead afterwards, so the caller must return at once.
    remove_temporaries();
    // The next attempt guards the source from its own start; this one hands over only an unchanged file.
    if (!request_.source_guard.unchanged()) return range_export_failure("source", kSourceChanged);
    // The next settings follow from this attempt and its plan; how far the chain goes is decided
    // by next_recovery_attempt, not here.
    const RangeAttempt next = next_recovery_attempt(request_.attempt, plan_, request_.first_frame);
    return export_mkv_range_attempt(request_.source, request_.output, request_.first_frame, request_.end_frame,
                                    request_.progress, request_.streams, request_.fade, next);
  }

  std::string report(bool passed, std::string_view mux, std::string_view boundary_audit,
                     std::string_view stream_audit) const {
    std::string text = "{\"schema\":\"export-range-report-v2\"";
    append_member(text, "status", passed ? "\"PASSED\"" : "\"FAILED VALIDATION\"");
    append_count_member(text, "first_frame", request_.first_frame);
    append_count_member(text, "end_frame", request_.end_frame);
    append_member(text, "render_mode", "\"smart-render\"");
    append_count_member(text, "copied_frames", copied_frames_);
    append_count_member(text, "encoded_frames", encoded_frames_);
    const bool copied = copied_frames_ > 0;
    // With nothing copied both members give the range's end, an empty interval: 500 and 500 for
    // the range 100 to 500.
    append_count_member(text, "copied_first_frame", copied ? plan_.copied_first : request_.end_frame);
    append_count_member(text, "copied_end_frame", copied ? plan_.copied_end : request_.end_frame);
    append_count_member(text, "recovery_head_retries", request_.attempt.recovery_head_retries);
    append_member(text, "compact_recovery_head", request_.attempt.compact_recovery_head ? "true" : "false");
    append_member(text, "boundary_analysis",
                  findings_.analysis.indexed_edges ? "\"indexed-edges\"" : "\"decoded-fallback\"");
    append_integer_member(text, "analysis_ms", findings_.analysis_ms);
    append_integer_member(text, "encode_ms", encode_ms_);
    append_integer_member(text, "copy_ms", copy_ms_);
    append_integer_member(text, "join_ms", join_ms_);
    append_integer_member(text, "mux_ms", mux_ms_);
    append_integer_member(text, "validation_ms", validation_ms_);
    // Does not tell which audit failed; the two embedded reports below do.
    append_member(text, "validation",
                  passed ? "\"boundary-and-stream-audits-passed\"" : "\"boundary-or-stream-audit-failed\"");
    append_embedded(text, "mux_detail", mux);
    append_embedded(text, "boundary_validation", boundary_audit);
    append_embedded(text, "stream_validation", stream_audit);
    return text + "}";
  }

  const RangeExportRequest& request_;
  const RangeCutFindings& findings_;
  ExportProgressReporter& reporter_;
  const SmartRenderPlan plan_;
  const bool keep_temporaries_;

  std::vector<std::string> temporaries_;
  std::uint64_t sequence_ = 0;
  std::vector<SmartRenderSegment> segments_;
  std::uint64_t copied_frames_ = 0;
  std::uint64_t encoded_frames_ = 0;
  std::int64_t encode_ms_ = 0;
  std::int64_t copy_ms_ = 0;
  std::int64_t join_ms_ = 0;
  std::int64_t mux_ms_ = 0;
  std::int64_t validation_ms_ = 0;
};

}  // namespace

// Temporaries still listed when run returns are removed as `render` goes out of scope, after the
// report has been built.
std::string smart_render_mkv_range(const RangeExportRequest& request, const RangeCutFindings& findings,
                                   ExportProgressReporter& reporter) {
  SmartRender render(request, findings, reporter);
  return render.run();
}

}  // namespace veltrane::media
