#include "media/range/range_smart_render.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "media/boundary/boundary_validation.h"
#include "media/boundary/join_validation.h"
#include "media/boundary/segment_join.h"
#include "media/range/boundary_timed_range.h"
#include "media/range/range_picture_windows.h"
#include "media/range/recovery_head_check.h"
#include "media/range/timed_range_copy.h"
#include "media/range/timed_range_expectation.h"
#include "core/report_members.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/workspace/run_work_directory.h"
#include "platform/files.h"

extern "C" {
#include <libavutil/error.h>
}

namespace veltrane::media::range {
namespace {

using Clock = std::chrono::steady_clock;

// Up to this many frames the boundary audit checks the output's stream
// against the source's and decodes its pictures where decoder state changes;
// above, the picture windows alone are audited.
constexpr std::uint64_t kFullAuditFrames = 512;


// A failed report of the smart render in `phase`, with the steps it embeds.
RangeExportReport phase_failure(std::string_view phase, RangeFailureDetail detail,
                                std::vector<core::StepOutcome> steps) {
  RangeExportReport report;
  report.phase = phase;
  report.failure = detail;
  report.steps = std::move(steps);
  return report;
}

RangeExportReport piece_failure(const RenderPiece& piece, const core::StepOutcome& detail,
                                const core::StepOutcome& copy_step) {
  RangeExportReport report = phase_failure("smart-render-segment", RangeFailureDetail::segment, {detail});
  report.failed_piece = piece;
  report.copy_step = copy_step;
  return report;
}

RangeExportReport join_failure(const core::StepOutcome& audit, const core::StepOutcome& join) {
  return phase_failure("smart-render-join", RangeFailureDetail::join, {audit, join});
}

RangeExportReport mux_failure(const core::StepOutcome& mux) {
  return phase_failure("smart-render-mux", RangeFailureDetail::mux, {mux});
}


// A produced piece: its temporary file and the source frames it holds.
struct SmartRenderSegment {
  std::string path;
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;
  bool encode = false;
  std::uint64_t frames() const { return end_frame - first_frame; }
};

// One attempt's smart render: pieces into temporaries in a registered work
// directory beside the output, joins, the mux into the output's work file, the
// final audits, and the work file published only when both audits passed. The
// work directory's record lets a later sweep remove the pieces of a run that
// was killed.
class SmartRender {
 public:
  SmartRender(const RangeAttemptRequest& request, const RangeCutFindings& findings,
              copy::ExportProgressReporter& reporter)
      : request_(request),
        findings_(findings),
        reporter_(reporter),
        plan_(plan_smart_render(findings.analysis, findings.cuts, request.first_frame, request.end_frame, request.fade,
                                request.attempt.recovery_head_frame)),
        keep_temporaries_(std::getenv("VELTRANE_KEEP_TEMPORARY") != nullptr) {}

  SmartRender(const SmartRender&) = delete;
  SmartRender& operator=(const SmartRender&) = delete;
  ~SmartRender() { remove_temporaries(); }

