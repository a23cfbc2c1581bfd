#include "cli/mkv_fixtures.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "cli/fixture_output.h"
#include "core/paths.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/stream_side_data.h"

namespace veltrane::cli {
namespace {

constexpr AVRational kMilliseconds{1, 1000};

std::string error_report(const char* text) { return std::string("{\"error\":\"") + text + "\"}"; }

// Input, output and packet of one fixture run. The input is held from before
// its first read to the publish; the file is written beside the output and
// replaces it only once complete and read from an unchanged input.
struct FixtureRun {
  std::filesystem::path output_path;
  std::optional<media::copy::SourceGuard> source;
  media::ffmpeg::PacketHandle packet;
  media::ffmpeg::FormatInputHandle input;
  media::ffmpeg::MuxedOutput output;
  bool completed = false;

  FixtureRun(const FixtureRun&) = delete;
  FixtureRun& operator=(const FixtureRun&) = delete;
  explicit FixtureRun(std::filesystem::path path) : output_path(std::move(path)) {}
  ~FixtureRun() {
    packet.reset();
    input.reset();
    if (!completed) output.discard();
  }

  // Opens the packet, the input with its stream information and the Matroska muxer.
  bool open_input(const std::filesystem::path& input_path) {
    source.emplace(input_path);
    packet.reset(av_packet_alloc());
    if (!packet) return false;
    return media::ffmpeg::open_local_input_with_streams(input, source->session().read_path) >= 0;
  }

  bool make_output() { return output.create(output_path, "matroska") >= 0; }

  bool open_output_and_write_header() {
    return output.open_file() >= 0 && avformat_write_header(output.context(), nullptr) >= 0;
  }

  // Puts the finished file in place and gives `report`.
  std::string publish(std::string report) {
    if (!source->unchanged()) return error_report(source->change_reason().c_str());
    if (output.publish(media::ffmpeg::MuxedOutput::Publish::replace) < 0) return error_report("fixture publish failed");
    completed = true;
    return report;
  }

  // The run's outcome: what failed on an input that changed failed on the change.
  std::string settled(std::string report) const {
    if (!completed && source && !source->unchanged()) return error_report(source->change_reason().c_str());
    return report;
  }
};

// A new output stream with the source stream's codec parameters (with their
// side data), time base, disposition and metadata.
AVStream* copy_stream(AVFormatContext* output, const AVStream* source) {
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (stream == nullptr) return nullptr;
  if (media::ffmpeg::copy_stream_parameters(stream, source) < 0) return nullptr;
  // A tag of the source container means nothing to Matroska and may be refused by it.
  stream->codecpar->codec_tag = 0;
  stream->time_base = source->time_base;
  stream->disposition = source->disposition;
  if (av_dict_copy(&stream->metadata, source->metadata, 0) < 0) return nullptr;
  return stream;
}

bool set_tags(AVStream* stream, const char* title, const char* language) {
  return av_dict_set(&stream->metadata, "title", title, 0) >= 0 &&
         av_dict_set(&stream->metadata, "language", language, 0) >= 0;
}

bool set_extradata(AVCodecParameters* parameters, const void* bytes, std::size_t size) {
  auto* data = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (data == nullptr) return false;
  std::memcpy(data, bytes, size);
  av_freep(&parameters->extradata);
  parameters->extradata = data;
  parameters->extradata_size = static_cast<int>(size);
  return true;
}

std::int64_t from_milliseconds(std::int64_t milliseconds, AVRational time_base) {
  return av_rescale_q(milliseconds, kMilliseconds, time_base);
}

// Writes a copy of `source` (timed in `source_base`) to output stream
// `stream_index` with presentation and decoding time `milliseconds`.
int write_packet_copy_at(AVFormatContext* output, const AVPacket* source, AVRational source_base, int stream_index,
                         std::int64_t milliseconds) {
  media::ffmpeg::PacketHandle copy(av_packet_clone(source));
  if (!copy) return -1;
  const AVRational target = output->streams[stream_index]->time_base;
  copy->stream_index = stream_index;
  copy->pts = copy->dts = from_milliseconds(milliseconds, target);
  // The duration travels with the copy, in the output stream's units.
  if (copy->duration > 0) copy->duration = av_rescale_q(copy->duration, source_base, target);
  copy->pos = -1;
  return av_interleaved_write_frame(output, copy.get());
}

int write_subtitle_event(AVFormatContext* output, int stream_index, std::int64_t start_ms,
                         std::int64_t duration_ms, const std::string& text) {
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet || av_new_packet(packet.get(), static_cast<int>(text.size())) < 0) return -1;
  std::memcpy(packet->data, text.data(), text.size());
  packet->stream_index = stream_index;
  packet->pts = packet->dts = start_ms;
  packet->duration = duration_ms;
  return av_interleaved_write_frame(output, packet.get());
}

// Irregular timing of the first five video packets (milliseconds); the first
// four last until the next one, the fifth keeps its own duration.
constexpr std::array<std::int64_t, 5> kIrregularTimes = {0, 33, 80, 123, 200};

// Gives the first packets of the video stream (decode order) the irregular
// times in the order they are shown, so reordered pictures keep their order,
// and decode times that never fall: each at most its own and every later
// packet's presentation time and original decode time, so the packets after
// them keep theirs.
void retime_first_video_packets(std::vector<media::ffmpeg::PacketHandle>& packets, AVRational base) {
  const auto shown_at = [](const AVPacket& packet) {
    if (packet.pts != AV_NOPTS_VALUE) return packet.pts;
    return packet.dts != AV_NOPTS_VALUE ? packet.dts : std::numeric_limits<std::int64_t>::max();
  };
  std::vector<std::size_t> shown(packets.size());
  std::iota(shown.begin(), shown.end(), std::size_t{0});
  std::stable_sort(shown.begin(), shown.end(),
                   [&](std::size_t a, std::size_t b) { return shown_at(*packets[a]) < shown_at(*packets[b]); });
  std::vector<std::int64_t> original_dts;
  for (const media::ffmpeg::PacketHandle& packet : packets) original_dts.push_back(packet->dts);
  for (std::size_t rank = 0; rank < shown.size(); ++rank) {
    AVPacket& packet = *packets[shown[rank]];
    packet.pts = from_milliseconds(kIrregularTimes[rank], base);
    if (rank + 1 < kIrregularTimes.size()) {
      packet.duration = from_milliseconds(kIrregularTimes[rank + 1] - kIrregularTimes[rank], base);
    }
  }
  std::int64_t bound = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = packets.size(); i-- > 0;) {
    bound = std::min(bound, packets[i]->pts);
    if (original_dts[i] != AV_NOPTS_VALUE) bound = std::min(bound, original_dts[i]);
    packets[i]->dts = bound;
  }
}

