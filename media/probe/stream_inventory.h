#pragma once
// Small typed questions asked of a source before work is committed to it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::media::probe {

// FFmpeg media type of every stream in stream order (0 video, 1 audio, 2 data,
// 3 subtitle, 4 attachment, -1 none). No answer when the path is not a regular
// file, the container does not open, its stream information cannot be read
// within 5 seconds, or a stream entry is incomplete; a container without
// streams gives an empty list.
std::optional<std::vector<std::int32_t>> probe_stream_media_types(const std::filesystem::path& path);

// The video stream a project's segments name among the streams it lists: the
// first of `listed`, in list order, that the file holds as a video stream (a
// cover picture counts). 0 when none is, when the list is empty (the file is
// then not opened) and when the file gives no stream list (as for
// `probe_stream_media_types`).
std::uint64_t listed_video_stream(const std::filesystem::path& path, const std::vector<std::uint64_t>& listed);

// Every stream of a file as a project lists them, and the video stream among
// them as `listed_video_stream` chooses it; no streams and stream 0 when the
// file gives no stream list.
struct ListedStreams {
  std::vector<std::uint64_t> streams;
  std::uint64_t video_stream = 0;
};
ListedStreams listed_streams(const std::filesystem::path& path);

// The first video stream in stream order (a cover picture counts) with its
// nominal (r_frame_rate) and average frame rates as the container gives them.
struct FirstVideoStream {
  std::uint64_t index = 0;
  std::int32_t frame_rate_num = 0;
  std::int32_t frame_rate_den = 0;
  std::int32_t avg_frame_rate_num = 0;
  std::int32_t avg_frame_rate_den = 0;
};

// No answer when the file gives no stream list (as for
// `probe_stream_media_types`) or holds no video stream.
std::optional<FirstVideoStream> first_video_stream(const std::filesystem::path& path);

struct PrimaryAudioTrack {
  std::uint64_t stream_index = 0;
  std::int32_t time_base_num = 0;
  std::int32_t time_base_den = 0;
  std::int32_t sample_rate = 0;
  std::int32_t channels = 0;
};

// The first audio stream, after FFmpeg's full stream-information pass. No
// answer when the path is not a regular file, the container does not open,
// its stream information cannot be read, or it has no audio stream.
std::optional<PrimaryAudioTrack> primary_audio_track(const std::filesystem::path& path);

// Why the file at `path` does not open as media with its streams listed, as
// a sentence naming it (ffmpeg::local_input_failure: "input PATH does not
// exist", "input PATH does not open as media: ... (the file is empty)", ...);
// empty when it opens.
std::string media_input_failure(const std::filesystem::path& path);

}  // namespace veltrane::media::probe
