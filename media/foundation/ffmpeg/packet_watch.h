#pragma once
// A reading of a finished file shared with the checks that would otherwise
// read it whole again: the reader shows each packet it reads, in file order,
// and then how its reading ended.

#include <cstdint>
#include <filesystem>
#include <functional>

struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace veltrane::media::ffmpeg {

struct PacketWatch {
  // Each packet as read from `input`.
  std::function<void(const AVFormatContext& input, const AVPacket& packet)> packet;
  // After the last packet: `path` is the file read, `status` what the last
  // read gave (AVERROR_EOF when the file was read to its end).
  std::function<void(const AVFormatContext& input, const std::filesystem::path& path, int status)> end;
  // After the end, each picture the reader then decoded of the file's video
  // (its first stream that is not cover art), with its presentation time.
  std::function<void(std::int64_t pts, const AVFrame& picture)> picture;

  explicit operator bool() const { return static_cast<bool>(packet); }
  void show(const AVFormatContext& input, const AVPacket& read) const {
    if (packet) packet(input, read);
  }
  void close(const AVFormatContext& input, const std::filesystem::path& path, int status) const {
    if (end) end(input, path, status);
  }
  void decoded(std::int64_t pts, const AVFrame& frame) const {
    if (picture) picture(pts, frame);
  }
};

}  // namespace veltrane::media::ffmpeg
