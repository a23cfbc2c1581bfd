#pragma once
// Sources and independent ffprobe/ffmpeg readings for the whole-file copy tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::test {

// Packet payload digests ("MD5:...") of one stream, in file order.
std::vector<std::string> probe_packet_hashes(const std::filesystem::path& path, int stream_index);

// The smallest pts or dts of any packet, in seconds as ffprobe prints them.
double probe_earliest_timestamp(const std::filesystem::path& path);

// Presentation times (seconds) of the packets of one stream, in file order.
std::vector<double> probe_packet_times(const std::filesystem::path& path, int stream_index);

// Digests of the decoded frames of the streams `map` selects (ffmpeg -map), in order.
std::vector<std::string> decoded_frame_hashes(const std::filesystem::path& path, const std::string& map);

// Stream tag `key` of stream `stream_index`; empty when absent.
std::string probe_stream_tag(const std::filesystem::path& path, int stream_index, const std::string& key);

// The value of a numeric key in a report text ("KEY":value); -1 when absent.
std::int64_t report_number(const std::string& report, const std::string& key);

// A copy of `path` with the byte at `offset` inverted.
void flip_byte(const std::filesystem::path& path, std::uint64_t offset);

// Position and size of packet `packet_index` of stream `stream_index`.
std::pair<std::uint64_t, std::uint64_t> probe_packet_position(const std::filesystem::path& path, int stream_index,
                                                              int packet_index);

}  // namespace veltrane::test
