#include "media/convert/media_joiner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "core/paths.h"
#include "media/convert/container_export.h"
#include "media/convert/joiner_inputs_ahead.h"
#include "media/convert/joiner_output_check.h"
#include "media/convert/joiner_packets.h"
#include "media/convert/joiner_timing.h"
#include "media/convert/output_container.h"
#include "media/convert/parameter_set_change.h"
#include "media/convert/remux_media_container.h"
#include "media/convert/staging_sibling.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/delivered_picture_times.h"
#include "media/copy/source_guard.h"
#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/reordered_avi.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/output_chapters.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/foundation/payload/matroska_payload.h"

namespace veltrane::media::convert {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};

// How many inputs are opened ahead of the one being checked or copied.
constexpr std::size_t kInputsOpenedAhead = 3;

// An input opened with its stream information; empty on failure, with
// `fault` naming the input (1-based, as the list has it) and saying why.
ffmpeg::FormatInputHandle input_with_streams(OpenedInput opened, const std::string& path, std::size_t index,
                                             std::string& fault) {
  if (opened.status < 0) {
    fault = "input " + std::to_string(index + 1) + " " + path + " " + ffmpeg::local_input_fault(opened.status, path);
  }
  return std::move(opened.input);
}

ffmpeg::FormatInputHandle open_with_streams(const std::string& path, std::size_t index, std::string& fault) {
  OpenedInput opened;
  if (!copy::open_source(path, opened.input, &opened.status)) opened.input.reset();
  return input_with_streams(std::move(opened), path, index, fault);
}

bool is_title_card(const AVFormatContext* input) {
  const AVDictionaryEntry* tag = av_dict_get(input->metadata, "veltrane_title", nullptr, 0);
  return tag != nullptr && std::strcmp(tag->value, "1") == 0;
}

bool same_artwork(const TemplateStream& model, const AVStream* b) {
  if (!is_artwork(b)) return false;
  const AVPacket& y = b->attached_pic;
  if (y.size < 0 || model.picture.size() != static_cast<std::size_t>(y.size)) return false;
  return y.size == 0 || (y.data != nullptr && std::memcmp(model.picture.data(), y.data, model.picture.size()) == 0);
}

// What the later steps need of a template stream, taken after its output
// stream was made (a cover's size recovered). False when the copy failed.
bool keep_template_stream(const AVStream* source, TemplateStream& kept) {
  kept.parameters.reset(avcodec_parameters_alloc());
  if (!kept.parameters || avcodec_parameters_copy(kept.parameters.get(), source->codecpar) < 0) return false;
  kept.artwork = is_artwork(source);
  kept.plain_video = is_plain_video(source);
  kept.average_frame_rate = source->avg_frame_rate;
  const AVPacket& picture = source->attached_pic;
  if (kept.artwork && picture.data != nullptr && picture.size > 0) {
    kept.picture.assign(picture.data, picture.data + picture.size);
  }
  return true;
}

