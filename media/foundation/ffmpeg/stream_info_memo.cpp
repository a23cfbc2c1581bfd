#include "media/foundation/ffmpeg/stream_info_memo.h"

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::ffmpeg {
namespace {

// The mov demuxer's name: the one family whose packets take both their times
// from the file's own tables. Elsewhere the probe also sets reader state (a
// Matroska H.264 stream's decode times, a transport stream's programs) that
// no public field restores.
constexpr const char* kMovFamily = "mov,mp4,m4a,3gp,3g2,mj2";

// Files whose probes are kept: a request reads one source and writes a few.
constexpr std::size_t kKeptFiles = 8;

using Tags = std::vector<std::pair<std::string, std::string>>;

Tags tags_of(const AVDictionary* dictionary) {
  Tags tags;
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    tags.emplace_back(entry->key, entry->value);
  }
  return tags;
}

struct SideData {
  int type = 0;
  std::string bytes;
  bool operator==(const SideData&) const = default;
};

// Everything public of a stream that avformat_find_stream_info may set.
struct StreamState {
  CodecParametersHandle parameters;
  AVRational time_base{0, 1};
  AVRational avg_frame_rate{0, 1};
  AVRational r_frame_rate{0, 1};
  AVRational sample_aspect_ratio{0, 1};
  std::int64_t start_time = 0;
  std::int64_t duration = 0;
  std::int64_t nb_frames = 0;
  int disposition = 0;
  int event_flags = 0;
  std::vector<SideData> side_data;
  Tags metadata;
};

struct Chapter {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const Chapter&) const = default;
};

// Everything public of an input that avformat_find_stream_info may set.
struct InputState {
  std::vector<StreamState> streams;
  std::int64_t start_time = 0;
  std::int64_t duration = 0;
  std::int64_t bit_rate = 0;
  int duration_estimation_method = 0;
  int event_flags = 0;
  std::vector<Chapter> chapters;
  Tags metadata;
};

// A file's state as opened and as its probe left it.
struct Probe {
  platform::OpenFileState identity;
  InputState opened;
  InputState probed;
};

std::mutex probes_mutex;
std::deque<std::shared_ptr<const Probe>> probes;
std::atomic<std::uint64_t> probed_count{0};
std::atomic<std::uint64_t> restored_count{0};

bool same_rational(AVRational a, AVRational b) { return a.num == b.num && a.den == b.den; }

std::string extradata_of(const AVCodecParameters& parameters) {
  if (parameters.extradata == nullptr || parameters.extradata_size <= 0) return {};
  return {reinterpret_cast<const char*>(parameters.extradata), static_cast<std::size_t>(parameters.extradata_size)};
}

bool same_parameters(const AVCodecParameters& a, const AVCodecParameters& b) {
  return a.codec_type == b.codec_type && a.codec_id == b.codec_id && a.codec_tag == b.codec_tag &&
         extradata_of(a) == extradata_of(b) && a.format == b.format && a.bit_rate == b.bit_rate &&
         a.bits_per_coded_sample == b.bits_per_coded_sample && a.bits_per_raw_sample == b.bits_per_raw_sample &&
         a.profile == b.profile && a.level == b.level && a.width == b.width && a.height == b.height &&
         same_rational(a.sample_aspect_ratio, b.sample_aspect_ratio) && a.field_order == b.field_order &&
         a.color_range == b.color_range && a.color_primaries == b.color_primaries && a.color_trc == b.color_trc &&
         a.color_space == b.color_space && a.chroma_location == b.chroma_location && a.video_delay == b.video_delay &&
         av_channel_layout_compare(&a.ch_layout, &b.ch_layout) == 0 && a.sample_rate == b.sample_rate &&
         a.block_align == b.block_align && a.frame_size == b.frame_size && a.initial_padding == b.initial_padding &&
         a.trailing_padding == b.trailing_padding && a.seek_preroll == b.seek_preroll;
}

