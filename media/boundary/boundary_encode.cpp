#include "media/boundary/boundary_encode.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "core/paths.h"
#include "media/boundary/boundary_codec_sizing.h"
#include "media/boundary/boundary_encode_reports.h"
#include "media/boundary/boundary_fade.h"
#include "media/boundary/first_picture_probe.h"
#include "media/boundary/hdr10_probe.h"
#include "media/boundary/hdr10plus_frame_sei.h"
#include "media/boundary/hevc_metadata_nal.h"
#include "media/boundary/stream_helpers.h"
#include "media/foundation/bitstream/h264_reorder.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/bitstream/random_access_packet.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/foundation/ffmpeg/stream_info_memo.h"
#include "media/index/frame_pts_index.h"
#include "media/index/source_session.h"
#include "media/index/navigation_export.h"
#include "platform/files.h"
#include "platform/process.h"

namespace veltrane::media::boundary {

namespace {

constexpr std::uint64_t kPreRollFrames = 512;

struct AttemptOptions {
  bool exact_index = false;
  bool seek_fallback_index = false;
  bool seek_fallback_timing = false;
  const BoundaryProgress* progress = nullptr;
  const VideoFadeRange* fade = nullptr;
  bool keep_source_reordering = false;
  bool short_gop = false;
  BoundarySourceProbes* probes = nullptr;
  // The source as the encode opened it, before its first read; nothing is
  // published once the file has changed since.
  const index::SourceSession* source = nullptr;
};

int av1_encoder_threads(int width, int height) {
  const unsigned hardware = platform::usable_cores();
  const bool uhd = (width >= 3840 && height >= 2160) || (width >= 2160 && height >= 3840);
  return static_cast<int>(std::min(hardware, uhd && hardware >= 16 ? 16u : 8u));
}

// A positive decimal integer, leading blanks and a sign allowed, nothing after it.
std::optional<std::int64_t> positive_tag_value(const AVDictionary* metadata, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
  if (entry == nullptr || entry->value == nullptr) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(entry->value, &end, 10);
  if (end == entry->value || *end != '\0' || errno == ERANGE || value <= 0) return std::nullopt;
  return value;
}

// Microseconds of a Matroska track's DURATION tag ("HH:MM:SS.nnnnnnnnn"); 0
// when absent or malformed.
std::int64_t tagged_duration_us(const AVDictionary* metadata) {
  const AVDictionaryEntry* entry = av_dict_get(metadata, "DURATION", nullptr, 0);
  if (entry == nullptr || entry->value == nullptr) return 0;
  unsigned hours = 0;
  unsigned minutes = 0;
  double seconds = 0.0;
  if (std::sscanf(entry->value, "%u:%u:%lf", &hours, &minutes, &seconds) != 3 || minutes > 59 || seconds < 0.0 ||
      seconds >= 60.0 || hours > 100000) {
    return 0;
  }
  return (static_cast<std::int64_t>(hours) * 3600 + minutes * 60) * 1000000 +
         static_cast<std::int64_t>(seconds * 1000000.0);
}

// How long the video stream itself lasts in microseconds: its own duration,
// else its Matroska DURATION tag, else its frame count at its rate; 0 when
// none tells.
std::int64_t video_span_us(const AVStream* stream) {
  if (stream->duration > 0 && stream->time_base.num > 0 && stream->time_base.den > 0)
    return av_rescale_q(stream->duration, stream->time_base, AV_TIME_BASE_Q);
  if (const std::int64_t tagged = tagged_duration_us(stream->metadata); tagged > 0) return tagged;
  const AVRational rate = stream->avg_frame_rate;
  if (stream->nb_frames > 0 && rate.num > 0 && rate.den > 0)
    return av_rescale_q(stream->nb_frames, av_inv_q(rate), AV_TIME_BASE_Q);
  return 0;
}

std::int64_t boundary_bit_rate(const AVFormatContext* input, const AVStream* stream) {
  if (stream->codecpar->bit_rate > 0) return stream->codecpar->bit_rate;
  if (auto tagged = positive_tag_value(stream->metadata, "BPS")) return *tagged;
  if (auto tagged = positive_tag_value(stream->metadata, "BPS-eng")) return *tagged;
  if (std::strcmp(input->iformat->name, "nut") == 0) return 8000000;
  if (input->bit_rate <= 0) return 8000000;
  // The file's rate spreads its bytes over its longest stream: text cues or
  // data that run on past the pictures (or start before them) would thin it
  // out many times over. Its bytes over the pictures' own time instead.
  const std::int64_t span = video_span_us(stream);
  if (span > 0 && input->duration > span) return av_rescale(input->bit_rate, input->duration, span);
  return input->bit_rate;
}

// The constant quality of the few re-encoded pictures of an edge, whatever
// the source's rate: they stand beside copied pictures, so they keep above
// 40 dB PSNR against their source pictures, even for grainy sources coded
// near losslessly (41 dB there); a rate matched to the source's left a
// low-rate source's edge at 36 dB, visibly softer than its neighbours.
constexpr const char* kEdgeConstantRateFactor = "12";

const char* hevc_profile(const AVPixFmtDescriptor* format) {
  const bool deep = format->comp[0].depth > 8;
  if (format->log2_chroma_w == 0 && format->log2_chroma_h == 0) return deep ? "main444-10" : "main444-8";
  if (format->log2_chroma_w == 1 && format->log2_chroma_h == 0) return "main422-10";
  return deep ? "main10" : "main";
}

const char* h264_profile(const AVPixFmtDescriptor* format, int source_profile) {
  if (format->log2_chroma_w == 0 && format->log2_chroma_h == 0) return "high444";
  if (format->log2_chroma_w == 1 && format->log2_chroma_h == 0) return "high422";
  if (format->comp[0].depth > 8) return "high10";
  if (source_profile == FF_PROFILE_H264_HIGH) return "high";
  if (source_profile == FF_PROFILE_H264_BASELINE || source_profile == FF_PROFILE_H264_CONSTRAINED_BASELINE)
    return "baseline";
  if (source_profile == FF_PROFILE_H264_MAIN) return "main";
  return nullptr;
}

// A private option the encoder wrapper lacks is skipped: FFmpeg builds differ.
void set_encoder_option(AVCodecContext* encoder, const char* name, const std::string& value) {
  av_opt_set(encoder->priv_data, name, value.c_str(), 0);
}

std::string x265_parameters(const AVCodecContext* decoder, const std::string& hdr10,
                            const BoundaryCodecSizing& sizing) {
  std::string text = "repeat-headers=1";
  if (decoder->color_primaries != AVCOL_PRI_UNSPECIFIED)
    text += ":colorprim=" + std::to_string(decoder->color_primaries);
  if (decoder->color_trc != AVCOL_TRC_UNSPECIFIED) text += ":transfer=" + std::to_string(decoder->color_trc);
  if (decoder->colorspace != AVCOL_SPC_UNSPECIFIED) text += ":colormatrix=" + std::to_string(decoder->colorspace);
  if (decoder->color_range == AVCOL_RANGE_JPEG) text += ":range=full";
  else if (decoder->color_range != AVCOL_RANGE_UNSPECIFIED) text += ":range=limited";
  if (!hdr10.empty()) text += ":" + hdr10;
  if (sizing.encoder_threads > 0) text += ":frame-threads=" + std::to_string(sizing.encoder_threads);
  text += ":rc-lookahead=" + std::to_string(sizing.lookahead);
  // B pictures at their P pictures' quality: at the default ratio they fall
  // a dB or two below the rest of the edge.
  text += ":pbratio=1.0";
  // Keeps libx265's banner off the tool's output; the bitstream is unchanged.
  return text + ":log-level=error";
}

class BoundaryAttempt {
 public:
  BoundaryAttempt(const std::string& source, const std::string& output, std::uint64_t first_frame,
                  std::uint64_t end_frame, const AttemptOptions& options)
      : source_(source), output_(output), options_(options) {
    state_.first_frame = first_frame;
    state_.end_frame = end_frame;
  }