// Microseconds of a chapter time, held at the limit where the rescale overflows.
std::int64_t chapter_us(std::int64_t t, AVRational time_base) {
  if (const auto us = rescaled_time(t, time_base, kMicroseconds)) return *us;
  return t > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::vector<ChapterCopy> chapter_copies(const AVFormatContext* input) {
  std::vector<ChapterCopy> copies;
  for (unsigned c = 0; c < input->nb_chapters; ++c) {
    const AVChapter* chapter = input->chapters[c];
    const AVDictionaryEntry* title = av_dict_get(chapter->metadata, "title", nullptr, 0);
    copies.push_back({chapter_us(chapter->start, chapter->time_base), chapter_us(chapter->end, chapter->time_base),
                      title != nullptr ? title->value : ""});
  }
  return copies;
}

// A placed chapter appended in milliseconds, its title as its only metadata.
bool append_chapter(AVFormatContext* output, std::int64_t id, const PlacedChapter& placed) {
  AVDictionary* metadata = nullptr;
  if (!placed.title.empty() && av_dict_set(&metadata, "title", placed.title.c_str(), 0) < 0) return false;
  const int result =
      ffmpeg::append_output_chapter(output, id, AVRational{1, 1000}, placed.start_ms, placed.end_ms, metadata);
  av_dict_free(&metadata);
  return result >= 0;
}

// Output stream k from template stream k: codec parameters, timing, aspect
// ratio and tags; a cover picture becomes an attachment. Empty text or the failure.
std::string add_output_stream(AVFormatContext* muxer, AVStream* source, bool audio_clock_tag) {
  AVStream* stream = avformat_new_stream(muxer, nullptr);
  if (stream == nullptr || ffmpeg::copy_stream_parameters(stream, source) < 0) return "stream setup failed";
  stream->codecpar->codec_tag = 0;  // the Matroska muxer chooses its own
  stream->time_base = source->time_base;
  stream->avg_frame_rate = source->avg_frame_rate;
  stream->r_frame_rate = source->r_frame_rate;
  stream->disposition = source->disposition;
  stream->sample_aspect_ratio = source->sample_aspect_ratio;
  if (source->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    const AVRational ratio = copy::chosen_sample_aspect_ratio(stream, source);
    stream->sample_aspect_ratio = ratio;
    stream->codecpar->sample_aspect_ratio = ratio;
  }
  ffmpeg::copy_metadata_without_statistics(&stream->metadata, source->metadata);
  // Matroska keeps milliseconds: the stage's remux into MP4 or MOV lays the
  // audio back sample after sample by this tag (the pictures go by their own
  // table).
  if (audio_clock_tag && source->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    copy::keep_source_time_base(stream, source);
  }
  if (is_artwork(source)) {
    payload::recover_artwork_dimensions(source);
    if (!payload::prepare_attached_artwork(stream, source, true)) return "invalid attached artwork";
  }
  return {};
}

// The sentence of a stream that cannot follow the template's: both inputs,
// the stream, the settings and the conversion that makes them match.
std::string differing_stream_detail(const std::vector<std::string>& paths, std::size_t template_index,
                                    std::size_t input, std::size_t joined_stream, const AVStream& stream,
                                    const std::string& difference) {
  const AVMediaType type = stream.codecpar->codec_type;
  const std::string way_out =
      is_artwork(&stream)          ? "export one input without its cover (--export-selected with its other streams)"
      : type == AVMEDIA_TYPE_AUDIO ? "convert one input's audio with --audio-transform (--codec, --sample-rate, "
                                     "--channels) to match the other"
      : type == AVMEDIA_TYPE_VIDEO ? "convert one input's video with --video-transform to match the other"
                                   : "export the inputs without that stream (--export-selected)";
  return "input " + std::to_string(input + 1) + " " + paths[input] + " cannot follow input " +
         std::to_string(template_index + 1) + " " + paths[template_index] + ": joined stream " +
         std::to_string(joined_stream) + " (stream " + std::to_string(stream.index) + " of input " +
         std::to_string(input + 1) + ") differs, " + difference + "; " + way_out + ", then join";
}

struct CheckedInputs {
  std::vector<JoinInput> inputs;
  std::vector<std::vector<ChapterCopy>> chapters;
  std::uint64_t chapter_tracks_converted = 0;
};

// Every input tested against the template, its chapters and timing taken;
// input `template_index` is read through `template_input`, its open from the
// template search, which is closed once checked. Empty, or the refusal's reason
// (with `detail` set where the reason alone does not name the input).
std::string check_inputs(const std::vector<std::string>& paths, const std::vector<TemplateStream>& template_streams,
                         const AVOutputFormat* format, const JoinProgress& progress, std::size_t template_index,
                         ffmpeg::FormatInputHandle template_input, CheckedInputs& checked, std::string& detail) {
  InputsOpenedAhead opens(paths, kInputsOpenedAhead, template_index);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (progress) progress("checking", i, paths.size());
    ffmpeg::FormatInputHandle input = i == template_index
                                          ? std::move(template_input)
                                          : input_with_streams(opens.take(i), paths[i], i, detail);
    if (!input) return std::string("input open failed");
    if (std::string refusal = ffmpeg::reordered_avi_refusal(input.get(), std::filesystem::u8path(paths[i]));
        !refusal.empty()) {
      return "Input " + std::to_string(i + 1) + ": " + refusal;
    }
    std::vector<unsigned> streams;
    if (std::string refusal = join_streams(input.get(), format, streams); !refusal.empty()) {
      return "Input " + std::to_string(i + 1) + ": " + refusal;
    }
    if (streams.size() != template_streams.size()) return std::string("media stream counts differ");
    for (std::size_t k = 0; k < streams.size(); ++k) {
      const TemplateStream& model = template_streams[k];
      const AVStream* candidate = input->streams[streams[k]];
      payload::recover_artwork_dimensions(candidate);
      std::string difference = stream_difference(*model.parameters, *candidate->codecpar);
      if (difference.empty() && model.artwork && !same_artwork(model, candidate)) {
        difference = "another cover picture";
      }
      if (difference.empty() && ffmpeg::display_matrix(candidate) != model.display_matrix) {
        difference = "another rotation (display matrix)";
      }
      if (!difference.empty()) {
        detail = differing_stream_detail(paths, template_index, i, k, *candidate, difference);
        return std::string("stream codecs, artwork or settings differ");
      }
    }
    checked.chapters.push_back(chapter_copies(input.get()));
    // The only streams passed over without refusal are MP4 chapter tracks,
    // whose chapters the chapter list carries.
    checked.chapter_tracks_converted += input->nb_streams - streams.size();
    checked.inputs.push_back({paths[i], std::move(streams), scan_timing(input.get(), paths[i])});
  }
  return {};
}

