/*
 * Describes a media file as JSON from what FFmpeg knows after opening it, and answers a smaller
 * question, which time base its video uses, along the same path. Both entry points take the source
 * identity first, then start a deadline, open the input and read its stream information under that
 * deadline. probe_container hands the opened input to probe_report, which writes the container's
 * own members and then calls the stream and chapter writers in index order. All writers append to
 * one shared string, so the order of the calls is the order of the keys.
 */
#include "media/probe/container_probe.h"

#include <cstdint>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/pixdesc.h>
}

#include "core/json_text.h"
#include "core/report_members.h"
#include "core/source_identity.h"
#include "media/probe/probe_input.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::probe {
namespace {

// The failure's words, then which file and why in a "detail".
std::string probe_failure(std::string_view error, const std::string& detail) {
  // The error text goes in unescaped and must therefore be a plain literal without quotes or
  // backslashes. The detail can hold a path with any character, so it passes through json_quote,
  // which also supplies the quotes around it.
  return "{\"error\":\"" + std::string(error) + "\",\"detail\":" + core::json_quote(detail) + "}";
}

// A missing name is written as the empty string.
const char* or_empty(const char* value) { return value != nullptr ? value : ""; }

// Writes an array of key/value objects instead of one object, so a key that occurs twice in the
// dictionary keeps both entries and their order. A null dictionary has no entries and gives "[]".
void write_metadata(std::string& text, const AVDictionary* dictionary) {
  text += '[';
  const AVDictionaryEntry* entry = nullptr;
  bool first = true;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
  // back makes the search go on after it. Without that argument the loop would find the first
  // entry again and again.
  while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (!first) text += ',';
    first = false;
    text += "{\"key\":\"";
    text += core::json_escape(entry->key);
    text += "\",\"value\":\"";
    text += core::json_escape(entry->value);
    text += "\"}";
  }
  text += ']';
}

// FFmpeg uses 0/1 for an unknown aspect ratio, which fails here on its numerator.
bool usable_ratio(AVRational ratio) { return ratio.num > 0 && ratio.den > 0; }

// An AV1 bitstream carries no aspect ratio, so the container's stream-level
// value is the real one; for other codecs the bitstream's own value comes first.
AVRational stream_sample_aspect_ratio(const AVStream& stream) {
  // With 4:3 on the stream and 1:1 in the codec parameters, AV1 yields 4:3 and another codec
  // yields 1:1. An AV1 stream without a usable container value falls through to the common order
  // below.
  if (stream.codecpar->codec_id == AV_CODEC_ID_AV1 && usable_ratio(stream.sample_aspect_ratio)) {
    return stream.sample_aspect_ratio;
  }
  if (usable_ratio(stream.codecpar->sample_aspect_ratio)) return stream.codecpar->sample_aspect_ratio;
  // The last resort is returned unchecked, so the report can show 0/1 when neither place holds a
  // usable ratio.
  return stream.sample_aspect_ratio;
}

// At most one of dolby_e and s302m is set. bridge tells how that was found out: from the Matroska
// payload's recorded origin and not from the stream's codec id.
struct BitstreamAudioCarriage {
  bool dolby_e = false;
  bool s302m = false;
  bool bridge = false;  // lossless Matroska copy as tagged 24-bit PCM
};

// The codec id settles the direct cases. Any other codec, such as the PCM of a bridged copy, is
// looked up by its payload origin, and a stream without one gets all three flags false.
BitstreamAudioCarriage bitstream_audio_carriage(const AVStream& stream) {
  switch (stream.codecpar->codec_id) {
    case AV_CODEC_ID_DOLBY_E:
      return {true, false, false};
    case AV_CODEC_ID_S302M:
      return {false, true, false};
    default:
      break;
  }
  AVCodecID origin = AV_CODEC_ID_NONE;
  if (!payload::bitstream_audio_origin(&stream, &origin)) return {};
  return {origin == AV_CODEC_ID_DOLBY_E, origin == AV_CODEC_ID_S302M, true};
}

// bridge has to be tested first: a bridged Dolby E stream has dolby_e set as well and would
// otherwise be reported as "smpte-337m/302m". The empty string means the stream carries neither.
const char* bitstream_audio_transport(const BitstreamAudioCarriage& carriage) {
  if (carriage.bridge) return "lossless-matroska-bridge";
  if (carriage.dolby_e || carriage.s302m) return "smpte-337m/302m";
  return "";
}

// The size argument is null because only the presence of the entry counts, not its content.
bool has_side_data(const AVStream& stream, AVPacketSideDataType type) {
  return av_stream_get_side_data(&stream, type, nullptr) != nullptr;
}

// The two halves are written as they stand, neither reduced nor checked for a zero denominator.
void append_ratio(std::string& text, std::string_view num_key, std::string_view den_key, AVRational ratio) {
  core::append_integer_member(text, num_key, ratio.num);
  core::append_integer_member(text, den_key, ratio.den);
}

