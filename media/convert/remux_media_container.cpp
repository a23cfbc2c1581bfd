// The set-up of a remux (refusals, stream plan, metadata, chapters, header),
// then the copy, the read-back audit and the publication of the output.
#include "media/convert/remux_media_container.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "core/paths.h"
#include "media/convert/remux_audit.h"
#include "media/convert/remux_following_audit.h"
#include "media/convert/remux_metadata.h"
#include "media/convert/remux_state.h"
#include "media/convert/movie_in_front.h"
#include "media/convert/sample_description_runs.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/source_guard.h"
#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/reordered_avi.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/foundation/ffmpeg/stream_timecode.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/pcm_matroska.h"
#include "platform/files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::convert {
namespace {

using Publish = ffmpeg::MuxedOutput::Publish;
using ffmpeg::error_text;

constexpr const char* kBroadcastExisting =
    "Broadcast copy requires a new output filename. The existing file has not been changed.";

bool apple(OutputContainer container) { return is_apple_container(container); }
bool transport(OutputContainer container) { return is_transport_container(container); }

// The subtitle codec a stream is converted to, or none.
AVCodecID subtitle_target(OutputContainer container, const AVCodecParameters* parameters) {
  if (parameters->codec_type != AVMEDIA_TYPE_SUBTITLE) return AV_CODEC_ID_NONE;
  if (apple(container) && parameters->codec_id != AV_CODEC_ID_MOV_TEXT) return AV_CODEC_ID_MOV_TEXT;
  if (container == OutputContainer::matroska && parameters->codec_id == AV_CODEC_ID_MOV_TEXT) return AV_CODEC_ID_ASS;
  return AV_CODEC_ID_NONE;
}

// The decoder and encoder of a converted subtitle stream; false with the
// refusal reason in `reason`.
bool open_subtitle_conversion(RemuxRun& run, unsigned i, AVStream* in, AVStream* out, AVCodecID target,
                              std::string& reason) {
  RemuxInputStream& plan = run.inputs[i];
  const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
  const AVCodec* encoder = avcodec_find_encoder(target);
  if (decoder != nullptr) plan.subtitle_decoder.reset(avcodec_alloc_context3(decoder));
  if (encoder != nullptr) plan.subtitle_encoder.reset(avcodec_alloc_context3(encoder));
  if (decoder == nullptr || encoder == nullptr || !plan.subtitle_decoder || !plan.subtitle_encoder ||
      avcodec_parameters_to_context(plan.subtitle_decoder.get(), in->codecpar) < 0) {
    reason = "required subtitle decoder/encoder is unavailable";
    return false;
  }
  AVCodecContext* decoding = plan.subtitle_decoder.get();
  AVCodecContext* encoding = plan.subtitle_encoder.get();
  decoding->pkt_timebase = in->time_base;
  encoding->time_base = in->time_base;
  encoding->width = in->codecpar->width;
  encoding->height = in->codecpar->height;
  int decoder_status = avcodec_open2(decoding, decoder, nullptr);
  int encoder_status = AVERROR_UNKNOWN;
  int parameters_status = AVERROR_UNKNOWN;
  if (decoder_status >= 0) {
    // The encoder writes the decoder's ASS script header into the target.
    bool header_copied = true;
    if (decoding->subtitle_header != nullptr && decoding->subtitle_header_size > 0) {
      encoding->subtitle_header = static_cast<std::uint8_t*>(av_mallocz(decoding->subtitle_header_size + 1));
      header_copied = encoding->subtitle_header != nullptr;
      if (!header_copied) {
        encoder_status = AVERROR(ENOMEM);
      } else {
        std::memcpy(encoding->subtitle_header, decoding->subtitle_header, decoding->subtitle_header_size);
        encoding->subtitle_header_size = decoding->subtitle_header_size;
      }
    }
    if (header_copied) encoder_status = avcodec_open2(encoding, encoder, nullptr);
    if (encoder_status >= 0) parameters_status = avcodec_parameters_from_context(out->codecpar, encoding);
  }
  if (decoder_status < 0 || encoder_status < 0 || parameters_status < 0) {
    reason = "subtitle conversion setup failed for stream " + std::to_string(i) + " from " +
             codec_name(in->codecpar->codec_id) + " to " + codec_name(target) +
             "; decoder=" + error_text(decoder_status) +
             "; encoder=" + error_text(encoder_status) + "; parameters=" + error_text(parameters_status);
    return false;
  }
  plan.subtitle_from_mov_text = in->codecpar->codec_id == AV_CODEC_ID_MOV_TEXT;
  ++run.subtitle_streams_converted;
  return true;
}

struct PidCounters {
  int video = 0x1011;
  int audio = 0x1100;
  int subtitle = 0x1200;
};

// Where the first delivered picture goes, in nanoseconds, once the table
// placed the picture stream; empty before.
std::optional<std::int64_t> pictures_start_ns(const RemuxRun& run) {
  for (const RemuxInputStream& plan : run.inputs) {
    if (plan.pictures) return plan.pictures_anchor_ns;
  }
  return std::nullopt;
}

// A stream of the engine's own Matroska work file (tagged with its source's
// clock) written into another container goes back to the source's clock:
// pictures to their grid in the source's ticks, audio to its samples.
void plan_source_clock(const RemuxRun& run, const AVStream* in, bool attached_picture, RemuxInputStream& plan) {
  if (!run.input_matroska || run.broadcast || run.container == OutputContainer::matroska || attached_picture) return;
  const std::optional<AVRational> clock = copy::source_time_base(in);
  if (!clock) return;
  const AVCodecParameters* parameters = in->codecpar;
  if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
    VideoClockRestore restore(*clock, copy::source_frame_rate(in));
    if (restore.usable()) plan.video_clock = restore;
  } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
    AudioClockRestore restore(parameters->sample_rate);
    if (plan.audio_start_ns && restore.usable()) {
      restore.start_at(av_rescale_q(*plan.audio_start_ns, kNanoseconds, restore.clock()));
    } else if (const std::optional<std::int64_t> pictures_ns = pictures_start_ns(run);
               pictures_ns && apple(run.container) && restore.usable()) {
      restore.start_with_pictures(av_rescale_q(*pictures_ns, kNanoseconds, restore.clock()));
    }
    if (apple(run.container)) restore.lay_whole_frames();
    if (restore.usable()) plan.audio_clock = restore;
  }
}

