// The audio profile of an edit export: the user's audio settings applied to
// the first audio stream, or to every one when all tracks are asked for or the
// video fades are to fade the audio too. Each stream's transform reads the
// file the one before it wrote, so every file of the chain holds all the work
// so far; the last one is what is delivered.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/json_text.h"
#include "media/export/delivered_audio_span.h"
#include "media/export/edit_export_run.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/transcode/primary_audio_transform.h"

namespace veltrane::media::exporting {

namespace {

// The indexes of the audio streams of `path` in container order; empty when it
// cannot be opened or its streams cannot be read.
std::optional<std::vector<std::int32_t>> audio_stream_indexes(const std::filesystem::path& path) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input(input, path) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0) {
    return std::nullopt;
  }
  std::vector<std::int32_t> indexes;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) indexes.push_back(static_cast<std::int32_t>(i));
  }
  return indexes;
}

// The options of the `track`-th processed stream: the first takes the user's
// settings, later ones the format settings without the gain when all tracks
// are asked for, else (reached only with a fade) nothing but the fade.
transcode::AudioTransformOptions track_options(const transcode::AudioTransformOptions& user,
                                               const transcode::VideoTransformOptions& video, bool fade,
                                               std::size_t track, std::int32_t stream_index,
                                               std::optional<std::int64_t> video_end_us) {
  transcode::AudioTransformOptions options = user;
  if (track > 0 && user.all_tracks) {
    options.gain_db = 0.0;
  } else if (track > 0) {
    options = transcode::AudioTransformOptions{};
  }
  options.stream_index = stream_index;
  // Cut audio ends within half a frame of its pictures; its conversion ends
  // with them, within half a frame of its own.
  options.end_on_nearest_frame = true;
  options.video_end_us = video_end_us;
  if (fade) {
    options.fade_in_seconds = video.fade_in_seconds;
    options.fade_out_seconds = video.fade_out_seconds;
    // Fading needs decoded samples: a copy becomes a re-encode in the stream's own codec.
    if (options.codec == transcode::AudioOutputCodec::copy) options.codec = transcode::AudioOutputCodec::source;
  }
  return options;
}

std::string audio_profile_report(bool all_tracks, const std::vector<std::string>& reports) {
  std::string out = R"({"schema":"audio-profile-v1","status":"PASSED","format_scope":")";
  out += all_tracks ? "all-selected-audio" : "primary-audio";
  out += R"(","gain_scope":"primary-audio","tracks":[)";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (i > 0) out += ',';
    out += reports[i];
  }
  out += "]}";
  return out;
}

bool fades_audio(const EditExportRun& run) {
  return run.video.fade_audio && (run.video.fade_in_seconds > 0.0 || run.video.fade_out_seconds > 0.0);
}

}  // namespace

bool audio_profile_converts(const EditExportRun& run) {
  return fades_audio(run) || transcode::audio_transform_requested(run.request.audio);
}

std::size_t audio_profile_converted_streams(const EditExportRun& run) {
  if (!audio_profile_converts(run)) return 0;
  return fades_audio(run) || run.request.audio.all_tracks ? std::numeric_limits<std::size_t>::max() : 1;
}

bool apply_audio_profile(EditExportRun& run, const std::filesystem::path& input, std::filesystem::path& result,
                         std::string& report) {
  result = input;
  const transcode::AudioTransformOptions& user = run.request.audio;
  const bool fade = fades_audio(run);
  if (!audio_profile_converts(run)) return true;
  const auto audio = audio_stream_indexes(input);
  if (!audio) return false;
  if (audio->empty()) return true;
  const std::size_t tracks = std::min(audio_profile_converted_streams(run), audio->size());
  // The audio stops where the pictures end, as the delivered audio's audit
  // reckons that end; an audio offset moves the audio on purpose.
  std::optional<std::int64_t> video_end_us;
  if (run.request.audio_offset_ms == 0) video_end_us = kept_video_end_us(input, run.kept_end);
  std::vector<std::string> reports;
  for (std::size_t i = 0; i < tracks; ++i) {
    const transcode::AudioTransformOptions options =
        track_options(user, run.video, fade, i, (*audio)[i], video_end_us);
    const std::filesystem::path sibling = run.temporaries.reserve(run.output, "audio-profile", i, ".mkv");
    if (sibling.empty()) {
      report = "{\"error\":\"no temporary could be reserved\",\"detail\":" +
               core::json_quote(run.temporaries.reservation_failure()) + "}";
      return false;
    }
    const transcode::AudioTransformReport transformed =
        transcode::transform_primary_audio_mkv(result.string(), sibling.string(), options);
    std::string track_report = to_json(transformed);
    if (!transformed.passed) {
      report = std::move(track_report);
      return false;
    }
    reports.push_back(std::move(track_report));
    result = sibling;
  }
  report = reports.size() == 1 ? reports.front() : audio_profile_report(user.all_tracks, reports);
  return true;
}

}  // namespace veltrane::media::exporting