// The start and end are ticks of this chapter's own time base: with 1/1000, a start of 5000 is
// five seconds. The id is written by hand because the first key follows '{' and not a comma.
void append_chapter(std::string& text, const AVChapter& chapter) {
  core::append_key(text, '{', "id");
  core::append_json_integer(text, chapter.id);
  append_ratio(text, "time_base_num", "time_base_den", chapter.time_base);
  core::append_integer_member(text, "start", chapter.start);
  core::append_integer_member(text, "end", chapter.end);
  core::append_key(text, "metadata");
  write_metadata(text, chapter.metadata);
  text += '}';
}

// Expects an input whose stream information has been read. The reservation is only an estimate to
// save regrowth: two streams and three chapters give 1024 + 3072 + 768 = 4864 bytes.
std::string probe_report(const AVFormatContext& input, const core::SourceIdentity& identity) {
  std::string text;
  text.reserve(1024 + 1536 * static_cast<std::size_t>(input.nb_streams) +
               256 * static_cast<std::size_t>(input.nb_chapters));
  text += "{\"schema\":\"probe-v1\"";
  core::append_key(text, "source_identity");
  text += identity.to_json();
  core::append_string_member(text, "format", or_empty(input.iformat != nullptr ? input.iformat->name : nullptr));
  core::append_string_member(text, "format_long_name",
                             or_empty(input.iformat != nullptr ? input.iformat->long_name : nullptr));
  // Container times are in FFmpeg's microsecond units, unlike the stream times, which use each
  // stream's time base. An unknown time is written as the AV_NOPTS_VALUE number, not left out.
  core::append_integer_member(text, "start_time", input.start_time);
  core::append_integer_member(text, "duration", input.duration);
  core::append_integer_member(text, "bit_rate", input.bit_rate);
  core::append_unsigned_member(text, "stream_count", input.nb_streams);
  core::append_unsigned_member(text, "chapter_count", input.nb_chapters);
  core::append_key(text, "metadata");
  write_metadata(text, input.metadata);
  core::append_key(text, "streams");
  text += '[';
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (i > 0) text += ',';
    append_probe_stream(text, *input.streams[i]);
  }
  text += "],\"chapters\":[";
  for (unsigned i = 0; i < input.nb_chapters; ++i) {
    if (i > 0) text += ',';
    append_chapter(text, *input.chapters[i]);
  }
  text += "]}";
  return text;
}

}  // namespace

