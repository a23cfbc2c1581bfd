/*
 * Audits an exported video against its source and returns a pass or fail report, or an error when
 * the audit cannot run. It compares the stream parameters, then reads the output to its end,
 * checking packet timestamps on the way. Pictures are decoded either as the packets arrive or,
 * when the planned pieces are known, afterwards and only in chosen windows. Both ways feed
 * PictureCount::take, which checks field coding and order and hands each picture to the comparison
 * with the source. A failed check does not end the audit early, so one report shows the findings
 * together.
 */
#include "media/boundary/boundary_validation.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <numeric>

#include "media/boundary/boundary_codec_sizing.h"
#include "media/boundary/first_picture_probe.h"
#include "media/boundary/stream_helpers.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/picture_windows.h"
#include "platform/process.h"

namespace veltrane::media::boundary {

namespace {

// The limit is inclusive: 512 expected pictures are still decoded completely, while for 513 the
// decode stops after 256.
constexpr std::uint64_t kCompleteScopeLimit = 512;
constexpr std::uint64_t kSampleFrames = 256;

bool profiles_match(const AVCodecParameters& source, const AVCodecParameters& output) {
  if (source.codec_id != output.codec_id) return false;
  // A negative profile means unknown, and an unknown profile on either side cannot disprove a
  // match.
  if (source.profile < 0 || output.profile < 0 || source.profile == output.profile) return true;
  // Constrained Baseline is Baseline with the extra tools left out.
  const auto baseline = [](int profile) {
    return profile == FF_PROFILE_H264_BASELINE || profile == FF_PROFILE_H264_CONSTRAINED_BASELINE;
  };
  // The exception works in both directions but covers only this pair: a Main source with a High
  // output still fails.
  return source.codec_id == AV_CODEC_ID_H264 && baseline(source.profile) && baseline(output.profile);
}

bool colors_match(const AVCodecParameters& source, const AVCodecParameters& output) {
  // Aspect ratios are compared by value, so 2/2 equals 1/1, but an unknown 0/1 does not equal 1/1.
  if (source.width != output.width || source.height != output.height || source.format != output.format ||
      source.color_range != output.color_range || source.color_primaries != output.color_primaries ||
      source.color_trc != output.color_trc || source.color_space != output.color_space ||
      av_cmp_q(source.sample_aspect_ratio, output.sample_aspect_ratio) != 0)
    return false;
  // Where chroma sits matters only when it is subsampled both ways.
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source.format));
  // 4:2:0 has a shift of 1 in both directions and goes on to the location test. 4:2:2 has no
  // vertical shift and returns here, as does an unknown pixel format.
  if (format == nullptr || format->log2_chroma_w != 1 || format->log2_chroma_h != 1) return true;
  // The test is one-sided: an unspecified source accepts any output location, but a source that
  // names one requires the output to name the same.
  return source.chroma_location == AVCHROMA_LOC_UNSPECIFIED || source.chroma_location == output.chroma_location;
}

std::string sar_text(AVRational sar) { return std::to_string(sar.num) + "/" + std::to_string(sar.den); }

// Decodes the output's pictures up to a limit; in Matroska HEVC mode it checks
// their presentation order, since the demuxer's decode timestamps are guesses.
// Every picture must be coded like the source's (field_coding_differs), and
// the re-encoded ones must show their source pictures.
struct PictureCount {
  // The pointers here are borrowed from the audit function, which keeps their targets alive. The
  // struct is filled by position there, so a field added or moved here must be matched in that
  // initializer.
  AVCodecContext* decoder;
  AVFrame* picture;
  std::uint64_t limit;
  bool check_order;
  std::uint64_t decoded = 0;
  // Shared with the packet loop, so packet and picture faults add up in one count.
  std::uint64_t* timing_violations;
  bool has_previous = false;
  std::int64_t previous_pts = 0;
  SourceFieldCoding source_fields;
  AVFieldOrder first_order = AV_FIELD_UNKNOWN;
  std::uint64_t field_order_mismatches = 0;
  ReencodedPictureCheck* reencoded;

  // Takes whatever the decoder has ready and stops at the limit. Any negative code ends the loop,
  // whether the decoder wants more input, is drained or has failed; a shortfall then shows in the
  // count.
  void receive() {
    while (decoded < limit && avcodec_receive_frame(decoder, picture) >= 0) {
      take(decoded, *picture);
      av_frame_unref(picture);
    }
  }