void tag_video_streams(AVFormatContext* muxer, const std::vector<TemplateStream>& template_streams,
                       std::uint64_t frames) {
  for (std::size_t k = 0; k < template_streams.size(); ++k) {
    AVStream* stream = muxer->streams[k];
    const TemplateStream& source = template_streams[k];
    if (!source.plain_video) continue;
    av_dict_set(&stream->metadata, "VELTRANE_FRAME_COUNT", std::to_string(frames).c_str(), 0);
    av_dict_set(&stream->metadata, "VELTRANE_FRAME_RATE_NUM", std::to_string(source.average_frame_rate.num).c_str(),
                0);
    av_dict_set(&stream->metadata, "VELTRANE_FRAME_RATE_DEN", std::to_string(source.average_frame_rate.den).c_str(),
                0);
  }
}

// Something other than a regular file at the output is never replaced.
int output_standing_error(const std::string& output) {
  std::error_code error;
  const auto status = std::filesystem::status(output, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return 0;
  return std::filesystem::is_directory(status) ? AVERROR(EISDIR) : AVERROR(EINVAL);
}

// The table of an input's own pictures, from the times its reading found:
// each lasts to the next, the last one its own duration, on its constant
// rate's grid where they fit it. None when a picture has no presentation time
// of its own, or the input's span is a constant rate's exact one that its
// table does not hold.
std::optional<copy::DeliveredPictureTimes> input_picture_times(const InputTiming& timing) {
  if (!timing.video_all_pts || !timing.video_end_ticks) return std::nullopt;
  std::optional<copy::DeliveredPictureTimes> table =
      copy::shown_picture_times(timing.video_shown, timing.video_end_ticks, timing.video_clock, timing.video_rates);
  if (!table || !timing.video_first_us) return table;
  // A span beyond the timeline's microseconds has no place on it; a constant
  // rate's exact span stands where the ticks cannot hold it.
  const std::optional<std::int64_t> span_us =
      rescaled_time(table->end - table->times.front(), table->clock, kMicroseconds);
  if (!span_us || (timing.exact_span_us && std::abs(*timing.exact_span_us - *span_us) > 1)) return std::nullopt;
  return table;
}

// The refusal of an input's first plain video stream whose pictures, read
// at their own times, a millisecond clock cannot keep apart; none where they
// can, or where the times are not each picture's own.
std::optional<std::string> undeliverable_input_pictures(const InputTiming& timing) {
  if (!timing.video_all_pts || timing.video_stream < 0) return std::nullopt;
  const std::optional<copy::DeliveredPictureTimes> table =
      copy::shown_picture_times(timing.video_shown, timing.video_end_ticks, timing.video_clock);
  return table ? copy::undeliverable_picture_times(*table, timing.video_stream, copy::kConstantRateWayOut) : std::nullopt;
}

// The placing of the inputs' first plain video streams by the delivered
// pictures' times: the caller's table, else (without the caller's spans) the
// inputs' own pictures laid end to end. None where no table fits; a refusal
// in `refusal` where the caller's table does not fit the inputs.
std::optional<copy::DeliveredPictureRetiming> join_picture_retiming(const std::vector<JoinInput>& inputs,
                                                                    const copy::DeliveredPictureTimes* given,
                                                                    bool spans_given, std::string& refusal) {
  std::optional<copy::DeliveredPictureTimes> table;
  if (given != nullptr && !given->empty()) {
    table = *given;
  } else if (!spans_given) {
    std::vector<copy::DeliveredPictureTimes> parts;
    for (const JoinInput& input : inputs) {
      std::optional<copy::DeliveredPictureTimes> part = input_picture_times(input.timing);
      if (!part) return std::nullopt;
      parts.push_back(std::move(*part));
    }
    table = copy::joined_picture_times(parts);
  }
  if (!table) return std::nullopt;
  copy::DeliveredPictureRetiming retiming(std::move(*table));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!retiming.add_input(inputs[i].timing.video_shown)) {
      if (given != nullptr) refusal = retiming.error();
      return std::nullopt;
    }
  }
  if (!retiming.complete()) {
    if (given != nullptr) {
      refusal = "the inputs hold fewer pictures than the delivered pictures' times (" +
                std::to_string(retiming.times().size()) + ")";
    }
    return std::nullopt;
  }
  return retiming;
}