// Whether the input's first plain video stream, without the caller's table,
// may go onto its constant rate's grid by a table of its own: a clock that no
// tag of an engine's work file claims (plan_source_clock restores that one),
// into a container with a finer one (rate_grid_times tells whether its
// clock rounded the rate).
bool may_keep_rate_grid(const RemuxRun& run, const AVStream* in) {
  if (run.container == OutputContainer::matroska || copy::source_time_base(in)) return false;
  return in->time_base.num > 0;
}

// The copied audio streams whose first packets the caller found in the
// source (`table.audio_starts`) keep their distance from the first picture
// there; the first picture, at `anchor_ns`, moves later only as far as the
// earliest of them needs to stay at or after 0, unless `audio_may_lead` (an
// MP4 or MOV edit list hides what lies before 0). Every stream the table does
// not place moves later with it: the work file's audio keeps its own times
// there (a priming packet Matroska holds before 0), and the copied audio meets
// its placed start only from where the pictures went.
void place_audio_starts(RemuxRun& run, const copy::DeliveredPictureTimes& table, std::int64_t& anchor_ns,
                        bool audio_may_lead) {
  if (table.times.empty()) return;
  const std::int64_t first_ns = av_rescale_q(table.times.front(), table.clock, kNanoseconds);
  const std::size_t streams = std::min(table.audio_starts.size(), run.inputs.size());
  std::vector<std::optional<std::int64_t>> lead_ns(streams);
  std::int64_t earliest = 0;
  for (std::size_t i = 0; i < streams; ++i) {
    const auto& start = table.audio_starts[i];
    if (!start || run.input->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    lead_ns[i] = first_ns - av_rescale_q(start->time, start->clock, kNanoseconds);
    earliest = std::max(earliest, *lead_ns[i]);
  }
  if (!audio_may_lead && earliest > anchor_ns) {
    run.work_shift_us -= av_rescale_q(earliest - anchor_ns, kNanoseconds, AVRational{1, 1000000});
    anchor_ns = earliest;
  }
  for (std::size_t i = 0; i < streams; ++i) {
    if (lead_ns[i]) run.inputs[i].audio_start_ns = anchor_ns - *lead_ns[i];
  }
}

// The delivered pictures' times put on the input's first plain video stream:
// its packets' shown times read once, in file order, which the copy then
// meets again one by one. Without the caller's table, the stream's own
// times on its constant rate's grid where every one fits it (a rate that
// varies keeps its own times as read). Empty, or the refusal reason (its
// sentence, where the reason alone does not say it, in `detail`).
std::string plan_picture_times(RemuxRun& run, const RemuxRequest& request, std::string& detail) {
  if (run.broadcast) return {};
  const bool given = request.picture_times != nullptr && !request.picture_times->empty();
  const int stream = ffmpeg::primary_video_stream(run.input.get());
  if (stream < 0) return {};
  const AVStream* in = run.input->streams[stream];
  const bool onto_grid = !given && may_keep_rate_grid(run, in);
  // Without its caller's table, a file whose sample table records its last
  // picture's duration keeps it: FFmpeg's reader can give that picture one
  // tick, and the writer would end it there. Into Matroska, pictures its
  // millisecond clock cannot keep apart are refused before anything is written.
  const std::filesystem::path path(request.input);
  const AVRational clock = in->time_base;
  const bool own_file = !given && !run.input_matroska;
  const std::optional<std::int64_t> recorded =
      own_file ? copy::recorded_last_picture_duration(path, run.input.get(), stream) : std::nullopt;
  const bool into_milliseconds =
      own_file && run.container == OutputContainer::matroska && av_cmp_q(clock, AVRational{1, 1000}) < 0;
  if (!given && !recorded && !into_milliseconds && !onto_grid) return {};
  // Without the caller's table nothing asks for the pictures' own times: a
  // stream that cannot be read for them is copied as it stands.
  ffmpeg::FormatInputHandle scan;
  if (ffmpeg::open_local_input(scan, path) < 0) return given ? "input open failed" : std::string();
  std::vector<std::int64_t> shown;
  std::optional<std::int64_t> end;
  const std::string where = "video stream " + std::to_string(stream) + " of " + request.input;
  // A file of its own that does not read to its end, or holds a picture
  // without a time, is copied as it reads.
  if (!copy::read_shown_times(scan.get(), stream, shown, end)) {
    return given ? where + " could not be read to its end for its pictures' times" : std::string();
  }
  if (std::find(shown.begin(), shown.end(), AV_NOPTS_VALUE) != shown.end()) {
    return given ? where + " has a picture without a time to place" : std::string();
  }
  std::optional<copy::DeliveredPictureTimes> own;
  if (!given) {
    const std::optional<std::int64_t> own_end =
        recorded ? copy::recorded_picture_end(path, run.input.get(), stream, shown, end) : end;
    own = copy::shown_picture_times(shown, own_end, clock,
                                    onto_grid ? copy::stream_picture_rates(in) : std::vector<AVRational>{});
    if (!own) return {};  // two pictures at one tick: copied as read
    if (into_milliseconds) {
      if (std::optional<std::string> refusal = copy::undeliverable_picture_times(*own, stream, copy::kFinerClockWayOut)) {
        detail = *refusal;
        return copy::kUndeliverablePicturesReason;
      }
    }
    if (own_end == end && av_cmp_q(own->clock, clock) == 0) return {};
  }
  const copy::DeliveredPictureTimes& table = given ? *request.picture_times : *own;
  copy::DeliveredPictureRetiming retiming(table);
  if (!retiming.add_input(shown) || !retiming.complete()) {
    return where + " holds " + std::to_string(shown.size()) + " pictures for " +
           std::to_string(table.size()) + " delivered pictures' times" +
           (retiming.error().empty() ? std::string() : ": " + retiming.error());
  }
  RemuxInputStream& plan = run.inputs[static_cast<std::size_t>(stream)];
  const std::int64_t first_shown = shown.empty() ? 0 : *std::min_element(shown.begin(), shown.end());
  // Kept on the input's own clock: a table's coarser clock (an AVI's 1/25) would move it.
  plan.pictures_anchor_ns = av_rescale_q(first_shown, clock, kNanoseconds);
  // MP4 and MOV hold times before 0 in their edit lists: the first delivered
  // picture goes to 0, every other stream moves with it, and audio that leads
  // it (a priming the source hid) stays before it, hidden again.
  const bool pictures_at_zero = apple(run.container) && run.input_matroska;
  if (pictures_at_zero) {
    run.work_shift_us = av_rescale_q(first_shown, clock, AVRational{1, 1000000});
    plan.pictures_anchor_ns = 0;
  }
  place_audio_starts(run, table, plan.pictures_anchor_ns, pictures_at_zero);
  plan.pictures = std::move(retiming);
  return {};
}

// The stream plan of input stream i; empty, or the refusal reason.
std::string plan_stream(RemuxRun& run, const RemuxRequest& request, unsigned i, const std::set<std::uint64_t>& listed,
                        PidCounters& pids) {
  AVFormatContext* input = run.input.get();
  AVFormatContext* muxer = run.output.context();
  AVStream* in = input->streams[i];
  const AVCodecParameters* parameters = in->codecpar;
  const std::string index = std::to_string(i);
  if (run.broadcast && !listed.empty() && listed.count(i) == 0) return {};
  payload::recover_artwork_dimensions(in);
  const bool attached_picture =
      parameters->codec_type == AVMEDIA_TYPE_VIDEO && (in->disposition & AV_DISPOSITION_ATTACHED_PIC);
  if (run.broadcast && (parameters->codec_id == AV_CODEC_ID_NONE || parameters->codec_type == AVMEDIA_TYPE_UNKNOWN ||
                        parameters->codec_type == AVMEDIA_TYPE_ATTACHMENT || attached_picture)) {
    return "Broadcast stream " + index + " (" + codec_name(parameters->codec_id) +
           ") cannot be preserved in MPEG-TS. Deselect that stream explicitly or choose a compatible container.";
  }
  if (!run.broadcast) {
    if (parameters->codec_type == AVMEDIA_TYPE_DATA && parameters->codec_id == AV_CODEC_ID_BIN_DATA &&
        input->nb_chapters > 0) {
      return {};  // the chapter text track; the chapters travel as chapters
    }
    // The video stream's tag stands for it; the MOV and MP4 muxers write
    // their own track from the tag, so a copy of it would be a second one.
    if (ffmpeg::is_timecode_track(in)) return {};
    // Matroska keeps attachments and covers (a cover as an attachment), MP4
    // a cover as the file's picture; the MOV muxer writes no cover, so MOV
    // and the other containers keep neither, and the report counts what was
    // left out.
    const bool kept =
        run.container == OutputContainer::matroska || (attached_picture && run.container == OutputContainer::mp4);
    if ((parameters->codec_type == AVMEDIA_TYPE_ATTACHMENT || attached_picture) && !kept) {
      ++run.attachments_dropped;
      return {};
    }
  }
  if (apple(run.container) && parameters->codec_type == AVMEDIA_TYPE_SUBTITLE &&
      !is_text_subtitle_for_apple(parameters->codec_id)) {
    return "subtitle stream " + index + " codec " + codec_name(parameters->codec_id) +
           " is bitmap/graphics based and cannot be represented in MP4/MOV; choose Matroska MKV to preserve it, "
           "deselect the track, or convert it with OCR to a text subtitle first";
  }
  AVStream* out = avformat_new_stream(muxer, nullptr);
  if (out == nullptr || ffmpeg::copy_stream_parameters(out, in) < 0) return "stream setup failed";
  RemuxInputStream& plan = run.inputs[i];
  RemuxOutputStream& expected = run.outputs.emplace_back();
  const AVCodecID target = subtitle_target(run.container, parameters);
  if (target != AV_CODEC_ID_NONE) {
    std::string reason;
    if (!open_subtitle_conversion(run, i, in, out, target, reason)) return reason;
    expected.converted_subtitle = true;
  }
  if (run.m2ts && payload::pcm_bluray_origin(in, &plan.pcm_bits, &plan.pcm_layout)) plan.pcm_bluray = true;
  AVCodecID origin = AV_CODEC_ID_NONE;
  if (payload::bitstream_audio_origin(in, &origin)) {
    plan.bitstream_audio = true;
    if (origin == AV_CODEC_ID_S302M) {
      if (!transport(run.container)) return "SMPTE 302M audio requires MPEG-TS/REC delivery; choose Transport Stream";
      out->codecpar->codec_id = AV_CODEC_ID_S302M;
    } else {
      return "Dolby E is preserved as a lossless SMPTE 337M editing bridge; choose .s337m/.dolbye elementary "
             "output, or a transport workflow that explicitly carries SMPTE 302M";
    }
  }
  plan.container_renamed = renamed_by_container(run.container, out->codecpar->codec_id);
  if (plan.pcm_bluray) {
    AVCodecParameters* written = out->codecpar;
    written->codec_id = AV_CODEC_ID_PCM_BLURAY;
    written->codec_tag = 0;
    written->block_align = 0;
    written->bits_per_coded_sample = plan.pcm_bits;
    written->bits_per_raw_sample = plan.pcm_bits;
    if (!payload::set_pcm_bluray_channel_layout(written, plan.pcm_layout)) {
      return "invalid preserved Blu-ray LPCM channel layout";
    }
  }
  if (!request.in_band) {
    if (const int status = configure_hvc1_delivery_filter(run.container, in, out, &plan.delivery.filter);
        status != 0) {
      return "Apple-compatible HEVC stream setup failed: " + error_text(status);
    }
    out->codecpar->codec_tag = plan.delivery.filter ? MKTAG('h', 'v', 'c', '1') : 0;
    if (plan.delivery.filter) {
      plan.delivery.header = hvc1_header_parameter_sets(std::span<const std::uint8_t>(
          out->codecpar->extradata, static_cast<std::size_t>(std::max(out->codecpar->extradata_size, 0))));
    }
  } else {
    out->codecpar->codec_tag = 0;
    if (apple(run.container) && parameters->codec_id == AV_CODEC_ID_H264) out->codecpar->codec_tag = MKTAG('a', 'v', 'c', '3');
    if (apple(run.container) && parameters->codec_id == AV_CODEC_ID_HEVC) out->codecpar->codec_tag = MKTAG('h', 'e', 'v', '1');
  }
  if (run.m2ts) {
    const AVMediaType type = out->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO) out->id = pids.video++;
    if (type == AVMEDIA_TYPE_AUDIO) out->id = pids.audio++;
    if (type == AVMEDIA_TYPE_SUBTITLE) out->id = pids.subtitle++;
  }
  out->time_base = in->time_base;
  if (plan.pictures) {
    out->time_base = plan.pictures->times().clock;
  } else {
    plan_source_clock(run, in, attached_picture, plan);
  }
  if (plan.video_clock) out->time_base = plan.video_clock->clock();
  if (plan.audio_clock) out->time_base = plan.audio_clock->clock();
  container_detail::copy_stream_attributes(out, in);
  // Matroska keeps milliseconds: a later copy into another container goes
  // back to the source's clock by the tag, whatever tracks ride along.
  if (run.container == OutputContainer::matroska && !attached_picture) copy::keep_source_time_base(out, in);
  if (request.timecodes.video && out->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && ffmpeg::stream_timecode(out)) {
    if (av_dict_set(&out->metadata, "timecode", request.timecodes.video->c_str(), 0) < 0) return "stream setup failed";
  }
  if (!payload::prepare_attached_artwork(out, in, run.container == OutputContainer::matroska)) {
    return "attached artwork is invalid or unsupported; repair or remove the cover image before export";
  }
  plan.output_index = out->index;
  expected.input_index = static_cast<int>(i);
  // A cover written as a Matroska attachment reads back as the picture it was.
  expected.expected_type = attached_picture ? parameters->codec_type : out->codecpar->codec_type;
  expected.expected_codec = attached_picture ? parameters->codec_id : out->codecpar->codec_id;
  expected.fallback_duration = ffmpeg::default_frame_duration(input, in, out->time_base);
  return {};
}