int find_first_stream(const AVFormatContext* input, AVMediaType type) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
  }
  return -1;
}

std::string write_multitrack_fixture(FixtureRun& run, const std::string& input_path) {
  if (!run.open_input(input_path)) return error_report("fixture input open failed");
  AVFormatContext* input = run.input.get();
  const int video = find_first_stream(input, AVMEDIA_TYPE_VIDEO);
  const int audio = find_first_stream(input, AVMEDIA_TYPE_AUDIO);
  if (video < 0 || audio < 0 || !run.make_output()) return error_report("fixture requires audio and Matroska output");
  AVFormatContext* output = run.output.context();
  if (av_dict_set(&output->metadata, "title", "Veltranium M11 multitrack fixture", 0) < 0) {
    return error_report("fixture stream copy failed");
  }

  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* copy = copy_stream(output, input->streams[i]);
    if (copy == nullptr) return error_report("fixture stream copy failed");
    if (static_cast<int>(i) == audio) {
      if (!set_tags(copy, "Main Audio", "eng")) return error_report("fixture stream copy failed");
      copy->disposition |= AV_DISPOSITION_DEFAULT;
    }
  }

  const AVStream* source_audio = input->streams[audio];
  AVStream* commentary = avformat_new_stream(output, nullptr);
  if (commentary == nullptr || media::ffmpeg::copy_stream_parameters(commentary, source_audio) < 0 ||
      !set_tags(commentary, "Commentary", "jpn")) {
    return error_report("fixture commentary stream failed");
  }
  commentary->codecpar->codec_tag = 0;
  commentary->time_base = source_audio->time_base;
  commentary->disposition = 0;

  AVStream* subtitles = avformat_new_stream(output, nullptr);
  if (subtitles == nullptr || !set_tags(subtitles, "English Subtitles", "eng")) {
    return error_report("fixture subtitle stream failed");
  }
  subtitles->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  subtitles->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
  subtitles->time_base = kMilliseconds;
  subtitles->disposition = AV_DISPOSITION_DEFAULT;

  AVStream* attachment = avformat_new_stream(output, nullptr);
  if (attachment == nullptr || av_dict_set(&attachment->metadata, "filename", "fixture-font.ttf", 0) < 0 ||
      av_dict_set(&attachment->metadata, "mimetype", "application/x-truetype-font", 0) < 0) {
    return error_report("fixture attachment stream failed");
  }
  attachment->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
  attachment->codecpar->codec_id = AV_CODEC_ID_TTF;
  const std::array<std::uint8_t, 4> font_header = {0x00, 0x01, 0x00, 0x00};
  if (!set_extradata(attachment->codecpar, font_header.data(), font_header.size())) {
    return error_report("fixture attachment allocation failed");
  }

  if (add_output_chapter(output, 1, kMilliseconds, 0, 220, "Fixture chapter") < 0) {
    return error_report("fixture chapter allocation failed");
  }
  if (!run.open_output_and_write_header()) return error_report("fixture output header failed");

  const char* mux_failed = "fixture packet mux failed";
  if (write_subtitle_event(output, subtitles->index, 20, 140, "crosses the edit boundary") < 0 ||
      write_subtitle_event(output, subtitles->index, 170, 35, "after the edit boundary") < 0) {
    return error_report(mux_failed);
  }

  std::vector<media::ffmpeg::PacketHandle> first_video;  // held until all five are read
  bool first_video_written = false;
  media::ffmpeg::PacketHandle kept_video;
  AVRational kept_video_base{};
  media::ffmpeg::PacketHandle kept_audio;
  std::uint64_t source_packets = 0;
  std::uint64_t commentary_packets = 0;
  const auto write_source_packet = [&](AVPacket* written) {
    const AVRational source_base = input->streams[written->stream_index]->time_base;
    av_packet_rescale_ts(written, source_base, output->streams[written->stream_index]->time_base);
    written->pos = -1;
    if (av_interleaved_write_frame(output, written) < 0) return false;
    ++source_packets;
    return true;
  };
  const auto write_first_video = [&] {
    first_video_written = true;
    retime_first_video_packets(first_video, input->streams[video]->time_base);
    for (media::ffmpeg::PacketHandle& held : first_video) {
      if (!write_source_packet(held.get())) return false;
    }
    first_video.clear();
    return true;
  };
  AVPacket* packet = run.packet.get();
  while (av_read_frame(input, packet) >= 0) {
    const AVStream* source = input->streams[packet->stream_index];
    const AVRational source_base = source->time_base;
    const bool is_video = source->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (is_video && !kept_video) {
      kept_video.reset(av_packet_clone(packet));
      kept_video_base = source_base;
      if (!kept_video) return error_report(mux_failed);
    }
    media::ffmpeg::PacketHandle audio_copy;
    if (packet->stream_index == audio) {
      if (!kept_audio && packet->pts != AV_NOPTS_VALUE && packet->pts >= 0) {
        kept_audio.reset(av_packet_clone(packet));
        if (!kept_audio) return error_report(mux_failed);
      }
      audio_copy.reset(av_packet_clone(packet));
      if (!audio_copy) return error_report(mux_failed);
    }
    if (packet->stream_index == video && !first_video_written) {
      first_video.emplace_back(av_packet_clone(packet));
      if (!first_video.back()) return error_report(mux_failed);
      if (first_video.size() == kIrregularTimes.size() && !write_first_video()) return error_report(mux_failed);
    } else if (!write_source_packet(packet)) {
      return error_report(mux_failed);
    }

    if (audio_copy) {
      const std::int64_t offset = from_milliseconds(7, source_base);
      if (audio_copy->pts != AV_NOPTS_VALUE) audio_copy->pts += offset;
      if (audio_copy->dts != AV_NOPTS_VALUE) audio_copy->dts += offset;
      av_packet_rescale_ts(audio_copy.get(), source_base, commentary->time_base);
      audio_copy->stream_index = commentary->index;
      audio_copy->pos = -1;
      if (av_interleaved_write_frame(output, audio_copy.get()) < 0) return error_report(mux_failed);
      ++commentary_packets;
    }
    av_packet_unref(packet);
  }
  av_packet_unref(packet);
  if (!first_video_written && !write_first_video()) return error_report(mux_failed);

  // Late copies of the first packets, so that drift between the tracks can be
  // measured far into the file.
  for (const std::int64_t at : {std::int64_t{600000}, std::int64_t{1200000}}) {
    if (kept_video && write_packet_copy_at(output, kept_video.get(), kept_video_base, video, at) < 0) {
      return error_report(mux_failed);
    }
    if (kept_audio && (write_packet_copy_at(output, kept_audio.get(), source_audio->time_base, audio, at) < 0 ||
                       write_packet_copy_at(output, kept_audio.get(), source_audio->time_base, commentary->index,
                                            at + 7) < 0)) {
      return error_report(mux_failed);
    }
  }
  if (av_write_trailer(output) < 0) return error_report(mux_failed);
  return run.publish("{\"schema\":\"m11-fixture-v1\",\"streams\":5,\"source_packets\":" +
                     std::to_string(source_packets) + ",\"commentary_packets\":" + std::to_string(commentary_packets) +
                     ",\"subtitle_events\":2,\"chapters\":1,\"attachments\":1,\"drift_checkpoints\":3}");
}

