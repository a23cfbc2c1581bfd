#pragma once
// The stream information of an unchanged MP4/MOV file, found once per process:
// avformat_find_stream_info decodes a few pictures of every stream, and a
// request opens its source many times.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/files.h"

struct AVFormatContext;

namespace veltrane::media::ffmpeg {

// avformat_find_stream_info for `input`, just opened from `path`, whose file
// had `opened` as its state before the open (platform::file_state; none:
// unknown). An MP4/MOV file probed before in this process, in that state
// before and after the open, gets the first probe's results instead of a
// probe: the mov demuxer takes every packet's times from the file's tables,
// so the probe changes nothing it gives later. Every other input is probed.
// 0, or a negative FFmpeg error.
int find_stream_info_once(AVFormatContext* input, const std::filesystem::path& path,
                          const std::optional<platform::OpenFileState>& opened);

// What find_stream_info_once did in this process, for tests: inputs probed,
// and inputs given a first probe's results instead.
struct StreamInfoMemoCounts {
  std::uint64_t probed = 0;
  std::uint64_t restored = 0;
};
StreamInfoMemoCounts stream_info_memo_counts();

}  // namespace veltrane::media::ffmpeg