// The timescale of the one video track an MP4 or MOV output's table places.
std::optional<int> picture_timescale(const RemuxRun& run) {
  if (!apple(run.container)) return std::nullopt;
  std::optional<int> timescale;
  int video_tracks = 0;
  for (const RemuxInputStream& plan : run.inputs) {
    if (plan.output_index < 0) continue;
    const AVStream* out = run.output.context()->streams[plan.output_index];
    if (out->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (out->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
    ++video_tracks;
    if (plan.pictures && plan.pictures->times().clock.num == 1) timescale = plan.pictures->times().clock.den;
  }
  return video_tracks == 1 ? timescale : std::nullopt;
}

int write_header(RemuxRun& run, const RemuxRequest& request) {
  AVDictionary* settings = nullptr;
  int status = 0;
  const bool network = core::is_network_destination(std::filesystem::path(request.output));
  run.movie_in_front = remux_puts_movie_in_front(run.container, network);
  for (const auto& [key, value] : remux_muxer_options(run.container, run.m2ts, request.options)) {
    if (status >= 0) status = av_dict_set(&settings, key.c_str(), value.c_str(), 0);
  }
  // MP4 and MOV keep the delivered pictures' clock as it is: their muxer
  // would double a clock below 10000 ticks a second (1/600 to 1/19200). The
  // setting holds for every video track: only with one.
  if (const std::optional<int> timescale = picture_timescale(run); timescale && status >= 0) {
    status = av_dict_set(&settings, "video_track_timescale", std::to_string(*timescale).c_str(), 0);
    // The pictures start later than the audio by an empty edit, which the
    // movie's clock (a millisecond by default) times: where the audio keeps
    // its own distance from them, the movie keeps the pictures' finer clock.
    const bool audio_placed = std::any_of(run.inputs.begin(), run.inputs.end(),
                                          [](const RemuxInputStream& plan) { return plan.audio_start_ns.has_value(); });
    if (audio_placed && *timescale > 1000 && status >= 0) {
      status = av_dict_set(&settings, "movie_timescale", std::to_string(*timescale).c_str(), 0);
    }
  }
  if (status >= 0) status = avformat_write_header(run.output.context(), &settings);
  av_dict_free(&settings);
  return status;
}

ContainerRemuxReport copy_failed(const RemuxRun& run, int status) {
  std::string reason = "packet or trailer write failed: " + error_text(status) + "; phase=" + run.failure.phase +
                       "; stream=" + std::to_string(run.failure.stream) + "; size=" + std::to_string(run.failure.size) +
                       "; prefix=" + std::to_string(run.failure.prefix);
  if (run.broadcast) {
    reason += "; use damaged-recording recovery if the source contains corrupt packets or invalid timestamps";
  }
  return unsupported_report(reason);
}

// The sample entry the MP4 or MOV muxer writes for the first H.264 or HEVC
// video stream (its tag, else the muxer's own choice); empty for any other.
std::string muxed_sample_entry(const RemuxRun& run) {
  if (!apple(run.container)) return {};
  const AVFormatContext* muxer = run.output.context();
  for (unsigned i = 0; i < muxer->nb_streams; ++i) {
    const AVStream* stream = muxer->streams[i];
    const AVCodecParameters* parameters = stream->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_VIDEO || ffmpeg::is_attached_picture(stream)) continue;
    if (parameters->codec_id != AV_CODEC_ID_H264 && parameters->codec_id != AV_CODEC_ID_HEVC) return {};
    if (const std::uint32_t tag = parameters->codec_tag; tag != 0) {
      // FFmpeg's tags hold their first letter in the lowest byte.
      return {static_cast<char>(tag & 0xFF), static_cast<char>((tag >> 8) & 0xFF), static_cast<char>((tag >> 16) & 0xFF),
              static_cast<char>(tag >> 24)};
    }
    return parameters->codec_id == AV_CODEC_ID_H264 ? "avc1" : "hev1";
  }
  return {};
}

ContainerRemuxReport passed_without_read_back(OutputContainer container) {
  ContainerRemuxReport report;
  report.status = core::StepStatus::passed;
  report.container = container;
  return report;
}

// Moves the finished file over the output, its source asked once more right
// before (a recording may have grown since it was read to its end); empty, or
// the refusal reason.
std::string publish(RemuxRun& run, const copy::SourceGuard& source) {
  // An input its caller was told it may let go (a stage it removes) is no longer asked.
  if (!run.input_released && !source.unchanged()) return source.change_reason();
  if (run.original != nullptr && !run.original->unchanged()) return run.original->change_reason();
  const int status = run.output.publish(run.broadcast ? Publish::no_replace : Publish::replace);
  if (status >= 0) return {};
  if (run.broadcast && status == AVERROR(EEXIST)) return kBroadcastExisting;
  return "output flush or close failed";
}

// What the read-back must find, taken from the copy and its source.
RemuxAuditExpectations audit_expectations(const RemuxRun& run, const RemuxRequest& request) {
  RemuxAuditExpectations expected;
  expected.container = run.container;
  expected.broadcast = run.broadcast;
  expected.in_band = request.in_band;
  expected.attachments_dropped = run.attachments_dropped;
  expected.subtitle_streams_converted = run.subtitle_streams_converted;
  expected.subtitle_packets_converted = run.subtitle_packets_converted;
  expected.transport = request.options;
  expected.metadata = request.metadata;
  expected.extra_chapter_us = request.extra_chapter_us;
  if (request.chapters != nullptr) expected.chapters = *request.chapters;
  expected.chapter_starts_ms = chapter_starts_ms(run.output.context());
  for (const RemuxOutputStream& output : run.outputs) {
    const AVStream* source = run.input->streams[output.input_index];
    RemuxExpectedStream& stream = expected.outputs.emplace_back();
    stream.input_index = output.input_index;
    stream.type = output.expected_type;
    stream.codec = output.expected_codec;
    stream.converted_subtitle = output.converted_subtitle;
    stream.dovi = dovi_configuration(source);
    const AVStream* written = run.output.context()->streams[run.inputs[output.input_index].output_index];
    if (written->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      // MOV and MP4 give back the value of the track their muxers write.
      stream.timecode = apple(run.container) ? ffmpeg::muxed_timecode_track(run.output.context(), written)
                                             : ffmpeg::stream_timecode(written);
      stream.display_matrix = ffmpeg::display_matrix(written);
    }
    if (run.broadcast) {
      stream.disposition = source->disposition;
      const AVDictionaryEntry* language = av_dict_get(source->metadata, "language", nullptr, 0);
      stream.language = language != nullptr ? language->value : "";
      const AVCodecParameters* parameters = source->codecpar;
      if (parameters->codec_id == AV_CODEC_ID_DVB_TELETEXT || parameters->codec_id == AV_CODEC_ID_DVB_SUBTITLE) {
        stream.extradata.emplace(parameters->extradata,
                                 parameters->extradata + std::max(parameters->extradata_size, 0));
      }
    }
  }
  for (const RemuxInputStream& input : run.inputs) {
    RemuxExpectedInput& source = expected.inputs.emplace_back();
    source.accounted = input.accounted;
    source.pcm_bluray = input.pcm_bluray;
    source.bitstream_audio = input.bitstream_audio;
    source.container_renamed = input.container_renamed;
    source.renamed_packets = input.renamed_audit;
    source.pcm = input.pcm_audit;
    source.bitstream = input.bitstream_audit;
    source.broadcast = input.broadcast;
  }
  return expected;
}

// Transport streams are only appended to, so their reading can follow the copy.
bool follows_the_copy(const RemuxRun& run) {
  const AVOutputFormat* format = run.output.context()->oformat;
  return format != nullptr && std::strcmp(format->name, "mpegts") == 0;
}

ContainerRemuxReport audit_and_publish(RemuxRun& run, const RemuxAuditExpectations& expected,
                                       FollowingRemuxAudit& following, const copy::SourceGuard& source) {
  RemuxAuditOutcome outcome;
  if (following.started()) {
    if (const RemuxReadBack* back = following.finish(true)) outcome = report_remux_audit(*back, expected);
  } else {
    outcome = audit_remux_output(run.output.written_path(), expected);
  }
  if (!outcome.opened) return unsupported_report("output validation open failed");
  if (outcome.passed) {
    if (std::string refusal = publish(run, source); !refusal.empty()) return unsupported_report(refusal);
  }
  return outcome.report;
}

ContainerRemuxReport remux(const RemuxRequest& request, ConvertOutput& target) {
  RemuxRun run(target);
  run.original = request.original;
  run.validate = request.validate;
  run.broadcast = request.selected != nullptr;
  run.container = output_container_for_path(request.output);
  run.describe_runs = request.in_band && apple(run.container);
  if (muxer_name(run.container, false) == nullptr) {
    return unsupported_report("unsupported output extension",
                              unsupported_extension_detail(request.output, [](OutputContainer c) {
                                return muxer_name(c, false) != nullptr;
                              }));
  }
  const std::filesystem::path output_path(request.output);
  if (run.broadcast) {
    if (run.container != OutputContainer::mpegts) {
      return unsupported_report("Direct broadcast stream copying requires MPEG-TS output");
    }
    // A file or name the caller reserved for this copy is its own, not one to keep.
    std::error_code error;
    const auto status = std::filesystem::symlink_status(output_path, error);
    if (!target.name_reserved() && status.type() != std::filesystem::file_type::not_found) {
      return unsupported_report(kBroadcastExisting);
    }
  }
  if (core::same_file_path(std::filesystem::path(request.input), output_path)) {
    return unsupported_report("input and output paths are identical",
                              core::identical_paths_detail(std::filesystem::path(request.input), output_path));
  }
  // Held from before the first read: a source cut short or replaced while it
  // is copied would otherwise pass as a short output.
  const copy::SourceGuard source(std::filesystem::path(request.input));
  run.read.reset(av_packet_alloc());
  run.filtered.reset(av_packet_alloc());
  if (!run.read || !run.filtered) return unsupported_report("input open failed");
  // Read with the presentation times a program stream or an AVI's MPEG-4
  // leaves off reordered pictures (the decode time of the next reference
  // picture): Matroska keeps no picture without one, and the other
  // containers would otherwise show it at its decode time.
  if (int status = 0; !copy::open_source(request.input, run.input, &status)) {
    return unsupported_report("input open failed", "input " + request.input + " " + ffmpeg::local_input_fault(status, request.input));
  }
  AVFormatContext* input = run.input.get();
  bool mpeg2 = false;
  if (run.container == OutputContainer::mpeg_ps) {
    mpeg2 = lower_extension(request.output) == ".vob" || requires_mpeg2_program_stream(input);
  }
  // A rotated picture goes only where its rotation is recorded: MP4 and MOV.
  if (!records_display_matrix(run.container)) {
    if (std::string refusal = ffmpeg::unrecorded_rotation(input, output_container_name(run.container),
                                                           request.selected);
        !refusal.empty()) {
      return unsupported_report(refusal);
    }
  }
  if (std::string refusal = ffmpeg::reordered_avi_refusal(input, std::filesystem::u8path(request.input),
                                                         request.selected);
      !refusal.empty()) {
    return unsupported_report(refusal);
  }
  std::set<std::uint64_t> listed;
  if (run.broadcast) {
    for (const std::uint64_t index : *request.selected) {
      if (index >= input->nb_streams || !listed.insert(index).second) {
        return unsupported_report("Invalid or duplicate selected broadcast stream");
      }
    }
  }
  if (run.output.create(output_path, muxer_name(run.container, mpeg2)) < 0 || run.output.context() == nullptr) {
    return unsupported_report("output context failed");
  }
  run.input_matroska = input->iformat != nullptr && std::strstr(input->iformat->name, "matroska") != nullptr;
  run.m2ts = transport(run.container) && m2ts_output(request.output, request.options);
  run.inputs.resize(input->nb_streams);
  std::string picture_detail;
  if (std::string refusal = plan_picture_times(run, request, picture_detail); !refusal.empty()) {
    return unsupported_report(refusal, picture_detail);
  }
  PidCounters pids;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (std::string refusal = plan_stream(run, request, i, listed, pids); !refusal.empty()) {
      return unsupported_report(refusal);
    }
  }
  AVFormatContext* muxer = run.output.context();
  if (apply_remux_metadata(muxer, input, run.container, request.metadata, request.options) < 0 ||
      ffmpeg::move_file_timecode(muxer, request.timecodes) < 0) {
    return unsupported_report("output context failed");
  }
  if (const char* refusal =
          apply_remux_chapters(muxer, input, run.container, request.extra_chapter_us, request.chapters,
                               run.work_shift_us)) {
    return unsupported_report(refusal);
  }
  // Something that is not a plain file (a folder, a device) is never replaced.
  if (!target.in_place() && !platform::is_replaceable_destination(output_path)) {
    return unsupported_report("output open failed", core::unreplaceable_output_detail(output_path));
  }
  if (const int opened = run.output.open_file(); opened < 0) {
    return unsupported_report("output open failed", ffmpeg::output_write_failure(output_path.string(), opened));
  }
  if (apple(run.container)) {
    for (unsigned i = 0; i < muxer->nb_streams; ++i) {
      // Below this compliance the MP4 muxer drops the Dolby Vision boxes silently.
      if (ffmpeg::dolby_vision_record(muxer->streams[i]) != nullptr) muxer->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    }
  }
  if (run.container == OutputContainer::matroska) {
    for (unsigned i = 0; i < muxer->nb_streams; ++i) {
      if (muxer->streams[i]->codecpar->codec_id == AV_CODEC_ID_HEVC) run.hevc_in_matroska = true;
    }
    if (run.hevc_in_matroska) muxer->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  }
  // The byte stream is flushed when its buffer is full, not after every
  // packet: the same bytes in a few large writes.
  muxer->flush_packets = 0;
  if (const int status = write_header(run, request); status < 0) {
    // Nothing is written yet: the sentence names the output, its container
    // and the streams its muxer was given.
    std::string streams;
    for (unsigned i = 0; i < muxer->nb_streams; ++i) {
      const AVCodecParameters& codec = *muxer->streams[i]->codecpar;
      const char* type = av_get_media_type_string(codec.codec_type);
      streams += std::string(streams.empty() ? "" : ", ") + (type != nullptr ? type : "data") + " " +
                 avcodec_get_name(codec.codec_id);
    }
    return unsupported_report(
        "header write failed; one or more streams are incompatible with the selected container: " + error_text(status),
        "output " + request.output + ": FFmpeg's " + output_container_name(run.container) +
            " muxer refuses the streams it was given (" + streams + ") at its header, before anything is written; choose another container or leave the stream out");
  }
  // Declared after the run: a reading still going when the remux returns stops before the work file goes.
  FollowingRemuxAudit following;
  if (request.validate && follows_the_copy(run) &&
      following.start(run.output.written_path(), audit_expectations(run, request))) {
    run.followed = following.file();
  }
  const int copied = copy_remux_packets(run);
  if (!source.unchanged()) return unsupported_report(source.change_reason());
  if (copied < 0) return copy_failed(run, copied);
  // The input is read: what the read-back looks for is taken from it, and it
  // is closed before the trailer, the movie box's move in front of the media
  // data and the read-back, so its caller may let it go meanwhile.
  std::optional<RemuxAuditExpectations> expected;
  if (request.validate) expected = audit_expectations(run, request);
  run.input.reset();
  if (request.input_closed != nullptr && *request.input_closed) {
    run.input_released = true;
    (*request.input_closed)();
  }
  if (const int status = av_write_trailer(run.output.context()); status < 0) return copy_failed(run, status);
  if (run.output.close_file() < 0) return unsupported_report("output flush or close failed");
  std::string sample_entry = muxed_sample_entry(run);
  if (run.describe_runs) {
    const SampleDescriptionRuns described = describe_parameter_set_runs(run.output.written_path());
    if (!described.passed) {
      return unsupported_report("sample descriptions could not be written",
                                "output " + request.output + ": its video's parameter sets could not be put in " +
                                    "sample descriptions (" + described.failure + ")");
    }
    if (described.entry != 0) sample_entry = fourcc_text(described.entry);
    // The read-back holds the file to the out-of-band form now.
    if (expected) expected->in_band = false;
  }
  if (run.movie_in_front) {
    const MovieInFront placed = put_movie_in_front(run.output.written_path());
    if (!placed.passed) {
      return unsupported_report("movie box could not be put in front",
                                "output " + request.output + ": its movie box could not be put in front of its media data (" +
                                    placed.failure + ")");
    }
  }

  ContainerRemuxReport report;
  if (!expected) {
    if (std::string refusal = publish(run, source); !refusal.empty()) return unsupported_report(refusal);
    report = passed_without_read_back(run.container);
  } else {
    report = audit_and_publish(run, *expected, following, source);
  }
  if (report.passed()) report.video_sample_entry = sample_entry;
  return report;
}

}  // namespace

