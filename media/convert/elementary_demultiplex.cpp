#include "media/convert/elementary_demultiplex.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/paths.h"
#include "media/convert/dolby_e_restore.h"
#include "media/convert/followed_input.h"
#include "media/convert/output_container.h"
#include "media/convert/stage_names.h"
#include "media/convert/staged_delivery.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "platform/files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::convert {
namespace {

constexpr const char* kWriteFailed = "elementary packet or trailer write failed";
// Staging names passed over (taken by another file) before giving up.
constexpr int kStagingAttempts = 100;

// How one codec is written: the muxer, the demuxer that reads it back, the
// extension of a sibling output, the bitstream filter it passes, and whether
// the muxer only appends (its file can be read back behind the writer) or
// seeks back to finish a header (read back after the write).
struct ElementaryFormat {
  AVCodecID codec;
  const char* muxer;
  const char* demuxer;
  const char* extension;
  const char* filter;
  bool appends;
};

constexpr ElementaryFormat kFormats[] = {
    {AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", "mpegvideo", ".m2v", nullptr, true},
    {AV_CODEC_ID_H264, "h264", "h264", ".h264", "h264_mp4toannexb", true},
    {AV_CODEC_ID_HEVC, "hevc", "hevc", ".hevc", "hevc_mp4toannexb", true},
    {AV_CODEC_ID_VP9, "ivf", "ivf", ".ivf", nullptr, false},
    {AV_CODEC_ID_AV1, "obu", "obu", ".obu", nullptr, true},
    {AV_CODEC_ID_PCM_S16LE, "wav", "wav", ".wav", nullptr, false},
    {AV_CODEC_ID_PCM_S24LE, "wav", "wav", ".wav", nullptr, false},
    {AV_CODEC_ID_MP2, "mp2", "mp3", ".mp2", nullptr, true},
    {AV_CODEC_ID_MP3, "mp3", "mp3", ".mp3", nullptr, false},
    {AV_CODEC_ID_AAC, "adts", "aac", ".aac", nullptr, true},
    {AV_CODEC_ID_AC3, "ac3", "ac3", ".ac3", nullptr, true},
    {AV_CODEC_ID_DTS, "dts", "dts", ".dts", nullptr, true},
    {AV_CODEC_ID_FLAC, "flac", "flac", ".flac", nullptr, false},
    {AV_CODEC_ID_EAC3, "eac3", "eac3", ".eac3", nullptr, true},
    {AV_CODEC_ID_TRUEHD, "truehd", "truehd", ".thd", nullptr, true},
    {AV_CODEC_ID_OPUS, "opus", "ogg", ".opus", nullptr, true},
};

const ElementaryFormat* format_for(AVMediaType type, AVCodecID codec) {
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return nullptr;
  for (const ElementaryFormat& format : kFormats) {
    if (format.codec == codec) return &format;
  }
  return nullptr;
}

const ElementaryFormat* format_for(const AVCodecParameters* parameters) {
  return format_for(parameters->codec_type, parameters->codec_id);
}

// A Dolby E carrier output, which the bridge restores alone.
bool names_carrier(const std::string& output) {
  const std::string extension = lower_extension(output);
  return extension == ".s337m" || extension == ".dolbye";
}

// Where one supported stream goes.
struct PlannedOutput {
  unsigned stream = 0;
  const ElementaryFormat* format = nullptr;
  std::filesystem::path final_path;
};

// Each supported stream of `source` (of those `streams` lists, when it is not
// empty) with its final path: the first, of whatever kind, to `output`; every
// later one beside it, named after it with its kind and its number among the
// supported streams of that kind.
std::vector<PlannedOutput> plan_outputs(const AVFormatContext* source, const std::filesystem::path& output,
                                        const std::vector<std::uint64_t>& streams = {},
                                        const WrittenCodec& written_codec = {}) {
  std::vector<PlannedOutput> planned;
  unsigned videos = 0;
  unsigned audios = 0;
  const std::filesystem::path stem = output.parent_path() / output.stem();
  for (unsigned i = 0; i < source->nb_streams; ++i) {
    if (!streams.empty() && std::find(streams.begin(), streams.end(), i) == streams.end()) continue;
    const AVCodecParameters* parameters = source->streams[i]->codecpar;
    const ElementaryFormat* format =
        written_codec ? format_for(parameters->codec_type, written_codec(i)) : format_for(parameters);
    if (format == nullptr) continue;
    const bool video = parameters->codec_type == AVMEDIA_TYPE_VIDEO;
    const unsigned number = video ? ++videos : ++audios;
    std::filesystem::path final_path = output;
    if (!planned.empty()) {
      final_path = stem;
      final_path += (video ? "-video" : "-audio") + std::to_string(number) + format->extension;
    }
    planned.push_back({i, format, std::move(final_path)});
  }
  return planned;
}

// The refusal of the first name derived from `output` (every planned one but
// the first) that something already takes; empty when all are free.
std::string taken_derived_name(const std::vector<PlannedOutput>& planned, const std::filesystem::path& output) {
  for (std::size_t i = 1; i < planned.size(); ++i) {
    std::string refusal = core::derived_name_refusal(planned[i].final_path, output);
    if (!refusal.empty()) return refusal;
  }
  return {};
}

struct Target {
  ElementaryTarget plan;
  const ElementaryFormat* format = nullptr;
  ffmpeg::MuxedOutput muxed;
  ffmpeg::BsfHandle filter;
  AVRational input_time_base{1, 1};
  // The reading behind the writer, for a muxer that only appends; after the
  // muxer, so that a reading still running stops before the work file goes.
  FollowedInput following;
  std::uint64_t packets_read = 0;  // set by the reading
};

// An input read that ended for another reason than the end of the file.
bool read_failed(const AVFormatContext* input, int status) {
  if (status != AVERROR_EOF) return true;
  return input->pb != nullptr && input->pb->error < 0 && input->pb->error != AVERROR_EOF;
}

int write_packet(Target& target, AVPacket* packet, AVRational from) {
  AVFormatContext* context = target.muxed.context();
  av_packet_rescale_ts(packet, from, context->streams[0]->time_base);
  packet->stream_index = 0;
  packet->pos = -1;
  const int status = av_interleaved_write_frame(context, packet);
  if (status >= 0) ++target.plan.packets_written;
  return status;
}

// Writes every packet the filter has ready; EAGAIN and end of stream are its normal ends.
int drain_filter(Target& target, AVPacket* filtered) {
  for (;;) {
    int status = av_bsf_receive_packet(target.filter.get(), filtered);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
    if (status < 0) return status;
    status = write_packet(target, filtered, target.filter->time_base_out);
    av_packet_unref(filtered);
    if (status < 0) return status;
  }
}

int copy_packet(Target& target, AVPacket* packet, AVPacket* filtered) {
  if (!target.filter) return write_packet(target, packet, target.input_time_base);
  int status = av_bsf_send_packet(target.filter.get(), packet);
  if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) status = 0;
  if (status < 0) return status;
  return drain_filter(target, filtered);
}

// Gives the target's muxer its work file under the staging name; a name taken
// by another file is passed over for a later count.
int open_staging(Target& target) {
  const std::string extension = target.plan.final_path.extension().string();
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    target.plan.staging_path = stage_sibling_name(target.plan.final_path, "elementary", next_stage_count(), extension);
    const int status = target.muxed.open_file(target.plan.staging_path);
    if (status != AVERROR(EEXIST)) return status;
  }
  return AVERROR(EEXIST);
}