  SmartRenderEnd run() {
    const std::vector<RenderPiece> pieces = smart_render_pieces(plan_, request_.first_frame, request_.end_frame);
    // Nothing to render: an empty range.
    if (pieces.empty()) return {piece_failure(RenderPiece{0, 0, false}, core::StepOutcome{}, findings_.copy_step)};
    // The source's field coding probed already serves the encodes and the audit.
    if (request_.field_coding != nullptr && request_.field_coding->valid()) {
      const boundary::SourceFieldCoding& coding = request_.field_coding->get();
      source_probes_.field_order = coding.order;
      source_probes_.field_coding_uniform = coding.uniform;
    }
    for (const RenderPiece& piece : pieces) {
      if (auto failed = make_piece(piece)) return {std::move(*failed)};
    }
    std::string joined;
    if (std::optional<SmartRenderEnd> ended = join_segments(joined)) return std::move(*ended);

    ffmpeg::MuxedOutput muxed;
    if (request_.written == ffmpeg::WrittenFile::work_piece) muxed.leave_out_checksums();
    const auto mux_start = Clock::now();
    reporter_.update("Muxing retained scene", 0.78);
    // The mux reads the joined video once: what it handed the muxer is what
    // the stream audit expects of the output's video.
    RenderedVideoRecord fed;
    // The last join's audit is handed the joined video as the mux reads it.
    std::unique_ptr<boundary::JoinOutputAudit> handed;
    const RenderedPacketReader read = [&](const AVStream& stream, const AVPacket& packet) {
      if (!last_join_) return;
      if (!handed) {
        handed = std::make_unique<boundary::JoinOutputAudit>(last_join_->first, last_join_->second,
                                                             last_join_->frames, stream);
      }
      handed->take(packet);
    };
    const core::StepOutcome mux = mux_mkv_boundary_timed_range_to_work(
        request_.source.read_path, joined, request_.output, muxed, request_.first_frame, request_.end_frame,
        copy::progress_window(reporter_, 0.78, 0.1), request_.streams, request_.audio_end, &fed, read);
    mux_ms_ = elapsed_ms(mux_start);
    if (last_join_) {
      // A mux that stopped early, or read no video, leaves the audit to its own reading.
      const core::StepOutcome audit =
          !mux.failed() && handed ? handed->finish()
                                  : boundary::validate_mkv_join_outcome(last_join_->first, last_join_->second, joined,
                                                                        last_join_->frames,
                                                                        boundary::JoinPictures::by_output_audit);
      if (!audit.passed()) return {unless_source_changed(join_failure(audit, last_join_->join))};
    }
    if (mux.failed()) return {unless_source_changed(mux_failure(mux))};

    reporter_.update("Validating retained scene", 0.9);
    const auto validation_start = Clock::now();
    const std::string work = muxed.work_path().string();
    const std::uint64_t frames = request_.end_frame - request_.first_frame;
    const std::string& source = request_.source.read_path;
    const std::vector<boundary::ReencodedPictures> reencoded = reencoded_pictures();
    const std::vector<index::PlannedPiece> pieces_out = planned_pieces();
    // The picture audit decodes, the stream audit reads and hashes: the two
    // read the files apart and share nothing, so they run side by side.
    index::PlacedDecodeContexts audited;
    std::future<core::StepOutcome> pictures = std::async(std::launch::async, [&] {
      const index::ContextProof proof{request_.source_contexts ? request_.source_contexts() : nullptr,
                                      request_.first_frame, request_.audited_reading ? &audited : nullptr};
      return frames > kFullAuditFrames
                 ? audit_range_picture_windows(source, work, request_.first_frame, pieces_out,
                                               compared_pictures(), request_.watch, request_.source_pictures, proof)
                 : boundary::validate_mkv_boundary_outcome(source, work, frames, &source_probes_, &reencoded,
                                                           &pieces_out, request_.source_pictures, proof);
    });
    const core::StepOutcome stream_audit =
        validate_mkv_boundary_timed_range_outcome(source, joined, work, request_.first_frame, request_.end_frame,
                                                  copy::progress_window(reporter_, 0.9, 0.09), request_.streams,
                                                  request_.audio_end, &fed);
    const core::StepOutcome boundary_audit = pictures.get();
    validation_ms_ = elapsed_ms(validation_start);

    remove_temporaries();
    const bool passed = boundary_audit.passed() && stream_audit.passed();
    // A source that changed since the first read also explains failed audits.
    if (!index::source_unchanged(request_.source)) return {range_export_failure("source", index::source_change_reason(request_.source))};
    // An output that failed its audits never reaches the destination: the
    // work file goes with `muxed`.
    if (!passed) return {report(false, mux, boundary_audit, stream_audit)};
    if (muxed.publish_released(request_.release) < 0) {
      return {range_export_failure("promote", "the finished export could not be moved to the output path")};
    }
    reporter_.update("Scene audit passed", 1.0);
    if (request_.audited_reading) request_.audited_reading(request_.first_frame, std::move(audited));
    return {report(true, mux, boundary_audit, stream_audit)};
  }