bool same_stream(const StreamState& a, const StreamState& b) {
  return same_parameters(*a.parameters, *b.parameters) && same_rational(a.time_base, b.time_base) &&
         same_rational(a.avg_frame_rate, b.avg_frame_rate) && same_rational(a.r_frame_rate, b.r_frame_rate) &&
         same_rational(a.sample_aspect_ratio, b.sample_aspect_ratio) && a.start_time == b.start_time &&
         a.duration == b.duration && a.nb_frames == b.nb_frames && a.disposition == b.disposition &&
         a.side_data == b.side_data && a.metadata == b.metadata;
}

bool same_input(const InputState& a, const InputState& b) {
  if (a.streams.size() != b.streams.size()) return false;
  for (std::size_t i = 0; i < a.streams.size(); ++i) {
    if (!same_stream(a.streams[i], b.streams[i])) return false;
  }
  return a.start_time == b.start_time && a.duration == b.duration && a.bit_rate == b.bit_rate &&
         a.chapters == b.chapters && a.metadata == b.metadata;
}

std::optional<InputState> capture_input(const AVFormatContext& input) {
  InputState state;
  state.streams.reserve(input.nb_streams);
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVStream& stream = *input.streams[i];
    StreamState& kept = state.streams.emplace_back();
    kept.parameters.reset(avcodec_parameters_alloc());
    if (!kept.parameters || avcodec_parameters_copy(kept.parameters.get(), stream.codecpar) < 0) return std::nullopt;
    kept.time_base = stream.time_base;
    kept.avg_frame_rate = stream.avg_frame_rate;
    kept.r_frame_rate = stream.r_frame_rate;
    kept.sample_aspect_ratio = stream.sample_aspect_ratio;
    kept.start_time = stream.start_time;
    kept.duration = stream.duration;
    kept.nb_frames = stream.nb_frames;
    kept.disposition = stream.disposition;
    kept.event_flags = stream.event_flags;
    for (int j = 0; j < stream.nb_side_data; ++j) {
      const AVPacketSideData& side = stream.side_data[j];
      kept.side_data.push_back({side.type, std::string(reinterpret_cast<const char*>(side.data), side.size)});
    }
    kept.metadata = tags_of(stream.metadata);
  }
  state.metadata = tags_of(input.metadata);
  state.start_time = input.start_time;
  state.duration = input.duration;
  state.bit_rate = input.bit_rate;
  state.duration_estimation_method = input.duration_estimation_method;
  state.event_flags = input.event_flags;
  for (unsigned i = 0; i < input.nb_chapters; ++i) {
    state.chapters.push_back({input.chapters[i]->start, input.chapters[i]->end});
  }
  return state;
}

// Whether a later open of the file can be given `probed` in place of a probe
// of `input`: the probe added no stream, changed no codec, extradata or tags, and,
// for a stream FFmpeg parses, left alone what its reader copies from its
// internal codec context into the stream's parameters at every packet (rate,
// bit rate, channel layout): a restore reaches only the public parameters.
bool restorable(const AVFormatContext& input, const InputState& opened, const InputState& probed) {
  if (opened.streams.size() != probed.streams.size() || opened.chapters.size() != probed.chapters.size() ||
      input.nb_streams != probed.streams.size() || opened.metadata != probed.metadata) {
    return false;
  }
  for (std::size_t i = 0; i < opened.streams.size(); ++i) {
    const AVCodecParameters& before = *opened.streams[i].parameters;
    const AVCodecParameters& after = *probed.streams[i].parameters;
    if (before.codec_type != after.codec_type || before.codec_id != after.codec_id ||
        extradata_of(before) != extradata_of(after) || opened.streams[i].metadata != probed.streams[i].metadata) {
      return false;
    }
    // The probe sets up a parser for every codec that has one; the mov reader
    // uses it for some (H.264, AV1, VP9, AC-3, MPEG audio...), not for AAC,
    // whose channel layout the probe's decode fills in.
    const bool unparsed = after.codec_id == AV_CODEC_ID_AAC;
    const bool parsed = av_stream_get_parser(input.streams[i]) != nullptr && !unparsed;
    if (parsed && (before.sample_rate != after.sample_rate || before.bit_rate != after.bit_rate ||
                   av_channel_layout_compare(&before.ch_layout, &after.ch_layout) != 0)) {
      return false;
    }
    // Side data is restored by adding: the probe may add or replace, not remove.
    for (const SideData& side : opened.streams[i].side_data) {
      bool kept = false;
      for (const SideData& later : probed.streams[i].side_data) kept = kept || later.type == side.type;
      if (!kept) return false;
    }
  }
  return true;
}