JoinerReport join_into_matroska(const std::vector<std::string>& paths, const std::string& output,
                                const JoinProgress& progress, bool validate,
                                const platform::ReleaseReservation& release, ffmpeg::WrittenFile written,
                                bool last_audio_to_end, const ffmpeg::PacketWatch& watch = {},
                                const std::vector<std::int64_t>& picture_spans_us = {},
                                const copy::DeliveredPictureTimes* picture_times = nullptr,
                                std::optional<copy::DeliveredPictureTimes>* used_picture_times = nullptr,
                                bool audio_clock_tag = false, copy::CopiedTimes times = copy::CopiedTimes::from_zero) {
  const bool source_times = times == copy::CopiedTimes::source;
  // Every input is held from before its first read: one cut short or replaced
  // while it is read would otherwise pass as a short join.
  std::vector<copy::SourceGuard> sources;
  sources.reserve(paths.size());
  for (const std::string& path : paths) sources.emplace_back(std::filesystem::path(path));
  ffmpeg::MuxedOutput muxed;
  if (written == ffmpeg::WrittenFile::work_piece) muxed.leave_out_checksums();
  if (muxed.create(output, "matroska") < 0) return joiner_error("output context failed");
  AVFormatContext* muxer = muxed.context();

  // The template: the first input that is not a title card (the first input
  // when all are). Its open here serves the output's set-up and its own check.
  std::size_t template_index = 0;
  ffmpeg::FormatInputHandle template_input;
  ffmpeg::FormatInputHandle first_input;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string fault;
    ffmpeg::FormatInputHandle input = open_with_streams(paths[i], i, fault);
    if (!input) return joiner_error("input open failed", fault);
    if (!is_title_card(input.get())) {
      template_index = i;
      template_input = std::move(input);
      break;
    }
    if (i == 0) first_input = std::move(input);
  }
  if (!template_input) template_input = std::move(first_input);
  first_input.reset();
  if (!template_input) return joiner_error("stream template open failed");
  std::vector<unsigned> template_streams;
  if (std::string refusal = join_streams(template_input.get(), muxer->oformat, template_streams); !refusal.empty()) {
    return joiner_error(refusal);
  }

  // A Matroska file delivered as it is cannot show a rotated picture upright;
  // a stage carries the rotation on to the container written from it.
  if (written == ffmpeg::WrittenFile::delivered) {
    if (std::string refusal = ffmpeg::unrecorded_rotation(template_input.get(), "matroska"); !refusal.empty()) {
      return joiner_error(refusal);
    }
  }
  ffmpeg::copy_metadata_without_statistics(&muxer->metadata, template_input->metadata);
  av_dict_set(&muxer->metadata, "veltrane_title", nullptr, 0);
  std::vector<PlannedStream> plan;
  std::vector<TemplateStream> kept(template_streams.size());
  bool hevc = false;
  for (std::size_t k = 0; k < template_streams.size(); ++k) {
    AVStream* source = template_input->streams[template_streams[k]];
    if (std::string failure = add_output_stream(muxer, source, audio_clock_tag); !failure.empty()) {
      return joiner_error(failure);
    }
    if (!keep_template_stream(source, kept[k])) return joiner_error("stream setup failed");
    kept[k].display_matrix = ffmpeg::display_matrix(source);
    const AVMediaType type = source->codecpar->codec_type;
    plan.push_back({type, source->codecpar->codec_id, type == AVMEDIA_TYPE_ATTACHMENT || is_artwork(source)});
    hevc = hevc || source->codecpar->codec_id == AV_CODEC_ID_HEVC;
  }
  // Everything later takes the template's streams from `kept`; its input is
  // closed once checked, as its demuxer's packet index would otherwise stay
  // in memory beside each input's.
  CheckedInputs checked;
  std::string detail;
  if (std::string refusal = check_inputs(paths, kept, muxer->oformat, progress, template_index,
                                         std::move(template_input), checked, detail);
      !refusal.empty()) {
    return joiner_error(refusal, detail);
  }
  checked.inputs.back().audio_to_end = last_audio_to_end;
  // The joined file keeps milliseconds (the output, or the stage of another
  // container): an input's pictures that a millisecond cannot keep apart are
  // refused before anything is written, named by their numbers in that input.
  for (std::size_t i = 0; i < checked.inputs.size(); ++i) {
    if (std::optional<std::string> refusal = undeliverable_input_pictures(checked.inputs[i].timing)) {
      return joiner_error(copy::kUndeliverablePicturesReason,
                          "input " + std::to_string(i + 1) + " " + paths[i] + ": " + *refusal);
    }
  }
  if (picture_spans_us.size() == checked.inputs.size()) {
    for (std::size_t i = 0; i < checked.inputs.size(); ++i) {
      take_picture_span(checked.inputs[i].timing, picture_spans_us[i]);
    }
  }
  std::string pictures_refusal;
  // Placed by the inputs' own pictures' times (no caller's table or spans),
  // the joined file is audited against them.
  const bool own_pictures = (picture_times == nullptr || picture_times->empty()) && picture_spans_us.empty();
  const std::optional<copy::DeliveredPictureRetiming> pictures =
      join_picture_retiming(checked.inputs, picture_times, !picture_spans_us.empty(), pictures_refusal);
  if (!pictures_refusal.empty()) return joiner_error("delivered pictures' times do not fit", pictures_refusal);
  if (pictures) {
    // Each input lasts what its pictures' times say: its first picture to
    // the next input's first (the last one to its own end).
    for (std::size_t i = 0; i < checked.inputs.size(); ++i) {
      InputTiming& timing = checked.inputs[i].timing;
      const std::int64_t span =
          av_rescale_q(pictures->input_end(i) - pictures->input_start(i), pictures->times().clock, kMicroseconds);
      timing.exact_span_us = std::max<std::int64_t>(span, 1);
      if (timing.video_first_us) timing.video_end_us = saturating_add(*timing.video_first_us, *timing.exact_span_us);
    }
    if (used_picture_times != nullptr) *used_picture_times = pictures->times();
  }

  std::uint64_t frames = 0;
  for (const JoinInput& input : checked.inputs) {
    if (__builtin_add_overflow(frames, input.timing.frame_count, &frames)) frames = UINT64_MAX;
  }
  tag_video_streams(muxer, kept, frames);
  std::vector<InputTiming> timings;
  for (const JoinInput& input : checked.inputs) timings.push_back(input.timing);
  const std::int64_t offset = first_placement(checked.inputs.front().timing, source_times);
  const std::vector<PlacedChapter> chapters = place_chapters(checked.chapters, timings, offset);
  for (std::size_t c = 0; c < chapters.size(); ++c) {
    if (!append_chapter(muxer, static_cast<std::int64_t>(c), chapters[c])) {
      return joiner_error("chapter setup failed");
    }
  }

  // The HEVC decode clock's timestamps are written as they are, also below 0,
  // as are a first input's own times (its audio priming before 0).
  if (hevc || source_times) muxer->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  if (const int standing = output_standing_error(output); standing < 0) {
    return joiner_error("Output open failed: " + ffmpeg::error_text(standing));
  }
  if (const int opened = muxed.open_file(); opened < 0) {
    return joiner_error("Output open failed: " + ffmpeg::error_text(opened));
  }
  if (const int header = avformat_write_header(muxer, nullptr); header < 0) {
    return joiner_error("Output header failed: " + ffmpeg::error_text(header));
  }

  JoinCounters counters;
  if (std::optional<JoinerReport> failure =
          join_packets(muxed, kept, checked.inputs, offset, validate, progress, counters,
                       pictures ? &*pictures : nullptr, kInputsOpenedAhead,
                       written == ffmpeg::WrittenFile::delivered)) {
    // What a read of a changed input made the join fail on is the change.
    for (const copy::SourceGuard& source : sources) {
      if (!source.unchanged()) return joiner_error(source.change_reason());
    }
    // A disk that is full or read-only: the output and the way out (a bad
    // input packet fails the same write, and is no fault of the output).
    if (failure->packet_failure && failure->detail.empty()) {
      const int code = failure->packet_failure->code;
      if (ffmpeg::is_output_disk_failure(code)) failure->detail = ffmpeg::output_write_failure(output, code);
    }
    return std::move(*failure);
  }
  for (const copy::SourceGuard& source : sources) {
    if (!source.unchanged()) return joiner_error(source.change_reason());
  }

  if (progress) progress("checking-output", paths.size(), paths.size());
  JoinOutputCheck check = check_joined_output(muxed.work_path(), plan, validate, counters.written_per_stream,
                                               counters.audio_breaks_per_stream, counters.audio_drift_per_stream,
                                               watch);
  if (pictures && own_pictures) {
    check.picture_time_mismatches = misplaced_joined_pictures(muxed.work_path(), pictures->times());
  }
  JoinerReport report =
      joiner_report(check, validate, paths.size(), plan.size(), checked.chapter_tracks_converted, counters);
  if (!report.passed()) return report;
  // Asked once more after the read-back, right before the publish.
  for (const copy::SourceGuard& source : sources) {
    if (!source.unchanged()) return joiner_error(source.change_reason());
  }
  if (const int published = muxed.publish_released(release); published < 0) {
    return joiner_error("Output open failed: " + ffmpeg::error_text(published));
  }
  return report;
}