 private:
  // The output's pictures piece by piece, as output picture places.
  std::vector<index::PlannedPiece> planned_pieces() const {
    std::vector<index::PlannedPiece> pieces;
    for (const SmartRenderSegment& segment : segments_) {
      pieces.push_back({segment.first_frame - request_.first_frame, segment.end_frame - request_.first_frame,
                        !segment.encode});
    }
    return pieces;
  }

  // The output's pictures a fade leaves as they were.
  index::PictureWindow compared_pictures() const {
    std::uint64_t first = request_.first_frame;
    std::uint64_t end = request_.end_frame;
    if (request_.fade.enabled) {
      first = std::max(first, request_.fade.fade_in_end_frame);
      end = std::min(end, request_.fade.fade_out_start_frame);
    }
    if (first >= end) return {};
    return {first - request_.first_frame, end - request_.first_frame};
  }

  // The encoded pieces' pictures in the output and the source frames they
  // stand for; pictures a fade changed on purpose are left out.
  std::vector<boundary::ReencodedPictures> reencoded_pictures() const {
    const index::PictureWindow compared = compared_pictures();
    std::vector<boundary::ReencodedPictures> reencoded;
    for (const SmartRenderSegment& segment : segments_) {
      if (!segment.encode) continue;
      const std::uint64_t first = std::max(segment.first_frame - request_.first_frame, compared.first);
      const std::uint64_t end = std::min(segment.end_frame - request_.first_frame, compared.end);
      if (first < end) reencoded.push_back({first, request_.first_frame + first, end - first});
    }
    return reencoded;
  }

  // A step that failed on a source changed under it reports the change, not the step.
  RangeExportReport unless_source_changed(RangeExportReport failure) const {
    return index::source_unchanged(request_.source) ? failure
                                                   : range_export_failure("source", index::source_change_reason(request_.source));
  }

  // The output's name in the work directory, ".veltrane-", the kind, a
  // steady-clock count and the attempt's sequence number: names of one export
  // never repeat, also across its retries. The output's part is shortened
  // where a long output name would push the whole past the name limit.
  std::string temporary(std::string_view kind) {
    std::string suffix = ".veltrane-";
    suffix += kind;
    suffix += '-';
    suffix += std::to_string(Clock::now().time_since_epoch().count());
    suffix += '-';
    suffix += std::to_string(sequence_++);
    suffix += ".mkv";
    const std::filesystem::path named = pieces_.place(request_.output);
    std::string path = platform::bounded_sibling(named, {}, suffix).string();
    temporaries_.push_back(path);
    return path;
  }

  // Kept temporaries become the user's: the record goes, the folder stays.
  void remove_temporaries() {
    if (keep_temporaries_) {
      pieces_.release();
    } else {
      for (const std::string& path : temporaries_) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
      }
      pieces_.remove();
    }
    temporaries_.clear();
  }

  // Maps a piece's own progress onto its share of the range.
  copy::ExportProgress piece_window(const RenderPiece& piece) {
    const double range = static_cast<double>(request_.end_frame - request_.first_frame);
    const double done = static_cast<double>(piece.first_frame - request_.first_frame);
    const double size = static_cast<double>(piece.end_frame - piece.first_frame);
    return [this, range, done, size](std::string_view message, double p) {
      if (!std::isfinite(p)) return;
      reporter_.update(message, 0.05 + 0.65 * (size * std::clamp(p, 0.0, 1.0) + done) / range);
    };
  }

