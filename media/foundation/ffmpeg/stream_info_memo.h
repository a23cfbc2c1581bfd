#pragma once
// The stream information of an unchanged MP4/MOV file, found once per process:
// avformat_find_stream_info decodes a few pictures of every stream, and a
// request opens its source many times.

#include <cstdint>
#include <filesystem>
#include <optional>

struct AVFormatContext;

namespace veltrane::media::ffmpeg {

// A file as stat tells it: the same identity is the very same unchanged file
// (any write changes its change time; a replacement changes its inode).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> find_file_identity(const std::filesystem::path& path);

// avformat_find_stream_info for `input`, just opened from `path`, whose file
// had `opened` as identity before the open (none: unknown). An MP4/MOV file
// probed before in this process, with that identity before and after the
// open, gets the first probe's results instead of a probe: the mov demuxer
// takes every packet's times from the file's tables, so the probe changes
// nothing it gives later. Every other input is probed. 0, or a negative
// FFmpeg error.
int find_stream_info_once(AVFormatContext* input, const std::filesystem::path& path,
                          const std::optional<FileIdentity>& opened);

// What find_stream_info_once did in this process, for tests: inputs probed,
// and inputs given a first probe's results instead.
struct StreamInfoMemoCounts {
  std::uint64_t probed = 0;
  std::uint64_t restored = 0;
};
StreamInfoMemoCounts stream_info_memo_counts();

}  // namespace veltrane::media::ffmpeg