  core::StepOutcome run();
  // The attempt's frame map came from the source's index, not from decoding.
  bool exact_index_mapping() const { return state_.exact_index_mapping; }

 private:
  core::StepOutcome setup_error(const char* message, const char* phase, int code) {
    return boundary_attempt_error(state_, message, phase, code);
  }
  std::optional<core::StepOutcome> open_and_configure();
  void configure_encoder_options(const AVStream* stream);
  std::optional<std::uint64_t> seek_random_access_start();
  int position_input(core::StepOutcome& failure);
  void read_loop();
  int receive_pictures();
  bool hand_over(AVFrame* picture, std::uint64_t frame, std::int64_t pts, std::int64_t duration);
  bool drain_encoder(bool flush);
  bool map_packet_timing(AVPacket* packet);
  bool insert_unit(AVPacket* packet, std::span<const std::uint8_t> unit, bool at_end, const char* phase);
  bool add_picture_metadata(AVPacket* packet);
  void keep_packet_rpu(const AVPacket* packet);
  std::vector<std::uint8_t> take_rpu(std::int64_t pts);
  std::uint64_t total() const { return state_.end_frame - state_.first_frame; }
  bool inside(std::uint64_t frame) const { return frame >= state_.first_frame && frame < state_.end_frame; }
  bool interlaced() const { return field_order_ == AV_FIELD_TT || field_order_ == AV_FIELD_BB; }
  bool field_coding_matters() const;
  bool verified_constant_frame_timing();
  AVFieldOrder source_field_order();
  std::string source_hdr10_parameters();

  std::string source_;
  std::string output_;
  AttemptOptions options_;
  BoundaryAttemptState state_;
  BoundaryOutputFacts facts_;

  ffmpeg::FormatInputHandle input_;
  ffmpeg::CodecContextHandle decoder_;
  ffmpeg::CodecContextHandle encoder_;
  ffmpeg::MuxedOutput muxed_;
  ffmpeg::PacketHandle packet_;
  ffmpeg::FrameHandle picture_;
  ffmpeg::FrameHandle held_;
  AVStream* stream_ = nullptr;
  int stream_index_ = -1;
  std::uint64_t ordinal_ = 0;
  AVStream* output_stream_ = nullptr;
  bool frame_count_timing_ = false;
  std::uint64_t pre_roll_ = 0;

  std::unordered_map<std::int64_t, std::uint64_t> pts_to_frame_;
  std::int64_t seek_pts_ = AV_NOPTS_VALUE;
  // The index's timestamps of frames [indexed_first_, ...) in display order.
  std::vector<std::int64_t> indexed_pts_;
  std::uint64_t indexed_first_ = 0;
  // The seek read the packet of the random-access picture the decode starts at.
  bool start_packet_read_ = false;
  BoundaryCodecSizing sizing_;
  bool done_ = false;
  std::uint64_t next_frame_ = 0;
  bool holding_ = false;
  std::uint64_t held_frame_ = 0;
  std::int64_t held_pts_ = AV_NOPTS_VALUE;
  std::int64_t previous_pts_ = AV_NOPTS_VALUE;
  std::int64_t last_pts_step_ = 0;
  std::int64_t base_pts_ = AV_NOPTS_VALUE;
  std::vector<std::int64_t> relative_pts_;
  std::vector<std::int64_t> durations_;
  std::uint32_t reorder_allowance_ = 0;
  bool source_hevc_ = false;
  // How the source's pictures are coded; the segment keeps it so that it
  // joins the copied pictures without combing.
  AVFieldOrder field_order_ = AV_FIELD_UNKNOWN;
  // One entry per handed-over picture, empty when it had no HDR10+ metadata.
  std::vector<std::vector<std::uint8_t>> hdr10plus_units_;
  // The Dolby Vision RPU of each packet read whose picture is still to come,
  // by packet pts; pictures dropped before the range take theirs out, so a
  // long decode from the start keeps only a handful.
  std::unordered_map<std::int64_t, std::vector<std::uint8_t>> rpu_by_pts_;
  // One entry per handed-over picture, empty when its packet had no RPU.
  std::vector<std::vector<std::uint8_t>> dovi_rpus_;
  BoundaryFadeGraph fade_;
  int read_result_ = 0;
  // The decode of the source's first pictures runs beside the set-up that
  // needs it only when the encoder opens.
  std::future<SourceFieldCoding> field_probe_;
};

core::StepOutcome BoundaryAttempt::run() {
  state_.seek_fallback = options_.seek_fallback_index || options_.seek_fallback_timing;
  if (state_.seek_fallback) {
    state_.seek_fallback_reason =
        options_.seek_fallback_timing ? "source-timing-discontinuity" : "index-mapping-incomplete";
    state_.seek_fallback_error = AVERROR_INVALIDDATA;
  }
  packet_.reset(av_packet_alloc());
  picture_.reset(av_frame_alloc());
  held_.reset(av_frame_alloc());
  if (state_.end_frame <= state_.first_frame)
    return setup_error("end frame must be greater than first frame", "range-validation", AVERROR(EINVAL));
  if (!packet_ || !picture_ || !held_)
    return setup_error("codec context setup failed", "frame-packet-allocation", AVERROR(ENOMEM));

  if (auto failure = open_and_configure()) return std::move(*failure);

  core::StepOutcome failure;
  if (const int status = position_input(failure); status < 0) return failure;
  read_loop();

  if (state_.encoded_frames == total()) {
    drain_encoder(true);
    if (!state_.failed()) {
      if (const int status = av_write_trailer(muxed_.context()); status < 0)
        state_.record_failure("output-trailer-write", status, state_.last_mapped_frame, state_.last_source_pts);
    }
    if (!state_.failed() && options_.source != nullptr && !index::source_unchanged(*options_.source))
      return boundary_attempt_error(state_, index::source_change_reason(*options_.source).c_str(), "source", AVERROR(EIO));
    if (!state_.failed()) {
      int status = muxed_.close_file();
      // Moving the finished work file over the output belongs to closing it.
      if (status >= 0) status = muxed_.publish(ffmpeg::MuxedOutput::Publish::replace);
      if (status < 0) state_.record_failure("output-close", status, state_.last_mapped_frame, state_.last_source_pts);
    }
  } else if (!state_.failed()) {
    state_.detail = "expected " + std::to_string(total()) + " frames but encoded " +
                    std::to_string(state_.encoded_frames);
    return setup_error("requested boundary range was not fully decoded", "range-incomplete", AVERROR_EOF);
  }
  if (state_.failed()) return boundary_attempt_error(state_, "boundary encode failed", state_.phase, state_.error);

  const char* pixel_format = av_get_pix_fmt_name(decoder_->pix_fmt);
  facts_.pixel_format = pixel_format != nullptr ? pixel_format : "unknown";
  facts_.hlg_preserved = decoder_->color_trc == AVCOL_TRC_ARIB_STD_B67;
  return core::finished_step(true, boundary_success_report(state_, facts_));
}

std::optional<core::StepOutcome> BoundaryAttempt::open_and_configure() {
  const std::optional<platform::OpenFileState> identity = platform::file_state(source_);
  if (const int status = ffmpeg::open_local_input(input_, source_); status < 0) {
    state_.detail = ffmpeg::local_input_failure(source_, status);
    return setup_error("input open failed", "input-open", status);
  }
  if (const int status = ffmpeg::find_stream_info_once(input_.get(), source_, identity); status < 0) {
    state_.detail = ffmpeg::local_input_failure(source_, status);
    return setup_error("input open failed", "stream-info", status);
  }
  stream_index_ = ffmpeg::primary_video_stream(input_.get());
  if (stream_index_ < 0)
    return setup_error("video stream not found", "video-stream-selection", AVERROR_STREAM_NOT_FOUND);
  stream_ = input_->streams[stream_index_];
  for (unsigned i = 0; i < input_->nb_streams; ++i) {
    const AVMediaType type = input_->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO) facts_.has_audio = true;
    if (type == AVMEDIA_TYPE_VIDEO && static_cast<int>(i) < stream_index_) ++ordinal_;
    // Only the selected stream is read past the demuxer.
    if (static_cast<int>(i) != stream_index_) input_->streams[i]->discard = AVDISCARD_ALL;
  }

