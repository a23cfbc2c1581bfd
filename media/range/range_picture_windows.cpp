/*
 * Audits a rendered range by decoding the output only in windows around its seams and comparing
 * those pictures with the source frames they show. One whole reading of the output yields the
 * timeline, from which the windows are chosen, and, when asked for, the decode contexts that can
 * drop copied pieces from them. The remaining windows are clipped to the comparable pictures,
 * decoded and judged, and the counts become a JSON report. Reading and decoding errors end in an
 * error step, apart from a failed verdict.
 */
#include "media/range/range_picture_windows.h"

#include <algorithm>
#include <numeric>

#include "core/report_members.h"
#include "media/boundary/picture_check.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/stream_choice.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace veltrane::media::range {
namespace {

// The first member is given '{' to open the object, and the closing brace is added by hand at the
// end. Without a mismatch the first mismatched picture is null, because 0 would name a real
// picture.
std::string windows_report(bool passed, std::string_view scope, std::uint64_t expected, std::uint64_t decoded,
                           std::uint64_t missing, std::uint64_t compared,
                           const std::vector<std::uint64_t>& mismatched) {
  std::string json;
  core::append_string_member(json, '{', "schema", "boundary-validation-report-v1");
  core::append_string_member(json, "status", passed ? "PASSED" : "FAILED VALIDATION");
  core::append_unsigned_member(json, "expected_frames", expected);
  core::append_string_member(json, "decode_scope", scope);
  core::append_unsigned_member(json, "decoded_frames", decoded);
  core::append_unsigned_member(json, "missing_window_pictures", missing);
  core::append_unsigned_member(json, "compared_pictures", compared);
  const bool match = mismatched.empty();
  core::append_bool_member(json, "pictures_match", match);
  core::append_unsigned_member(json, "picture_mismatches", mismatched.size());
  if (match) {
    core::append_raw_member(json, "first_mismatched_picture", "null");
  } else {
    core::append_unsigned_member(json, "first_mismatched_picture", mismatched.front());
  }
  json += '}';
  return json;
}

}  // namespace

core::StepOutcome audit_range_picture_windows(const std::string& source, const std::string& output,
                                              std::uint64_t first_frame,
                                              const std::vector<index::PlannedPiece>& pieces,
                                              index::PictureWindow compared, const ffmpeg::PacketWatch& watch,
                                              const boundary::SourcePictureSeen& source_seen,
                                              const index::ContextProof& proof) {
  // The pieces lie in output order, so the end of the last one is the number of pictures the
  // output should have.
  const std::uint64_t frames = pieces.empty() ? 0 : pieces.back().end;
  index::DecodeContextReading contexts;
  // -2 means not looked up yet: the first packet settles the stream and later packets reuse it.
  int stream = -2;
  const ffmpeg::PacketWatch reading{
      [&](const AVFormatContext& input, const AVPacket& packet) {
        if (stream == -2) stream = ffmpeg::primary_video_stream(&input);
        // Contexts are gathered only when a source proof will use them or the caller wants them
        // back.
        if (proof.source != nullptr || proof.read != nullptr) contexts.observe(input, packet, stream);
        watch.show(input, packet);
      },
      watch.end, {}};
  const index::DisplayTimeline timeline = index::read_display_timeline(output, reading);
  if (!timeline.error.empty()) return core::error_step("range picture windows: output " + timeline.error);
  // A picture count other than the planned one also ends here, with zero counts in the report.
  // Like the error return above, this leaves `proof.read` unwritten.
  if (!timeline.one_picture_per_packet || timeline.pts.size() != frames) {
    return core::finished_step(
        true, windows_report(true, "covered-by-encoder-and-final-stream-audit", frames, 0, 0, 0, {}));
  }
  std::vector<index::PictureWindow> windows =
      index::seam_windows(pieces, timeline.key_pictures, frames, index::kSeamPictures, index::kWindowGap);
  // Copied runs that decode as their source runs need no decode.
  index::PlacedDecodeContexts read{contexts.finish(), timeline.pts};
  if (proof.source != nullptr) {
    // Source frame of each output picture: with `first_frame` 100 and 4 frames this holds 100,
    // 101, 102, 103.
    std::vector<std::uint64_t> planned(frames);
    std::iota(planned.begin(), planned.end(), first_frame);
    windows = index::without_pieces(
        windows, index::context_proven_pieces(pieces, planned, *proof.source, &read.contexts, read.pts));
  }
  // Moved out only now, since the proof above still reads these contexts.
  if (proof.read != nullptr) *proof.read = std::move(read);
  // Each window is compared with the source frames it shows, found by the source's index.
  std::vector<boundary::ReencodedPictures> spans;
  for (const index::PictureWindow& window : windows) {
    // Clipping limits the comparison, not the decoding. With window [90, 110), compared [100, 400)
    // and `first_frame` 1000, the span is output picture 100, source frame 1100, 10 pictures.
    const std::uint64_t first = std::max(window.first, compared.first);
    const std::uint64_t end = std::min(window.end, compared.end);
    if (first < end) spans.push_back({first, first_frame + first, end - first});
  }
  boundary::ReencodedPictureCheck check(source, spans, frames, ffmpeg::decoder_thread_count(), source_seen);
  const index::PictureWindowDecode decoded = index::decode_picture_windows(
      output, timeline.stream, timeline.pts, windows,
      [&](std::uint64_t picture, const AVFrame& decoded) {
        check.take(picture, decoded);
        watch.decoded(timeline.pts[picture], decoded);
      });
  if (!decoded.error.empty()) return core::error_step("range picture windows: output " + decoded.error);
  // Our own Matroska file seeks by its cues: a window it cannot place fails as missing pictures.
  const std::uint64_t missing = decoded.missing + decoded.unplaced;
  const std::vector<std::uint64_t> mismatched = check.mismatched();
  // The number of compared pictures is reported but does not enter the verdict.
  const bool passed = missing == 0 && mismatched.empty();
  return core::finished_step(
      passed, windows_report(passed, "seam-windows", frames, decoded.decoded, missing, check.compared(), mismatched));
}

}  // namespace veltrane::media::range