std::string write_dvd_subtitle_fixture(FixtureRun& run, const std::string& input_path) {
  if (!run.open_input(input_path) || !run.make_output()) return error_report("DVD subtitle fixture setup failed");
  AVFormatContext* input = run.input.get();
  AVFormatContext* output = run.output.context();

  bool has_video = false;
  bool has_audio = false;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (copy_stream(output, input->streams[i]) == nullptr) return error_report("DVD subtitle fixture stream copy failed");
    has_video = has_video || input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    has_audio = has_audio || input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  }
  if (!has_video || !has_audio) return error_report("DVD subtitle fixture requires video and audio");

  AVStream* subtitles = avformat_new_stream(output, nullptr);
  if (subtitles == nullptr || !set_tags(subtitles, "DVD VobSub", "eng")) {
    return error_report("DVD subtitle fixture subtitle setup failed");
  }
  subtitles->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  subtitles->codecpar->codec_id = AV_CODEC_ID_DVD_SUBTITLE;
  subtitles->codecpar->width = 720;
  subtitles->codecpar->height = 480;
  subtitles->time_base = kMilliseconds;
  const std::string idx =
      "size: 720x480\n"
      "palette: 000000, ffffff, 808080, c0c0c0, 202020, 404040, 606060, a0a0a0, 101010, 303030, 505050, 707070, "
      "909090, b0b0b0, d0d0d0, e0e0e0\n";
  if (!set_extradata(subtitles->codecpar, idx.data(), idx.size())) {
    return error_report("DVD subtitle fixture private-data allocation failed");
  }
  if (!run.open_output_and_write_header()) return error_report("DVD subtitle fixture header failed");

  const char* mux_failed = "DVD subtitle fixture packet mux failed";
  // One display-control sequence: a minimal DVD subtitle packet, shown 20 ms in for 120 ms.
  const std::array<std::uint8_t, 12> event = {0x00, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00};
  media::ffmpeg::PacketHandle subtitle_packet(av_packet_alloc());
  if (!subtitle_packet || av_new_packet(subtitle_packet.get(), static_cast<int>(event.size())) < 0) {
    return error_report(mux_failed);
  }
  std::memcpy(subtitle_packet->data, event.data(), event.size());
  subtitle_packet->stream_index = subtitles->index;
  subtitle_packet->pts = subtitle_packet->dts = 20;
  subtitle_packet->duration = 120;
  if (av_interleaved_write_frame(output, subtitle_packet.get()) < 0) return error_report(mux_failed);

  std::uint64_t source_packets = 0;
  AVPacket* packet = run.packet.get();
  while (av_read_frame(input, packet) >= 0) {
    av_packet_rescale_ts(packet, input->streams[packet->stream_index]->time_base,
                         output->streams[packet->stream_index]->time_base);
    packet->pos = -1;
    if (av_interleaved_write_frame(output, packet) < 0) return error_report(mux_failed);
    ++source_packets;
    av_packet_unref(packet);
  }
  av_packet_unref(packet);
  if (av_write_trailer(output) < 0) return error_report(mux_failed);
  return run.publish("{\"schema\":\"dvd-subtitle-fixture-v1\",\"status\":\"PASSED\",\"streams\":" +
                     std::to_string(output->nb_streams) + ",\"source_packets\":" + std::to_string(source_packets) +
                     ",\"subtitle_events\":1}");
}

}  // namespace

std::string make_mkv_multitrack_fixture(const std::string& input_path, const std::string& output_path) {
  if (core::same_file_path(input_path, output_path)) return error_report("source and output paths must differ");
  FixtureRun run{std::filesystem::path(output_path)};
  std::string report = write_multitrack_fixture(run, input_path);
  return run.settled(std::move(report));
}

std::string make_mkv_dvd_subtitle_fixture(const std::string& input_path, const std::string& output_path) {
  // Refused like the multitrack fixture: the input must never be the file written.
  if (core::same_file_path(input_path, output_path)) return error_report("source and output paths must differ");
  FixtureRun run{std::filesystem::path(output_path)};
  std::string report = write_dvd_subtitle_fixture(run, input_path);
  return run.settled(std::move(report));
}

}  // namespace veltrane::cli