  if (field_coding_matters() && (options_.probes == nullptr || !options_.probes->field_order))
    field_probe_ = std::async(std::launch::async, [source = source_] { return probe_source_field_coding(source); });

  AVRational rate{};
  std::int64_t start = 0;
  frame_count_timing_ = options_.seek_fallback_timing ||
                        (constant_frame_timing(stream_, rate, start) && verified_constant_frame_timing());

  // Seeks may land late and leading pictures may reach back: outside MP4/MOV
  // decoding starts well before the range.
  pre_roll_ = std::strstr(input_->iformat->name, "mov,mp4") != nullptr ? 0 : kPreRollFrames;
  // A range within the pre-roll maps from the first frame on: the seek still
  // starts the decode at the key picture before the range. Decoding from the
  // top of the file instead cost a cut 20 s in 500 pictures nobody needs.
  if (options_.exact_index && state_.first_frame > 0) {
    const std::uint64_t start_frame = state_.first_frame - std::min(pre_roll_, state_.first_frame);
    const bool with_next = !frame_count_timing_ && state_.end_frame != std::numeric_limits<std::uint64_t>::max();
    auto range = index::indexed_frame_pts_range(source_, start_frame,
                                                with_next ? state_.end_frame + 1 : state_.end_frame, ordinal_);
    if (!range && with_next) range = index::indexed_frame_pts_range(source_, start_frame, state_.end_frame, ordinal_);
    if (!range || range->pts.empty()) {
      state_.seek_fallback = true;
      state_.seek_fallback_reason = "index-unavailable-or-unsafe";
    } else {
      for (std::size_t i = 0; i < range->pts.size(); ++i) pts_to_frame_.try_emplace(range->pts[i], start_frame + i);
      seek_pts_ = range->pts.front();
      indexed_first_ = start_frame;
      indexed_pts_ = std::move(range->pts);
    }
  }

  const AVCodecID codec = stream_->codecpar->codec_id;
  source_hevc_ = codec == AV_CODEC_ID_HEVC;
  const AVCodec* decoder = ffmpeg::preferred_video_decoder(codec);
  if (decoder == nullptr)
    return setup_error("required decoder or matching boundary encoder not found", "decoder-selection",
                       AVERROR_DECODER_NOT_FOUND);
  const char* encoder_name = codec == AV_CODEC_ID_HEVC   ? "libx265"
                             : codec == AV_CODEC_ID_H264 ? "libx264"
                             : codec == AV_CODEC_ID_AV1  ? "libaom-av1"
                             : codec == AV_CODEC_ID_VP9  ? "libvpx-vp9"
                                                         : nullptr;
  const AVCodec* encoder = encoder_name ? avcodec_find_encoder_by_name(encoder_name) : avcodec_find_encoder(codec);
  if (encoder == nullptr)
    return setup_error("required decoder or matching boundary encoder not found", "boundary-encoder-selection",
                       AVERROR_ENCODER_NOT_FOUND);
  // Where the decode starts tells how many pictures the decoder works through.
  std::uint64_t decode_from = 0;
  if (!pts_to_frame_.empty()) {
    const std::optional<std::uint64_t> start = seek_random_access_start();
    start_packet_read_ = start.has_value();
    decode_from = start.value_or(indexed_first_);
  }
  sizing_ = size_boundary_codecs(codec, state_.end_frame - std::min(decode_from, state_.end_frame), total(),
                                 stream_->codecpar->height, stream_->codecpar->video_delay,
                                 platform::usable_cores());
  // An encoder's pictures depend on its thread count, so it takes its cores
  // (encoder_cores) whatever runs beside it: the same range encodes to the
  // same bytes alone or side by side. A decoder's pictures do not: it takes its share.
  sizing_.decoder_threads = decoder_threads_for(
      state_.end_frame - std::min(decode_from, state_.end_frame), platform::core_share());

  decoder_.reset(avcodec_alloc_context3(decoder));
  encoder_.reset(avcodec_alloc_context3(encoder));
  if (!decoder_ || !encoder_)
    return setup_error("codec context setup failed", "codec-context-allocation", AVERROR(ENOMEM));
  if (const int status = avcodec_parameters_to_context(decoder_.get(), stream_->codecpar); status < 0)
    return setup_error("codec context setup failed", "decoder-parameters", status);
  decoder_->thread_count = sizing_.decoder_threads;
  decoder_->pkt_timebase = stream_->time_base;
  if (const int status = avcodec_open2(decoder_.get(), decoder, nullptr); status < 0)
    return setup_error("decoder open failed", "decoder-open", status);