// The set-up of one target: a refusal reason, or empty; `detail` the
// sentence naming the file and the system's words where its open failed.
std::string open_target(Target& target, const AVStream* in, std::string& detail) {
  if (target.muxed.create(target.plan.final_path, target.format->muxer) < 0) {
    return "elementary output context failed for codec " + codec_name(target.format->codec);
  }
  AVFormatContext* context = target.muxed.context();
  const AVCodecParameters* parameters = in->codecpar;
  if (target.format->filter != nullptr) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name(target.format->filter);
    AVBSFContext* allocated = nullptr;
    if (filter == nullptr || av_bsf_alloc(filter, &allocated) < 0) return "elementary bitstream-filter setup failed";
    target.filter.reset(allocated);
    if (avcodec_parameters_copy(allocated->par_in, in->codecpar) < 0) return "elementary bitstream-filter setup failed";
    allocated->time_base_in = in->time_base;
    if (av_bsf_init(allocated) < 0) return "elementary bitstream-filter initialization failed";
    parameters = allocated->par_out;
  }
  AVStream* out = avformat_new_stream(context, nullptr);
  if (out == nullptr || avcodec_parameters_copy(out->codecpar, parameters) < 0) return "elementary stream setup failed";
  out->codecpar->codec_tag = 0;
  out->time_base = in->time_base;
  if (const int opened = open_staging(target); opened < 0) {
    detail = ffmpeg::output_write_failure(target.plan.final_path.string(), opened);
    return "elementary output open failed";
  }
  // The byte stream goes to the file when its buffer is full, not after every
  // packet: the same bytes in a few large writes.
  context->flush_packets = 0;
  if (avformat_write_header(context, nullptr) < 0) return "elementary header write failed";
  return {};
}

