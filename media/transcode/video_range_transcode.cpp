#include "media/transcode/video_range_transcode.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "core/paths.h"
#include "media/copy/export_navigation.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/index/frame_count_check.h"
#include "media/index/frame_pts_index.h"
#include "media/index/navigation_export.h"
#include "media/index/source_session.h"
#include "media/transcode/encoder_choice.h"
#include "media/transcode/output_format.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/transcode/transcode_filter_graph.h"
#include "media/transcode/transcode_pass.h"
#include "media/transcode/video_encoder_open.h"
#include "media/transcode/video_rate_source.h"
#include "platform/files.h"

namespace veltrane::media::transcode {

namespace {

// Ranges starting past this frame are reached through the frame map, from
// this many frames before their start.
constexpr std::uint64_t seek_pre_roll_frames = 512;

AVRational usable_rate(AVRational rate) { return rate.num > 0 && rate.den > 0 ? rate : AVRational{25, 1}; }

// The run state of one pass: everything it opens, owned until
// release_transcode_resources.
struct TranscodePass {
  // Request.
  const std::string* input_path = nullptr;
  std::filesystem::path output_path;
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;
  const VideoTransformOptions* options = nullptr;
  TranscodePassFlags flags;
  ffmpeg::MuxedOutput* output = nullptr;

  // FFmpeg objects: the input, one packet and four frames (decoded picture,
  // system-memory copy, filtered picture, hardware upload).
  ffmpeg::FormatInputHandle input;
  ffmpeg::PacketHandle packet;
  ffmpeg::FrameHandle decoded;
  ffmpeg::FrameHandle system_copy;
  ffmpeg::FrameHandle filtered;
  ffmpeg::FrameHandle upload;
  std::unique_ptr<ffmpeg::HardwareVideoDecoder> decoder;
  VideoEncoderState encoder;
  FilterGraph graph;

  int stream_index = -1;
  AVStream* stream = nullptr;
  AVStream* output_stream = nullptr;
  AVRational stream_rate{25, 1};
  VideoRateSourceReading rate_source;
  bool hardware_attempted = false;

  // The frame map of a seeking pass.
  std::optional<index::IndexedFramePtsRange> map;
  bool map_from_cache = false;

  // Counters and numbering.
  std::uint64_t decoded_frames = 0;
  std::uint64_t selected_frames = 0;
  std::uint64_t encoded_frames = 0;
  std::uint64_t encoded_packets = 0;
  std::uint64_t next_frame = 0;
  std::int64_t first_selected_pts = 0;
  std::int64_t end_pts = 0;  // just past the last picture pushed, in the stream's time base
  // How many filtered pictures each range picture became, by its tag (its
  // place in the range plus 1) that the graph carries along.
  std::vector<std::uint32_t> shown;
  bool numbering_mismatch = false;
  bool delivered = false;
  bool released = false;

  std::uint64_t range_length() const { return end_frame - first_frame; }