int restore_input(AVFormatContext& input, const InputState& probed) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    AVStream& stream = *input.streams[i];
    const StreamState& kept = probed.streams[i];
    if (const int status = avcodec_parameters_copy(stream.codecpar, kept.parameters.get()); status < 0) return status;
    stream.avg_frame_rate = kept.avg_frame_rate;
    stream.r_frame_rate = kept.r_frame_rate;
    stream.sample_aspect_ratio = kept.sample_aspect_ratio;
    stream.start_time = kept.start_time;
    stream.duration = kept.duration;
    stream.nb_frames = kept.nb_frames;
    stream.disposition = kept.disposition;
    stream.event_flags = kept.event_flags;
    for (const SideData& side : kept.side_data) {
      bool present = false;
      for (int j = 0; j < stream.nb_side_data && !present; ++j) {
        const AVPacketSideData& held = stream.side_data[j];
        present = held.type == side.type && held.size == side.bytes.size() &&
                  std::memcmp(held.data, side.bytes.data(), held.size) == 0;
      }
      if (present) continue;
      uint8_t* data = av_stream_new_side_data(&stream, static_cast<AVPacketSideDataType>(side.type), side.bytes.size());
      if (data == nullptr) return AVERROR(ENOMEM);
      std::memcpy(data, side.bytes.data(), side.bytes.size());
    }
  }
  input.start_time = probed.start_time;
  input.duration = probed.duration;
  input.bit_rate = probed.bit_rate;
  input.duration_estimation_method = static_cast<AVDurationEstimationMethod>(probed.duration_estimation_method);
  input.event_flags = probed.event_flags;
  for (unsigned i = 0; i < input.nb_chapters; ++i) input.chapters[i]->end = probed.chapters[i].end;
  return 0;
}

std::shared_ptr<const Probe> find_probe(const platform::OpenFileState& identity) {
  const std::lock_guard lock(probes_mutex);
  for (const auto& probe : probes) {
    if (probe->identity == identity) return probe;
  }
  return nullptr;
}

void keep_probe(std::shared_ptr<const Probe> probe) {
  const std::lock_guard lock(probes_mutex);
  std::erase_if(probes, [&](const auto& kept) { return kept->identity == probe->identity; });
  if (probes.size() == kKeptFiles) probes.pop_front();
  probes.push_back(std::move(probe));
}

}  // namespace

int find_stream_info_once(AVFormatContext* input, const std::filesystem::path& path,
                          const std::optional<platform::OpenFileState>& opened) {
  if (input == nullptr) return AVERROR(EINVAL);
  if (input->iformat == nullptr || std::strcmp(input->iformat->name, kMovFamily) != 0 || !opened) {
    const int status = avformat_find_stream_info(input, nullptr);
    if (status >= 0) ++probed_count;
    return status;
  }
  // The file read is the one stat saw only if nothing changed it meanwhile.
  const std::optional<platform::OpenFileState> now = platform::file_state(path);
  const bool unchanged = now && *now == *opened;
  std::optional<InputState> at_open = capture_input(*input);
  if (unchanged && at_open) {
    // The same identity with other tables would be another file: probed afresh.
    if (const auto probe = find_probe(*opened); probe && same_input(probe->opened, *at_open)) {
      if (const int status = restore_input(*input, probe->probed); status < 0) return status;
      ++restored_count;
      return 0;
    }
  }
  const int status = avformat_find_stream_info(input, nullptr);
  if (status < 0) return status;
  ++probed_count;
  if (!unchanged || !at_open) return status;
  std::optional<InputState> probed = capture_input(*input);
  const std::optional<platform::OpenFileState> after = platform::file_state(path);
  if (probed && after && *after == *opened && restorable(*input, *at_open, *probed)) {
    keep_probe(std::make_shared<const Probe>(Probe{*opened, std::move(*at_open), std::move(*probed)}));
  }
  return status;
}

StreamInfoMemoCounts stream_info_memo_counts() {
  return {probed_count.load(), restored_count.load()};
}

}  // namespace veltrane::media::ffmpeg