// Writes one complete object and no separator, so a caller listing several streams puts the commas
// between them. Values that do not apply to the stream's type, such as the width of an audio
// stream, are still written, which keeps the same keys in the same order for every stream.
void append_probe_stream(std::string& text, const AVStream& stream) {
  const AVCodecParameters& parameters = *stream.codecpar;
  // The descriptor is null for a codec id FFmpeg has no description of; the long name is then
  // empty.
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id);

  core::append_key(text, '{', "index");
  core::append_json_unsigned(text, static_cast<std::uint64_t>(stream.index));
  core::append_integer_member(text, "type", parameters.codec_type);
  core::append_string_member(text, "codec", or_empty(avcodec_get_name(parameters.codec_id)));
  core::append_string_member(text, "codec_long_name",
                             or_empty(descriptor != nullptr ? descriptor->long_name : nullptr));
  core::append_integer_member(text, "profile", parameters.profile);
  core::append_integer_member(text, "level", parameters.level);
  core::append_unsigned_member(text, "codec_tag", parameters.codec_tag);
  core::append_integer_member(text, "bit_rate", parameters.bit_rate);
  core::append_integer_member(text, "extradata_size", parameters.extradata_size);
  core::append_integer_member(text, "disposition", stream.disposition);
  core::append_integer_member(text, "width", parameters.width);
  core::append_integer_member(text, "height", parameters.height);
  // The format number is read as a pixel format whatever the stream type, so
  // an audio stream shows the pixel format that shares its sample-format number.
  core::append_string_member(
      text, "pixel_format",
      or_empty(parameters.format >= 0 ? av_get_pix_fmt_name(static_cast<AVPixelFormat>(parameters.format)) : nullptr));
  append_ratio(text, "time_base_num", "time_base_den", stream.time_base);
  append_ratio(text, "frame_rate_num", "frame_rate_den", stream.r_frame_rate);
  append_ratio(text, "avg_frame_rate_num", "avg_frame_rate_den", stream.avg_frame_rate);
  append_ratio(text, "sar_num", "sar_den", stream_sample_aspect_ratio(stream));
  core::append_integer_member(text, "field_order", parameters.field_order);
  core::append_integer_member(text, "start_time", stream.start_time);
  core::append_integer_member(text, "duration", stream.duration);
  core::append_integer_member(text, "sample_rate", parameters.sample_rate);
  core::append_integer_member(text, "channels", parameters.ch_layout.nb_channels);
  // The buffer starts empty for streams without channels and is emptied again when the description
  // fails, so no half-written name gets into the report.
  char layout[256] = "";
  if (parameters.ch_layout.nb_channels > 0 &&
      av_channel_layout_describe(&parameters.ch_layout, layout, sizeof layout) < 0) {
    layout[0] = '\0';
  }
  core::append_string_member(text, "channel_layout", or_empty(layout));
  core::append_integer_member(text, "color_range", parameters.color_range);
  core::append_integer_member(text, "color_primaries", parameters.color_primaries);
  core::append_integer_member(text, "color_transfer", parameters.color_trc);
  core::append_integer_member(text, "color_matrix", parameters.color_space);
  // HLG is judged by the transfer function alone; primaries and matrix play no part.
  core::append_bool_member(text, "hlg", parameters.color_trc == AVCOL_TRC_ARIB_STD_B67);

  const BitstreamAudioCarriage carriage = bitstream_audio_carriage(stream);
  core::append_bool_member(text, "dolby_e", carriage.dolby_e);
  core::append_bool_member(text, "s302m_carrier", carriage.s302m);
  core::append_string_member(text, "bitstream_audio_transport", or_empty(bitstream_audio_transport(carriage)));

  // These three look at side data attached to the stream; no frame is decoded here to search for
  // it.
  core::append_bool_member(text, "mastering_display_present", has_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA));
  core::append_bool_member(text, "content_light_present", has_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL));
  core::append_bool_member(text, "hdr10_plus_present", has_side_data(stream, AV_PKT_DATA_DYNAMIC_HDR10_PLUS));
  // FFmpeg 5.1's record is 8 bytes long: an entry of at least that size is a record.
  const AVDOVIDecoderConfigurationRecord* dovi = ffmpeg::dolby_vision_record(&stream);
  // Without a record the profile and level are written as 0, so a reader needs dovi_config_present
  // to tell a missing record from a stored 0.
  core::append_bool_member(text, "dovi_config_present", dovi != nullptr);
  core::append_integer_member(text, "dovi_profile", dovi != nullptr ? dovi->dv_profile : 0);
  core::append_integer_member(text, "dovi_level", dovi != nullptr ? dovi->dv_level : 0);
  core::append_key(text, "metadata");
  write_metadata(text, stream.metadata);
  text += '}';
}

std::string probe_container(const std::filesystem::path& path) {
  // Before anything is opened: a path that is not a regular file fails here.
  const core::SourceIdentity identity = core::SourceIdentity::from_file(path);

  // The clock starts after the fingerprint, so time spent on that does not use up the five
  // seconds. The deadline is declared before the input because the input's interrupt callback
  // points to it; locals are destroyed in reverse order, so it is still there when the input
  // closes.
  ProbeDeadline deadline = probe_deadline_from_now();
  int status = 0;
  const ffmpeg::FormatInputHandle input = open_probe_input(path, deadline, &status);
  if (!input) return probe_failure("FFmpeg could not open input", ffmpeg::local_input_failure(path, status));
  // A false result covers both an FFmpeg error and a deadline that has passed, hence the wording
  // of the detail.
  if (!read_stream_info(*input, deadline))
    return probe_failure("FFmpeg could not read stream info",
                         "input " + path.string() + " holds no stream information that reads in time");
  return probe_report(*input, identity);
}

std::optional<ProbedTimeBase> probe_video_time_base(const std::filesystem::path& path) {
  // Taken for its refusal alone: a path that is not a regular file throws
  // here, before anything is opened, as it does for the probe.
  const core::SourceIdentity identity = core::SourceIdentity::from_file(path);
  static_cast<void>(identity);

  ProbeDeadline deadline = probe_deadline_from_now();
  // No status is asked for: every failure from here on gives the same empty result, without a
  // reason.
  const ffmpeg::FormatInputHandle input = open_probe_input(path, deadline);
  if (!input || !read_stream_info(*input, deadline)) return std::nullopt;
  const auto time_base = [](AVRational ratio) { return ProbedTimeBase{ratio.num, ratio.den}; };
  const int video = ffmpeg::nth_stream_of_type(input.get(), AVMEDIA_TYPE_VIDEO, 0);
  if (video >= 0) return time_base(input->streams[video]->time_base);
  // An audio-only file ends up here: with a first stream at 1/48000 the result is {1, 48000}. The
  // chapter below is reached only by a file with no streams at all.
  if (input->nb_streams > 0) return time_base(input->streams[0]->time_base);
  if (input->nb_chapters > 0) return time_base(input->chapters[0]->time_base);
  return std::nullopt;
}

}  // namespace veltrane::media::probe