// Other containers: the inputs joined into a Matroska staging file beside the
// output (checked structurally only: the remux reads the final file back when
// asked), which the container remux converts. The staging name is reserved
// before the join publishes over it, so removing it can only remove this
// call's file.
MediaJoinReport join_through_stage(const std::vector<std::string>& inputs, const std::string& output,
                                   OutputContainer container, const JoinProgress& progress, bool validate,
                                   bool last_audio_to_end, const std::vector<std::int64_t>& picture_spans_us,
                                   const copy::DeliveredPictureTimes* picture_times) {
  int reserve_error = 0;
  const std::filesystem::path stage = reserve_staging_sibling(output, "join-stage", ".mkv", reserve_error);
  MediaJoinReport report;
  report.container = container;
  // The stage keeps milliseconds: the pictures' times it was joined by go on
  // to the remux, which puts them back.
  std::optional<copy::DeliveredPictureTimes> used;
  if (stage.empty()) {
    report.join = joiner_error("Output open failed: " + ffmpeg::error_text(AVERROR(reserve_error)));
  } else {
    report.join = join_into_matroska(inputs, stage.string(), progress, false, {}, ffmpeg::WrittenFile::work_piece,
                                     last_audio_to_end, {}, picture_spans_us, picture_times, &used,
                                     is_apple_container(container));
  }
  // Inputs encoded apart bring their own parameter sets: into MP4 and MOV
  // they then travel in the samples.
  const bool in_band = report.join.passed() && parameter_sets_in_band(container, stage);
  report.remux = report.join.passed() ? remux_media_container(stage.string(), output, MpegTsMuxOptions{}, {}, {},
                                                              nullptr, in_band, validate, nullptr, {}, {}, {}, nullptr,
                                                              used ? &*used : nullptr)
                                      : unsupported_report("Joiner stage failed");
  if (!stage.empty()) {
    std::error_code ignored;
    std::filesystem::remove(stage, ignored);
  }
  const bool passed = report.join.passed() && report.remux->passed();
  report.status = passed ? core::StepStatus::passed : core::StepStatus::failed;
  return report;
}

}  // namespace