// The read-back's demuxer settings. The raw demuxers hand their parser 1 KiB
// at a time unless told otherwise; pieces as large as a followed file's
// buffer (256 KiB) make the read-back of a large stream several times
// cheaper, and larger ones would only be allocated to stay unfilled.
AVDictionary* read_back_settings() {
  AVDictionary* settings = nullptr;
  av_dict_set(&settings, "raw_packet_size", "262144", 0);
  return settings;
}

// The packets a written file holds when it opens as `codec`, else none.
std::uint64_t count_written_packets(AVFormatContext* written, AVCodecID codec, AVPacket* packet) {
  if (avformat_find_stream_info(written, nullptr) < 0) return 0;
  bool codec_found = false;
  for (unsigned i = 0; i < written->nb_streams; ++i) {
    codec_found = codec_found || written->streams[i]->codecpar->codec_id == codec;
  }
  if (!codec_found) return 0;
  std::uint64_t packets = 0;
  while (ffmpeg::read_packet(written, packet) >= 0) {
    ++packets;
    av_packet_unref(packet);
  }
  return packets;
}

// Starts the read-back of a muxer that only appends behind its writer; a
// target whose reading does not start is read back after the write.
void follow_writer(Target& target) {
  if (!target.format->appends) return;
  AVDictionary* settings = read_back_settings();
  target.following.start(target.muxed.work_path(), av_find_input_format(target.format->demuxer), settings,
                         [&target](ffmpeg::FormatInputHandle written) {
                           ffmpeg::PacketHandle packet(av_packet_alloc());
                           if (!packet) return;
                           target.packets_read =
                               count_written_packets(written.get(), target.format->codec, packet.get());
                         });
  av_dict_free(&settings);
}

// Reads a staged file back once it is complete: the packets it holds when it
// opens as the target's codec, else none.
std::uint64_t read_back(Target& target, AVPacket* packet) {
  if (target.following.started()) return target.following.finish(true) ? target.packets_read : 0;
  ffmpeg::LocalInputOptions options;
  options.format = av_find_input_format(target.format->demuxer);
  AVDictionary* settings = read_back_settings();
  options.options = &settings;
  ffmpeg::FormatInputHandle written;
  const int opened = ffmpeg::open_local_input(written, target.muxed.work_path(), options);
  av_dict_free(&settings);
  if (opened < 0) return 0;
  return count_written_packets(written.get(), target.format->codec, packet);
}

}  // namespace