  void report_progress(const char* text, std::uint64_t current) const {
    if (options->progress) options->progress(text, current, range_length());
  }
};

// Frees everything the pass opened, once; an undelivered pass's work file goes
// with its muxer, so the output path itself is never touched.
void release_transcode_resources(TranscodePass& pass) {
  if (pass.released) return;
  pass.released = true;
  pass.packet.reset();
  pass.decoded.reset();
  pass.system_copy.reset();
  pass.filtered.reset();
  pass.upload.reset();
  pass.decoder.reset();
  pass.encoder.encoder.reset();
  if (!pass.delivered) pass.output->discard();
  pass.input.reset();
}

// Sends every packet the encoder has to the muxer, in the stream's time base
// in force after the header.
bool write_encoder_packets(TranscodePass& pass) {
  AVCodecContext* encoder = pass.encoder.encoder.get();
  for (;;) {
    const int status = avcodec_receive_packet(encoder, pass.packet.get());
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) return false;
    pass.packet->stream_index = pass.output_stream->index;
    av_packet_rescale_ts(pass.packet.get(), encoder->time_base, pass.output_stream->time_base);
    if (av_interleaved_write_frame(pass.output->context(), pass.packet.get()) < 0) return false;
    ++pass.encoded_packets;
  }
}

// Sends a filtered picture as a frame of the Vulkan encoder's pool.
int upload_to_hardware(TranscodePass& pass, AVFrame* picture) {
  AVFrame* upload = pass.upload.get();
  av_frame_unref(upload);
  int status = av_hwframe_get_buffer(pass.encoder.hardware_frames.frames.get(), upload, 0);
  if (status >= 0) status = av_hwframe_transfer_data(upload, picture, 0);
  if (status >= 0) status = av_frame_copy_props(upload, picture);
  return status;
}

bool drain_filter_to_encoder(TranscodePass& pass) {
  AVCodecContext* encoder = pass.encoder.encoder.get();
  AVFrame* picture = pass.filtered.get();
  const AVRational sink_time_base = av_buffersink_get_time_base(pass.graph.sink);
  for (;;) {
    int status = av_buffersink_get_frame(pass.graph.sink, picture);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) return false;
    if (const auto tag = reinterpret_cast<std::uintptr_t>(picture->opaque); tag > 0 && tag <= pass.shown.size())
      ++pass.shown[tag - 1];
    // The graph is configured for the first picture; a source that changes
    // size or format later passes such pictures through unchanged, and the
    // encoder, opened for one size, must never read them.
    if (picture->width != encoder->width || picture->height != encoder->height ||
        picture->format != pass.encoder.pixel_format) {
      av_frame_unref(picture);
      return false;
    }
    if (picture->pts != AV_NOPTS_VALUE) picture->pts = av_rescale_q(picture->pts, sink_time_base, encoder->time_base);
    // Decoded pictures keep the source's picture type, which the encoders
    // take as an order: only the first is asked to be a key picture.
    picture->pict_type = pass.encoded_frames == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    AVFrame* sent = picture;
    if (pass.encoder.hardware_frames.frames) {
      if (upload_to_hardware(pass, picture) < 0) {
        av_frame_unref(picture);
        av_frame_unref(pass.upload.get());
        return false;
      }
      sent = pass.upload.get();
    }
    status = avcodec_send_frame(encoder, sent);
    av_frame_unref(picture);
    av_frame_unref(pass.upload.get());
    if (status < 0) return false;
    ++pass.encoded_frames;
    if (!write_encoder_packets(pass)) return false;
  }
}

std::optional<std::int64_t> picture_timestamp(const AVFrame& frame) {
  if (frame.best_effort_timestamp != AV_NOPTS_VALUE) return frame.best_effort_timestamp;
  if (frame.pts != AV_NOPTS_VALUE) return frame.pts;
  return std::nullopt;
}