MuxOptionList remux_muxer_options(OutputContainer container, bool m2ts, const MpegTsMuxOptions& options) {
  if (transport(container)) {
    MpegTsMuxOptions settings = options;
    settings.m2ts_mode = m2ts;
    return transport_stream_mux_options("", settings);
  }
  return {};
}

bool remux_puts_movie_in_front(OutputContainer container, bool network_destination) {
  return apple(container) && !network_destination;
}

ContainerRemuxReport remux_media_container(const std::string& input, const std::string& output,
                                           const MpegTsMuxOptions& options, const MetadataPairs& metadata,
                                           const std::vector<std::int64_t>& extra_chapter_us,
                                           const std::vector<ContainerChapter>* chapters, bool in_band_parameter_sets,
                                           bool validate, const std::vector<std::uint64_t>* selected_streams,
                                           const RemuxInputClosed& input_closed,
                                           const platform::ReleaseReservation& release,
                                           const ffmpeg::DeliveredTimecodes& timecodes,
                                           const copy::SourceGuard* original,
                                           const copy::DeliveredPictureTimes* picture_times,
                                           ffmpeg::WrittenFile written) {
  ConvertOutput target(release);
  return remux({input, output, options, metadata, extra_chapter_us, chapters, in_band_parameter_sets, validate,
                selected_streams, &input_closed, timecodes, original, picture_times, written},
               target);
}

ContainerRemuxReport remux_media_container(const std::string& input, const ReservedOutputFile& output,
                                           const MpegTsMuxOptions& options, const MetadataPairs& metadata,
                                           const std::vector<std::int64_t>& extra_chapter_us,
                                           const std::vector<ContainerChapter>* chapters, bool in_band_parameter_sets,
                                           bool validate, const std::vector<std::uint64_t>* selected_streams,
                                           const ffmpeg::DeliveredTimecodes& timecodes,
                                           const copy::DeliveredPictureTimes* picture_times) {
  ConvertOutput target(output);
  const std::u8string path = output.path.u8string();
  return remux({input, std::string(path.begin(), path.end()), options, metadata, extra_chapter_us, chapters,
                in_band_parameter_sets, validate, selected_streams, nullptr, timecodes, nullptr, picture_times},
               target);
}

}  // namespace veltrane::media::convert