  // Output picture `index` (its place in display order) decoded.
  void take(std::uint64_t index, const AVFrame& frame) {
    // `index` is not always `decoded`: in window mode pictures are skipped, and the comparison
    // needs the true place in the output.
    reencoded->take(index, frame);
    // The first picture decoded, which in window mode need not be the output's first.
    if (decoded++ == 0) first_order = picture_field_order(frame);
    if (field_coding_differs(source_fields, frame)) ++field_order_mismatches;
    if (check_order) {
      const std::int64_t pts = frame.pts;
      // Times must strictly increase: 0, 40, 40 gives one violation. After a missing pts the
      // stored previous value is the smallest integer, so the next valid pts is not counted as
      // well.
      if (pts == AV_NOPTS_VALUE || pts < 0 || (has_previous && pts <= previous_pts)) ++*timing_violations;
      has_previous = true;
      previous_pts = pts;
    }
  }
};

// The encodes' finding when they made one, else the source's first pictures decoded here.
SourceFieldCoding source_field_coding(const std::string& source, const BoundarySourceProbes* probes) {
  // The order is optional even when probes are given; without it the source has to be opened and
  // decoded here.
  if (probes == nullptr || !probes->field_order) return probe_source_field_coding(source);
  return {static_cast<AVFieldOrder>(*probes->field_order), probes->field_coding_uniform};
}

}  // namespace

