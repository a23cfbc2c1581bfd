#include "cli/audio_sync_subcommands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "cli/checked_integer.h"
#include "cli/exit_rules.h"
#include "core/control_pipe.h"
#include "core/json_text.h"
#include "media/preview/audio_pcm.h"
#include "media/preview/preview_clock.h"

namespace veltrane::cli {

namespace {

constexpr std::uint32_t control_connect_timeout_ms = 5000;

int request_worker(const Arguments& args, std::string_view command) {
  const std::string request =
      "{\"schema\":\"control-request-v1\",\"id\":1,\"command\":\"" + std::string(command) + "\"}";
  const std::optional<std::string> response =
      core::request_control_pipe(args[3], request, control_connect_timeout_ms, 0);
  if (!response) {
    print_error_line("control pipe request failed: no answer on pipe " + args[3]);
    return 4;
  }
  print_line(*response);
  return response->find("\"ok\":true") != std::string::npos ? 0 : 5;
}

}  // namespace

int run_audio_pcm(const Arguments& args) {
  const std::uint64_t max_frames = args.size() == 6 ? checked_integer<unsigned long long>(args[5], args[4]) : 0;
  return print_with_passed_rule(media::preview::audio_pcm_report(args[3], max_frames));
}

int run_sync(const Arguments& args) {
  media::preview::PreviewSynchronizer clock;
  std::int64_t audio_pts = 0;
  std::int64_t video_pts = 0;
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    const std::string& word = args[i];
    const auto value = checked_integer<long long>(args[i + 1], word);
    if (word == "--audio-pts") {
      audio_pts = value;
    } else if (word == "--video-pts") {
      video_pts = value;
    } else if (word == "--tolerance") {
      clock.tolerance = value;
    } else if (word == "--audio-num") {
      clock.audio_num = value;
    } else if (word == "--audio-den") {
      clock.audio_den = value;
    } else if (word == "--video-num") {
      clock.video_num = value;
    } else if (word == "--video-den") {
      clock.video_den = value;
    } else {
      print_error_line("unknown sync option");
      return 2;
    }
  }
  const int action = clock.update(audio_pts, video_pts);
  std::string line = "{\"schema\":\"preview-sync-v1\",\"drift_ticks\":";
  core::append_json_integer(line, clock.video_drift_ticks());
  line += ",\"action\":\"";
  line += media::preview::sync_action_word(action);
  line += "\"}";
  print_line(line);
  return 0;
}

int run_ipc_ping(const Arguments& args) { return request_worker(args, "ping"); }

int run_ipc_shutdown(const Arguments& args) { return request_worker(args, "shutdown"); }

}  // namespace veltrane::cli
