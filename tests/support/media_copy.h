#pragma once
// Copies of media files with chosen changes, for sources the clip maker does
// not write directly: stream side data, or packets with extra NAL units.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

struct AVPacket;
struct AVStream;

namespace veltrane::test {

struct MediaCopyChanges {
  // Called for each output stream before the header is written.
  std::function<void(AVStream& output_stream)> stream;
  // The bytes to write for a packet of `stream_index`, the `packet_index`-th of
  // that stream in file order; unchanged when not set.
  std::function<std::vector<std::uint8_t>(int stream_index, std::size_t packet_index,
                                          std::span<const std::uint8_t> bytes)>
      packet;
  // Whether to write the `packet_index`-th packet of `stream_index`; all when not set.
  std::function<bool(int stream_index, std::size_t packet_index)> keep;
  // Each packet of this stream (none when -1) is written as two: the first and
  // the second half of its bytes, the second half a duration later.
  int split_stream = -1;
  // Called for each packet once its times are in the output stream's time
  // base, before it is written; may move its timestamps.
  std::function<void(int stream_index, std::size_t packet_index, AVPacket& packet)> timing;
};

// Adds a Dolby Vision configuration record (version 1.0, RPU and base layer
// present) to a stream about to be written, as FFmpeg's demuxers hand it back.
void add_dolby_vision_record(AVStream& stream, int profile, int level, int compatibility_id);

// Copies every stream and packet of `source` into `output` (container from its
// extension), with timing, flags, stream tags and dispositions kept. Throws
// std::runtime_error.
void copy_media_file(const std::filesystem::path& source, const std::filesystem::path& output,
                     const MediaCopyChanges& changes);

}  // namespace veltrane::test