std::string taken_elementary_sibling(const AVFormatContext* source, const std::string& output,
                                     const std::vector<std::uint64_t>& streams, const WrittenCodec& written_codec) {
  if (source == nullptr || names_carrier(output)) return {};
  // A stream skipped here may come out of the copy as one that is written
  // (Dolby E and SMPTE 302M as PCM, LATM as AAC) and move the numbers of those
  // after it: only where every audio and video stream is written as it is
  // are the copy's names known from the source.
  for (unsigned i = 0; i < source->nb_streams; ++i) {
    if (!streams.empty() && std::find(streams.begin(), streams.end(), i) == streams.end()) continue;
    const AVCodecParameters* parameters = source->streams[i]->codecpar;
    const AVMediaType type = parameters->codec_type;
    const AVCodecID codec = written_codec ? written_codec(i) : parameters->codec_id;
    if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && format_for(type, codec) == nullptr) return {};
  }
  const std::filesystem::path output_path = std::filesystem::u8path(output);
  return taken_derived_name(plan_outputs(source, output_path, streams, written_codec), output_path);
}

ElementaryDemultiplexReport demultiplex_elementary_streams(const std::string& input, const std::string& output,
                                                           const copy::SourceGuard* original) {
  if (names_carrier(output)) {
    ElementaryDemultiplexReport restored;
    restored.bridge = restore_dolby_e_s337m(input, output);
    restored.status = restored.bridge->status;
    return restored;
  }

  const std::filesystem::path input_path = std::filesystem::u8path(input);
  const std::filesystem::path output_path = std::filesystem::u8path(output);
  if (core::same_file_path(input_path, output_path)) {
    return refused_report<ElementaryDemultiplexReport>("input and output paths are identical",
                                                       core::identical_paths_detail(input_path, output_path));
  }

  // Held from before the first read: a source cut short or replaced while it
  // is read would otherwise pass as short streams.
  const copy::SourceGuard guard(input_path);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::PacketHandle filtered(av_packet_alloc());
  ffmpeg::FormatInputHandle source;
  if (!packet || !filtered) return refused_report<ElementaryDemultiplexReport>("input open failed");
  if (const int status = ffmpeg::open_local_input_with_streams(source, input_path); status < 0) {
    return refused_report<ElementaryDemultiplexReport>(
        "input open failed", "input " + input_path.string() + " " + ffmpeg::local_input_fault(status, input_path));
  }

  // Which streams go where, decided before any output is made.
  const std::vector<PlannedOutput> planned = plan_outputs(source.get(), output_path);
  if (planned.empty()) return refused_report<ElementaryDemultiplexReport>("no supported audio or video streams");
  // Delivery replaces only the output it was given, never the input, never
  // anything but a regular file; a name derived from the output is taken only
  // while nothing stands there (a folder, a FIFO alike).
  for (const PlannedOutput& place : planned) {
    if (core::same_file_path(input_path, place.final_path)) {
      return refused_report<ElementaryDemultiplexReport>("input and output paths are identical",
                                                         core::identical_paths_detail(input_path, place.final_path));
    }
  }
  if (std::string refusal = taken_derived_name(planned, output_path); !refusal.empty()) {
    return refused_report<ElementaryDemultiplexReport>(refusal);
  }
  if (!platform::is_replaceable_destination(output_path)) {
    return refused_report<ElementaryDemultiplexReport>(
        "elementary output open failed", core::unreplaceable_output_detail(output_path));
  }
  std::vector<std::unique_ptr<Target>> targets;
  std::vector<int> target_of(source->nb_streams, -1);
  for (const PlannedOutput& place : planned) {
    auto target = std::make_unique<Target>();
    target->format = place.format;
    target->input_time_base = source->streams[place.stream]->time_base;
    target->plan.input_stream = place.stream;
    target->plan.codec = place.format->codec;
    target->plan.final_path = place.final_path;
    target_of[place.stream] = static_cast<int>(targets.size());
    targets.push_back(std::move(target));
  }
  const std::uint64_t skipped = source->nb_streams - planned.size();
  for (const auto& target : targets) {
    std::string detail;
    const std::string refusal = open_target(*target, source->streams[target->plan.input_stream], detail);
    if (!refusal.empty()) return refused_report<ElementaryDemultiplexReport>(refusal, detail);
    follow_writer(*target);
  }

  int status = 0;
  for (;;) {
    status = ffmpeg::read_packet(source.get(), packet.get());
    if (status < 0) {
      status = read_failed(source.get(), status) ? status : 0;
      break;
    }
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (index < target_of.size() && target_of[index] >= 0) {
      Target& target = *targets[static_cast<std::size_t>(target_of[index])];
      status = copy_packet(target, packet.get(), filtered.get());
      target.following.wrote(target.muxed.context()->pb);
    }
    av_packet_unref(packet.get());
    if (status < 0) break;
  }
  if (!guard.unchanged()) return refused_report<ElementaryDemultiplexReport>(guard.change_reason());
  for (std::size_t i = 0; status >= 0 && i < targets.size(); ++i) {
    Target& target = *targets[i];
    if (!target.filter) continue;
    status = av_bsf_send_packet(target.filter.get(), nullptr);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) status = 0;
    if (status >= 0) status = drain_filter(target, filtered.get());
  }
  for (std::size_t i = 0; status >= 0 && i < targets.size(); ++i) status = av_write_trailer(targets[i]->muxed.context());
  // The byte stream keeps the system's error of a failed write (a full disk),
  // where the muxer's answer may be only that it stopped.
  std::string failed_output;
  for (const auto& target : targets) {
    const AVIOContext* io = target->muxed.context()->pb;
    if (status < 0 && failed_output.empty() && io != nullptr && io->error < 0) {
      status = io->error;
      failed_output = target->plan.final_path.string();
    }
    const int closed = target->muxed.close_file();
    if (status >= 0 && closed < 0) {
      status = closed;
      failed_output = target->plan.final_path.string();
    }
    target->filter.reset();
  }
  source.reset();
  if (status < 0) {
    return refused_report<ElementaryDemultiplexReport>(
        kWriteFailed, failed_output.empty() ? "the elementary outputs of " + output_path.string() +
                                                  " could not be written: " + ffmpeg::error_text(status)
                                            : ffmpeg::output_write_failure(failed_output, status));
  }

  // Every target is read back, even after one has failed.
  bool passed = true;
  std::uint64_t read_packets = 0;
  for (const auto& target : targets) {
    const std::uint64_t count = read_back(*target, packet.get());
    read_packets += count;
    passed = passed && count > 0 && target->plan.packets_written > 0;
  }
  // Asked once more right before anything is published: a recording may
  // have grown since it was read to its end.
  if (!guard.unchanged()) return refused_report<ElementaryDemultiplexReport>(guard.change_reason());
  if (original != nullptr && !original->unchanged()) {
    return refused_report<ElementaryDemultiplexReport>(original->change_reason());
  }
  if (passed) {
    std::vector<StagedOutput> outputs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      outputs.push_back({targets[i]->plan.staging_path, targets[i]->plan.final_path, i == 0});
    }
    // A derived name someone took since it was checked stays theirs: the
    // delivery is undone and refused as it would have been at the start.
    std::string taken;
    passed = deliver_staged_outputs(outputs, [&targets, &output_path, &taken](const StagedOutput& staged,
                                                                               std::size_t index) {
      const int status = targets[index]->muxed.publish(staged.replaces ? ffmpeg::MuxedOutput::Publish::replace
                                                                       : ffmpeg::MuxedOutput::Publish::no_replace);
      if (!staged.replaces && status == AVERROR(EEXIST)) {
        taken = core::derived_name_refusal(staged.final_path, output_path);
      }
      return status == 0;
    });
    if (!taken.empty()) return refused_report<ElementaryDemultiplexReport>(taken);
  }
  ElementaryDemultiplexReport report;
  report.status = passed ? core::StepStatus::passed : core::StepStatus::failed_validation;
  report.outputs = targets.size();
  report.skipped_streams = skipped;
  report.packets = read_packets;
  return report;
}

}  // namespace veltrane::media::convert