MediaJoinReport join_failure(std::string_view error, std::string_view detail) {
  MediaJoinReport report;
  report.join = joiner_error(error, detail);
  return report;
}

MediaJoinReport join_media_files(const std::vector<std::string>& inputs, const std::string& output,
                                 const JoinProgress& progress, bool validate,
                                 const platform::ReleaseReservation& release, ffmpeg::WrittenFile written,
                                 bool last_audio_to_end, const ffmpeg::PacketWatch& watch,
                                 const std::vector<std::int64_t>& picture_spans_us,
                                 const copy::DeliveredPictureTimes* picture_times, copy::CopiedTimes times) {
  if (inputs.empty()) return join_failure("joiner list is empty");
  for (const std::string& input : inputs) {
    if (core::same_file_path(input, output)) return join_failure("source and output paths must differ");
  }
  const OutputContainer container = output_container_for_path(output);
  if (container == OutputContainer::elementary || container == OutputContainer::unsupported) {
    return join_failure("unsupported Joiner output container",
                        unsupported_extension_detail(output, [](OutputContainer c) {
                          return c != OutputContainer::elementary && export_writes(c);
                        }));
  }
  // Its muxer would refuse the Matroska stage's streams at the header, after
  // the whole join: refused now, in those words and the exports' sentence.
  if (const auto refusal = unwritten_container_refusal(output)) {
    return join_failure("header write failed; one or more streams are incompatible with the selected container",
                        *refusal);
  }
  if (container == OutputContainer::matroska) {
    MediaJoinReport report;
    report.join =
        join_into_matroska(inputs, output, progress, validate, release, written, last_audio_to_end, watch,
                           picture_spans_us, picture_times, nullptr, false, times);
    report.status = report.join.status;
    return report;
  }
  return join_through_stage(inputs, output, container, progress, validate, last_audio_to_end, picture_spans_us,
                            picture_times);
}

}  // namespace veltrane::media::convert