  if (field_coding_matters()) {
    field_order_ = source_field_order();
    // libx265 codes frames only; field pictures written as frames would
    // play at half height and double rate.
    if (codec == AV_CODEC_ID_HEVC && interlaced())
      return setup_error("interlaced HEVC (field pictures) cannot be re-encoded at a boundary", "interlaced-source",
                         AVERROR(ENOSYS));
  }

  if (const int status = muxed_.create(output_, "matroska"); status < 0)
    return setup_error("output context failed", "output-context", status);

  // A video stream none of whose pictures decoded (a file cut short before
  // its first whole picture) has no pixel format to encode in.
  if (stream_->codecpar->format < 0) {
    state_.detail = "input " + ffmpeg::shown_input_name(source_).string() +
                    ": no picture of the source's video stream decodes: the file ends or breaks off before it";
    return setup_error("boundary encoder open failed", "boundary-encoder-open", AVERROR_INVALIDDATA);
  }
  configure_encoder_options(stream_);
  if (const int status = avcodec_open2(encoder_.get(), encoder, nullptr); status < 0)
    return setup_error("boundary encoder open failed", "boundary-encoder-open", status);

  output_stream_ = avformat_new_stream(muxed_.context(), nullptr);
  if (output_stream_ == nullptr)
    return setup_error("output stream setup failed", "output-stream-create", AVERROR(ENOMEM));
  if (const int status = avcodec_parameters_from_context(output_stream_->codecpar, encoder_.get()); status < 0)
    return setup_error("output stream setup failed", "output-stream-parameters", status);

