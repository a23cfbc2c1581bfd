#include "worker/sync_modes.h"

#include <cstdio>
#include <string>

#include "core/json_text.h"
#include "core/loose_json_readers.h"
#include "core/strict_numbers.h"
#include "media/preview/decoded_frame_report.h"
#include "media/preview/preview_clock.h"
#include "media/probe/container_probe.h"
#include "media/probe/packet_reports.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

namespace {

struct SyncMeasure {
  std::int64_t audio_pts = 0;
  std::int64_t video_pts = 0;
  std::int64_t drift = 0;
  int action = core::sync_present;
  TimeBase video;
};

// The clock of the source's first audio stream and first video stream, with
// a tolerance of one tick.
SyncMeasure measure(const std::string& audio_report, const std::string& probe_report, std::int64_t video_pts) {
  SyncMeasure result;
  result.audio_pts = core::json_int(audio_report, "pts", 0);
  result.video_pts = video_pts;
  result.video = probe_video_time_base(probe_report);
  core::PreviewSynchronizer clock;
  clock.audio_num = core::json_int(audio_report, "time_base_num", 1);
  clock.audio_den = core::json_int(audio_report, "time_base_den", 1);
  clock.video_num = result.video.num;
  clock.video_den = result.video.den;
  clock.tolerance = 1;
  result.action = clock.update(result.audio_pts, result.video_pts);
  result.drift = clock.video_drift_ticks();
  return result;
}

void append_drift_and_action(std::string& line, const SyncMeasure& sync) {
  line += ",\"drift_ticks\":";
  core::append_json_integer(line, sync.drift);
  line += ",\"action\":\"";
  line += core::sync_action_word(sync.action);
  line += "\"}";
}

void append_member(std::string& line, std::string_view key, std::int64_t value) {
  line += ",\"";
  line += key;
  line += "\":";
  core::append_json_integer(line, value);
}

}  // namespace

TimeBase probe_video_time_base(std::string_view probe_report) {
  std::string_view from = probe_report;
  const std::size_t streams = probe_report.find("\"streams\":[");
  if (streams != std::string_view::npos) {
    const std::size_t video = probe_report.find("\"type\":0,", streams);
    if (video != std::string_view::npos) from = probe_report.substr(video);
  }
  return TimeBase{core::json_int(from, "time_base_num", 1), core::json_int(from, "time_base_den", 1000)};
}

int run_preview_sync(const ModeOptions& options) {
  const std::uint64_t frame = options.count("--frame");
  const std::string path = options.text("--input");
  const std::string audio_report = media::probe_audio_timing(path, 1);
  const bool given_pts = options.has("--pts");
  const std::string video_report = given_pts ? std::string() : media::decode_frame(path, frame, 0);
  const std::string probe_report = media::probe_container(path);
  const std::int64_t video_pts =
      given_pts ? core::checked_stoll(options.text("--pts")) : core::json_int(video_report, "pts", 0);
  const SyncMeasure sync = measure(audio_report, probe_report, video_pts);
  std::string line = "{\"schema\":\"worker-preview-sync-v1\",\"frame_index\":";
  core::append_json_unsigned(line, frame);
  append_member(line, "audio_pts", sync.audio_pts);
  append_member(line, "video_pts", sync.video_pts);
  append_drift_and_action(line, sync);
  return print_mode_text(line, true);
}

int run_sync_input(const ModeOptions& options) {
  const std::uint64_t frame = options.count("--frame");
  const std::string path = options.text("--input");
  const std::string audio_report = media::probe_audio_timing(path, 1);
  if (audio_report.find("\"packets\":[{") == std::string::npos) {
    std::fputs("sync input requires an audio packet\n", stderr);
    return exit_no_audio_packet;
  }
  const std::string video_report = media::decode_frame(path, frame, 0);
  const std::string probe_report = media::probe_container(path);
  const SyncMeasure sync = measure(audio_report, probe_report, core::json_int(video_report, "pts", -1));
  std::string line = "{\"schema\":\"worker-media-sync-v1\",\"frame_index\":";
  core::append_json_unsigned(line, frame);
  append_member(line, "audio_pts", sync.audio_pts);
  append_member(line, "video_pts", sync.video_pts);
  append_member(line, "video_time_base_num", sync.video.num);
  append_member(line, "video_time_base_den", sync.video.den);
  append_drift_and_action(line, sync);
  return print_mode_text(line, true);
}

int run_sync_step(const ModeOptions& options) {
  core::PreviewSynchronizer clock;
  std::int64_t audio_pts = 0;
  std::int64_t video_pts = 0;
  for (const auto& [name, text] : options.pairs()) {
    const std::int64_t value = core::checked_stoll(text);
    if (name == "--audio-pts") {
      audio_pts = value;
    } else if (name == "--video-pts") {
      video_pts = value;
    } else if (name == "--tolerance") {
      clock.tolerance = value;
    } else if (name == "--audio-num") {
      clock.audio_num = value;
    } else if (name == "--audio-den") {
      clock.audio_den = value;
    } else if (name == "--video-num") {
      clock.video_num = value;
    } else if (name == "--video-den") {
      clock.video_den = value;
    } else {
      std::fputs("unknown sync option\n", stderr);
      return exit_invalid_request;
    }
  }
  SyncMeasure sync;
  sync.action = clock.update(audio_pts, video_pts);
  sync.drift = clock.video_drift_ticks();
  std::string line = "{\"schema\":\"worker-playback-sync-v1\"";
  append_drift_and_action(line, sync);
  return print_mode_text(line, true);
}

int run_transport_step(const ModeOptions& options) {
  std::uint64_t frame = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  bool hold = false;
  for (const auto& [name, text] : options.pairs()) {
    const std::uint64_t value = core::checked_stoull(text);
    if (name == "--frame") {
      frame = value;
    } else if (name == "--frame-count") {
      frame_count = value;
    } else if (name == "--in") {
      in = value;
    } else if (name == "--out") {
      out = value;
    } else if (name == "--hold") {
      hold = value != 0;
    } else {
      return exit_invalid_request;
    }
  }
  const bool range_valid = in <= out && out < frame_count && frame < frame_count;
  // Inside a valid range frame + 1 <= frame count, so nothing here wraps.
  const std::uint64_t next_frame = !range_valid || hold ? frame : std::min(frame + 1, frame_count - 1);
  const bool completed = !range_valid || next_frame >= out || next_frame + 1 >= frame_count;
  std::string line = "{\"schema\":\"worker-transport-step-v1\",\"frame\":";
  core::append_json_unsigned(line, frame);
  line += ",\"next_frame\":";
  core::append_json_unsigned(line, next_frame);
  line += ",\"range_valid\":";
  core::append_json_bool(line, range_valid);
  line += ",\"hold\":";
  core::append_json_bool(line, hold);
  line += ",\"completed\":";
  core::append_json_bool(line, completed);
  line += "}";
  return print_mode_text(line, range_valid);
}

}  // namespace veltrane::worker