  // Empty when the piece was made, else the attempt's outcome.
  std::optional<RangeExportReport> make_piece(const RenderPiece& piece) {
    const auto start = Clock::now();
    const std::string path = temporary(piece.encode ? "encode" : "copy");
    const copy::ExportProgress window = piece_window(piece);
    window(piece.encode ? "Encoding cut boundary" : "Preparing packet copy", 0.0);
    core::StepOutcome made;
    if (piece.encode) {
      const bool copied_middle = plan_.copied_first < plan_.copied_end;
      const bool head = piece.first_frame == request_.first_frame && piece.end_frame == plan_.copied_first;
      made = boundary::encode_mkv_boundary_outcome(
          request_.source.read_path, path, piece.first_frame, piece.end_frame,
          [&window](const char* message, double p) { window(message, p); }, request_.fade, copied_middle,
          request_.attempt.compact_recovery_head && head, &source_probes_);
      encode_ms_ += elapsed_ms(start);
    } else {
      made = copy_piece(path, piece, window);
      copy_ms_ += elapsed_ms(start);
    }
    // A copy whose packets are not the source's is refused by its proof.
    if (made.failed() || (!piece.encode && !made.passed())) {
      return unless_source_changed(piece_failure(piece, made, findings_.copy_step));
    }
    window(piece.encode ? "Cut boundary encoded" : "Scene packets copied", 1.0);
    segments_.push_back({path, piece.first_frame, piece.end_frame, piece.encode});
    (piece.encode ? encoded_frames_ : copied_frames_) += piece.end_frame - piece.first_frame;
    return std::nullopt;
  }

  // The copied middle, read back only by the join: written without the
  // muxer's checksums. The attempt's own source checks stand for the copy's
  // but its video: each written packet is proven the source's by its bytes,
  // against what the copy filed as it read them, so that no audit after the
  // join need decode a copied picture to trust it.
  core::StepOutcome copy_piece(const std::string& path, const RenderPiece& piece, const copy::ExportProgress& window) {
    ffmpeg::MuxedOutput muxed;
    muxed.leave_out_checksums();
    TimedRangeExpectation filed;
    core::StepOutcome made = copy_mkv_timed_range_to_work(
        request_.source.read_path, path, muxed, piece.first_frame, piece.end_frame, window, request_.streams,
        request_.fade.enabled, request_.attempt.allow_recovery_start, &filed, copy::WindowAudioEnd::overlapping,
        request_.field_coding);
    if (made.failed()) return made;
    const CopiedVideoProof proof = prove_copied_video(filed, muxed.work_path().string());
    if (!proof.proven()) {
      std::string text;
      core::append_string_member(text, '{', "schema", "copied-video-proof-v1");
      core::append_string_member(text, "status", proof.error.empty() ? "FAILED VALIDATION" : "FAILED");
      core::append_unsigned_member(text, "expected_packets", proof.expected_packets);
      core::append_unsigned_member(text, "packets", proof.packets);
      core::append_unsigned_member(text, "payload_mismatches", proof.mismatches);
      if (!proof.error.empty()) core::append_string_member(text, "error", proof.error);
      text += '}';
      return proof.error.empty() ? core::finished_step(false, std::move(text))
                                 : core::failed_step("copied-video-proof", proof.error, 0, std::move(text));
    }
    if (const int status = muxed.publish(ffmpeg::MuxedOutput::Publish::replace); status < 0) {
      return core::failed_step("piece-publish", "the copied piece could not be moved to its name", status,
                               "{\"error\":\"the copied piece could not be moved to its name\",\"phase\":\"piece-publish\"}");
    }
    return made;
  }

  // Joins the segments in order into `joined`; how the attempt ends when it ends here.
  std::optional<SmartRenderEnd> join_segments(std::string& joined) {
    reporter_.update("Joining scene segments", 0.7);
    joined = segments_.front().path;
    std::uint64_t frames = segments_.front().frames();
    bool has_copy = !segments_.front().encode;
    for (std::size_t i = 1; i < segments_.size(); ++i) {
      const SmartRenderSegment& next = segments_[i];
      const std::string out = temporary("join");
      const auto start = Clock::now();
      const core::StepOutcome join = boundary::join_mkv_video_segments_outcome(
          joined, next.path, out, request_.first_frame, next.first_frame, has_copy && next.encode,
          request_.source.read_path, ffmpeg::WrittenFile::work_piece);
      if (i == 1 && request_.attempt.allow_recovery_start && segments_[0].encode && !next.encode &&
          !recovery_head_holds(join, out, frames)) {
        remove_temporaries();
        return SmartRenderEnd::next_attempt_from(plan_);
      }
      frames += next.frames();
      if (join.failed()) return SmartRenderEnd{unless_source_changed(join_failure(join, join))};
      // Every packet of the join is compared with its pieces; its pictures
      // are decoded once, by the picture audit of the range's output, whose
      // video the stream audit proves to be the packets the mux read from
      // the joined file. The last join is compared as the mux reads it.
      if (i + 1 == segments_.size()) {
        last_join_ = LastJoin{joined, next.path, frames, join};
      } else if (const core::StepOutcome audit = boundary::validate_mkv_join_outcome(
                     joined, next.path, out, frames, boundary::JoinPictures::by_output_audit);
                 !audit.passed()) {
        return SmartRenderEnd{unless_source_changed(join_failure(audit, join))};
      }
      joined = out;
      has_copy = has_copy || !next.encode;
      join_ms_ += elapsed_ms(start);
    }
    return std::nullopt;
  }