  if (codec == AV_CODEC_ID_H264 && options_.keep_source_reordering) {
    reorder_allowance_ = static_cast<std::uint32_t>(std::max({stream_->codecpar->video_delay, decoder_->has_b_frames, 0}));
    if (reorder_allowance_ != 0) {
      AVCodecParameters* parameters = output_stream_->codecpar;
      auto rewritten = bitstream::h264_reorder_data(
          {parameters->extradata, static_cast<std::size_t>(parameters->extradata_size)}, reorder_allowance_, true);
      if (!rewritten) return core::error_step("boundary SPS cannot safely preserve source reordering allowance");
      auto* bytes = static_cast<std::uint8_t*>(av_mallocz(rewritten->size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (bytes == nullptr) return core::error_step("boundary SPS allocation failed");
      std::memcpy(bytes, rewritten->data(), rewritten->size());
      av_free(parameters->extradata);
      parameters->extradata = bytes;
      parameters->extradata_size = static_cast<int>(rewritten->size());
      parameters->video_delay = static_cast<int>(reorder_allowance_);
    }
  }
  output_stream_->time_base = frame_count_timing_ ? encoder_->time_base : stream_->time_base;
  output_stream_->avg_frame_rate = encoder_->framerate;
  output_stream_->sample_aspect_ratio = encoder_->sample_aspect_ratio;
  // Players and the join need the Dolby Vision record the copied pictures
  // were made for.
  if (const int status = ffmpeg::copy_dolby_vision_record(output_stream_, stream_); status < 0)
    return setup_error("output stream setup failed", "output-stream-parameters", status);

  if (const int status = muxed_.open_file(); status < 0)
    return setup_error("output open failed", "output-open", status);
  if (const char* hook = std::getenv("VELTRANE_TEST_BOUNDARY_EXCEPTION"); hook != nullptr && std::strcmp(hook, "1") == 0)
    throw std::runtime_error("injected boundary exception after output open");
  if (const int status = avformat_write_header(muxed_.context(), nullptr); status < 0)
    return setup_error("output header failed", "output-header-write", status);
  return std::nullopt;
}

// The first pictures' coding, decoded once for all boundaries of a source.
bool BoundaryAttempt::verified_constant_frame_timing() {
  BoundarySourceProbes* probes = options_.probes;
  if (probes != nullptr && probes->verified_constant_frame_timing) return *probes->verified_constant_frame_timing;
  const bool verified = index::video_has_verified_constant_frame_timing(source_, ordinal_);
  if (probes != nullptr) probes->verified_constant_frame_timing = verified;
  return verified;
}

bool BoundaryAttempt::field_coding_matters() const {
  const AVCodecID codec = stream_->codecpar->codec_id;
  return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_MPEG2VIDEO || codec == AV_CODEC_ID_HEVC;
}

AVFieldOrder BoundaryAttempt::source_field_order() {
  BoundarySourceProbes* probes = options_.probes;
  if (probes != nullptr && probes->field_order) return static_cast<AVFieldOrder>(*probes->field_order);
  const SourceFieldCoding coding = field_probe_.valid() ? field_probe_.get() : probe_source_field_coding(source_);
  if (probes != nullptr) {
    probes->field_order = coding.order;
    probes->field_coding_uniform = coding.uniform;
  }
  return coding.order;
}

std::string BoundaryAttempt::source_hdr10_parameters() {
  BoundarySourceProbes* probes = options_.probes;
  if (probes != nullptr && probes->hdr10_x265_parameters) return *probes->hdr10_x265_parameters;
  std::string parameters = probe_hdr10_x265_parameters(source_);
  if (probes != nullptr) probes->hdr10_x265_parameters = parameters;
  return parameters;
}

void BoundaryAttempt::configure_encoder_options(const AVStream* stream) {
  AVCodecContext* encoder = encoder_.get();
  const AVCodecContext* decoder = decoder_.get();
  const AVCodecParameters* parameters = stream->codecpar;
  const AVCodecID codec = parameters->codec_id;
  encoder->width = decoder->width;
  encoder->height = decoder->height;
  encoder->pix_fmt = decoder->pix_fmt;
  encoder->framerate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : AVRational{25, 1};
  encoder->time_base = av_inv_q(encoder->framerate);
  if (codec == AV_CODEC_ID_AV1) {
    const AVRational stream_aspect = stream->sample_aspect_ratio;
    const AVRational codec_aspect = parameters->sample_aspect_ratio;
    encoder->sample_aspect_ratio = (stream_aspect.num > 0 && stream_aspect.den > 0) ? stream_aspect
                                   : (codec_aspect.num > 0 && codec_aspect.den > 0) ? codec_aspect
                                                                                    : stream_aspect;
  } else {
    encoder->sample_aspect_ratio = decoder->sample_aspect_ratio;
  }
  encoder->color_primaries = decoder->color_primaries;
  encoder->color_trc = decoder->color_trc;
  encoder->colorspace = decoder->colorspace;
  encoder->color_range = decoder->color_range;
  encoder->chroma_sample_location = decoder->chroma_sample_location;
  encoder->bit_rate = boundary_bit_rate(input_.get(), stream);
  encoder->profile = parameters->profile;
  encoder->level = parameters->level;
  encoder->gop_size = static_cast<int>(std::clamp<std::uint64_t>(total(), 2, std::numeric_limits<int>::max()));
  encoder->max_b_frames = sizing_.max_b_frames;
  if (sizing_.encoder_threads > 0 && codec == AV_CODEC_ID_H264) encoder->thread_count = sizing_.encoder_threads;
  if (muxed_.context()->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (interlaced()) {
    // Field DCT and field motion: libx264 codes MBAFF, mpeg2video interlaced frames.
    encoder->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    encoder->field_order = field_order_;
  }

  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(decoder->pix_fmt);
  switch (codec) {
    case AV_CODEC_ID_HEVC: {
      facts_.hdr10_metadata_probe = true;
      set_encoder_option(encoder, "x265-params",
                         x265_parameters(decoder, source_hdr10_parameters(), sizing_));
      set_encoder_option(encoder, "preset", "ultrafast");
      set_encoder_option(encoder, "crf", kEdgeConstantRateFactor);
      if (format != nullptr) set_encoder_option(encoder, "profile", hevc_profile(format));
      set_encoder_option(encoder, "a53cc", "1");
      break;
    }
    case AV_CODEC_ID_H264: {
      set_encoder_option(encoder, "preset", "veryfast");
      set_encoder_option(encoder, "crf", kEdgeConstantRateFactor);
      set_encoder_option(encoder, "rc-lookahead", std::to_string(sizing_.lookahead));
      // libx264's macroblock-tree rate control reads memory it never wrote,
      // so its pictures followed what the heap held before: another run gave
      // other pictures.
      set_encoder_option(encoder, "mbtree", "0");
      if (const char* profile = format ? h264_profile(format, parameters->profile) : nullptr)
        set_encoder_option(encoder, "profile", profile);
      set_encoder_option(encoder, "a53cc", "1");
      if (options_.keep_source_reordering)
        encoder->refs = std::max({encoder->refs, parameters->video_delay, decoder->has_b_frames, 1});
      if (options_.short_gop) encoder->gop_size = std::min(encoder->gop_size, 16);
      std::string x264;
      if (options_.keep_source_reordering || options_.fade->enabled) x264 = "repeat-headers=1";
      if (interlaced()) {
        if (!x264.empty()) x264 += ':';
        x264 += field_order_ == AV_FIELD_TT ? "tff=1" : "bff=1";
      }
      if (!x264.empty()) set_encoder_option(encoder, "x264-params", x264);
      break;
    }
    case AV_CODEC_ID_AV1:
      encoder->thread_count = av1_encoder_threads(encoder->width, encoder->height);
      set_encoder_option(encoder, "usage", "realtime");
      set_encoder_option(encoder, "cpu-used", "8");
      set_encoder_option(encoder, "row-mt", "1");
      set_encoder_option(encoder, "lag-in-frames", "0");
      break;
    case AV_CODEC_ID_VP9:
      set_encoder_option(encoder, "deadline", "realtime");
      set_encoder_option(encoder, "cpu-used", "8");
      set_encoder_option(encoder, "row-mt", "1");
      set_encoder_option(encoder, "lag-in-frames", "0");
      set_encoder_option(encoder, "auto-alt-ref", "0");
      break;
    default:
      break;
  }
}

// Seeks to the first indexed frame when the index maps the range; a failed
// seek starts again from the top of a freshly opened source.
int BoundaryAttempt::position_input(core::StepOutcome& failure) {
  if (pts_to_frame_.empty()) return 0;
  state_.exact_index_mapping = true;
  if (start_packet_read_) return 0;
  const int seek = av_seek_frame(input_.get(), stream_index_, seek_pts_, AVSEEK_FLAG_BACKWARD);
  if (seek >= 0) {
    avformat_flush(input_.get());
    avcodec_flush_buffers(decoder_.get());
    return 0;
  }
  state_.seek_fallback = true;
  state_.seek_fallback_reason = "input-seek-failed";
  state_.seek_fallback_error = seek;
  state_.exact_index_mapping = false;
  pts_to_frame_.clear();
  input_.reset();
  const int status = ffmpeg::open_local_input_with_streams(input_, source_);
  if (status < 0) {
    state_.detail = ffmpeg::local_input_failure(source_, status);
    failure = setup_error("input reopen after boundary seek failed", "input-reopen-after-seek", status);
    return status;
  }
  stream_index_ = ffmpeg::primary_video_stream(input_.get());
  if (stream_index_ < 0 || input_->streams[stream_index_]->codecpar->codec_id != decoder_->codec_id) {
    failure = setup_error("video stream changed after boundary seek fallback", "input-reopen-stream-selection",
                          AVERROR_STREAM_NOT_FOUND);
    return AVERROR_STREAM_NOT_FOUND;
  }
  stream_ = input_->streams[stream_index_];
  for (unsigned i = 0; i < input_->nb_streams; ++i)
    if (static_cast<int>(i) != stream_index_) input_->streams[i]->discard = AVDISCARD_ALL;
  avcodec_flush_buffers(decoder_.get());
  return 0;
}

// The decode starts at the last random-access picture shown at or before the
// range: the seek looks back 1, 4, 16, ... indexed frames from the range's
// first. A seek that lands past that picture (a transport stream seeks by
// time) or on a packet only flagged key looks further back; within the
// pre-roll nothing found leaves the seek to the pre-roll's first frame. The
// picture's packet stays in `packet_` for the read loop.
std::optional<std::uint64_t> BoundaryAttempt::seek_random_access_start() {
  // Packets read after a seek before one of the stream with a timestamp.
  constexpr int kPacketsAfterSeek = 64;
  const std::uint64_t offset = state_.first_frame - indexed_first_;
  AVPacket* packet = packet_.get();
  for (std::uint64_t look_back = 1; look_back <= offset && look_back < indexed_pts_.size(); look_back *= 4) {
    if (av_seek_frame(input_.get(), stream_index_, indexed_pts_[offset - look_back], AVSEEK_FLAG_BACKWARD) < 0)
      return std::nullopt;
    avformat_flush(input_.get());
    bool read = false;
    for (int i = 0; i < kPacketsAfterSeek && av_read_frame(input_.get(), packet) >= 0; ++i) {
      read = packet->stream_index == stream_index_ && packet->pts != AV_NOPTS_VALUE;
      if (read) break;
      av_packet_unref(packet);
    }
    if (read && bitstream::packet_has_random_access_nal(packet, stream_->codecpar, false)) {
      const auto found = pts_to_frame_.find(packet->pts);
      if (found != pts_to_frame_.end() && found->second <= state_.first_frame) return found->second;
    }
    av_packet_unref(packet);
  }
  return std::nullopt;
}

void BoundaryAttempt::read_loop() {
  AVPacket* packet = packet_.get();
  bool pending = start_packet_read_;
  while (!state_.failed() && !done_) {
    if (!pending) {
      read_result_ = av_read_frame(input_.get(), packet);
      if (read_result_ < 0) break;
      if (packet->stream_index != stream_index_) {
        av_packet_unref(packet);
        continue;
      }
    }
    pending = false;
    ++state_.video_packets_read;
    keep_packet_rpu(packet);
    if (const int status = avcodec_send_packet(decoder_.get(), packet); status < 0) {
      state_.record_failure("decoder-send-packet", status, std::nullopt, AV_NOPTS_VALUE);
      if (state_.phase == "decoder-send-packet") {
        state_.failure_packet_pts = packet->pts;
        state_.failure_packet_dts = packet->dts;
      }
    } else {
      receive_pictures();
    }
    av_packet_unref(packet);
  }
  if (done_ || state_.failed()) return;
  if (read_result_ != AVERROR_EOF) {
    state_.detail = "input " + ffmpeg::shown_input_name(source_).string() + " could not be read to its end: " + ffmpeg::error_text(read_result_);
    state_.record_failure("input-read-packet", read_result_, std::nullopt, AV_NOPTS_VALUE);
    return;
  }
  const int flush = avcodec_send_packet(decoder_.get(), nullptr);
  if (flush == 0) {
    state_.decoder_flush_submitted = true;
    if (receive_pictures() == AVERROR_EOF) state_.decoder_eof_reached = true;
  } else if (flush == AVERROR_EOF) {
    state_.decoder_flush_submitted = state_.decoder_eof_reached = true;
  } else {
    state_.record_failure("decoder-flush-submit", flush, state_.last_mapped_frame, state_.last_source_pts);
  }
  if (holding_ && !state_.failed() && !done_) {
    std::int64_t duration = held_->pkt_duration;
    if (duration <= 0) duration = last_pts_step_;
    const AVRational rate = stream_->avg_frame_rate;
    if (duration <= 0 && rate.num > 0 && rate.den > 0)
      duration = av_rescale_q(1, av_inv_q(rate), stream_->time_base);
    if (duration < 0) duration = 0;
    holding_ = false;
    hand_over(held_.get(), held_frame_, held_pts_, duration);
    av_frame_unref(held_.get());
  }
}

int BoundaryAttempt::receive_pictures() {
  AVFrame* picture = picture_.get();
  while (true) {
    if (state_.failed() || done_) return 0;
    const int status = avcodec_receive_frame(decoder_.get(), picture);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return status;
    if (status < 0) {
      state_.record_failure("decoder-receive-frame", status, state_.last_mapped_frame, state_.last_source_pts);
      return status;
    }
    ++state_.decoded_frames;
    const std::int64_t pts = picture->best_effort_timestamp != AV_NOPTS_VALUE ? picture->best_effort_timestamp
                                                                               : picture->pts;
    state_.last_source_pts = pts;
    std::uint64_t frame = next_frame_;
    if (state_.exact_index_mapping) {
      const auto found = pts_to_frame_.find(pts);
      if (found == pts_to_frame_.end()) {
        rpu_by_pts_.erase(pts);
        av_frame_unref(picture);
        continue;
      }
      frame = found->second;
    }
    // Only pictures of the range are handed over; the others' RPUs are done with.
    if (!inside(frame)) rpu_by_pts_.erase(pts);
    state_.last_mapped_frame = frame;
    // Damage before the range belongs to the pre-roll and is of no concern.
    if (inside(frame) && (picture->decode_error_flags != 0 || (picture->flags & AV_FRAME_FLAG_CORRUPT))) {
      state_.record_failure("source-frame-corrupt", AVERROR_INVALIDDATA, frame, pts);
      av_frame_unref(picture);
      return 0;
    }
    if (pts != AV_NOPTS_VALUE && previous_pts_ != AV_NOPTS_VALUE && pts > previous_pts_)
      last_pts_step_ = pts - previous_pts_;
    previous_pts_ = pts;

    bool handed = true;
    if (!frame_count_timing_) {
      if (holding_) {
        if (pts == AV_NOPTS_VALUE || pts <= held_pts_) {
          state_.record_failure("source-frame-timing", AVERROR_INVALIDDATA, frame, pts);
          av_frame_unref(picture);
          return 0;
        }
        holding_ = false;
        handed = hand_over(held_.get(), held_frame_, held_pts_, pts - held_pts_);
        av_frame_unref(held_.get());
      }
      if (handed && inside(frame)) {
        if (const int ref = av_frame_ref(held_.get(), picture); ref < 0) {
          state_.record_failure("source-frame-reference", ref, frame, pts);
          handed = false;
        } else {
          holding_ = true;
          held_frame_ = frame;
          held_pts_ = pts;
        }
      }
      next_frame_ = frame + 1;
      if (frame >= state_.end_frame) done_ = true;
    } else {
      if (inside(frame)) handed = hand_over(picture, frame, pts, 0);
      next_frame_ = frame + 1;
      if (frame + 1 >= state_.end_frame) done_ = true;
    }
    av_frame_unref(picture);
    if (!handed) return 0;
  }
}

bool BoundaryAttempt::hand_over(AVFrame* picture, std::uint64_t frame, std::int64_t pts, std::int64_t duration) {
  // Taken before the fade: the filter's output need not keep side data.
  std::vector<std::uint8_t> hdr10plus = source_hevc_ ? hdr10plus_nal_from_frame(picture) : std::vector<std::uint8_t>{};
  if (!frame_count_timing_) {
    if (base_pts_ == AV_NOPTS_VALUE) base_pts_ = pts;
    std::int64_t relative = 0;
    const bool usable = duration > 0 && pts != AV_NOPTS_VALUE && pts >= base_pts_ &&
                        !__builtin_sub_overflow(pts, base_pts_, &relative) &&
                        (relative_pts_.empty() || relative > relative_pts_.back());
    if (!usable) {
      state_.record_failure("source-frame-timing", AVERROR_INVALIDDATA, frame, pts);
      return false;
    }
    relative_pts_.push_back(relative);
    durations_.push_back(duration);
  }
  if (options_.fade->enabled) {
    const auto timeline = fade_timeline_microseconds(*options_.fade, pts, stream_->time_base);
    if (!timeline) {
      state_.record_failure("fade-frame-timing", AVERROR_INVALIDDATA, frame, pts);
      return false;
    }
    picture->pts = *timeline;
    if (const int status = fade_.apply(picture, *options_.fade); status < 0) {
      state_.record_failure("boundary-fade-filter", status, frame, pts);
      return false;
    }
  }
  picture->pkt_duration = 1;
  picture->pts = static_cast<std::int64_t>(state_.encoded_frames);
  picture->pict_type = state_.encoded_frames == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  // The encoders code each picture with the field order it carries; a fade
  // or a stray progressive flag must not switch the segment's coding.
  if (interlaced()) {
    picture->interlaced_frame = 1;
    picture->top_field_first = field_order_ == AV_FIELD_TT;
  }
  std::vector<std::uint8_t> rpu = take_rpu(pts);
  hdr10plus_units_.push_back(std::move(hdr10plus));
  // The segment starts a new scene for the display: its first RPU must not
  // lean on metadata of pictures the segment does not hold.
  if (state_.encoded_frames == 0 && !rpu.empty()) {
    std::vector<std::uint8_t> refreshed;
    std::string error;
    if (!rewrite_dovi_rpu_as_scene_refresh(rpu, refreshed, error)) {
      const bool first_failure = !state_.failed();
      state_.record_failure("dovi-rpu-rewrite", AVERROR_INVALIDDATA, frame, pts);
      if (first_failure) state_.detail = error;
      return false;
    }
    rpu = std::move(refreshed);
    state_.dovi_first_rpu_scene_refresh = true;
  }
  dovi_rpus_.push_back(std::move(rpu));
  if (const int status = avcodec_send_frame(encoder_.get(), picture); status < 0) {
    state_.record_failure("encoder-send-frame", status, frame, pts);
    return false;
  }
  ++state_.encoded_frames;
  if (!drain_encoder(false)) return false;
  const std::uint64_t count = state_.encoded_frames;
  if (options_.progress != nullptr && *options_.progress && (count == 1 || count % 30 == 0 || count == total()))
    (*options_.progress)(options_.fade->enabled ? "Encoding fade and cut boundary" : "Encoding cut boundary",
                         static_cast<double>(count) / static_cast<double>(total()));
  return true;
}

// The packet's RPU under its pts (the dts when it has none), replacing an
// earlier one; a packet without one clears the entry.
void BoundaryAttempt::keep_packet_rpu(const AVPacket* packet) {
  const std::int64_t key = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (!source_hevc_ || key == AV_NOPTS_VALUE) return;
  std::vector<std::uint8_t> rpu;
  if (packet->data != nullptr && packet->size > 0)
    rpu = selected_hevc_nal({packet->data, static_cast<std::size_t>(packet->size)}, kDoviRpuNalType,
                            bitstream::hevc_nal_length_size(*stream_->codecpar), -1);
  if (rpu.empty()) rpu_by_pts_.erase(key);
  else rpu_by_pts_[key] = std::move(rpu);
}

std::vector<std::uint8_t> BoundaryAttempt::take_rpu(std::int64_t pts) {
  const auto found = rpu_by_pts_.find(pts);
  if (found == rpu_by_pts_.end()) return {};
  std::vector<std::uint8_t> rpu = std::move(found->second);
  rpu_by_pts_.erase(found);
  return rpu;
}

// Puts a NAL unit (Annex-B, like the encoder's own output) in front of or
// behind the packet's data; false after recording `phase` when the packet
// cannot grow.
bool BoundaryAttempt::insert_unit(AVPacket* packet, std::span<const std::uint8_t> unit, bool at_end,
                                  const char* phase) {
  const int size = packet->size;
  if (const int status = av_grow_packet(packet, static_cast<int>(unit.size())); status < 0) {
    state_.record_failure(phase, status, state_.last_mapped_frame, state_.last_source_pts);
    if (state_.phase == phase) {
      state_.failure_packet_pts = packet->pts;
      state_.failure_packet_dts = packet->dts;
    }
    return false;
  }
  if (at_end) {
    std::memcpy(packet->data + size, unit.data(), unit.size());
  } else {
    std::memmove(packet->data + unit.size(), packet->data, static_cast<std::size_t>(size));
    std::memcpy(packet->data, unit.data(), unit.size());
  }
  return true;
}

// The k-th packet carries the k-th picture's metadata: HEVC boundaries are
// encoded without B-frames, so packets leave the encoder in picture order. A
// prefix SEI must precede the slices of its access unit, so it goes first; a
// decoder takes the RPU from the last NAL unit of the access unit only, so it
// goes last.
bool BoundaryAttempt::add_picture_metadata(AVPacket* packet) {
  const std::uint64_t k = state_.encoded_packets;
  if (k < hdr10plus_units_.size() && !hdr10plus_units_[k].empty()) {
    if (!insert_unit(packet, hdr10plus_units_[k], false, "hdr10plus-packet-grow")) return false;
    ++state_.hdr10plus_packets;
  }
  if (k < dovi_rpus_.size() && !dovi_rpus_[k].empty()) {
    if (!insert_unit(packet, dovi_rpus_[k], true, "dovi-rpu-packet-grow")) return false;
    ++state_.dovi_rpu_packets;
  }
  return true;
}

// Encoder timestamps are picture numbers; in source-timestamp timing they
// become the source's own timestamps relative to the first picture.
bool BoundaryAttempt::map_packet_timing(AVPacket* packet) {
  if (frame_count_timing_) {
    av_packet_rescale_ts(packet, encoder_->time_base, output_stream_->time_base);
    return true;
  }
  const auto count = static_cast<std::int64_t>(relative_pts_.size());
  const std::int64_t p = packet->pts;
  const std::int64_t d = packet->dts;
  bool usable = p != AV_NOPTS_VALUE && p >= 0 && p < count;
  std::int64_t dts = AV_NOPTS_VALUE;
  if (usable && d != AV_NOPTS_VALUE) {
    if (d >= 0) {
      usable = d < count;
      if (usable) dts = relative_pts_[static_cast<std::size_t>(d)];
    } else {
      usable = durations_.front() > 0 && !__builtin_mul_overflow(d, durations_.front(), &dts);
    }
  }
  if (!usable) {
    state_.record_failure("encoded-packet-timing-map", AVERROR_INVALIDDATA, std::nullopt, state_.last_source_pts);
    state_.failure_packet_pts = p;
    state_.failure_packet_dts = d;
    return false;
  }
  packet->pts = relative_pts_[static_cast<std::size_t>(p)];
  packet->duration = durations_[static_cast<std::size_t>(p)];
  packet->dts = dts;
  av_packet_rescale_ts(packet, stream_->time_base, output_stream_->time_base);
  return true;
}

bool BoundaryAttempt::drain_encoder(bool flush) {
  if (flush) {
    const int status = avcodec_send_frame(encoder_.get(), nullptr);
    if (status < 0 && status != AVERROR_EOF) {
      state_.record_failure("encoder-flush-submit", status, state_.last_mapped_frame, state_.last_source_pts);
      return false;
    }
  }
  AVPacket* packet = packet_.get();
  while (true) {
    const int status = avcodec_receive_packet(encoder_.get(), packet);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) {
      state_.record_failure("encoder-receive-packet", status, state_.last_mapped_frame, state_.last_source_pts);
      return false;
    }
    if (sizing_.decode_delay >= 0)
      packet->dts = static_cast<std::int64_t>(state_.encoded_packets) - sizing_.decode_delay;
    if (reorder_allowance_ != 0) {
      auto rewritten = bitstream::h264_reorder_data({packet->data, static_cast<std::size_t>(packet->size)},
                                                    reorder_allowance_, false);
      if (!rewritten) {
        state_.record_failure("boundary-sps-reordering", AVERROR_INVALIDDATA, std::nullopt, state_.last_source_pts);
        av_packet_unref(packet);
        return false;
      }
      const int grow = static_cast<int>(rewritten->size()) - packet->size;
      if (grow > 0 && av_grow_packet(packet, grow) < 0) {
        state_.record_failure("boundary-sps-allocation", AVERROR(ENOMEM), std::nullopt, state_.last_source_pts);
        av_packet_unref(packet);
        return false;
      }
      if (grow < 0) av_shrink_packet(packet, static_cast<int>(rewritten->size()));
      std::memcpy(packet->data, rewritten->data(), rewritten->size());
    }
    if (!add_picture_metadata(packet)) {
      av_packet_unref(packet);
      return false;
    }
    packet->stream_index = output_stream_->index;
    if (!map_packet_timing(packet)) {
      av_packet_unref(packet);
      return false;
    }
    const std::int64_t written_pts = packet->pts;
    const std::int64_t written_dts = packet->dts;
    if (const int write = av_interleaved_write_frame(muxed_.context(), packet); write < 0) {
      state_.record_failure("boundary-packet-write", write, state_.last_mapped_frame, state_.last_source_pts);
      if (state_.phase == "boundary-packet-write") {
        state_.failure_packet_pts = written_pts;
        state_.failure_packet_dts = written_dts;
      }
      av_packet_unref(packet);
      return false;
    }
    ++state_.encoded_packets;
    av_packet_unref(packet);
  }
}

struct AttemptResult {
  core::StepOutcome outcome;
  bool exact_index_mapping = false;
};

AttemptResult encode_mkv_boundary_once(const std::string& source, const std::string& output,
                                       std::uint64_t first_frame, std::uint64_t end_frame,
                                       const AttemptOptions& options) {
  BoundaryAttempt attempt(source, output, first_frame, end_frame, options);
  core::StepOutcome outcome = attempt.run();
  return {std::move(outcome), attempt.exact_index_mapping()};
}

// AV1 frame maps are checked before any attempt; other sources are only opened.
std::optional<std::string> frame_map_failure(const std::string& source) {
  ffmpeg::FormatInputHandle input;
  if (const int status = ffmpeg::open_local_input(input, source); status < 0)
    return ffmpeg::unopened_source_sentence("Could not open the source before verifying its frame mapping", source, status);
  bool has_av1 = false;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    has_av1 = has_av1 || (stream->codecpar->codec_id == AV_CODEC_ID_AV1 &&
                          !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC));
  }
  if (!has_av1) return std::nullopt;
  if (const int status = avformat_find_stream_info(input.get(), nullptr); status < 0)
    return ffmpeg::unopened_source_sentence("Could not inspect the AV1 source before verifying its frame mapping", source, status);
  // The primary video of an all-streams selection is the stream the boundary encodes.
  const int video = ffmpeg::primary_video_stream(input.get());
  if (video < 0 || input->streams[video]->codecpar->codec_id != AV_CODEC_ID_AV1) return std::nullopt;
  const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(input.get(), video);
  input.reset();
  return index::validate_navigation_for_export(source, ordinal);
}

core::StepOutcome checked_boundary_encode(const std::string& source, const std::string& output, std::uint64_t first_frame,
                                    std::uint64_t end_frame, const BoundaryProgress& progress,
                                    const VideoFadeRange& fade, bool keep_source_reordering, bool short_gop,
                                    BoundarySourceProbes* probes) {
  if (core::same_file_path(source, output))
    return boundary_public_error("input and output paths refer to the same file", "path-validation", first_frame,
                                 end_frame, {});
  if (!platform::is_replaceable_destination(output))
    return boundary_public_error("output is not a regular file", "path-validation", first_frame, end_frame, {});
  std::error_code error;
  const bool equivalent = std::filesystem::equivalent(source, output, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return boundary_public_error("input and output paths could not be compared safely", "path-validation",
                                 first_frame, end_frame, error.message());
  if (!error && equivalent)
    return boundary_public_error("input and output paths refer to the same file", "path-validation", first_frame,
                                 end_frame, {});
  // Held from before the first read to the publish: an encode of a file cut
  // short or renamed over while it ran is not an encode of the source.
  const index::SourceSession session = index::open_source_session(source);
  const auto changed = [&] {
    return boundary_public_error(index::source_change_reason(session).c_str(), "source", first_frame, end_frame, {});
  };
  if (auto failure = frame_map_failure(source)) {
    if (!index::source_unchanged(session)) return changed();
    return boundary_public_error(failure->c_str(), "navigation-frame-map", first_frame, end_frame, {});
  }

  AttemptOptions options;
  options.progress = &progress;
  options.fade = &fade;
  options.keep_source_reordering = keep_source_reordering;
  options.short_gop = short_gop;
  options.probes = probes;
  options.source = &session;
  options.exact_index = true;
  int attempt = 1;
  AttemptResult result = encode_mkv_boundary_once(source, output, first_frame, end_frame, options);
  while (const int next = next_boundary_attempt(result.outcome, result.exact_index_mapping, attempt)) {
    attempt = next;
    options.exact_index = false;
    options.seek_fallback_index = next == 2;
    options.seek_fallback_timing = next == 3;
    result = encode_mkv_boundary_once(source, output, first_frame, end_frame, options);
  }
  // What failed on a file that changed failed on the change.
  if (!result.outcome.passed() && !index::source_unchanged(session)) return changed();
  return std::move(result.outcome);
}

}  // namespace

std::string encode_mkv_boundary(const std::string& source, const std::string& output, std::uint64_t first_frame,
                                std::uint64_t end_frame, const BoundaryProgress& progress,
                                const VideoFadeRange& fade, bool keep_source_reordering, bool short_gop) {
  return core::to_json(encode_mkv_boundary_outcome(source, output, first_frame, end_frame, progress, fade,
                                                   keep_source_reordering, short_gop));
}

core::StepOutcome encode_mkv_boundary_outcome(const std::string& source, const std::string& output,
                                              std::uint64_t first_frame, std::uint64_t end_frame,
                                              const BoundaryProgress& progress, const VideoFadeRange& fade,
                                              bool keep_source_reordering, bool short_gop,
                                              BoundarySourceProbes* probes) {
  try {
    return checked_boundary_encode(source, output, first_frame, end_frame, progress, fade, keep_source_reordering,
                                   short_gop, probes);
  } catch (const std::filesystem::filesystem_error& error) {
    return boundary_public_error("boundary encode filesystem or cache operation failed", "filesystem-cache",
                                 first_frame, end_frame, error.what());
  } catch (const std::exception& error) {
    return boundary_public_error("boundary encode operation raised an exception", "boundary-exception", first_frame,
                                 end_frame, error.what());
  } catch (...) {
    return boundary_public_error("boundary encode operation raised an unknown exception", "boundary-exception",
                                 first_frame, end_frame, {});
  }
}

}  // namespace veltrane::media::boundary
