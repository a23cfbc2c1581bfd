/*
 * Builds four JSON reports about local files from container data and packet timestamps. Each
 * report opens its input, picks the first stream of the needed type and turns a failure into a
 * fixed error text. Three of them then read packets forward in one loop that releases each packet
 * before the next read. The rules for choosing packets and target points work on plain numbers
 * without an open file, and the loops only feed them. Timestamp differences are held in 128 bits
 * until they are written.
 */
#include "media/probe/packet_reports.h"

#include <algorithm>
#include <limits>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/mathematics.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/stream_side_data.h"

namespace veltrane::media::probe {
namespace {

// One text stands for three cases: the input does not open or read, it has no video stream, or
// that stream has no record.
constexpr std::string_view dovi_failed = R"({"schema":"dovi-config-v1","status":"FAILED","present":false})";


constexpr std::string_view selection_range_error =
    R"({"error":"video end PTS must be greater than video start PTS"})";
constexpr std::string_view selection_open_failure = R"({"error":"input open failed"})";
constexpr std::string_view selection_no_audio = R"({"error":"audio stream not found"})";

constexpr std::string_view drift_open_failure = R"({"error":"drift input open failed"})";
constexpr std::string_view drift_needs_streams = R"({"error":"drift requires audio and video"})";

// Ten minutes. measure_av_drift writes the same number as a literal in its "interval_us", so the
// two have to change together.
constexpr std::int64_t drift_interval_us = 600'000'000;
// 2,592,000,000,000 microseconds, or 4320 intervals, which limits the target list to 4321 points.
constexpr std::int64_t longest_drift_duration_us = 30LL * 24 * 3600 * 1'000'000;

// Opens a local regular file and reads its stream information; empty when either fails.
ffmpeg::FormatInputHandle open_with_stream_info(const std::filesystem::path& path, bool& opened) {
  // The out parameter tells the two failures apart: an empty handle with opened true means the
  // file opened but its stream information could not be read. In that case the local handle closes
  // the input on return.
  ffmpeg::FormatInputHandle input;
  opened = ffmpeg::open_local_input(input, path) >= 0 && input;
  if (!opened || avformat_find_stream_info(input.get(), nullptr) < 0) return {};
  return input;
}

ffmpeg::FormatInputHandle open_with_stream_info(const std::filesystem::path& path) {
  bool opened = false;
  return open_with_stream_info(path, opened);
}

// Differences of 64-bit timestamps can need 65 bits; they are written exactly.
void append_wide_integer(std::string& text, __int128 value) {
  // The usual writer covers the 64-bit range. The first value beyond it is 9223372036854775808,
  // and zero never reaches the loop below, which would write no digit for it.
  if (value >= std::numeric_limits<std::int64_t>::min() && value <= std::numeric_limits<std::int64_t>::max()) {
    core::append_json_integer(text, static_cast<std::int64_t>(value));
    return;
  }
  // Negating after the cast to unsigned is defined for every value, including the lowest 128-bit
  // one, whose positive counterpart has no signed form.
  unsigned __int128 magnitude = value < 0 ? -static_cast<unsigned __int128>(value) : value;
  // The digits come out lowest first and are appended backwards. A 128-bit magnitude has at most
  // 39 digits, so 48 places are enough.
  char digits[48];
  std::size_t count = 0;
  while (magnitude != 0) {
    digits[count++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  if (value < 0) text += '-';
  while (count > 0) text += digits[--count];
}

// Must not get the lowest 128-bit value, which cannot be negated. Callers pass differences of
// 64-bit numbers, which stay far from it.
__int128 magnitude(__int128 value) { return value < 0 ? -value : value; }

}  // namespace

std::string dovi_config_report(const std::filesystem::path& path) {
  const ffmpeg::FormatInputHandle input = open_with_stream_info(path);
  if (!input) return std::string(dovi_failed);
  const int video = ffmpeg::nth_stream_of_type(input.get(), AVMEDIA_TYPE_VIDEO, 0);
  if (video < 0) return std::string(dovi_failed);
  // FFmpeg 5.1's record is 8 bytes: an entry of at least that size is a record.
  const AVDOVIDecoderConfigurationRecord* record = ffmpeg::dolby_vision_record(input->streams[video]);
  if (record == nullptr) return std::string(dovi_failed);

  std::string text;
  text.reserve(192);
  text += R"({"schema":"dovi-config-v1","status":"PASSED","present":true,"profile":)";
  core::append_json_unsigned(text, record->dv_profile);
  text += ",\"level\":";
  core::append_json_unsigned(text, record->dv_level);
  text += ",\"rpu_present\":";
  // The record stores its flags as numbers; comparing with 0 turns them into JSON booleans.
  core::append_json_bool(text, record->rpu_present_flag != 0);
  text += ",\"el_present\":";
  core::append_json_bool(text, record->el_present_flag != 0);
  text += ",\"bl_present\":";
  core::append_json_bool(text, record->bl_present_flag != 0);
  text += ",\"bl_compatibility_id\":";
  core::append_json_unsigned(text, record->dv_bl_signal_compatibility_id);
  text += '}';
  return text;
}

// The checks run from the file to the stream, and report fields are filled only after the last of
// them, so a failed report has no packets and zero stream values. With max_packets 0 the checks
// still run and the packet list is empty.
AudioTimingReport read_audio_timing(const std::string& path, std::uint64_t max_packets) {
  AudioTimingReport report;
  const auto failed = [&report](AudioTimingFailure failure) {
    report.failure = failure;
    return report;
  };
  bool opened = false;
  const ffmpeg::FormatInputHandle input = open_with_stream_info(path, opened);
  if (!opened) return failed(AudioTimingFailure::open_failed);
  if (!input) return failed(AudioTimingFailure::stream_info_failed);
  const int audio = ffmpeg::nth_stream_of_type(input.get(), AVMEDIA_TYPE_AUDIO, 0);
  if (audio < 0) return failed(AudioTimingFailure::no_audio_stream);
  // A failed packet allocation has no failure value of its own and is reported as open_failed.
  const ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return failed(AudioTimingFailure::open_failed);

  const AVRational time_base = input->streams[audio]->time_base;
  report.stream_index = audio;
  report.time_base_num = time_base.num;
  report.time_base_den = time_base.den;
  // Only audio packets count towards the limit: with a limit of 2 and the order video, audio,
  // video, audio, four packets are read. The size is tested first, so nothing is read once the
  // limit is reached. A read error ends the list just as the end of the file does.
  while (report.packets.size() < max_packets && ffmpeg::read_packet(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == audio) {
      report.packets.push_back({.pts = packet->pts, .dts = packet->dts, .duration = packet->duration, .size = packet->size});
    }
    // Skipped packets are released too, since each read hands over a new reference to the data.
    av_packet_unref(packet.get());
  }
  return report;
}

std::string probe_audio_timing(const std::string& path, std::uint64_t max_packets) {
  return to_json(read_audio_timing(path, max_packets));
}

// Takes the selection by value and returns the updated one, so a packet outside the range gives
// back the same state. For the range [1000, 2000), a packet at 990 lasting 20 ends at 1010 and is
// kept. One at 980 lasting 20 ends at 1000 and is not, nor is one starting at 2000.
AudioSelection select_audio_packet(AudioSelection selection, std::int64_t pts, std::int64_t duration,
                                   std::int64_t video_start_pts, std::int64_t video_end_pts) {
  // A packet without a duration still covers its own tick.
  const __int128 end = static_cast<__int128>(pts) + (duration > 0 ? duration : 1);
  if (pts >= video_end_pts || end <= video_start_pts) return selection;
  // The count doubles as the mark for "nothing selected yet", so it must be raised only after this
  // test. A later packet with a smaller pts does not replace first_pts.
  if (selection.selected_packets == 0) selection.first_pts = pts;
  selection.last_end = end;
  ++selection.selected_packets;
  return selection;
}

std::string write_audio_selection_report(const AudioSelectionStream& stream, std::int64_t video_start_pts,
                                         std::int64_t video_end_pts, const AudioSelection& selection) {
  // With nothing selected, the first pts and both tolerances are written as 0, so selected_packets
  // is what tells an empty selection from an exact fit.
  const bool any = selection.selected_packets > 0;
  std::string text;
  text.reserve(400);
  text += R"({"schema":"audio-selection-report-v1","audio_stream":)";
  core::append_json_integer(text, stream.index);
  text += ",\"time_base_num\":";
  core::append_json_integer(text, stream.time_base_num);
  text += ",\"time_base_den\":";
  core::append_json_integer(text, stream.time_base_den);
  text += ",\"video_start_pts\":";
  core::append_json_integer(text, video_start_pts);
  text += ",\"video_end_pts\":";
  core::append_json_integer(text, video_end_pts);
  text += ",\"selected_packets\":";
  core::append_json_unsigned(text, selection.selected_packets);
  text += ",\"source_first_pts\":";
  core::append_json_integer(text, any ? selection.first_pts : 0);
  text += ",\"output_retime_first_pts\":0,\"leading_tolerance_pts\":";
  // The audio kept before the video starts: 1000 - 990 = 10. It is negative when the first kept
  // packet starts late, as -5 for a pts of 1005.
  append_wide_integer(text, any ? static_cast<__int128>(video_start_pts) - selection.first_pts : 0);
  text += ",\"trailing_tolerance_pts\":";
  // The audio kept past the video's end: a last packet ending at 2015 gives 15 for an end of 2000.
  // One ending at 1900 gives -100, a gap.
  append_wide_integer(text, any ? selection.last_end - video_end_pts : 0);
  text += R"(,"policy":"complete-audio-frame-overlap-retimed-to-zero"})";
  return text;
}

std::string select_audio_packets(const std::string& path, std::int64_t video_start_pts,
                                 std::int64_t video_end_pts) {
  if (video_end_pts <= video_start_pts) return std::string(selection_range_error);
  const ffmpeg::FormatInputHandle input = open_with_stream_info(path);
  if (!input) return std::string(selection_open_failure);
  const int audio = ffmpeg::nth_stream_of_type(input.get(), AVMEDIA_TYPE_AUDIO, 0);
  if (audio < 0) return std::string(selection_no_audio);
  // Without a packet nothing could be read: an empty selection would look like a result.
  const ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return std::string(selection_open_failure);

  AudioSelection selection;
  // read_packet reads on over a transport stream's damage, so a selection
  // covers the packets after it too; any other read failure ends the file.
  while (ffmpeg::read_packet(input.get(), packet.get()) >= 0) {
    // A packet without a pts cannot be placed in the range and is left out of the count.
    if (packet->stream_index == audio && packet->pts != AV_NOPTS_VALUE) {
      selection = select_audio_packet(selection, packet->pts, packet->duration, video_start_pts, video_end_pts);
    }
    av_packet_unref(packet.get());
  }
  const AVRational time_base = input->streams[audio]->time_base;
  return write_audio_selection_report({audio, time_base.num, time_base.den}, video_start_pts, video_end_pts,
                                      selection);
}

// For 25 minutes the points are 0, 600,000,000, 1,200,000,000 and 1,500,000,000. For exactly 20
// minutes the loop stops before 1,200,000,000, which the last push adds once; testing with <=
// would list it twice.
std::vector<std::int64_t> drift_target_points(std::int64_t duration_us) {
  std::vector<std::int64_t> points{0};
  if (duration_us <= 0) return points;  // also FFmpeg's no-duration value
  const std::int64_t duration = std::min(duration_us, longest_drift_duration_us);
  // The two extra places are for the points at 0 and at the duration.
  points.reserve(static_cast<std::size_t>(duration / drift_interval_us) + 2);
  for (std::int64_t target = drift_interval_us; target < duration; target += drift_interval_us) {
    points.push_back(target);
  }
  points.push_back(duration);
  return points;
}

namespace {

// The packet time nearest to one target point for one stream kind; no time
// while the distance is negative.
struct NearestTime {
  std::int64_t time = 0;
  __int128 distance = -1;
  bool found() const { return distance >= 0; }
};

// One entry per target point at the same index; the two kinds are filled independently, so either
// can stay without a time.
struct DriftPoint {
  NearestTime video;
  NearestTime audio;
};

// Offers one packet time to every point, since packets need not arrive in time order. The iterator
// moves along with the points, so there must be at least as many targets as points. For the target
// 600,000,000, a time of 599,990,000 is replaced by 600,005,000, and a later 599,995,000 is
// equally far and changes nothing.
void offer_time(std::vector<std::int64_t>::const_iterator target, std::vector<DriftPoint>& points, bool video,
                std::int64_t time) {
  for (DriftPoint& point : points) {
    NearestTime& nearest = video ? point.video : point.audio;
    const __int128 distance = magnitude(static_cast<__int128>(time) - *target++);
    // Strictly nearer only: on a tie the earlier packet stays.
    if (!nearest.found() || distance < nearest.distance) {
      nearest.distance = distance;
      nearest.time = time;
    }
  }
}

}  // namespace

std::string measure_av_drift(const std::string& path) {
  const ffmpeg::FormatInputHandle input = open_with_stream_info(path);
  if (!input) return std::string(drift_open_failure);
  const int video = ffmpeg::nth_stream_of_type(input.get(), AVMEDIA_TYPE_VIDEO, 0);
  const int audio = ffmpeg::nth_stream_of_type(input.get(), AVMEDIA_TYPE_AUDIO, 0);
  if (video < 0 || audio < 0) return std::string(drift_needs_streams);
  const ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return std::string(drift_open_failure);

  // An unknown duration is negative in FFmpeg and becomes 0, which leaves the single target point
  // 0.
  const std::int64_t duration_us = input->duration > 0 ? input->duration : 0;
  const std::vector<std::int64_t> targets = drift_target_points(duration_us);
  std::vector<DriftPoint> points(targets.size());
  const AVRational microseconds{1, 1'000'000};
  while (ffmpeg::read_packet(input.get(), packet.get()) >= 0) {
    const int index = packet->stream_index;
    if ((index == video || index == audio) && packet->pts != AV_NOPTS_VALUE) {
      // Streams may use different time bases, so both are brought to microseconds before
      // comparing: a pts of 900,900 at 1/90000 becomes 10,010,000. The container's start time is
      // not subtracted.
      const std::int64_t time = av_rescale_q(packet->pts, input->streams[index]->time_base, microseconds);
      // av_rescale_q's answer for a time it cannot represent.
      if (time != std::numeric_limits<std::int64_t>::min()) offer_time(targets.cbegin(), points, index == video, time);
    }
    av_packet_unref(packet.get());
  }

  std::string text;
  text.reserve(160 + 110 * points.size());
  text += R"({"schema":"av-drift-report-v1","interval_us":600000000,"duration_us":)";
  // Written without the 30-day cap, so for a longer duration the last target is smaller than this
  // number.
  core::append_json_integer(text, duration_us);
  text += ",\"points\":[";
  __int128 max_abs_drift = 0;
  bool complete = true;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const DriftPoint& point = points[i];
    const bool both = point.video.found() && point.audio.found();
    // One point lacking either kind makes the whole report incomplete. Its drift is written as 0
    // and cannot raise the maximum.
    complete = complete && both;
    // Positive when the audio time is the later one: audio at 600,010,000 and video at 600,000,000
    // give 10,000. The maximum below ignores the sign.
    const __int128 drift = both ? static_cast<__int128>(point.audio.time) - point.video.time : 0;
    max_abs_drift = std::max(max_abs_drift, magnitude(drift));
    if (i > 0) text += ',';
    text += "{\"target_us\":";
    core::append_json_integer(text, targets[i]);
    text += ",\"video_pts_us\":";
    core::append_json_integer(text, point.video.found() ? point.video.time : 0);
    text += ",\"audio_pts_us\":";
    core::append_json_integer(text, point.audio.found() ? point.audio.time : 0);
    text += ",\"drift_us\":";
    append_wide_integer(text, drift);
    text += '}';
  }
  text += "],\"max_abs_drift_us\":";
  append_wide_integer(text, max_abs_drift);
  text += ",\"complete\":";
  core::append_json_bool(text, complete);
  text += '}';
  return text;
}

}  // namespace veltrane::media::probe