  // A copied part that starts at an H.264 recovery point must decode behind
  // the encoded head exactly as in the source; a muxer that refuses the copied
  // packets after the head says as much.
  bool recovery_head_holds(const core::StepOutcome& join, const std::string& out, std::uint64_t head_frames) const {
    if (join.phase == "second-write" && join.ffmpeg_error == AVERROR(EINVAL)) return false;
    if (join.failed()) return true;  // the join's own failure is reported as such
    return recovery_head_decodes(request_.source.read_path, plan_.copied_first, out, head_frames, plan_.copied_end);
  }

  RangeExportReport report(bool passed, const core::StepOutcome& mux, const core::StepOutcome& boundary_audit,
                           const core::StepOutcome& stream_audit) const {
    RangeExportReport report;
    report.status = passed ? core::StepStatus::passed : core::StepStatus::failed_validation;
    report.first_frame = request_.first_frame;
    report.end_frame = request_.end_frame;
    report.render_mode = RangeRenderMode::smart_render;
    report.copied_frames = copied_frames_;
    report.encoded_frames = encoded_frames_;
    const bool copied = copied_frames_ > 0;
    report.copied_first_frame = copied ? plan_.copied_first : request_.end_frame;
    report.copied_end_frame = copied ? plan_.copied_end : request_.end_frame;
    report.recovery_head_retries = request_.attempt.recovery_head_retries;
    report.compact_recovery_head = request_.attempt.compact_recovery_head;
    report.indexed_edges = findings_.analysis.indexed_edges;
    report.analysis_ms = findings_.analysis_ms;
    report.encode_ms = encode_ms_;
    report.copy_ms = copy_ms_;
    report.join_ms = join_ms_;
    report.mux_ms = mux_ms_;
    report.validation_ms = validation_ms_;
    report.steps = {mux, boundary_audit, stream_audit};
    return report;
  }

  const RangeAttemptRequest& request_;
  const RangeCutFindings& findings_;
  copy::ExportProgressReporter& reporter_;
  const SmartRenderPlan plan_;
  const bool keep_temporaries_;

  workspace::RunWorkDirectory pieces_{request_.output, request_.source.path};
  std::vector<std::string> temporaries_;
  std::uint64_t sequence_ = 0;
  std::vector<SmartRenderSegment> segments_;
  // The last join, audited against its inputs while the mux reads its output.
  struct LastJoin {
    std::string first;
    std::string second;
    std::uint64_t frames = 0;
    core::StepOutcome join;
  };
  std::optional<LastJoin> last_join_;
  // What the first encode decoded of the source's first pictures, for the next.
  boundary::BoundarySourceProbes source_probes_;
  std::uint64_t copied_frames_ = 0;
  std::uint64_t encoded_frames_ = 0;
  std::int64_t encode_ms_ = 0;
  std::int64_t copy_ms_ = 0;
  std::int64_t join_ms_ = 0;
  std::int64_t mux_ms_ = 0;
  std::int64_t validation_ms_ = 0;
};

}  // namespace

SmartRenderEnd smart_render_mkv_range(const RangeAttemptRequest& request, const RangeCutFindings& findings,
                                      copy::ExportProgressReporter& reporter) {
  SmartRender render(request, findings, reporter);
  return render.run();
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace veltrane::media::range