// One decoded picture: numbered, and fed to the graph when it lies in the
// range. False stops the decode loop.
bool process_decoded_frame(TranscodePass& pass) {
  ++pass.decoded_frames;
  AVFrame* frame = pass.decoded.get();
  const std::optional<std::int64_t> timestamp = picture_timestamp(*frame);

  std::uint64_t number = pass.next_frame;
  if (pass.map) {
    const std::vector<std::int64_t>& pts = pass.map->pts;
    if (!timestamp) {
      pass.numbering_mismatch = true;
      return false;
    }
    if (*timestamp < pts.front()) {  // pre-roll before the map's first frame
      av_frame_unref(frame);
      return true;
    }
    const auto at = std::lower_bound(pts.begin(), pts.end(), *timestamp);
    if (at == pts.end() || *at != *timestamp) {
      pass.numbering_mismatch = true;
      return false;
    }
    number = pass.map->first_frame + static_cast<std::uint64_t>(at - pts.begin());
  }
  if (number < pass.first_frame || number >= pass.end_frame) {
    pass.next_frame = number + 1;
    av_frame_unref(frame);
    return true;
  }
  if (number != pass.first_frame + pass.selected_frames || frame->decode_error_flags != 0 ||
      (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    pass.numbering_mismatch = true;
    return false;
  }
  if (pass.selected_frames == 0) pass.first_selected_pts = timestamp.value_or(0);

  const AVFrame* in_memory = pass.decoder->cpu_frame(frame, pass.system_copy.get());
  if (in_memory == nullptr) return false;
  AVFrame* picture = in_memory == frame ? frame : pass.system_copy.get();

  const AVRational time_base = pass.stream->time_base;
  if (!pass.graph.graph) {
    std::string error;
    if (!configure_filters(pass.graph, *pass.decoder->context, *pass.encoder.encoder, pass.encoder.pixel_format,
                           time_base, pass.stream_rate, *pass.options, error, picture->format,
                           pass.range_length()))
      return false;
  }
  // The range starts at 0. A picture without a timestamp is placed by its
  // frame number at the stream's rate, in ticks of the stream's time base.
  const std::int64_t frame_period = std::max<std::int64_t>(av_rescale_q(1, av_inv_q(pass.stream_rate), time_base), 1);
  picture->pts = timestamp ? *timestamp - pass.first_selected_pts
                           : av_rescale_q(static_cast<std::int64_t>(number - pass.first_frame),
                                          av_inv_q(pass.stream_rate), time_base);
  if (pass.shown.size() != pass.range_length()) pass.shown.assign(pass.range_length(), 0);
  picture->opaque = reinterpret_cast<void*>(static_cast<std::uintptr_t>(number - pass.first_frame + 1));
  const std::int64_t duration = picture->pkt_duration > 0 ? picture->pkt_duration : frame_period;
  pass.end_pts = std::max(pass.end_pts, picture->pts + duration);
  const int status = av_buffersrc_add_frame_flags(pass.graph.source, picture, AV_BUFFERSRC_FLAG_KEEP_REF);
  av_frame_unref(frame);
  av_frame_unref(pass.system_copy.get());
  if (status < 0 || !drain_filter_to_encoder(pass)) return false;

  ++pass.selected_frames;
  if (pass.selected_frames == 1 || pass.selected_frames % 30 == 0 || pass.selected_frames == pass.range_length())
    pass.report_progress("Encoding retained scene", pass.selected_frames);
  pass.next_frame = number + 1;
  return true;
}

// Reads and decodes until the range is complete or the input ends; false when
// the loop failed.
bool run_decode_loop(TranscodePass& pass) {
  pass.report_progress(pass.map ? "Seeking to retained scene" : "Decoding to retained scene", 0);
  AVCodecContext* decoder = pass.decoder->context;
  AVPacket* packet = pass.packet.get();
  while (pass.next_frame < pass.end_frame) {
    if (ffmpeg::read_packet(pass.input.get(), packet) < 0) break;
    if (packet->stream_index != pass.stream_index) {
      av_packet_unref(packet);
      continue;
    }
    const int sent = avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    if (sent < 0) return false;
    while (pass.next_frame < pass.end_frame) {
      const int status = avcodec_receive_frame(decoder, pass.decoded.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
      if (status < 0 || !process_decoded_frame(pass)) return false;
    }
  }
  if (pass.next_frame < pass.end_frame && avcodec_send_packet(decoder, nullptr) >= 0) {
    while (pass.next_frame < pass.end_frame) {
      if (avcodec_receive_frame(decoder, pass.decoded.get()) < 0) break;
      if (!process_decoded_frame(pass)) return false;
    }
  }
  return true;
}

// End of stream through graph and encoder, then the trailer: true when the
// pass delivered.
bool finish_pass(TranscodePass& pass) {
  // The end timestamp lets a frame-rate filter place the last picture, which
  // it would otherwise drop for want of a duration.
  if (av_buffersrc_close(pass.graph.source, pass.end_pts, AV_BUFFERSRC_FLAG_PUSH) < 0) return false;
  if (!drain_filter_to_encoder(pass)) return false;
  if (avcodec_send_frame(pass.encoder.encoder.get(), nullptr) < 0) return false;
  if (!write_encoder_packets(pass)) return false;
  if (av_write_trailer(pass.output->context()) < 0) return false;
  if (pass.output->close_file() < 0) return false;
  return pass.encoded_frames > 0 && pass.encoded_packets > 0;
}

VideoTransformReport report_values(const TranscodePass& pass) {
  VideoTransformReport report;
  const AVCodecContext* encoder = pass.encoder.encoder.get();
  report.passed = pass.delivered;
  report.encoder = pass.encoder.encoder_name;
  report.backend = hardware_backend_name(pass.encoder.backend_used);
  report.input_frames = pass.range_length();
  report.encoded_frames = pass.encoded_frames;
  report.encoded_packets = pass.encoded_packets;
  report.decoded_frames = pass.decoded_frames;
  report.selected_frames = pass.selected_frames;
  report.frame_map_used = pass.map.has_value();
  report.navigation_cache = pass.map.has_value() && pass.map_from_cache;
  report.seek_retry = !pass.flags.allow_seek;
  report.decode_backend =
      pass.decoder && pass.decoder->hardware_frame_copied ? pass.decoder->backend : std::string("software");
  report.decode_software_retry = !pass.flags.allow_hardware_decode;
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(pass.encoder.pixel_format);
  report.bit_depth = format != nullptr ? format->comp[0].depth : 0;
  report.width = encoder->width;
  report.height = encoder->height;
  report.target_bitrate_kbps = encoder->bit_rate / 1000;
  report.explicit_bitrate = pass.options->bitrate_kbps > 0;
  report.bitrate_basis = pass.rate_source.basis;
  // A rate change drops pictures or shows them again; "Bob" makes two of each.
  const std::string& rate = pass.options->frame_rate;
  report.rate_changed = !rate.empty() && rate != "No Change";
  if (report.rate_changed) {
    const std::uint32_t each = pass.options->deinterlace == "Bob" ? 2 : 1;
    for (std::size_t i = 0; i < pass.shown.size(); ++i) {
      if (pass.shown[i] == 0) report.rate_dropped.push_back(pass.first_frame + i);
      if (pass.shown[i] > each) report.rate_repeated.push_back(pass.first_frame + i);
    }
  }
  return report;
}

// A set-up failure: resources first, then the reason's report.
VideoTransformResult setup_failure(TranscodePass& pass, const std::string& reason) {
  release_transcode_resources(pass);
  return {std::nullopt, reason, false, {}};
}

// The values are read before the resources go.
VideoTransformResult full_report(TranscodePass& pass) {
  VideoTransformReport report = report_values(pass);
  if (pass.delivered && (!report.rate_dropped.empty() || !report.rate_repeated.empty())) {
    const auto list = [](const std::vector<std::uint64_t>& numbers) {
      std::string text;
      for (const std::uint64_t number : numbers) text += (text.empty() ? "" : ", ") + std::to_string(number);
      return text.empty() ? std::string("none") : text;
    };
    const std::string sentence = "Frame-rate change: source pictures dropped " + list(report.rate_dropped) +
                                 "; repeated " + list(report.rate_repeated);
    pass.report_progress(sentence.c_str(), pass.range_length());
  }
  release_transcode_resources(pass);
  return {std::move(report), {}, false, {}};
}

// Opens the encoder of the backend asked for, or the first of the automatic
// order that opens; 0 or the last attempt's error.
int open_encoder(TranscodePass& pass) {
  const VideoHardwareEncoder asked = pass.options->hardware_encoder;
  if (asked != VideoHardwareEncoder::automatic) return open_video_encoder(pass.encoder, asked);
  int status = AVERROR_ENCODER_NOT_FOUND;
  for (const VideoHardwareEncoder backend :
       {VideoHardwareEncoder::vulkan, VideoHardwareEncoder::nvenc, VideoHardwareEncoder::qsv,
        VideoHardwareEncoder::amf, VideoHardwareEncoder::software}) {
    status = open_video_encoder(pass.encoder, backend);
    if (status == 0) return 0;
  }
  return status;
}

// The frame map from 512 frames before the range: the navigation cache first
// (never built here), then the export index (built when missing).
void look_up_frame_map(TranscodePass& pass) {
  const std::uint64_t map_first = pass.first_frame - seek_pre_roll_frames;
  const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(pass.input.get(), pass.stream_index);
  const AVRational time_base = pass.stream->time_base;
  pass.map = index::cached_navigation_frame_pts_range(*pass.input_path, map_first, pass.end_frame, ordinal,
                                                      time_base.num, time_base.den);
  pass.map_from_cache = pass.map.has_value();
  if (!pass.map) pass.map = index::indexed_frame_pts_range(*pass.input_path, map_first, pass.end_frame, ordinal);
  if (pass.map && pass.map->pts.empty()) pass.map.reset();
}

// Empty when the pass ran to its report; else the flags of the pass that
// must follow.
struct PassRun {
  VideoTransformResult result;
  std::optional<TranscodePassFlags> next;
};

PassRun run_transcode_pass(TranscodePass& pass) {
  const VideoTransformOptions& options = *pass.options;
  pass.packet.reset(av_packet_alloc());
  pass.decoded.reset(av_frame_alloc());
  pass.filtered.reset(av_frame_alloc());
  pass.upload.reset(av_frame_alloc());
  if (!pass.packet || !pass.decoded || !pass.filtered || !pass.upload ||
      ffmpeg::open_local_input(pass.input, *pass.input_path) < 0 ||
      avformat_find_stream_info(pass.input.get(), nullptr) < 0)
    return {setup_failure(pass, "input setup failed"), {}};
  pass.stream_index = ffmpeg::best_video_stream(pass.input.get());
  if (pass.stream_index < 0) return {setup_failure(pass, "input setup failed"), {}};
  pass.stream = pass.input->streams[pass.stream_index];
  const AVCodecParameters* parameters = pass.stream->codecpar;

  pass.system_copy.reset(av_frame_alloc());
  pass.hardware_attempted =
      pass.flags.allow_hardware_decode && options.hardware_encoder != VideoHardwareEncoder::software;
  pass.decoder = std::make_unique<ffmpeg::HardwareVideoDecoder>();
  if (!pass.system_copy ||
      !pass.decoder->open(parameters, parameters->codec_id, ffmpeg::preferred_video_decoder(parameters->codec_id),
                          pass.hardware_attempted))
    return {setup_failure(pass, "decoder open failed"), {}};
  pass.decoder->context->pkt_timebase = pass.stream->time_base;

  pass.stream_rate = usable_rate(pass.stream->avg_frame_rate);
  pass.rate_source = read_video_rate_source(*pass.stream);
  pass.rate_source.source.width = pass.decoder->context->width;
  pass.rate_source.source.height = pass.decoder->context->height;

  if (pass.output->create(pass.output_path, "matroska") < 0) return {setup_failure(pass, "output context failed"), {}};
  pass.encoder.target_codec =
      options.codec != VideoOutputCodec::source ? video_output_codec_id(options.codec) : parameters->codec_id;
  pass.encoder.options = &options;
  pass.encoder.decoder = pass.decoder->context;
  pass.encoder.output_frame_rate = output_frame_rate(pass.stream->avg_frame_rate, options);
  pass.encoder.rate_source = pass.rate_source.source;
  pass.encoder.output = pass.output->context();
  if (const int status = open_encoder(pass); status < 0) {
    const AVCodecID codec = pass.encoder.target_codec;
    VideoTransformResult failed = setup_failure(pass, "encoder open failed: " + ffmpeg::error_text(status));
    failed.detail = unavailable_hardware_encoder(codec, options.hardware_encoder, status);
    return {std::move(failed), {}};
  }

  AVCodecContext* encoder = pass.encoder.encoder.get();
  pass.output_stream = avformat_new_stream(pass.output->context(), nullptr);
  if (pass.output_stream == nullptr || avcodec_parameters_from_context(pass.output_stream->codecpar, encoder) < 0)
    return {setup_failure(pass, "output stream setup failed"), {}};
  pass.output_stream->time_base = encoder->time_base;
  // The encoder keeps the pictures as they are stored: a source shown rotated
  // stays so.
  if (ffmpeg::carry_display_matrix(pass.output_stream, pass.stream) < 0)
    return {setup_failure(pass, "output stream setup failed"), {}};
  // Matroska's display size comes from the stream's ratio; codecs whose
  // pictures carry none (VP9, AV1, FFV1, ProRes) would lose it otherwise.
  pass.output_stream->sample_aspect_ratio = encoder->sample_aspect_ratio;
  // Only a missing path or a regular file may be replaced; a folder, FIFO or
  // device at the output is refused before anything is decoded.
  if (!platform::is_replaceable_destination(pass.output_path))
    return {setup_failure(pass, "output open failed: " + ffmpeg::error_text(AVERROR(EINVAL))), {}};
  if (const int status = pass.output->open_file(); status < 0)
    return {setup_failure(pass, "output open failed: " + ffmpeg::error_text(status)), {}};
  if (const int status = avformat_write_header(pass.output->context(), nullptr); status < 0)
    return {setup_failure(pass, "output header failed: " + ffmpeg::error_text(status)), {}};
  pass.report_progress("Preparing exact frame map", 0);

  TranscodePassFacts facts;
  facts.hardware_decoding = pass.hardware_attempted && pass.decoder->hardware_active;
  if (pass.flags.allow_seek && pass.first_frame > seek_pre_roll_frames) {
    look_up_frame_map(pass);
    if (pass.map) {
      facts.frame_map = true;
      if (av_seek_frame(pass.input.get(), pass.stream_index, pass.map->pts.front(), AVSEEK_FLAG_BACKWARD) < 0) {
        facts.seek_failed = true;
      } else {
        avformat_flush(pass.input.get());
        avcodec_flush_buffers(pass.decoder->context);
      }
    }
  }
  if (!facts.seek_failed) {
    facts.loop_failed = !run_decode_loop(pass);
    facts.numbering_mismatch = pass.numbering_mismatch;
    facts.range_complete = pass.selected_frames == pass.range_length();
  }

  const TranscodePassDecision decision = decide_transcode_pass(pass.flags, facts);
  if (decision.end == TranscodePassEnd::next_pass) {
    release_transcode_resources(pass);
    return {{}, decision.next};
  }
  if (decision.end == TranscodePassEnd::finish) pass.delivered = finish_pass(pass);
  return {full_report(pass), {}};
}

VideoTransformResult transcode_mkv_video_range_impl(const std::string& input, const std::string& output,
                                          ffmpeg::MuxedOutput& muxed, std::uint64_t first_frame,
                                          std::uint64_t end_frame, const VideoTransformOptions& options,
                                          bool allow_seek, bool allow_hardware_decode) {
  TranscodePass pass;
  pass.input_path = &input;
  pass.output_path = output;
  pass.first_frame = first_frame;
  pass.end_frame = end_frame;
  pass.options = &options;
  pass.flags = {allow_seek, allow_hardware_decode};
  pass.output = &muxed;
  PassRun run = run_transcode_pass(pass);
  if (!run.next) return std::move(run.result);
  return transcode_mkv_video_range_impl(input, output, muxed, first_frame, end_frame, options, run.next->allow_seek,
                                        run.next->allow_hardware_decode);
}

// The checks before any pass, then the passes; `muxed` holds the delivered
// pass's work file.
// `delivered`: the work file becomes the user's own Matroska file, which
// players show upright whatever its tag says, so a picture shown rotated is
// refused before any work.
VideoTransformResult transcode_to_work(const std::string& input, const std::string& output, ffmpeg::MuxedOutput& muxed,
                             std::uint64_t first_frame, std::uint64_t end_frame,
                             const VideoTransformOptions& options, bool delivered, const copy::SourceGuard* held) {
  muxed.discard();
  if (end_frame <= first_frame) return {std::nullopt, "empty frame range", false, {}};
  // Writing over the source while it is read would destroy it.
  if (core::same_file_path(input, output)) return {std::nullopt, "input and output paths are identical", false, {}};
  // Held from before the first read (the caller's, where it holds one): a
  // source cut short or replaced while it is read would otherwise pass as a short range.
  std::optional<copy::SourceGuard> own;
  if (held == nullptr) own.emplace(input);
  const copy::SourceGuard& source = held != nullptr ? *held : *own;
  if (delivered) {
    if (std::string refusal = ffmpeg::unrecorded_rotation_in_matroska(
            input, ffmpeg::DeliveredVideo::best_stream,
            "--export-edits --mode full into an .mp4 or .mov output keeps the rotation");
        !refusal.empty()) {
      return {std::nullopt, std::move(refusal), false, {}};
    }
  }
  if (auto problem = copy::validate_export_navigation(input, copy::NavigationExportSelection::best_video, {}))
    return {std::nullopt, std::move(*problem), true, {}};
  // A range past the source's last frame would otherwise encode what is there
  // and fail only at the count: refused before any picture is encoded.
  if (const auto frames = index::session_frame_count(source.session()); frames && end_frame > *frames) {
    if (!source.unchanged()) return {std::nullopt, source.change_reason(), false, {}};
    return {std::nullopt, index::range_past_end_sentence(first_frame, end_frame, *frames), false, {}};
  }
  VideoTransformResult report =
      transcode_mkv_video_range_impl(input, output, muxed, first_frame, end_frame, options, true, true);
  // No picture decoded at all: say whether the source holds none (a file cut
  // off after its headers), naming it.
  if (report.values && !report.values->passed && report.values->decoded_frames == 0 && source.unchanged()) {
    if (auto none = index::pictureless_source_refusal(index::open_source_session(input))) {
      report.values->source_detail = std::move(*none);
    }
  }
  if (source.unchanged()) return report;
  muxed.discard();
  return {std::nullopt, source.change_reason(), false, {}};
}

}  // namespace

VideoTransformResult transcode_mkv_video_range_to_work(const std::string& input, const std::string& output,
                                                       ffmpeg::MuxedOutput& muxed, std::uint64_t first_frame,
                                                       std::uint64_t end_frame, const VideoTransformOptions& options,
                                                       const copy::SourceGuard* held) {
  return transcode_to_work(input, output, muxed, first_frame, end_frame, options, true, held);
}

VideoTransformResult transcode_mkv_video_range(const std::string& input, const std::string& output,
                                               std::uint64_t first_frame, std::uint64_t end_frame,
                                               const VideoTransformOptions& options) {
  ffmpeg::MuxedOutput muxed;
  VideoTransformResult report =
      transcode_to_work(input, output, muxed, first_frame, end_frame, options, false, nullptr);
  // Delivered but not moved into place: nothing was published.
  if (report.passed() && muxed.publish(ffmpeg::MuxedOutput::Publish::replace) < 0) report.values->passed = false;
  return report;
}

}  // namespace veltrane::media::transcode
