/*
 * Answers playback questions as one line of JSON. Two modes read a source's first audio packet and
 * a video frame's pts, pass them with their time bases through measure, and print the drift and
 * the action the preview clock chose; a third feeds the clock with numbers from the options
 * instead. The fourth needs no clock and works out the next frame from a frame range. A clock is
 * built afresh for each run, so no timing state carries over to the next.
 */
#include "worker/sync_modes.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/strict_numbers.h"
#include "media/preview/decoded_frame_report.h"
#include "media/preview/preview_clock.h"
#include "media/probe/audio_timing_report.h"
#include "media/probe/container_probe.h"
#include "media/probe/packet_reports.h"
#include "media/probe/stream_inventory.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

namespace {

// One answer of the preview clock with the inputs that led to it. The --sync-step mode fills in
// only the action and the drift.
struct SyncMeasure {
  std::int64_t audio_pts = 0;
  std::int64_t video_pts = 0;
  std::int64_t drift = 0;
  int action = media::preview::sync_present;
  std::int64_t video_num = 1;
  std::int64_t video_den = 1000;
};

// The clock of the source's first audio stream and first video stream, with
// a tolerance of one tick. Without an audio packet the audio time is 0, in
// 1/1 without an audio stream; without a probed video time base it is 1/1000.
SyncMeasure measure(const media::probe::AudioTimingReport& audio,
                    const std::optional<media::probe::ProbedTimeBase>& video, std::int64_t video_pts) {
  SyncMeasure result;
  const bool timed = audio.failure == media::probe::AudioTimingFailure::none;
  result.audio_pts = audio.packets.empty() ? 0 : audio.packets.front().pts;
  result.video_pts = video_pts;
  if (video) {
    result.video_num = video->num;
    result.video_den = video->den;
  }
  media::preview::PreviewSynchronizer clock;
  // Each pts stays in the ticks of its own stream, so the clock needs both time bases to compare
  // them: audio pts 48000 in 1/48000 and video pts 1000 in 1/1000 both mean one second.
  clock.audio_num = timed ? audio.time_base_num : 1;
  clock.audio_den = timed ? audio.time_base_den : 1;
  clock.video_num = result.video_num;
  clock.video_den = result.video_den;
  clock.tolerance = 1;
  result.action = clock.update(result.audio_pts, result.video_pts);
  // Read after update, which is the call that hands the clock both times.
  result.drift = clock.video_drift_ticks();
  return result;
}

// The pts of a decoded frame, `fallback` when it was not decoded.
std::int64_t frame_pts_or(const media::preview::DecodedFrameReport& frame, std::int64_t fallback) {
  return frame.failure == media::preview::DecodeFrameFailure::none ? frame.pts : fallback;
}

// Closes the JSON object, so this has to be the last part added to a line.
void append_drift_and_action(std::string& line, const SyncMeasure& sync) {
  line += ",\"drift_ticks\":";
  core::append_json_integer(line, sync.drift);
  line += ",\"action\":\"";
  line += media::preview::sync_action_word(sync.action);
  line += "\"}";
}

// Starts with a comma, so the line must already hold a member; the key is written unescaped.
void append_member(std::string& line, std::string_view key, std::int64_t value) {
  line += ",\"";
  line += key;
  line += "\":";
  core::append_json_integer(line, value);
}

}  // namespace

int run_preview_sync(const ModeOptions& options) {
  const std::uint64_t frame = options.count("--frame");
  const std::string path = options.text("--input");
  const media::probe::AudioTimingReport audio = media::probe::read_audio_timing(path, 1);
  const bool given_pts = options.has("--pts");
  // With --pts no frame is decoded, and --frame is only repeated in the answer.
  const media::preview::DecodedFrameReport decoded =
      given_pts ? media::preview::DecodedFrameReport{} : media::preview::decode_frame_report(path, frame, 0);
  const std::optional<media::probe::ProbedTimeBase> video = media::probe::probe_video_time_base(path);
  // A frame that was not decoded counts as pts 0, so the mode still gives an answer.
  const std::int64_t video_pts = given_pts ? core::checked_stoll(options.text("--pts")) : frame_pts_or(decoded, 0);
  const SyncMeasure sync = measure(audio, video, video_pts);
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
  const media::probe::AudioTimingReport audio = media::probe::read_audio_timing(path, 1);
  // Checked before the frame is decoded, so a source without an audio packet ends here without
  // that work.
  if (audio.packets.empty()) {
    // The words callers know, then which file and why it gave no packet.
    const std::string failure = media::probe::media_input_failure(path);
    const bool no_stream = audio.failure == media::probe::AudioTimingFailure::no_audio_stream;
    // A failure of the input itself is named first, since "no audio stream" would mislead about a
    // file that could not be read.
    const std::string detail = !failure.empty() ? failure
                               : no_stream      ? "input " + path + " has no audio stream"
                                                : "input " + path + " has no audio packet";
    std::fprintf(stderr, "sync input requires an audio packet: %s\n", detail.c_str());
    return exit_no_audio_packet;
  }
  const media::preview::DecodedFrameReport decoded = media::preview::decode_frame_report(path, frame, 0);
  const std::optional<media::probe::ProbedTimeBase> video = media::probe::probe_video_time_base(path);
  // -1 stands in for a frame that was not decoded, where --preview-sync takes 0.
  const SyncMeasure sync = measure(audio, video, frame_pts_or(decoded, -1));
  std::string line = "{\"schema\":\"worker-media-sync-v1\",\"frame_index\":";
  core::append_json_unsigned(line, frame);
  append_member(line, "audio_pts", sync.audio_pts);
  append_member(line, "video_pts", sync.video_pts);
  append_member(line, "video_time_base_num", sync.video_num);
  append_member(line, "video_time_base_den", sync.video_den);
  append_drift_and_action(line, sync);
  return print_mode_text(line, true);
}

int run_sync_step(const ModeOptions& options) {
  // Options not given leave the clock's own defaults in place, and a pts not given is 0.
  media::preview::PreviewSynchronizer clock;
  std::int64_t audio_pts = 0;
  std::int64_t video_pts = 0;
  for (const auto& [name, text] : options.pairs()) {
    // The value is parsed before its name is looked at, so even a pair with an unknown name goes
    // through the number check first.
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
  // Stays 0 without --frame-count, which makes the range invalid below.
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
      // Any number but 0 holds the frame.
      hold = value != 0;
    } else {
      return exit_invalid_request;
    }
  }
  // The out frame belongs to the range, so with 10 frames it can be 9 at most. A frame count of 0
  // makes no range valid, which keeps frame_count - 1 below from being computed on 0.
  const bool range_valid = in <= out && out < frame_count && frame < frame_count;
  // Inside a valid range frame + 1 <= frame count, so nothing here wraps.
  const std::uint64_t next_frame = !range_valid || hold ? frame : std::min(frame + 1, frame_count - 1);
  // Completed once the next frame is out or the last frame: with out 5 of 10 frames, a step from 4
  // gives 5 and is completed, a step from 3 gives 4 and is not. A held frame is judged the same
  // way, so holding on out also reports completed. The invalid range is tested first, so
  // next_frame + 1 is never computed for a frame outside the file.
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
  // An invalid range still prints its whole line, with next_frame equal to frame; only the flag
  // passed here tells the exit code apart.
  return print_mode_text(line, range_valid);
}

}  // namespace veltrane::worker