// Gathers all findings before it judges them, so most problems end in a failed report rather than
// an early return. error_step is kept for an audit that could not run: a file that does not open,
// a missing video stream or no usable decoder.
core::StepOutcome validate_mkv_boundary_outcome(const std::string& source, const std::string& output,
                                                std::uint64_t expected_frames, const BoundarySourceProbes* probes,
                                                const std::vector<ReencodedPictures>* reencoded,
                                                const std::vector<index::PlannedPiece>* pieces,
                                                const SourcePictureSeen& source_seen,
                                                const index::ContextProof& proof) {
  const ffmpeg::PacketHandle packet(av_packet_alloc());
  const ffmpeg::FrameHandle picture(av_frame_alloc());
  ffmpeg::FormatInputHandle source_input;
  ffmpeg::FormatInputHandle output_input;
  if (!packet || !picture || ffmpeg::open_local_input_with_streams(source_input, source) < 0 ||
      ffmpeg::open_local_input_with_streams(output_input, output) < 0)
    return core::error_step("boundary source or output open failed");
  const int source_index = ffmpeg::primary_video_stream(source_input.get());
  const int output_index = ffmpeg::primary_video_stream(output_input.get());
  if (source_index < 0 || output_index < 0) return core::error_step("boundary video stream not found");
  // These references point into the opened inputs, so both handles must stay open until the report
  // is written.
  const AVCodecParameters& s = *source_input->streams[source_index]->codecpar;
  const AVCodecParameters& o = *output_input->streams[output_index]->codecpar;
  const bool codec_match = profiles_match(s, o);
  const bool color_match = colors_match(s, o);

  // For 100 expected pictures the scope is complete and the limit below becomes 101; for 600 it is
  // 256. Windows also need pieces that end exactly at the expected count; otherwise the pictures
  // are decoded in sequence.
  const bool complete = expected_frames <= kCompleteScopeLimit;
  // With the pieces named the packets are read whole and the pictures decoded
  // only in the windows where decoder state changes.
  const bool windows = complete && reencoded != nullptr && pieces != nullptr && !pieces->empty() &&
                       pieces->back().end == expected_frames;
  // One picture beyond the expected count shows an output that holds too many.
  const std::uint64_t limit = complete ? expected_frames + 1 : kSampleFrames;

  const AVCodec* codec = ffmpeg::preferred_video_decoder(o.codec_id);
  // An unknown codec leaves the handle empty, and the check below turns that into the error.
  ffmpeg::CodecContextHandle decoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (decoder) decoder->thread_count = decoder_threads_for(limit, platform::core_share());
  if (!decoder || avcodec_parameters_to_context(decoder.get(), &o) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    return core::error_step("boundary decoder open failed");
  // FFmpeg's demuxer name is a list, "matroska,webm", hence the search for a part of it.
  const bool hevc_matroska =
      o.codec_id == AV_CODEC_ID_HEVC && std::strstr(output_input->iformat->name, "matroska") != nullptr;

  std::uint64_t packets = 0;
  bool first_packet_keyframe = false;
  std::uint64_t timing_violations = 0;
  // Counted and reported, but not part of the verdict, because these decode timestamps were not
  // read from the file.
  std::uint64_t inferred_violations = 0;
  bool has_previous_dts = false;
  bool seen_nonnegative_dts = false;
  std::int64_t previous_dts = 0;
  // Only pictures the output should hold are compared: an extra one fails the count.
  ReencodedPictureCheck reencoded_check(
      source, reencoded != nullptr ? std::optional(*reencoded) : std::nullopt,
      complete ? expected_frames : kSampleFrames, decoder->thread_count, source_seen);
  // The values follow the order of PictureCount's fields. In HEVC Matroska mode the order of the
  // decoded pictures is checked in place of the decode timestamps.
  PictureCount pictures{decoder.get(), picture.get(), limit, hevc_matroska, 0, &timing_violations, false, 0,
                        source_field_coding(source, probes), AV_FIELD_UNKNOWN, 0, &reencoded_check};

  index::DisplayTimelineReading timeline;
  index::DecodeContextReading contexts;
  int read = 0;
  while ((read = ffmpeg::read_packet(output_input.get(), packet.get())) >= 0) {
    // The readers see packets of every stream, so this has to come before the stream filter and
    // before the packet is released.
    if (windows) timeline.observe(*output_input, *packet);
    // Contexts are collected only when the caller brings a source to prove against or wants them
    // returned.
    if (windows && (proof.source != nullptr || proof.read != nullptr)) {
      contexts.observe(*output_input, *packet, output_index);
    }
    if (packet->stream_index != output_index) {
      av_packet_unref(packet.get());
      continue;
    }
    if (packets++ == 0) first_packet_keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    // A negative pts is a violation in any format, but a missing one counts only for HEVC in
    // Matroska.
    if (packet->pts != AV_NOPTS_VALUE ? packet->pts < 0 : hevc_matroska) ++timing_violations;
    if (packet->dts != AV_NOPTS_VALUE) {
      if (has_previous_dts) {
        // Equal timestamps pass, and MPEG-2 may step back. A start of -2, -1, 0, 1 is accepted,
        // since negative values are wrong only after a non-negative one. A step from 0 to -1
        // breaks both rules and adds two violations, or one in the inferred count.
        const bool decrease = packet->dts < previous_dts && o.codec_id != AV_CODEC_ID_MPEG2VIDEO;
        const bool negative_again = packet->dts < 0 && seen_nonnegative_dts;
        if (hevc_matroska) inferred_violations += (decrease || negative_again) ? 1 : 0;
        else timing_violations += (decrease ? 1 : 0) + (negative_again ? 1 : 0);
      }
      has_previous_dts = true;
      seen_nonnegative_dts = seen_nonnegative_dts || packet->dts >= 0;
      previous_dts = packet->dts;
    }
    // Past the limit packets are no longer decoded, but they are still counted and their
    // timestamps checked.
    if (!windows && pictures.decoded < limit) {
      // Each send is followed by receive, which empties the decoder, so a refusal here points to a
      // bad packet and not to a full queue.
      if (avcodec_send_packet(decoder.get(), packet.get()) < 0) ++timing_violations;
      pictures.receive();
    }
    av_packet_unref(packet.get());
  }
  // Any other code means that reading broke off before the end of the file.
  if (read != AVERROR_EOF) ++timing_violations;
  bool enough_frames = false;
  if (windows) {
    // The count from the packets, one picture each; the pictures of the
    // windows must all come out of the decoder. The copied pictures between
    // are the source's packets, proven by their bytes. A file whose packets
    // do not name one picture each is decoded whole.
    const index::DisplayTimeline shown = timeline.finish(*output_input, read);
    if (!shown.error.empty() || shown.stream != output_index || !shown.one_picture_per_packet) {
      // Passing null for the pieces turns window mode off in the second call, so it cannot recurse
      // again. It starts afresh with its own handles and counters and without the context proof.
      return validate_mkv_boundary_outcome(source, output, expected_frames, probes, reencoded, nullptr, source_seen);
    }
    index::PictureWindowDecode decoded;
    std::vector<index::PictureWindow> decoded_windows;
    // With the wrong number of pictures the audit fails anyway, so nothing is decoded and
    // proof.read is not filled.
    if (shown.pts.size() == expected_frames) {
      decoded_windows =
          index::seam_windows(*pieces, shown.key_pictures, expected_frames, index::kSeamPictures, index::kWindowGap);
      // Copied runs that decode as their source runs need no decode.
      index::PlacedDecodeContexts output{contexts.finish(), shown.pts};
      // Inside this block `output` means the placed contexts and hides the path parameter of the
      // same name.
      if (proof.source != nullptr) {
        // Maps each output picture to its source frame, taking the range as consecutive: with
        // first_frame 300, pictures 0, 1, 2 are frames 300, 301, 302.
        std::vector<std::uint64_t> planned(expected_frames);
        std::iota(planned.begin(), planned.end(), proof.first_frame);
        decoded_windows = index::without_pieces(
            decoded_windows, index::context_proven_pieces(*pieces, planned, *proof.source, &output.contexts, output.pts));
      }
      // Must come after the proof above, which still reads the contexts that are moved away here.
      if (proof.read != nullptr) *proof.read = std::move(output);
      // Opens its own decoding on the same input; of the decoder above only the thread count is
      // used. Sharing take keeps the checks the same in both modes.
      decoded = index::decode_picture_windows(
          *output_input, shown.stream, shown.pts, decoded_windows,
          [&](std::uint64_t at, const AVFrame& frame) { pictures.take(at, frame); }, decoder->thread_count);
      // Counted as a violation so that a decode error also shows in the report's numbers.
      if (!decoded.error.empty()) ++timing_violations;
    }
    // No decoded picture at all is acceptable only when no window was left, as when the proof
    // covers the pieces entirely.
    enough_frames = shown.pts.size() == expected_frames && decoded.error.empty() && decoded.missing == 0 &&
                    decoded.unplaced == 0 && (pictures.decoded > 0 || decoded_windows.empty());
  } else {
    // A null packet drains the pictures the decoder holds back for reordering. Without it a good
    // output would come up a few pictures short.
    if (pictures.decoded < limit && avcodec_send_packet(decoder.get(), nullptr) >= 0) pictures.receive();
    // Complete scope needs equality, so a 101st picture fails an output expected to hold 100. A
    // sample only has to reach its limit.
    enough_frames = complete ? pictures.decoded == expected_frames : pictures.decoded >= limit;
  }

  const bool field_order_match = pictures.field_order_mismatches == 0;
  // Asked for only now, after both decode paths have handed over their last picture.
  const std::vector<std::uint64_t> mismatched = reencoded_check.mismatched();
  const bool pictures_match = mismatched.empty();
  const bool passed = enough_frames && packets > 0 && first_packet_keyframe && codec_match && color_match &&
                      field_order_match && pictures_match && timing_violations == 0;
  const auto number = [](auto value) { return std::to_string(value); };
  const auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };
  // Source and output values are written in pairs so that a failed match shows what differs. In
  // "seam-windows" scope decoded_frames may be below expected_frames in a passing report; there
  // the count was taken from the packets.
  return core::finished_step(passed, "{\"schema\":\"boundary-validation-report-v1\",\"status\":\"" +
         std::string(passed ? "PASSED" : "FAILED VALIDATION") + "\",\"expected_frames\":" + number(expected_frames) +
         ",\"packets\":" + number(packets) + ",\"decoded_frames\":" + number(pictures.decoded) +
         ",\"decode_scope\":\"" + (windows ? "seam-windows" : complete ? "complete" : "boundary-sample") +
         "\",\"first_packet_keyframe\":" + boolean(first_packet_keyframe) +
         ",\"codec_match\":" + boolean(codec_match) + ",\"source_profile\":" + number(s.profile) +
         ",\"output_profile\":" + number(o.profile) + ",\"color_match\":" + boolean(color_match) +
         ",\"source_format\":" + number(s.format) + ",\"output_format\":" + number(o.format) +
         ",\"source_color_range\":" + number(s.color_range) + ",\"output_color_range\":" + number(o.color_range) +
         ",\"source_color_primaries\":" + number(s.color_primaries) +
         ",\"output_color_primaries\":" + number(o.color_primaries) + ",\"source_color_trc\":" + number(s.color_trc) +
         ",\"output_color_trc\":" + number(o.color_trc) + ",\"source_colorspace\":" + number(s.color_space) +
         ",\"output_colorspace\":" + number(o.color_space) + ",\"source_chroma_location\":" +
         number(s.chroma_location) + ",\"output_chroma_location\":" + number(o.chroma_location) +
         ",\"source_sar\":\"" + sar_text(s.sample_aspect_ratio) + "\",\"output_sar\":\"" +
         sar_text(o.sample_aspect_ratio) + "\",\"field_order_match\":" + boolean(field_order_match) +
         ",\"source_field_order\":\"" + field_order_name(pictures.source_fields.order) +
         "\",\"output_field_order\":\"" + field_order_name(pictures.first_order) +
         "\",\"timing_violations\":" + number(timing_violations) +
         ",\"inferred_hevc_dts_violations\":" + number(inferred_violations) +
         ",\"compared_pictures\":" + number(reencoded_check.compared()) +
         ",\"pictures_match\":" + boolean(pictures_match) +
         ",\"picture_mismatches\":" + number(mismatched.size()) +
         ",\"first_mismatched_picture\":" +
         (pictures_match ? std::string("null") : number(mismatched.front())) + "}");
}

std::string validate_mkv_boundary(const std::string& source, const std::string& output,
                                  std::uint64_t expected_frames) {
  // With the defaults no pieces are given, so this form does not use windows and probes the
  // source's field coding itself.
  return core::to_json(validate_mkv_boundary_outcome(source, output, expected_frames));
}

}  // namespace veltrane::media::boundary
